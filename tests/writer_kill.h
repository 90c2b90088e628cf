// The kill test of a program's writers: each writer killed (SIGKILL) at fixed points of
// its system calls, with an old file at the path. Killed before the rename, the old
// file is whole; killed after it (before the folder's sync), the new file is complete.
// The writer's table of system calls, wrapped, picks the moment. Each write runs in a child made
// with fork, so the test file that calls this must start no thread in the parent; the
// child first writes the same file without a kill as the reference.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/replacing_file.h"
#include "file_calls.h"
#include "special_targets.h"
#include "temp_dir.h"

namespace kv::test {

// Where the child's reference write takes its session from: the session the killed
// write then uses, or a fresh one made the same way (for writers whose output
// depends on what an earlier write left in the session).
enum class ReferenceSession : uint8_t { Same, Fresh };

namespace kill_detail {

inline platform::FileCall g_kill_call = platform::FileCall::Write;

inline int kill_at_seam(void*, platform::FileCall call, const std::string&) {
  if (call == g_kill_call) ::kill(::getpid(), SIGKILL);
  return 0;
}

}  // namespace kill_detail

// Runs every writer of the table (entries with a name and a write(session&, path)
// that answers whether it wrote) against the kill points; make_session gives the
// solved session a writer needs.
template <class Writers, class MakeSession>
void expect_killed_writers_leave_old_or_new(const Writers& writers, MakeSession make_session,
                                            ReferenceSession reference) {
  namespace pf = platform;
  struct KillAt {
    pf::FileCall call;
    bool after_rename;
  };
  const std::vector<KillAt> points = {{pf::FileCall::Write, false},
                                      {pf::FileCall::SyncFile, false},
                                      {pf::FileCall::Rename, false},
                                      {pf::FileCall::SyncFolder, true}};
  const std::string old = "the old file, whole\n";
  for (const auto& writer : writers) {
    for (const KillAt& at : points) {
      TempDir dir;
      const std::string path = dir / "file";
      const std::string ref = dir / "reference";
      std::ofstream(path, std::ios::binary) << old;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto s = make_session();
        if (reference == ReferenceSession::Fresh) {
          auto r = make_session();
          if (!writer.write(r, ref)) ::_exit(3);
        } else if (!writer.write(s, ref)) {
          ::_exit(3);
        }
        kill_detail::g_kill_call = at.call;
        const WatchedFileCalls watched(&kill_detail::kill_at_seam, nullptr);
        (void)writer.write(s, path);
        ::_exit(4);  // never killed: the parent reports it
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string where = writer.name + " killed at " + pf::file_call_name(at.call);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << where << ": the child ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      const std::string now = slurp(path);
      if (at.after_rename) {
        EXPECT_EQ(now, slurp(ref)) << where << ": the new file is not complete";
      } else {
        EXPECT_EQ(now, old) << where << ": the old file is not whole";
      }
    }
  }
}

}  // namespace kv::test

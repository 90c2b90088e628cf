// Every writer of kestrivane-upi killed (SIGKILL) at fixed points of its system calls,
// with an old file at the path: killed before the rename, the old file is whole;
// killed after it (before the folder's sync), the new file is complete. The platform
// layer's call seam picks the moment. Each write runs in a child made with fork
// before the test process starts any thread; the child writes the same file once
// without a kill as the reference.
//
// This file holds fork-only tests on purpose: nothing in the parent starts the pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/replacing_file.h"
#include "headsup/temp_dir.h"
#include "headsup/writer_table.h"
#include "special_targets.h"

namespace kv {
namespace {

namespace pf = platform;

struct KillAt {
  pf::FileCall call;
  bool after_rename;
};

pf::FileCall g_kill_call = pf::FileCall::Write;

int kill_at_seam(void*, pf::FileCall call, const std::string&) {
  if (call == g_kill_call) ::kill(::getpid(), SIGKILL);
  return 0;
}

TEST(WriterKill, KilledWritersLeaveTheOldFileOrTheNewOneWhole) {
  const std::vector<KillAt> points = {{pf::FileCall::Write, false},
                                      {pf::FileCall::SyncFile, false},
                                      {pf::FileCall::Rename, false},
                                      {pf::FileCall::SyncFolder, true}};
  const std::string old = "the old file, whole\n";
  const auto& writers = test::upi_writers();
  for (std::size_t w = 0; w < writers.size(); ++w) {
    for (const KillAt& at : points) {
      TempDir dir;
      const std::string path = dir / "file";
      const std::string ref = dir / "reference";
      write_file(path, old);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        HeadsUpSession s = test::solved_flop();
        if (!writers[w].write(s, ref)) ::_exit(3);
        g_kill_call = at.call;
        pf::set_file_call_seam(&kill_at_seam, nullptr);
        (void)writers[w].write(s, path);
        ::_exit(4);  // never killed: the parent reports it
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string where = writers[w].name + " killed at " + pf::file_call_name(at.call);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << where << ": the child ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      const std::string now = read_file(path);
      if (at.after_rename) {
        EXPECT_EQ(now, read_file(ref)) << where << ": the new file is not complete";
      } else {
        EXPECT_EQ(now, old) << where << ": the old file is not whole";
      }
    }
  }
}

}  // namespace
}  // namespace kv

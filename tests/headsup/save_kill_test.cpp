// A writer killed (SIGKILL) at random moments while it replaces a large save: the
// path always holds a whole file, the previous one or the new one, and it loads.
// The writer runs in a child process made with fork, so the test process itself
// builds no solver and starts no thread before it forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "headsup/save/save_reader.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The child: builds and solves a turn spot with every hand, then replaces the save
// over and over, alternating two forms, and writes one byte to `ready` after each.
[[noreturn]] void writer_child(const std::string& path, int ready) {
  HeadsUpSession s = new_session();
  for (const char* line : {"set_board As Kd 7c 2h", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0",
                           "add_line 0 0 50 50", "add_line 50 50 0 0", "add_line 50 50 100 100", "add_line 50 0",
                           "add_line 0 50 50 50 50", "add_line 0 50 150 150 150 150", "build_tree", "go 1 step"}) {
    const Lines r = handle_line(s, line);
    if (r.size() != 1 || !r[0].ends_with(" ok!")) std::_Exit(3);
  }
  for (uint64_t k = 0;; ++k) {
    const Lines r = handle_line(s, "dump_tree " + path + (k % 2 == 0 ? " with_regrets" : " with_regrets zstd"));
    if (r != Lines{"dump_tree ok!"}) std::_Exit(4);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) std::_Exit(5);
  }
}

TEST(SaveKill, KilledWriterLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir / "big.kvs";
  std::mt19937 rng(20261214);
  uint64_t previous_size = 0;
  for (int round = 0; round < 6; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      writer_child(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Wait for a first complete dump of this child, then kill it somewhere in the
    // dumps that follow.
    char byte = 0;
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "the writer child failed in round " << round;
    // (The pipe holds far more bytes than the child writes meanwhile.)
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 400'000)(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
    ::close(pipe_fds[0]);

    auto save = open_save(path);
    ASSERT_TRUE(save) << "round " << round << ": " << save.error().text;
    EXPECT_EQ(save->header.iterations, 1u);
    EXPECT_FALSE(save->strategies.empty());
    EXPECT_EQ(save->regrets.size(), save->strategies.size());
    previous_size = fs::file_size(path);
    if ((save->header.flags & FLAG_ZSTD) == 0) {
      EXPECT_GT(previous_size, uint64_t{1} << 20) << "the plain dump is meant to be large";
    }
  }
}

}  // namespace
}  // namespace kv

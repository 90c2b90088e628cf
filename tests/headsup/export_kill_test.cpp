// A process killed (SIGKILL) in the middle of an export must leave the previous file
// at the path whole. The child process stops itself by SIGKILL as soon as its output
// passes a few kilobytes, so the kill always lands inside the export.
//
// This file holds one test on purpose: the child is forked before anything in the
// parent has started the worker pool.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "headsup/export_test_util.h"
#include "temp_dir.h"

namespace kv {
namespace {

void kill_self(int) { ::kill(::getpid(), SIGKILL); }

// Runs one export line in a child whose file writes are capped at 4 KiB; passing the
// cap raises SIGXFSZ, whose handler kills the process with SIGKILL.
void export_killed_midway(const std::string& line) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HeadsUpSession s = flop_bet_or_check_down();
    ::signal(SIGXFSZ, kill_self);
    struct rlimit cap;
    ::getrlimit(RLIMIT_FSIZE, &cap);
    cap.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &cap);
    (void)run(s, line);
    ::_exit(0);  // the export finished: the parent reports that the kill never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << line << ": the child ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << line;
}

TEST(ExportKill, KilledExportsLeaveThePreviousFileWhole) {
  TempDir dir;
  const std::string out = dir / "export.txt";
  std::string previous = "previous export\n";
  for (int i = 0; i < 1000; ++i) previous += "row " + std::to_string(i) + "\n";
  write_file(out, previous);
  for (const std::string& line : {"dump_aggregates " + out, "dump_aggregates " + out + " 1"}) {
    export_killed_midway(line);
    EXPECT_EQ(read_file(out), previous) << line;
    // What the killed process left is its temporary, cut at the cap.
    EXPECT_EQ(std::filesystem::file_size(out + ".part"), 4096u) << line;
  }
  // The next export replaces both.
  HeadsUpSession s = flop_bet_or_check_down();
  ASSERT_EQ(run(s, "dump_aggregates " + out + " 0"), Lines{"dump_aggregates ok! 5 nodes"});
  EXPECT_TRUE(read_file(out).starts_with("aggv 1\n"));
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

}  // namespace
}  // namespace kv

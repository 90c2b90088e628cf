// dump_lines through the line handler: the files of small trees worked out by hand,
// the depth limit, the argument and slot refusals (which leave an existing file alone),
// and an export whose writes fail, which must keep the previous file whole.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/export_test_util.h"
#include "headsup/upi/line_ids.h"
#include "temp_dir.h"

namespace kv {
namespace {

// Ids are dense in order of first sight, names grow one label per action, and a
// parent's labels are told apart byte for byte.
TEST(LineIds, InternsLinesInOrderOfFirstSight) {
  LineIds ids;
  EXPECT_EQ(intern_line_id(ids, -1, "-"), std::pair(0u, true));
  EXPECT_EQ(intern_line_id(ids, 0, "c"), std::pair(1u, true));
  EXPECT_EQ(intern_line_id(ids, 0, "b450"), std::pair(2u, true));
  EXPECT_EQ(intern_line_id(ids, 1, "c"), std::pair(3u, true));
  EXPECT_EQ(intern_line_id(ids, 0, "c"), std::pair(1u, false));
  EXPECT_EQ(intern_line_id(ids, -1, "-"), std::pair(0u, false));
  EXPECT_EQ(intern_line_id(ids, 2, "b45"), std::pair(4u, true));
  EXPECT_EQ(intern_line_id(ids, 2, "b450"), std::pair(5u, true));
  EXPECT_EQ(ids.names, (std::vector<std::string>{"r", "r:c", "r:b450", "r:c:c", "r:b450:b45", "r:b450:b450"}));
}

// Bets and raises are listed first (largest first), then check or call, then fold;
// a line's row shows the node's commitments and the labels of all its actions.
TEST(DumpLines, RiverWithBetsByHand) {
  TempDir dir;
  HeadsUpSession s = river_with_bets();
  const std::string out = dir / "lines.txt";
  EXPECT_EQ(run(s, "dump_lines " + out), Lines{"dump_lines ok! 4 lines"});
  EXPECT_EQ(read_file(out),
            "line v1\n"
            "L 0 -1 - OOP_DEC 0 0 r 2 b10 c\n"
            "L 1 0 b10 IP_DEC 10 0 r:b10 2 c f\n"
            "L 2 0 c IP_DEC 0 0 r:c 2 b10 c\n"
            "L 3 2 b10 OOP_DEC 0 10 r:c:b10 2 c f\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

// The lines of later streets continue the line of the decision before the deal with
// the label of the action that closed the street, whatever card fell; the walk goes
// into the first runout before it comes back to the root's street.
TEST(DumpLines, FlopLinesAcrossStreetsAndDepthLimits) {
  TempDir dir;
  HeadsUpSession s = flop_bet_or_check_down();
  const std::string out = dir / "lines.txt";
  EXPECT_EQ(run(s, "dump_lines " + out), Lines{"dump_lines ok! 11 lines"});
  EXPECT_EQ(read_file(out),
            "line v1\n"
            "L 0 -1 - OOP_DEC 0 0 r 2 b20 c\n"
            "L 1 0 b20 IP_DEC 20 0 r:b20 2 c f\n"
            "L 2 1 c OOP_DEC 20 20 r:b20:c 1 c\n"
            "L 3 2 c IP_DEC 20 20 r:b20:c:c 1 c\n"
            "L 4 3 c OOP_DEC 20 20 r:b20:c:c:c 1 c\n"
            "L 5 4 c IP_DEC 20 20 r:b20:c:c:c:c 1 c\n"
            "L 6 0 c IP_DEC 0 0 r:c 1 c\n"
            "L 7 6 c OOP_DEC 0 0 r:c:c 1 c\n"
            "L 8 7 c IP_DEC 0 0 r:c:c:c 1 c\n"
            "L 9 8 c OOP_DEC 0 0 r:c:c:c:c 1 c\n"
            "L 10 9 c IP_DEC 0 0 r:c:c:c:c:c 1 c\n");

  EXPECT_EQ(run(s, "dump_lines \"" + out + "\" 0"), Lines{"dump_lines ok! 3 lines"});
  EXPECT_EQ(read_file(out),
            "line v1\n"
            "L 0 -1 - OOP_DEC 0 0 r 2 b20 c\n"
            "L 1 0 b20 IP_DEC 20 0 r:b20 2 c f\n"
            "L 2 0 c IP_DEC 0 0 r:c 1 c\n");

  EXPECT_EQ(run(s, "dump_lines " + out + " +1"), Lines{"dump_lines ok! 7 lines"});
  const std::vector<std::string> rows = file_lines(out);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[3], "L 2 1 c OOP_DEC 20 20 r:b20:c 1 c");
  EXPECT_EQ(rows[4], "L 3 2 c IP_DEC 20 20 r:b20:c:c 1 c");
  EXPECT_EQ(rows[5], "L 4 0 c IP_DEC 0 0 r:c 1 c");
  EXPECT_EQ(rows[7], "L 6 5 c IP_DEC 0 0 r:c:c:c 1 c");
}

// Every refusal comes before the file is touched: an existing file stays as it was and
// no temporary is left.
TEST(DumpLines, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  const std::string out = dir / "keep.txt";
  write_file(out, "previous\n");
  HeadsUpSession empty = new_session();
  HeadsUpSession s = river_with_bets();
  const struct {
    HeadsUpSession* session;
    std::string line;
    std::string reply;
  } cases[] = {
      {&empty, "dump_lines " + out, "ERROR: no tree"},
      {&s, "dump_lines " + out + " x", "ERROR: dump_lines depth: invalid digit found in string"},
      {&s, "dump_lines " + out + " 1 2", "ERROR: dump_lines depth: invalid digit found in string"},
      {&s, "dump_lines " + out + " -1", "ERROR: dump_lines depth: invalid digit found in string"},
      {&s, "dump_lines " + out + " 4294967296", "ERROR: dump_lines depth: number too large to fit in target type"},
      {&s, "dump_lines", "ERROR: expected a file path"},
      {&s, "dump_lines \"" + out, "ERROR: unterminated quote in path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*c.session, c.line), Lines{c.reply}) << c.line;
    EXPECT_EQ(read_file(out), "previous\n") << c.line;
    EXPECT_FALSE(std::filesystem::exists(out + ".part")) << c.line;
  }
  // A directory is never replaced, and a missing folder is the system's error.
  const std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  EXPECT_EQ(run(s, "dump_lines " + sub),
            Lines{"ERROR: dump_lines: " + sub + " exists and is not a regular file (it is never replaced)"});
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_EQ(run(s, "dump_lines " + (dir / "no/such.txt")),
            Lines{"ERROR: dump_lines: No such file or directory (os error 2)"});
}

// Writes that fail part-way (a file-size limit here) end the export with the write
// error; the previous file is untouched and the temporary is removed.
TEST(DumpLines, FailedWritesKeepThePreviousFile) {
  TempDir dir;
  const std::string out = dir / "keep.txt";
  write_file(out, "previous\n");
  HeadsUpSession s = flop_bet_or_check_down();
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Lines lines = run(s, "dump_lines " + out);
  const Lines aggregates = run(s, "dump_aggregates " + out);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(lines, Lines{"ERROR: dump_lines flush: File too large (os error 27)"});
  EXPECT_EQ(aggregates, Lines{"ERROR: dump_aggregates write: File too large (os error 27)"});
  EXPECT_EQ(read_file(out), "previous\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

}  // namespace
}  // namespace kv

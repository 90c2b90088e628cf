// count_tree, dump_betting and spec_hash through their verb handlers: the file
// dump_betting leaves behind, and that none of the three touches the session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "multiway/save/spec_identity.h"
#include "multiway/tree/betting_dump.h"
#include "multiway/upi/spec_lines.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// Builds a two-player river fixture with a five-card board, one street setting, stacks of 20, pot
// 10, bb 1 and both ranges at full weight.
ThreeWaySession river_session() {
  ThreeWaySession s;
  s.players = 2;
  s.pot = 10;
  s.bb = 1;
  s.stacks = {20, 20};
  s.board = {48, 45, 22, 3, 28};
  s.streets = {StreetSettings{{1}, {1}, 1, false}};
  Range r;
  r.fill(1.0);
  s.ranges[0] = r;
  s.ranges[1] = r;
  return s;
}

std::string read_file(const std::filesystem::path& p) {
  // Reads the whole file in binary mode, so the line feeds are compared byte for byte. A missing
  // file reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id in the folder name keeps test processes running at the same time apart. The
    // destructor removes the folder and everything in it.
    path = std::filesystem::temp_directory_path() / ("kv_tree_info_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(DumpBettingVerb, WritesEveryLineWithALineFeedAndReplacesTheFile) {
  TempDir dir;
  const std::filesystem::path out = dir.path / "bet.jsonl";
  {
    std::ofstream old(out);
    // The old file is longer than nothing in particular on purpose: a write in place without
    // truncating would leave its tail behind.
    old << "an older, longer file that must not survive in part\n";
  }
  ThreeWaySession s = river_session();
  const Reply r = verb_dump_betting(s, "dump_betting", out.string());
  ASSERT_TRUE(r) << r.error();
  // The reply reports the number of betting nodes the river tree holds.
  EXPECT_EQ(*r, Lines{"dumped 15 betting nodes"});
  auto lines = dump_betting_lines(session_spot(s)->spot);
  ASSERT_TRUE(lines);
  std::string want;
  // Every line ends with a line feed, including the last one.
  for (const auto& l : *lines) want += l + "\n";
  EXPECT_EQ(read_file(out), want);
  // After a successful write, no ".part" temporary is left next to the target.
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".part"));
}

TEST(DumpBettingVerb, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::filesystem::path out = dir.path / "bet.jsonl";
  {
    std::ofstream old(out);
    old << "old\n";
  }
  // The part file's name is taken by a directory: the write fails before the rename.
  std::filesystem::create_directories(out.string() + ".part");
  ThreeWaySession s = river_session();
  const Reply r = verb_dump_betting(s, "dump_betting", out.string());
  ASSERT_FALSE(r);
  // The error begins with the verb and the path, followed by ": ".
  EXPECT_EQ(r.error().rfind("dump_betting " + out.string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(read_file(out), "old\n");
}

TEST(TreeInfoVerbs, LeaveTheSessionAsItWas) {
  TempDir dir;
  ThreeWaySession s = river_session();
  const auto before = spec_lines(s);
  ASSERT_TRUE(before);
  ASSERT_TRUE(verb_count_tree(s, "count_tree", "detail"));
  ASSERT_TRUE(verb_spec_hash(s, "spec_hash", ""));
  ASSERT_TRUE(verb_dump_betting(s, "dump_betting", (dir.path / "x").string()));
  // The three verbs leave the spec unchanged, commit nothing and build no solver.
  EXPECT_EQ(spec_lines(s), before);
  EXPECT_FALSE(s.committed.has_value());
  EXPECT_EQ(s.solver, nullptr);
}

TEST(CommitSpec, RecordsTheIdentityThatSpecHashPrints) {
  ThreeWaySession s = river_session();
  s.board = {49, 46, 23, 0, 29};  // a board that is not in its canonical suits
  s.acc16 = false;
  const Reply printed = verb_spec_hash(s, "spec_hash", "");
  ASSERT_TRUE(printed);
  ASSERT_TRUE(commit_spec(s));
  ASSERT_TRUE(s.committed);
  // spec_hash prints the hash on its first line and the suit map on its second. Both match what
  // commit_spec records for the same session.
  EXPECT_EQ((*printed)[0], "spec_hash " + s.committed->spec_hash);
  EXPECT_EQ((*printed)[1], "suit_map " + suit_map_text(s.committed->suit_map));
  // For this board, the suit map is not the identity.
  EXPECT_NE(s.committed->suit_map, (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_FALSE(s.committed->storage16);
  EXPECT_EQ(s.committed->lines, spec_lines(s).value());
  // Incomplete settings store nothing.
  s.committed.reset();
  s.board.clear();
  EXPECT_EQ(commit_spec(s).error(), "set_board first");
  EXPECT_FALSE(s.committed);
}

}  // namespace
}  // namespace kv::mw

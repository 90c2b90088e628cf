// The solver's verbs through the three-way line handler: build_tree's summary on
// spots counted by hand, go's step form, show_digest on any number of threads, and
// calc_results.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "common/fatal.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"
#include "verb_fixtures.h"

namespace kv::mw {
namespace {

// Weight 1 on every k-th combination, 0 elsewhere.
std::string every(int k, int offset = 0) {
  std::string s;
  for (int i = 0; i < 1326; ++i) s += std::string(i ? " " : "") + ((i + offset) % k == 0 ? "1" : "0");
  return s;
}

using test::run;

// Players, pot, stacks, board, full ranges and one street line per street.
ThreeWaySession spot_session(uint64_t players, const std::string& pot, const std::string& stacks,
                             const std::string& board, const std::vector<std::string>& streets, int k = 1) {
  ThreeWaySession s = new_three_way_session();
  std::vector<std::string> lines = {"set_players " + std::to_string(players), "set_pot " + pot, "set_stacks " + stacks,
                                    "set_board " + board};
  for (uint64_t p = 0; p < players; ++p)
    lines.push_back("set_range P" + std::to_string(p) + " " + every(k, static_cast<int>(p)));
  for (std::size_t i = 0; i < streets.size(); ++i) lines.push_back("set_street " + std::to_string(i) + streets[i]);
  for (const std::string& l : run(s, lines)) EXPECT_TRUE(l.ends_with(" ok!")) << l;
  return s;
}

class SolverVerbs : public ::testing::Test {
 protected:
  void SetUp() override { set_internal_error_mode(InternalErrorMode::Throw); }
};

TEST_F(SolverVerbs, BuildTreeSummaryOnSpotsCountedByHand) {
  // Two players on the river, pot 10, stacks 20, one pot-sized bet and one pot-sized
  // raise: check (check | bet (fold | call | raise (fold | call))) and bet (fold | call
  // | raise (fold | call)): 6 decisions and 9 terminals. Each player holds the 1081
  // hands that miss the board; the decisions have 2 + 2 + 3 + 2 + 3 + 2 = 14 actions,
  // so 14 x 1081 entries in each of two matrices: 60,536 bytes at 2 bytes an entry,
  // 121,072 at 4.
  {
    ThreeWaySession s = spot_session(2, "10", "20 20", "Kh8d5c3s2h", {" bet 1 raise 1 cap 1"});
    EXPECT_EQ(run(s, {"build_tree and more words"}),
              (Lines{"nodes: decision 6 chance 0 terminal 9; accumulators 0.1 MB (16-bit); min bet 10 chips (1bb); "
                     "buckets exact; sampling off",
                     "build_tree ok!"}));
    EXPECT_EQ(run(s, {"set_accumulators f32", "set_bb 2.5", "set_sampling river 5 seed 3", "build_tree"}),
              (Lines{"set_accumulators ok!", "set_bb ok!", "set_sampling ok!",
                     "nodes: decision 6 chance 0 terminal 9; accumulators 0.1 MB (f32); min bet 2.50 chips (1bb); "
                     "buckets exact; sampling turn all river 5 seed 3",
                     "build_tree ok!"}));
  }
  // Two players check through the turn and the river: 2 turn decisions, one chance
  // node dealing the 48 cards left, 2 decisions and a showdown under each card:
  // 98 decisions, 1 chance node, 48 terminals. 98 one-action rows of the 1128 hands
  // that miss the four-card board: 98 x 1128 x 2 matrices x 2 bytes = 442,176 bytes.
  {
    ThreeWaySession s = spot_session(2, "6", "40 40", "Kh8d5c3s", {"", ""});
    EXPECT_EQ(run(s, {"build_tree"}),
              (Lines{"nodes: decision 98 chance 1 terminal 48; accumulators 0.4 MB (16-bit); min bet 10 chips (1bb); "
                     "buckets exact; sampling off",
                     "build_tree ok!"}));
  }
  // Three players check the river: 3 decisions and one showdown.
  {
    ThreeWaySession s = spot_session(3, "30", "50 50 50", "Kh8d5c3s2h", {""});
    EXPECT_EQ(run(s, {"set_bb 10.0000000001", "build_tree"}),
              (Lines{"set_bb ok!",
                     "nodes: decision 3 chance 0 terminal 1; accumulators 0.0 MB (16-bit); min bet 10 chips (1bb); "
                     "buckets exact; sampling off",
                     "build_tree ok!"}));
    // Everyone holds the same range and checks: each player's EV is a third of the pot
    // and nobody gains by deviating.
    EXPECT_EQ(run(s, {"calc_results"}),
              (Lines{"EV P0: 10.000000", "EV P1: 10.000000", "EV P2: 10.000000", "BR gain P0: 0.000000 % pot",
                     "BR gain P1: 0.000000 % pot", "BR gain P2: 0.000000 % pot", "iterations: 0", "calc_results ok!"}));
  }
}

TEST_F(SolverVerbs, GoStepsAndDigestOnAnyThreadCount) {
  auto solve = [](const std::vector<std::string>& before) {
    ThreeWaySession s = spot_session(3, "20", "30 60 90", "Ks7d2c4h", {" bet 0.5 allin", " bet 0.75"}, 9);
    run(s, before);
    Lines out = run(s, {"set_sampling turn 3 river 2 seed 11", "build_tree", "show_digest", "go 0 steps", "go 3 steps",
                        "show_digest", "go 2 step", "show_digest"});
    return out;
  };
  const Lines one = solve({"set_threads 1"});
  ASSERT_EQ(one.size(), 21u);
  EXPECT_EQ(one[0], "set_sampling ok!");
  EXPECT_TRUE(std::regex_match(one[3], std::regex("digest [0-9a-f]{16}"))) << one[3];
  EXPECT_EQ(one[4], "iterations: 0");
  for (std::size_t i : {6, 9, 15})
    EXPECT_TRUE(std::regex_match(one[i], std::regex("solve time: [0-9]+\\.[0-9]{3}"))) << one[i];
  EXPECT_EQ(one[7], "iterations: 0");
  EXPECT_EQ(one[8], "go ok!");
  EXPECT_EQ(one[10], "iterations: 3");
  EXPECT_EQ(one[13], "iterations: 3");
  EXPECT_NE(one[12], one[3]);
  EXPECT_EQ(one[16], "iterations: 5");
  EXPECT_NE(one[18], one[12]);
  EXPECT_EQ(one[20], "show_digest ok!");
  for (const std::vector<std::string>& threads :
       {std::vector<std::string>{}, std::vector<std::string>{"set_threads 3"}, {"set_threads 8"}}) {
    const Lines other = solve(threads);
    ASSERT_EQ(other.size(), one.size());
    for (std::size_t i : {3, 12, 18}) EXPECT_EQ(other[i], one[i]);
  }
}

TEST_F(SolverVerbs, GoGrammar) {
  ThreeWaySession s = new_three_way_session();
  EXPECT_EQ(run(s, {"go 5 steps", "go 5 stepsX", "go x steps", "go -1 steps", "go 10 s", "go 10 minutes", "go 0",
                    "go nan", "go 10 sec", "go", "go 3 seconds extra", "show_digest", "calc_results"}),
            (Lines{"ERROR: no tree: build_tree first", "ERROR: no tree: build_tree first", "ERROR: go <N> steps",
                   "ERROR: go <N> steps", "ERROR: go <N> steps | go [<secs> [seconds]] (to the gain target)",
                   "ERROR: go <N> steps | go [<secs> [seconds]] (to the gain target)",
                   "ERROR: go <secs>: a positive number of seconds", "ERROR: go <secs>: a positive number of seconds",
                   "ERROR: go without a step count needs set_gain_target first",
                   "ERROR: go without a step count needs set_gain_target first",
                   "ERROR: go without a step count needs set_gain_target first", "ERROR: no tree: build_tree first",
                   "ERROR: no tree: build_tree first"}));
}

TEST_F(SolverVerbs, FailedBuildLeavesNoTree) {
  ThreeWaySession s = spot_session(2, "10", "20 20", "Kh8d5c3s2h", {" bet 1"});
  EXPECT_EQ(run(s, {"build_tree"}).back(), "build_tree ok!");
  // P0 holds only AhAs (combination 1325), P1 only AdAs (1324).
  std::ostringstream a, b;
  for (int i = 0; i < 1326; ++i) {
    a << (i ? " " : "") << (i == 1325 ? 1 : 0);
    b << (i ? " " : "") << (i == 1324 ? 1 : 0);
  }
  run(s, {"set_range P0 " + a.str(), "set_range P1 " + b.str()});
  EXPECT_EQ(run(s, {"build_tree", "show_digest", "go 1 steps"}),
            (Lines{"ERROR: the ranges have no deal in common (every combination shares a card)",
                   "ERROR: no tree: build_tree first", "ERROR: no tree: build_tree first"}));
}

}  // namespace
}  // namespace kv::mw

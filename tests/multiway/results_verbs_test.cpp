// go's timed form, the result verbs and subgame_spec through the three-way line
// handler, on a small three-way turn spot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/text.h"
#include "multiway/solver/solver.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"
#include "temp_dir.h"
#include "verb_fixtures.h"

namespace kv::mw {
namespace {

std::string range_text(const std::string& hands) {
  std::vector<int> w(NUM_COMBOS, 0);
  for (std::string_view h : split_ws(hands)) {
    const auto a = parse_card(h.substr(0, 2)), b = parse_card(h.substr(2, 2));
    w[combo_index(*a, *b)] = 1;
  }
  std::string s;
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) s += std::string(i ? " " : "") + std::to_string(w[i]);
  return s;
}

using test::run;

Lines run1(ThreeWaySession& s, const std::string& line) { return run(s, {line}); }

// P0 30, P1 60, P2 90 behind, pot 20 on Ks7d2c4h; half-pot bets or all-in on the
// turn, three-quarter-pot bets on the river.
ThreeWaySession turn_session(const std::string& stacks = "30 60 90") {
  ThreeWaySession s = new_three_way_session();
  const Lines out = run(s, {"set_players 3", "set_pot 20", "set_stacks " + stacks, "set_board Ks7d2c4h",
                            "set_range P0 " + range_text("AsAh AdAc QsQh QdQc JsTs 9h8h"),
                            "set_range P1 " + range_text("AsKh KdKc QsJs 6h5h 8c8d TdTc"),
                            "set_range P2 " + range_text("JhJd 7s7c 5s4s AhQh 3c3d 9s9d"), "set_street 0 bet 0.5 allin",
                            "set_street 1 bet 0.75", "build_tree"});
  for (const std::string& l : out) EXPECT_TRUE(l.ends_with(" ok!") || l.starts_with("nodes: ")) << l;
  return s;
}

// The same seats and ranges on the river Ks7d2c4h9c, half-pot bets or all-in: when and
// why a timed go stops does not depend on the street, and a river solve's checks are cheap.
ThreeWaySession river_session() {
  ThreeWaySession s = new_three_way_session();
  const Lines out = run(
      s, {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h9c",
          "set_range P0 " + range_text("AsAh AdAc QsQh QdQc JsTs 9h8h"),
          "set_range P1 " + range_text("AsKh KdKc QsJs 6h5h 8c8d TdTc"),
          "set_range P2 " + range_text("JhJd 7s7c 5s4s AhQh 3c3d 9s9d"), "set_street 0 bet 0.5 allin", "build_tree"});
  for (const std::string& l : out) EXPECT_TRUE(l.ends_with(" ok!") || l.starts_with("nodes: ")) << l;
  return s;
}

class ResultVerbs : public ::testing::Test {
 protected:
  void SetUp() override { set_internal_error_mode(InternalErrorMode::Throw); }
};

double worst_of(const std::string& check_line) {
  static const std::regex re("check at [0-9]+: worst gain ([0-9.]+) % pot");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(check_line, m, re)) << check_line;
  return std::stod(m[1]);
}

TEST_F(ResultVerbs, TimedGoStopsOnTargetStepLimitAndTime) {
  ThreeWaySession s = river_session();
  EXPECT_EQ(run1(s, "go 5"), (Lines{"ERROR: go without a step count needs set_gain_target first"}));
  // Step limit 30: the first check comes after the warm-up of 27 iterations, the
  // last at the limit. How many come between follows the measured cost of a check
  // against an iteration (a loaded machine can add one).
  Lines out = run(s, {"set_gain_target 0.000001", "set_max_steps 30", "go 60 seconds"});
  ASSERT_GE(out.size(), 9u);
  const std::size_t stop = out.size() - 5;
  EXPECT_EQ(out[0], "set_gain_target ok!");
  EXPECT_EQ(out[1], "set_max_steps ok!");
  EXPECT_TRUE(out[2].starts_with("check at 27: worst gain ")) << out[2];
  for (std::size_t i = 3; i + 1 < stop; ++i) EXPECT_TRUE(out[i].starts_with("check at 2")) << out[i];
  EXPECT_TRUE(out[stop - 1].starts_with("check at 30: worst gain ")) << out[stop - 1];
  EXPECT_EQ(out[stop], "stopped: step limit");
  EXPECT_TRUE(std::regex_match(out[stop + 1], std::regex("solve time: [0-9]+\\.[0-9]{3}"))) << out[stop + 1];
  EXPECT_TRUE(std::regex_match(out[stop + 2], std::regex("check time: [0-9]+\\.[0-9]{3}"))) << out[stop + 2];
  EXPECT_EQ(out[stop + 3], "iterations: 30");
  EXPECT_EQ(out[stop + 4], "go ok!");
  // At the limit already: one check of the current counter, then the stop.
  out = run1(s, "go");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0].starts_with("check at 30: worst gain ")) << out[0];
  EXPECT_EQ(out[1], "stopped: step limit");
  EXPECT_EQ(out[4], "iterations: 30");
  // A target the last check already meets (met exactly counts): no iteration runs.
  const double worst = worst_of(out[0]);
  out = run(s, {"set_gain_target " + std::to_string(worst + 1e-3), "set_max_steps 1000", "go 10 sec"});
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[3], "stopped: target reached");
  EXPECT_EQ(out[6], "iterations: 30");
  // A reachable target: the solve runs until a check meets it, checks at most
  // doubling the work done.
  out = run(s, {"set_gain_target 1.5", "go 1e9"});
  ASSERT_GE(out.size(), 7u);
  uint64_t last = 30;
  std::size_t i = 1;
  for (; out[i].starts_with("check at "); ++i) {
    const uint64_t at = std::stoull(out[i].substr(9));
    EXPECT_GT(at, i == 1 ? 29u : last) << out[i];
    EXPECT_LE(at, 2 * std::max<uint64_t>(last, 27)) << out[i];
    last = at;
  }
  EXPECT_LE(worst_of(out[i - 1]), 1.5);
  EXPECT_EQ(out[i], "stopped: target reached");
  EXPECT_EQ(out[i + 3], "iterations: " + std::to_string(last));
  // A deadline that has passed before the first batch ends at once.
  out = run(s, {"set_gain_target 0.000001", "go 1e-9"});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2], "stopped: time limit");
  EXPECT_EQ(out[5], "iterations: " + std::to_string(last));
}

TEST_F(ResultVerbs, GoGrammarAndRefusals) {
  ThreeWaySession fresh = new_three_way_session();
  EXPECT_EQ(run1(fresh, "go 5 steps"), (Lines{"ERROR: no tree: build_tree first"}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"go 10 s", "ERROR: go <N> steps | go [<secs> [seconds]] (to the gain target)"},
      {"go 10 minutes", "ERROR: go <N> steps | go [<secs> [seconds]] (to the gain target)"},
      {"go x steps", "ERROR: go <N> steps"},
      {"go -1 steps", "ERROR: go <N> steps"},
      {"go 0", "ERROR: go <secs>: a positive number of seconds"},
      {"go -5", "ERROR: go <secs>: a positive number of seconds"},
      {"go nan", "ERROR: go <secs>: a positive number of seconds"},
      {"go ten", "ERROR: go <secs>: a positive number of seconds"},
      {"go 10 seconds", "ERROR: go without a step count needs set_gain_target first"},
      {"go", "ERROR: go without a step count needs set_gain_target first"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(run1(fresh, line), Lines{want}) << line;
  ThreeWaySession s = turn_session();
  Lines out = run1(s, "go 3 stepsX");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "iterations: 3");
  out = run1(s, "go 0 steps");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "iterations: 3");
  EXPECT_EQ(run(fresh, {"set_gain_target 1", "go inf"}),
            (Lines{"set_gain_target ok!", "ERROR: no tree: build_tree first"}));
}

TEST_F(ResultVerbs, CheckpointsDueDuringGoAreReported) {
  ThreeWaySession s = turn_session();
  // A checkpoint path under a FIFO in the test's own folder: no folder can be made there.
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Lines out = run(s, {"set_checkpoint " + fifo + "/cp 0", "go 3 steps"});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2], "iterations: 3");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(out[3 + i].starts_with("checkpoint FAILED at iteration " + std::to_string(i + 1) + ": ")) << out[3 + i];
  EXPECT_EQ(out[6], "go ok!");
}

TEST_F(ResultVerbs, PathsAndLineForms) {
  ThreeWaySession none = new_three_way_session();
  for (const char* verb : {"calc_gains r:0", "show_children r:0", "show_strategy r:0", "calc_ev P0 r:0", "calc_gains",
                           "calc_results", "subgame_spec r:0:x"})
    EXPECT_EQ(run1(none, verb), Lines{"ERROR: no tree: build_tree first"}) << verb;
  ThreeWaySession s = turn_session();
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"show_children r:0", {"P0 to act, pot 20", "x", "b10", "b30", "show_children ok!"}},
      {"show_children  r:0:b30 ", {"P1 to act, pot 50", "f", "c", "show_children ok!"}},
      {"show_children r:0:x:b10:c", {"P0 to act, pot 40", "f", "c", "show_children ok!"}},
      {"show_children r:0:b10:f:f", {"terminal, pot 30", "show_children ok!"}},
      {"show_children r:0:b30:c:c",
       {"deal: 2d 2h 2s 3c 3d 3h 3s 4c 4d 4s 5c 5d 5h 5s 6c 6d 6h 6s 7c 7h 7s 8c 8d 8h 8s 9c "
        "9d 9h 9s Tc Td Th Ts Jc Jd Jh Js Qc Qd Qh Qs Kc Kd Kh Ac Ad Ah As",
        "show_children ok!"}},
      {"show_children r:0:b30:c:c:3C", {"P1 to act, pot 110", "x", "b30", "show_children ok!"}},
      {"show_children r:0:b30:c:f:3c", {"terminal, pot 80, showdown", "show_children ok!"}},
      {"show_children r:0:x:x:x:qS", {"P0 to act, pot 20", "x", "b15", "show_children ok!"}},
      {"show_children R:0", {"ERROR: node path must start r:0, got R:0"}},
      {"show_children r:00", {"ERROR: node path must start r:0, got r:00"}},
      {"show_children r", {"ERROR: node path must start r:0, got r"}},
      {"show_children", {"ERROR: node path must start r:0, got "}},
      {"show_children r:0:", {"ERROR: no action  here; have x b10 b30"}},
      {"show_children r:0: x", {"ERROR: no action  x here; have x b10 b30"}},
      {"show_children r:0:b10:f:f:x", {"ERROR: path continues past a terminal at x"}},
      {"show_children r:0:x:x:x:Ks", {"ERROR: Ks cannot be dealt here"}},
      {"show_children r:0:x:x:x:K", {"ERROR: bad card K"}},
      {"show_strategy r:0:b10:f:f", {"ERROR: not a decision node"}},
      {"show_strategy r:0:x:x:x", {"ERROR: not a decision node"}},
      {"calc_gains r:0:b10:f:f", {"ERROR: a terminal has no subgame to measure"}},
      {"calc_ev P2", {"ERROR: calc_ev P<k> <path>"}},
      {"calc_ev", {"ERROR: calc_ev P<k> <path>"}},
      {"calc_ev Q1 r:0", {"ERROR: bad player Q1: expected P0, P1 or P2"}},
      {"calc_ev P1 r:1", {"ERROR: node path must start r:0, got r:1"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(run1(s, line), want) << line;
  // A fresh tree plays uniformly: every hand of the actor's range has 1/2 on each
  // action at a two-action node, every other combination "-".
  Lines st = run1(s, "show_strategy r:0:b30");
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0], "P1");
  for (int a = 1; a <= 2; ++a) {
    const auto cells = split_ws(st[a]);
    ASSERT_EQ(cells.size(), 1327u);
    EXPECT_EQ(cells[0], a == 1 ? "f" : "c");
    std::size_t halves = 0;
    for (std::size_t i = 1; i < cells.size(); ++i) {
      halves += cells[i] == "0.500000";
      EXPECT_TRUE(cells[i] == "-" || cells[i] == "0.500000") << cells[i];
    }
    EXPECT_EQ(halves, 6u);  // AsKh KdKc QsJs 6h5h 8c8d TdTc
  }
}

TEST_F(ResultVerbs, EvsAndGainsAgree) {
  ThreeWaySession s = turn_session();
  run1(s, "go 20 steps");
  Lines res = run1(s, "calc_results");
  ASSERT_EQ(res.size(), 8u);
  double total = 0;
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(res[p].starts_with("EV P" + std::to_string(p) + ": ")) << res[p];
    total += std::stod(res[p].substr(7));
  }
  EXPECT_NEAR(total, 20.0, 1e-5);
  EXPECT_EQ(res[6], "iterations: 20");
  // calc_gains at the root repeats calc_results' gain lines, and r:0 gives the same.
  const Lines root = run1(s, "calc_gains");
  ASSERT_EQ(root.size(), 4u);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(root[p], res[3 + p]);
  EXPECT_EQ(run1(s, "calc_gains r:0"), root);
  // calc_ev at the root: P0's hands get values, the rest of the row is "-".
  const Lines ev = run1(s, "calc_ev P0 r:0:x");
  ASSERT_EQ(ev.size(), 2u);
  const auto cells = split_ws(ev[0]);
  ASSERT_EQ(cells.size(), 1326u);
  std::size_t valued = 0;
  for (auto c : cells) valued += c != "-";
  EXPECT_EQ(valued, 6u);  // AsAh blocks AsKh only; every hand meets some holding
}

TEST_F(ResultVerbs, SubgameSpecRebuildsTheSubtree) {
  ThreeWaySession s = turn_session();
  run1(s, "go 10 steps");
  Lines spec = run1(s, "subgame_spec r:0:x:x:x:3c");
  ASSERT_GE(spec.size(), 12u);
  ASSERT_EQ(spec.back(), "subgame_spec ok!");
  spec.pop_back();
  EXPECT_TRUE(spec[0].starts_with("# subgame of spec " + s.committed->spec_hash + " at r:0:x:x:x:3c")) << spec[0];
  EXPECT_EQ(spec[1], "set_players 3");
  EXPECT_EQ(spec[2], "set_pot 20");
  EXPECT_EQ(spec[3], "set_stacks 30 60 90");
  EXPECT_EQ(spec[4], "set_board Ks7d2c4h3c");
  EXPECT_EQ(spec[8], "set_folded ");
  EXPECT_EQ(spec[9], "set_street 0 bet 0.75 raise cap 0 allin 0");
  EXPECT_EQ(spec[10], "set_bb 10");
  EXPECT_EQ(spec[11], "set_buckets exact");
  EXPECT_EQ(spec[12], "set_accumulators 16");
  // Replayed into a fresh session, the lines build the node's subtree.
  ThreeWaySession sub = new_three_way_session();
  spec.push_back("build_tree");
  const Lines built = run(sub, spec);
  const ThreeWaySolver& a = *s.solver;
  const ThreeWaySolver& b = *sub.solver;
  uint64_t node = 0;
  for (uint64_t k = 0; k < 3; ++k) node = a.tree.nodes.children(node)[0];
  const auto cards = a.tree.nodes.edge_card(node);
  std::size_t q = 0;
  while (format_card(cards[q]) != "3c") ++q;
  node = a.tree.nodes.children(node)[q];
  EXPECT_EQ(b.tree.nodes.size(), a.tree.nodes.subtree_end(node) - node) << built.back();
  for (uint64_t i = 0; i < b.tree.nodes.size(); ++i) {
    ASSERT_EQ(b.tree.nodes.kind(i), a.tree.nodes.kind(node + i));
    ASSERT_EQ(node_pot(b.tree, i), node_pot(a.tree, node + i));
  }
  // The reaches are the new ranges: a hand that shares the 3c has none.
  for (uint64_t p = 0; p < 3; ++p) EXPECT_GT(b.hands[p].size(), 0u);

  // Refusals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"subgame_spec r:0", "ERROR: subgame_spec needs a node right after a deal (the path ends with the card dealt)"},
      {"subgame_spec r:0:x:x:x:3c:x",
       "ERROR: subgame_spec needs a node right after a deal (the path ends with the card dealt)"},
      {"subgame_spec r:0:b30:c:f:3c",
       "ERROR: nothing to re-solve from here: no decision follows this deal (an all-in runout or the end)"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(run1(s, line), Lines{want}) << line;
}

TEST_F(ResultVerbs, SubgameSpecSidePotAndUnreachedPlayer) {
  // P1 bets 40, P2 calls, P0 calls all-in for 30: the river starts with a side pot.
  ThreeWaySession s = turn_session("30 100 100");
  EXPECT_EQ(run(s, {"set_street 0 bet 0.5 2 allin", "build_tree"}).back(), "build_tree ok!");
  EXPECT_EQ(run1(s, "show_children r:0:x:b40:c:c:3c"), (Lines{"P1 to act, pot 130", "x", "b60", "show_children ok!"}));
  EXPECT_EQ(run1(s, "subgame_spec r:0:x:b40:c:c:3c"),
            Lines{"ERROR: a side pot formed before this street (a player is all-in for less); a subgame's starting pot "
                  "is contested by every live player, so it cannot carry it"});
  // Every hand of P1 holds the 3c: nobody of P1's range is left after it.
  EXPECT_EQ(run(s, {"set_range P1 " + range_text("3c3d 3c3h"), "build_tree"}).back(), "build_tree ok!");
  EXPECT_EQ(run1(s, "subgame_spec r:0:x:x:x:3c"),
            Lines{"ERROR: P1 never reaches this line under the build's strategies"});
  const Lines ok = run1(s, "subgame_spec r:0:x:x:x:3s");
  EXPECT_EQ(ok.back(), "subgame_spec ok!");
  // Positions print only when they name every player.
  EXPECT_EQ(std::count_if(ok.begin(), ok.end(), [](const std::string& l) { return l.starts_with("set_positions"); }),
            0);
  const Lines with = run(s, {"set_positions SB BB BTN", "subgame_spec r:0:x:x:x:3s"});
  EXPECT_EQ(with[with.size() - 2], "set_positions SB BB BTN");
}

}  // namespace
}  // namespace kv::mw

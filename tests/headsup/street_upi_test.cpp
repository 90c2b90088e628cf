// The line protocol with KESTRIVANE_ENGINE=street: build_tree, go and its report, the
// query verbs the engine answers, and the exact refusal of every verb that needs the
// depth engine, after which the session goes on working.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/street/street_solver.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi_lines.h"

namespace kv {
namespace {

// The "iterations: {}" line of the kept report.
std::string iterations_line(HeadsUpSession& s) {
  for (const std::string& l : run(s, "calc_results"))
    if (l.starts_with("iterations: ")) return l;
  return "";
}

class StreetProtocol : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KESTRIVANE_ENGINE", "street", 1); }
  void TearDown() override { unsetenv("KESTRIVANE_ENGINE"); }

  // A session with the street engine's tree of the board and lines built: pot 10,
  // OOP KcJc and AcAs, IP AhAd and 5d4d.
  HeadsUpSession built(const char* board, std::initializer_list<const char*> lines) {
    HeadsUpSession s = new_session();
    run_ok(s, std::string("set_board ") + board);
    run_ok(s, "set_pot 10");
    run_ok(s, "set_eff_stack 100");
    for (const char* line : lines) run_ok(s, std::string("add_line ") + line);
    run_ok(s, range_line("OOP", {"KcJc", "AcAs"}));
    run_ok(s, range_line("IP", {"AhAd", "5d4d"}));
    run_ok(s, "build_tree");
    return s;
  }

  // River Kh Qd 7c 3s 2h: OOP may bet 10 or check, IP may bet 10 after a check, and a
  // bet is called or folded.
  HeadsUpSession river() { return built("Kh Qd 7c 3s 2h", {"0 0", "0 10 10", "10 10"}); }

  // The turn Kh Qd 7c 3s with a bet on either street.
  HeadsUpSession turn() { return built("Kh Qd 7c 3s", {"0 0 0 0", "0 0 10 10", "10 10 10 10"}); }
};

// Four hands meet in four pairs (matchup weight 4) and share a pot of 10 a pair.
// Uniform strategies: OOP 7.34375 a pair, IP 2.65625; best responses 9.375 and
// 5.9375, exploitability 2.65625. The street engine prints no best-response lines.
TEST_F(StreetProtocol, ZeroStepReportOnAHandWorkedRiver) {
  HeadsUpSession s = river();
  ASSERT_TRUE(s.tree.holds_street());
  EXPECT_EQ(run(s, "is_tree_present"), Lines{"true"});
  ASSERT_EQ(run(s, "go 0 step"), Lines{"go ok!"});
  const Lines want = {"SOLVER: started",           "EV OOP: 7.3438", "EV IP: 2.6562",
                      "Exploitable for: 2.656250", "iterations: 0",  "SOLVER: stopped"};
  EXPECT_EQ(without_times(run(s, "calc_results")), want);
}

TEST_F(StreetProtocol, GoRunsWholeBatchesAndCounts) {
  HeadsUpSession s = river();
  ASSERT_EQ(run(s, "go 20 steps"), Lines{"go ok!"});
  EXPECT_EQ(iterations_line(s), "iterations: 20");
  // A time limit of 0 still runs one whole first batch of 8.
  ASSERT_EQ(run(s, "go 0"), Lines{"go ok!"});
  EXPECT_EQ(iterations_line(s), "iterations: 28");
  EXPECT_EQ(s.tree.street()->iteration, 28u);
  // A solved spot: the exploitability line reads a small number.
  ASSERT_EQ(run(s, "go 400 steps"), Lines{"go ok!"});
  const Lines report = run(s, "calc_results");
  const auto x = std::find_if(report.begin(), report.end(),
                              [](const std::string& l) { return l.starts_with("Exploitable for: "); });
  ASSERT_NE(x, report.end());
  EXPECT_LT(*parse_f64(x->substr(17)), 0.05);
}

TEST_F(StreetProtocol, StrategiesAndRootValues) {
  HeadsUpSession s = turn();
  // Two actions of one hand each at the root, uniform before any iteration.
  const Lines root = run(s, "show_strategy r:0");
  ASSERT_EQ(root.size(), 2u);
  for (const std::string& line : root) {
    const std::vector<std::string_view> v = split_ws(line);
    ASSERT_EQ(v.size(), NUM_COMBOS);
    EXPECT_EQ(v[combo_index(*parse_card("Kc"), *parse_card("Jc"))], "0.500000");
    EXPECT_EQ(v[combo_index(*parse_card("Ah"), *parse_card("Ad"))], "0.000000");
  }
  EXPECT_EQ(run(s, "show_strategy r:0:b10").size(), 2u);
  EXPECT_EQ(run(s, "show_strategy r:0:c:c"), Lines{"ERROR: no strategy at a non-decision node"});
  // Below the river card the engine keeps one strategy per board.
  EXPECT_EQ(run(s, "show_strategy r:0:c:c:2c"),
            Lines{"ERROR: street engine: no single strategy at r:0:c:c:2c: the node lies below a dealt card and holds "
                  "one strategy per board"});
  EXPECT_EQ(run(s, "show_strategy r:0:c:c:As"),
            Lines{"ERROR: street engine: no single strategy at r:0:c:c:As: the node lies below a dealt card and holds "
                  "one strategy per board"});
  const Lines ev = run(s, "calc_ev OOP r:0");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(ev[0].starts_with("ERROR"));
  EXPECT_EQ(split_ws(ev[1])[combo_index(*parse_card("As"), *parse_card("Ac"))], "1.000000");
  EXPECT_EQ(split_ws(ev[0])[combo_index(*parse_card("2s"), *parse_card("2c"))], "nan");
  EXPECT_EQ(run(s, "calc_ev_exact IP r:0").size(), 2u);
  EXPECT_EQ(run(s, "calc_ev OOP r:0:c"), Lines{"ERROR: street engine: calc_ev only at r:0"});
  EXPECT_EQ(run(s, "calc_ev_exact IP r:0:b10"), Lines{"ERROR: street engine: calc_ev only at r:0"});
}

TEST_F(StreetProtocol, DepthOnlyVerbsRefuseAndTheSessionGoesOn) {
  HeadsUpSession s = river();
  std::string boundary_values = "set_boundary_ev r:0";
  for (std::size_t i = 0; i < 2 * NUM_COMBOS; ++i) boundary_values += " 0";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"lock_node r:0", "node locking needs the depth engine"},
      {"unlock_node r:0", "node locking needs the depth engine"},
      {"set_strategy r:0 pure 0", "node locking needs the depth engine"},
      {"disable_action r:0 0", "disable_action needs the depth engine"},
      {"enable_actions r:0", "enable_actions needs the depth engine"},
      {boundary_values, "set_boundary_ev needs the depth engine"},
      {"resolve_subtree r:0 10", "resolve_subtree needs the depth engine"},
      {"tree_stats", "tree_stats needs the depth engine"},
      {"show_range OOP r:0", "this verb needs the depth engine"},
      {"show_range_exact IP r:0:c", "this verb needs the depth engine"},
      {"calc_br OOP r:0", "calc_br needs the depth engine"},
      {"calc_never_br OOP r:0", "this verb needs the depth engine"},
      {"calc_action_ev OOP r:0", "this verb needs the depth engine"},
      {"calc_equity IP r:0", "this verb needs the depth engine"},
      {"dump_tree \"/nonexistent/x\"", "dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)"},
      {"dump_lines \"/nonexistent/x\"", "this verb needs the depth engine"},
      {"dump_aggregates \"/nonexistent/x\"", "this verb needs the depth engine"},
      {"finish purify=0.1", "finish needs the depth engine"},
      {"set_rake 0.05 3", "the street engine does not support rake"},
  };
  for (const auto& [line, error] : refusals) {
    EXPECT_EQ(run(s, line), Lines{"ERROR: " + error}) << line;
    EXPECT_TRUE(s.tree.holds_street()) << line;
  }
  run_ok(s, "set_rake 0 0");
  run_ok(s, "go 3 steps");
  EXPECT_EQ(iterations_line(s), "iterations: 3");
  EXPECT_EQ(run(s, "show_strategy r:0").size(), 2u);
  run_ok(s, "free_tree");
  EXPECT_EQ(run(s, "is_tree_present"), Lines{"false"});
}

TEST_F(StreetProtocol, FinishPlanIsRefusedAfterTheIterations) {
  HeadsUpSession s = river();
  run_ok(s, "go 2 steps");
  const Lines before = run(s, "calc_results");
  run_ok(s, "set_finish purify=0.1");
  EXPECT_EQ(run(s, "go 5 steps"), Lines{"ERROR: set_finish needs the depth engine"});
  EXPECT_EQ(s.tree.street()->iteration, 7u);
  EXPECT_EQ(run(s, "go 0"), Lines{"ERROR: set_finish needs the depth engine"});
  EXPECT_EQ(s.tree.street()->iteration, 15u);
  EXPECT_EQ(run(s, "calc_results"), before);
}

TEST_F(StreetProtocol, BuildRefusals) {
  HeadsUpSession s = river();
  // A player without a live hand is refused before any engine state is made, and the
  // tree built before stays.
  run_ok(s, range_line("IP", {"KhQh"}));
  EXPECT_EQ(run(s, "build_tree"), Lines{"ERROR: IP has no live hand on this board"});
  EXPECT_TRUE(s.tree.holds_street());
  run_ok(s, "set_isomorphism 1");
  EXPECT_EQ(run(s, "build_tree"), Lines{"ERROR: the street engine does not support isomorphism"});
  run_ok(s, "set_isomorphism 0");
  // The rake is kept even though the tree in the slot refuses it.
  EXPECT_EQ(run(s, "set_rake 0.05 3"), Lines{"ERROR: the street engine does not support rake"});
  EXPECT_EQ(run(s, "build_tree"), Lines{"ERROR: the street engine does not support rake"});
  EXPECT_TRUE(s.tree.holds_street());
}

TEST_F(StreetProtocol, ScheduleOverrideReachesTheEngine) {
  HeadsUpSession s = river();
  EXPECT_EQ(run(s, "set_dcfr_schedule 2:0.5:4"), Lines{"set_dcfr_schedule ok! 2:0.5:4"});
  EXPECT_EQ(run(s, "show_dcfr_schedule"), Lines{"dcfr_schedule 2:0.5:4"});
  ASSERT_TRUE(s.tree.holds_street());
  EXPECT_EQ(s.tree.street()->strategy_gamma, 4.0);
  EXPECT_EQ(s.tree.street()->schedule.front().alpha, 2.0);
}

}  // namespace
}  // namespace kv

// The value query verbs driven through the line handler: the report of a zero-step
// solve on a river spot whose values are worked out by hand, and the answers for a
// node inside an isomorphism-member subtree against the same tree built without
// isomorphism.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/node_path.h"
#include "headsup/upi/session.h"
#include "headsup/upi_lines.h"

namespace kv {
namespace {

// Board Kh Qd 7c 3s 2h, pot 10: OOP KcJc and AcAs, IP AhAd and 5d4d; OOP may bet 10 or
// check, IP may bet 10 after a check, and a bet is called or folded.
HeadsUpSession closed_form_river() {
  HeadsUpSession s = new_session();
  for (const char* line : {"set_board Kh Qd 7c 3s 2h", "set_pot 10", "set_eff_stack 100", "add_line 0 0",
                           "add_line 0 10 10", "add_line 10 10"}) {
    run_ok(s, line);
  }
  run_ok(s, range_line("OOP", {"KcJc", "AcAs"}));
  run_ok(s, range_line("IP", {"AhAd", "5d4d"}));
  run_ok(s, "build_tree");
  return s;
}

// Four hands meet in four pairs (matchup weight 4) and share a pot of 10 a pair.
// Uniform strategies: OOP wins 11.25 + 18.125 = 29.375 in all (7.34375 a pair), IP
// 15.625 - 5 = 10.625 (2.65625). OOP's best response bets both hands for 15 + 22.5 =
// 37.5 (9.375); IP's calls a bet with AhAd and bets it after a check for 12.5 + 11.25
// = 23.75 (5.9375), and 5d4d makes 0. Exploitability (9.375 + 5.9375 - 10) / 2 =
// 2.65625.
TEST(QueryVerbs, ZeroStepReportOnTheClosedFormRiver) {
  HeadsUpSession s = closed_form_river();
  EXPECT_EQ(run(s, "calc_results"), Lines{"calc_results ok!"});
  ASSERT_EQ(run(s, "go 0 step"), Lines{"go ok!"});
  const Lines want = {"SOLVER: started",
                      "EV OOP: 7.3438",
                      "EV IP: 2.6562",
                      "Exploitable for: 2.656250",
                      "iterations: 0",
                      "Best response OOP: 9.375000",
                      "Best response IP: 5.937500",
                      "SOLVER: stopped"};
  EXPECT_EQ(without_times(run(s, "calc_results")), want);
  Lines waited = want;
  waited.push_back("wait_for_solver ok!");
  EXPECT_EQ(without_times(run(s, "wait_for_solver")), waited);
}

// The numbers of a per-combination line (NaN for "nan").
std::vector<double> line_values(const std::string& line) {
  std::vector<double> out;
  for (std::string_view t : split_ws(line)) out.push_back(t == "nan" ? NAN : *parse_f64(t));
  return out;
}

void expect_same_values(const Lines& a, const Lines& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_FALSE(a[i].starts_with("ERROR")) << what << ": " << a[i];
    ASSERT_FALSE(b[i].starts_with("ERROR")) << what << ": " << b[i];
    if (a[i].starts_with("total: ")) {
      EXPECT_EQ(a[i], b[i]) << what;
      continue;
    }
    const std::vector<double> x = line_values(a[i]);
    const std::vector<double> y = line_values(b[i]);
    ASSERT_EQ(x.size(), NUM_COMBOS) << what;
    ASSERT_EQ(y.size(), NUM_COMBOS) << what;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (std::isnan(x[k]) || std::isnan(y[k])) {
        EXPECT_EQ(std::isnan(x[k]), std::isnan(y[k])) << what << " line " << i << " combo " << k;
      } else {
        EXPECT_NEAR(x[k], y[k], 1e-9 * (1.0 + std::fabs(y[k]))) << what << " line " << i << " combo " << k;
      }
    }
  }
}

// A monotone turn board makes clubs, diamonds and spades interchangeable, so the
// rivers 2d and 2s are members answered through 2c. Every query on a member node
// must equal the answer of the tree built without isomorphism, hand by hand.
TEST(QueryVerbs, MemberNodesAnswerLikeATreeWithoutIsomorphism) {
  HeadsUpSession iso = new_session();
  HeadsUpSession plain = new_session();
  for (HeadsUpSession* s : {&iso, &plain}) {
    for (const char* line : {"set_board Kh Qh 7h 3h", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0",
                             "add_line 0 0 5 5", "add_line 0 0 0 5 5", "add_line 5 5 0 0"}) {
      run_ok(*s, line);
    }
  }
  run_ok(iso, "set_isomorphism 1");
  run_ok(iso, "build_tree");
  run_ok(plain, "build_tree");
  for (const char* query : {"calc_br OOP r:0:c:c:2d", "calc_br IP r:0:c:c:2s:c", "calc_br IP r:0:b5:c:2d",
                            "calc_ev OOP r:0:c:c:2s:c", "show_range IP r:0:c:c:2d:c", "calc_action_ev OOP r:0:c:c:2s",
                            "show_strategy r:0:c:c:2d:c", "calc_equity IP r:0:c:c:2d", "calc_br OOP r:0"}) {
    expect_same_values(run(iso, query), run(plain, query), query);
  }
}

// Off-tree best responses are stored per (node, action) as (hand, value) pairs
// scaled by the unblocked opponent reach at the child; calc_never_br divides them back
// out and leaves every other hand NaN. The records are planted in the solver here.
TEST(QueryVerbs, NeverTakenActionsReadTheStoredRecords) {
  HeadsUpSession s = new_session();
  for (const char* line : {"set_board Kh Qd 7c 3s 2h", "set_pot 10", "set_eff_stack 100", "add_line 0 0",
                           "add_line 0 10 10", "add_line 10 10"}) {
    run_ok(s, line);
  }
  run_ok(s, range_line("OOP", {"AhAd"}));
  std::string ip = range_line("IP", {"JcJd"});
  ip.replace(ip.find(" 1"), 2, " 0.5");
  run_ok(s, ip);
  run_ok(s, "build_tree");
  const std::string none = "calc_never_br: this tree carries no off-tree best responses (written without off_tree_br)";
  EXPECT_EQ(run(s, "calc_never_br OOP r:0"), Lines{"ERROR: " + none});

  DepthSolver& solver = *s.tree.depth();
  const uint64_t root = solver.tree().root();
  ASSERT_EQ(child_token(solver.tree(), root, 1), "c");
  planted(solver).has_off_tree = true;
  // Hand 0 (AhAd) at the check; hand 7 does not exist and is ignored.
  planted(solver).off_tree[{static_cast<uint32_t>(root), 1u}] = {{0, 7.5f}, {7, 1.0f}};
  const Lines reply = run(s, "calc_never_br OOP r:0");
  ASSERT_EQ(reply.size(), 2u);
  const std::size_t aa = combo_index(*parse_card("Ah"), *parse_card("Ad"));
  const std::vector<double> bet = line_values(reply[0]);
  const std::vector<double> check = line_values(reply[1]);
  ASSERT_EQ(bet.size(), NUM_COMBOS);
  ASSERT_EQ(check.size(), NUM_COMBOS);
  for (std::size_t k = 0; k < NUM_COMBOS; ++k) {
    EXPECT_TRUE(std::isnan(bet[k])) << k;
    if (k == aa) {
      EXPECT_EQ(check[k], 15.0);  // 7.5 over IP's reach of 0.5 at the check
    } else {
      EXPECT_TRUE(std::isnan(check[k])) << k;
    }
  }
  EXPECT_EQ(run(s, "calc_never_br IP r:0"), Lines{"ERROR: calc_never_br: node belongs to the other player"});
}

// Both players hold every combination on the river Kh Qd 7c 3s 2h. calc_equity must
// give each live hand its share of the pots it meets (wins plus half the ties over the
// unblocked opponent hands), found here by a plain pairwise enumeration, and symmetric
// ranges must total one half.
TEST(QueryVerbs, FullRangeRiverEquitiesMatchPairwiseEnumeration) {
  HeadsUpSession s = new_session();
  for (const char* line :
       {"set_board Kh Qd 7c 3s 2h", "set_pot 10", "set_eff_stack 100", "add_line 0 0", "add_line 10 10"}) {
    run_ok(s, line);
  }
  std::string all = " 1";
  for (std::size_t k = 1; k < NUM_COMBOS; ++k) all += " 1";
  run_ok(s, "set_range OOP" + all);
  run_ok(s, "set_range IP" + all);
  run_ok(s, "build_tree");

  const std::vector<Card> board = {*parse_card("Kh"), *parse_card("Qd"), *parse_card("7c"), *parse_card("3s"),
                                   *parse_card("2h")};
  CardMask dead = 0;
  for (Card c : board) dead |= CardMask{1} << c;
  std::vector<std::array<Card, 2>> hands(NUM_COMBOS);
  std::vector<uint32_t> rank(NUM_COMBOS, 0);
  std::vector<bool> live(NUM_COMBOS, false);
  for (Card hi = 1; hi < NUM_CARDS; ++hi) {
    for (Card lo = 0; lo < hi; ++lo) {
      const std::size_t k = combo_index(lo, hi);
      hands[k] = {lo, hi};
      if ((dead >> lo) & 1 || (dead >> hi) & 1) continue;
      live[k] = true;
      const std::array<Card, 7> seven = {lo, hi, board[0], board[1], board[2], board[3], board[4]};
      rank[k] = evaluate_seven(seven);
    }
  }

  for (const char* pos : {"OOP", "IP"}) {
    const Lines reply = run(s, std::string("calc_equity ") + pos + " r:0");
    ASSERT_EQ(reply.size(), 2u) << pos;
    EXPECT_EQ(reply[1], "total: 0.500000") << pos;
    const std::vector<double> eq = line_values(reply[0]);
    ASSERT_EQ(eq.size(), NUM_COMBOS);
    for (std::size_t a = 0; a < NUM_COMBOS; ++a) {
      if (!live[a]) continue;
      double share = 0, met = 0;
      for (std::size_t b = 0; b < NUM_COMBOS; ++b) {
        if (!live[b] || hands[a][0] == hands[b][0] || hands[a][0] == hands[b][1] || hands[a][1] == hands[b][0] ||
            hands[a][1] == hands[b][1]) {
          continue;
        }
        met += 1;
        share += rank[a] > rank[b] ? 1.0 : rank[a] == rank[b] ? 0.5 : 0.0;
      }
      EXPECT_NEAR(eq[a], share / met, 5e-7) << pos << " combo " << a;
    }
  }
}

}  // namespace
}  // namespace kv

// The recursive walk with locks and disabled actions on a turn spot (the river engine
// takes only the rivers): a locked node keeps its rows and is played as locked, with or
// without regret-based pruning; a disabled action is never walked, so its regrets and
// sums stay 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

constexpr const char* TURN = "Ks Qd 7h 4c";
// Turn, pot 100: OOP bets 50 or checks, IP calls or folds; IP checks behind; the river
// is checked down (totals are cumulative over the hand).
const std::vector<Line> LINES = {{0, 0, 0, 0}, {50, 50, 50, 50}};

std::size_t action_of(const DepthSolver& s, uint64_t node, ActionKind kind) {
  for (std::size_t a = 0; a < s.tree().num_actions(node); ++a) {
    if (s.tree().action_kind(node, a) == kind) return a;
  }
  ADD_FAILURE() << "node " << node << " has no such action";
  return 0;
}

DepthSolver spot(bool rbp) {
  return make_solver(TURN, LINES, weighted_range({{"AhAd", 1}, {"6h5h", 1}, {"QcJc", 0.5}, {"8s8h", 1}}),
                     weighted_range({{"KcTc", 1}, {"9s9d", 0.5}, {"AsQs", 1}}), {.rbp = rbp});
}

// OOP's check-down value per unit of matchup weight, by brute force over the rivers:
// the pot of 100 to the better hand, split on a tie, each river weighted 1/44 (rivers
// through either hand count with 0).
double check_down_value(const DepthSolver& s) {
  const std::vector<Card> turn = board_of(TURN);
  const HandList& oop = s.hands()[0];
  const HandList& ip = s.hands()[1];
  double total = 0.0, matchup = 0.0;
  for (std::size_t h = 0; h < oop.size(); ++h) {
    for (std::size_t j = 0; j < ip.size(); ++j) {
      const CardMask a = oop.hand_mask(h), b = ip.hand_mask(j);
      if (a & b) continue;
      const double w = oop.weights[h] * ip.weights[j];
      matchup += w;
      for (unsigned c = 0; c < NUM_CARDS; ++c) {
        const Card river = static_cast<Card>(c);
        if ((card_mask(turn) | a | b) & card_bit(river)) continue;
        std::vector<Card> board = turn;
        board.push_back(river);
        const std::span<const Card, 5> five(board.data(), 5);
        const HandRank ro = evaluate_seven(oop.cards[h][0], oop.cards[h][1], five);
        const HandRank ri = evaluate_seven(ip.cards[j][0], ip.cards[j][1], five);
        total += w * (ro > ri ? 100.0 : ro == ri ? 50.0 : 0.0) / 44.0;
      }
    }
  }
  return total / matchup;
}

TEST(LockedWalk, CheckLockKeepsItsRowsAndGivesTheCheckDown) {
  for (const bool rbp : {false, true}) {
    DepthSolver s = spot(rbp);
    run_steps(s, 100);
    ASSERT_TRUE(set_strategy_pure(s, 0, action_of(s, 0, ActionKind::Check)).has_value());
    const std::vector<int16_t> regrets(regret_codes(s, 0).begin(), regret_codes(s, 0).end());
    const std::vector<int16_t> sums(strategy_codes(s, 0).begin(), strategy_codes(s, 0).end());
    const uint32_t last = node_last_update(s, 0);
    run_steps(s, 300);
    EXPECT_TRUE(std::ranges::equal(regret_codes(s, 0), regrets)) << rbp;
    EXPECT_TRUE(std::ranges::equal(strategy_codes(s, 0), sums)) << rbp;
    EXPECT_EQ(node_last_update(s, 0), last) << rbp;
    EXPECT_NEAR(root_ev(s, 0), check_down_value(s), 1e-9) << rbp;
  }
}

// cfr_walk skips a disabled action: its regrets and sums stay 0 while the other
// action's keep growing.
TEST(LockedWalk, DisabledActionIsNeverWalked) {
  DepthSolver s = spot(false);
  run_steps(s, 50);
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  ASSERT_TRUE(disable_action(s, 0, bet).has_value());
  run_steps(s, 200);
  const std::size_t H = s.hands()[0].size();
  for (std::size_t h = 0; h < H; ++h) {
    EXPECT_EQ(regret_codes(s, 0)[bet * H + h], 0) << h;
    EXPECT_EQ(strategy_codes(s, 0)[bet * H + h], 0) << h;
    EXPECT_GT(strategy_codes(s, 0)[(1 - bet) * H + h], 0) << h;
  }
  EXPECT_NEAR(root_ev(s, 0), check_down_value(s), 1e-9);
}

}  // namespace
}  // namespace kv

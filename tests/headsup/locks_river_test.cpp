// Locks, fixed strategies and disabled actions on river spots whose answers are known
// in closed form or found by brute force over pairs of hands: what a locked node is
// worth, what the opponent's best answer to it is worth, and that the solve goes back
// to the equilibrium once the lock or the disabled action is lifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/node_paths.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// River, pot 100: OOP bets 100 or checks; IP calls or folds a bet and checks behind.
const std::vector<Line> BET_OR_CHECK = {{100, 100}, {0, 0}};
constexpr const char* BOARD = "Ks Qd 7h 4c 2s";

std::size_t action_of(const DepthSolver& s, uint64_t node, ActionKind kind) {
  for (std::size_t a = 0; a < s.tree().num_actions(node); ++a) {
    if (s.tree().action_kind(node, a) == kind) return a;
  }
  ADD_FAILURE() << "node " << node << " has no such action";
  return 0;
}

// +1 when hand a beats hand b on the board, 0 on a tie, -1 when it loses.
int compare_hands(std::span<const Card> board, const std::array<Card, 2>& a, const std::array<Card, 2>& b) {
  const std::span<const Card, 5> five(board.data(), 5);
  const HandRank ra = evaluate_seven(a[0], a[1], five);
  const HandRank rb = evaluate_seven(b[0], b[1], five);
  return ra > rb ? 1 : ra < rb ? -1 : 0;
}

bool overlap(const std::array<Card, 2>& a, const std::array<Card, 2>& b) {
  return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
}

// Brute force over pairs of hands of the game above, for a fixed OOP strategy given
// as a bet probability per OOP hand. Values are per unit of matchup weight.
struct BruteForce {
  double matchup = 0.0;
  double ip_best = 0.0;      // IP's best answer: per hand, call or fold, whichever is worth more
  double oop_vs_best = 0.0;  // OOP against that answer (no IP hand may be indifferent)
};

BruteForce brute_force(const DepthSolver& s, const std::vector<double>& bet) {
  const HandList& oop = s.hands()[0];
  const HandList& ip = s.hands()[1];
  const std::span<const Card> board = s.tree().board();
  BruteForce out;
  double ip_total = 0.0, oop_total = 0.0;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    double check_ip = 0.0, check_oop = 0.0, call_ip = 0.0, call_oop = 0.0, fold_oop = 0.0, bet_mass = 0.0;
    for (std::size_t o = 0; o < oop.size(); ++o) {
      if (overlap(ip.cards[i], oop.cards[o])) continue;
      const double w = ip.weights[i] * oop.weights[o];
      out.matchup += w;
      const int r = compare_hands(board, ip.cards[i], oop.cards[o]);
      // Check-down: the pot of 100 to the winner, split on a tie.
      const double sd_ip = r > 0 ? 100 : r == 0 ? 50 : 0;
      check_ip += w * (1 - bet[o]) * sd_ip;
      check_oop += w * (1 - bet[o]) * (100 - sd_ip);
      // Bet and call: each has put in 100, the winner takes 300.
      const double called_ip = r > 0 ? 200 : r == 0 ? 50 : -100;
      call_ip += w * bet[o] * called_ip;
      call_oop += w * bet[o] * (100 - called_ip);
      fold_oop += w * bet[o] * 100;
      bet_mass += w * bet[o];
    }
    if (bet_mass > 0) {
      EXPECT_NE(call_ip, 0.0) << "IP hand " << i << " is indifferent: pick other ranges";
    }
    ip_total += check_ip + std::max(call_ip, 0.0);
    oop_total += check_oop + (call_ip > 0 ? call_oop : fold_oop);
  }
  out.ip_best = ip_total / out.matchup;
  out.oop_vs_best = oop_total / out.matchup;
  return out;
}

// A spread of made hands and air against bluff-catchers and better; some cards are
// shared so that blockers matter.
DepthSolver mixed_spot() {
  return make_solver(
      BOARD, BET_OR_CHECK,
      weighted_range({{"KhKd", 1},
                      {"QhQc", 0.5},
                      {"AhAd", 1},
                      {"JhTh", 1},
                      {"6h5h", 0.75},
                      {"3h3d", 1},
                      {"AcKc", 0.25},
                      {"9d8d", 1}}),
      weighted_range({{"AsQh", 1}, {"KcJc", 0.5}, {"7s6s", 1}, {"TcTd", 1}, {"AdKd", 0.5}, {"Qs9s", 1}}));
}

// The hand-major average strategy of a node as the bet probability per hand.
std::vector<double> bet_probabilities(const DepthSolver& s, uint64_t node, std::size_t bet) {
  const std::vector<double> avg = stored_average_strategy(s, node);
  const std::size_t A = s.tree().num_actions(node);
  std::vector<double> out(s.hands()[s.tree().player(node)].size());
  for (std::size_t h = 0; h < out.size(); ++h) out[h] = avg[h * A + bet];
  return out;
}

TEST(LockedRiver, CheckLockGivesTheCheckDownValueExactly) {
  DepthSolver s = mixed_spot();
  run_steps(s, 200);
  ASSERT_TRUE(set_strategy_pure(s, 0, action_of(s, 0, ActionKind::Check)).has_value());
  const BruteForce want = brute_force(s, std::vector<double>(s.hands()[0].size(), 0.0));
  EXPECT_NEAR(root_ev(s, 0), want.oop_vs_best, 1e-9);
  EXPECT_NEAR(root_ev(s, 1), want.ip_best, 1e-9);
  // Solving on changes nothing: IP has no choice after a check.
  run_steps(s, 100);
  EXPECT_NEAR(root_ev(s, 0), want.oop_vs_best, 1e-9);
  EXPECT_NEAR(matchup_weight(s), want.matchup, 1e-9);
}

// Locked to bet every hand: IP's best answer is worth the brute-force value at once
// (the best-response walk), and the solve brings IP's average strategy to it. The
// locked node's rows never change while the solve goes on.
TEST(LockedRiver, BetLockSolvedOnReachesTheBestAnswer) {
  DepthSolver s = mixed_spot();
  run_steps(s, 50);
  ASSERT_TRUE(set_strategy_pure(s, 0, action_of(s, 0, ActionKind::Bet)).has_value());
  const BruteForce want = brute_force(s, std::vector<double>(s.hands()[0].size(), 1.0));
  const ExploitabilityReport now = exploitability(s);
  ASSERT_TRUE(now.best_responses.has_value());
  EXPECT_NEAR(now.best_responses->second, want.ip_best, 1e-9);

  const std::vector<int16_t> regrets(regret_codes(s, 0).begin(), regret_codes(s, 0).end());
  const std::vector<int16_t> sums(strategy_codes(s, 0).begin(), strategy_codes(s, 0).end());
  const auto scales = node_row_scales(s, 0);
  run_steps(s, 1500);
  EXPECT_NEAR(root_ev(s, 1), want.ip_best, 0.25);
  EXPECT_NEAR(root_ev(s, 0), want.oop_vs_best, 0.25);
  EXPECT_TRUE(std::ranges::equal(regret_codes(s, 0), regrets));
  EXPECT_TRUE(std::ranges::equal(strategy_codes(s, 0), sums));
  EXPECT_EQ(node_row_scales(s, 0), scales);
}

// Per-combination weights, some of them unusable (negative, NaN, infinite), lock the
// node at the normalised weights: the node plays them, IP's best answer is the brute
// force one against them, and the solve reaches it.
TEST(LockedRiver, ValuesLockPlaysTheGivenWeights) {
  DepthSolver s = mixed_spot();
  run_steps(s, 50);
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  const std::size_t check = 1 - bet;
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Per OOP hand: its bet weight, its check weight and the bet probability they stand for.
  struct Weights {
    const char* hand;
    float bet, check;
    double want;
  };
  const std::vector<Weights> table = {{"KhKd", 3, 1, 0.75}, {"QhQc", 0, 2, 0},   {"AhAd", 5, 0, 1},
                                      {"JhTh", -1, 1, 0},   {"6h5h", nan, 4, 0}, {"3h3d", inf, 1, 0},
                                      {"AcKc", 1, 1, 0.5},  {"9d8d", 0, 0, 0.5}};
  const std::size_t H = s.hands()[0].size();
  ASSERT_EQ(H, table.size());
  std::vector<double> want_bet(H, -1.0);
  std::vector<float> values(2 * NUM_COMBOS, 7.0f);  // combinations outside the range are ignored
  for (const Weights& w : table) {
    const auto cards = board_of(w.hand);
    const ComboIndex c = combo_index(cards[0], cards[1]);
    want_bet[s.hands()[0].hand_of(c)] = w.want;
    values[bet * NUM_COMBOS + c] = w.bet;
    values[check * NUM_COMBOS + c] = w.check;
  }
  ASSERT_TRUE(set_strategy_values(s, 0, values).has_value());
  const std::vector<double> played = bet_probabilities(s, 0, bet);
  const std::vector<float>& locked = s.locked().at(0);
  for (std::size_t h = 0; h < H; ++h) {
    EXPECT_NEAR(played[h], want_bet[h], 1e-4) << h;
    EXPECT_EQ(locked[bet * H + h], static_cast<float>(want_bet[h])) << h;
    EXPECT_EQ(locked[check * H + h], static_cast<float>(1 - want_bet[h])) << h;
  }

  const BruteForce want = brute_force(s, want_bet);
  const ExploitabilityReport now = exploitability(s);
  ASSERT_TRUE(now.best_responses.has_value());
  EXPECT_NEAR(now.best_responses->second, want.ip_best, 1e-3);
  run_steps(s, 1500);
  EXPECT_NEAR(root_ev(s, 1), want.ip_best, 0.25);
  EXPECT_NEAR(root_ev(s, 0), want.oop_vs_best, 0.25);
}

// The polarised game: OOP holds the nuts (KK) or air (65), IP one bluff-catcher (AQ).
// At the equilibrium OOP bets KK, bluffs 65 half the time and IP calls half the time:
// OOP is worth 75 per unit of matchup weight, IP 25. Locked to bet, OOP meets IP's best
// answer (always call: 50 each); disabling the bet leaves the check-down (50 each).
TEST(LockedRiver, UnlockAndEnableGoBackToTheEquilibrium) {
  DepthSolver s =
      make_solver(BOARD, BET_OR_CHECK, weighted_range({{"KhKd", 1}, {"6h5h", 1}}), weighted_range({{"AhQh", 1}}));
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  run_steps(s, 1000);
  EXPECT_NEAR(root_ev(s, 0), 75.0, 0.5);
  EXPECT_LT(exploitability(s).exploitability, 0.5);

  // Each phase runs long enough for the averages to forget the phase before.
  ASSERT_TRUE(set_strategy_pure(s, 0, bet).has_value());
  run_steps(s, 4000);
  EXPECT_NEAR(root_ev(s, 1), 50.0, 0.5);

  ASSERT_TRUE(unlock_node(s, 0).has_value());
  run_steps(s, 20000);
  EXPECT_NEAR(root_ev(s, 0), 75.0, 0.5);
  EXPECT_LT(exploitability(s).exploitability, 0.5);

  ASSERT_TRUE(disable_action(s, 0, bet).has_value());
  EXPECT_EQ(bet_probabilities(s, 0, bet), (std::vector<double>{0.0, 0.0}));
  EXPECT_DOUBLE_EQ(root_ev(s, 0), 50.0);
  run_steps(s, 100);
  EXPECT_DOUBLE_EQ(root_ev(s, 0), 50.0);
  EXPECT_EQ(bet_probabilities(s, 0, bet), (std::vector<double>{0.0, 0.0}));

  enable_actions(s, 0);
  run_steps(s, 20000);
  EXPECT_NEAR(root_ev(s, 0), 75.0, 0.5);
  EXPECT_LT(exploitability(s).exploitability, 0.5);
}

// A locked opponent node is played at its locked strategy by the walk: with IP locked
// to call, OOP's best answer bets KK and 65 checks, and the solve gets there.
TEST(LockedRiver, LockedOpponentNodeIsPlayedAsLocked) {
  DepthSolver s =
      make_solver(BOARD, BET_OR_CHECK, weighted_range({{"KhKd", 1}, {"6h5h", 1}}), weighted_range({{"AhQh", 1}}));
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  const uint64_t facing = s.tree().child(0, bet);
  ASSERT_TRUE(set_strategy_pure(s, facing, action_of(s, facing, ActionKind::Call)).has_value());
  run_steps(s, 1000);
  // KK: bet and get called, 200; 65: check and lose, 0.
  EXPECT_NEAR(root_ev(s, 0), 100.0, 0.5);
  const std::vector<double> p = bet_probabilities(s, 0, bet);
  const std::size_t kk = s.hands()[0].hand_of(combo_index(board_of("Kh")[0], board_of("Kd")[0]));
  EXPECT_GT(p[kk], 0.99);
  EXPECT_LT(p[1 - kk], 0.01);
}

}  // namespace
}  // namespace kv

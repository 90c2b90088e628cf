// The street engine against independent answers: its layout on river, turn and flop
// spots, values worked out by hand, check-down values enumerated card by card with
// the seven-card evaluator, the depth engine's values of the same strategies, and
// the depth engine's game values after both engines have solved the same spot.
#include "headsup/street/street_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/platform.h"
#include "common/range.h"
#include "common/schedule.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/fixtures.h"
#include "headsup/upi/settings.h"

namespace kv {
namespace {

StreetSolver make_street(std::string_view board, std::vector<Line> lines, const Range& oop, const Range& ip,
                         double pot = 100, double cap = 1000) {
  const std::vector<Card> b = board_of(board);
  LineTree tree = make_tree(board, std::move(lines), SpotOptions{.pot = pot, .cap = cap});
  return build_street_solver(std::move(tree), build_hand_list(oop, b), build_hand_list(ip, b), b);
}

// Weights between 0.25 and 1 on about `density` of the combinations.
Range random_range(uint32_t seed, double density) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Range r;
  for (double& w : r) w = u(rng) < density ? 0.25 + 0.75 * u(rng) : 0.0;
  return r;
}

uint64_t walk_to(const LineTree& tree, std::initializer_list<std::size_t> children) {
  uint64_t n = tree.root();
  for (std::size_t c : children) n = tree.child(n, c);
  return n;
}

// ---- layout ----

TEST(StreetLayout, RiverTurnAndFlopSpots) {
  {
    const StreetSolver s = make_street("Ks Qd 7h 4c 2s", {{0, 0}, {50, 50}}, full_range(), full_range());
    EXPECT_TRUE(s.live_cards.empty());
    EXPECT_TRUE(s.base_ranks.has_value());
    EXPECT_TRUE(s.river_card_rankings.empty());
    EXPECT_TRUE(s.card_pair_rankings.empty());
    for (uint64_t n = 0; n < s.tree.node_count(); ++n) {
      EXPECT_EQ(s.template_flags[n], 1);
      EXPECT_EQ(s.dims[n], 1u);
    }
  }
  {
    const StreetSolver s = make_street("Ks Qd 7h 4c", {{0, 0, 0, 0}, {0, 0, 50, 50}}, full_range(), full_range());
    ASSERT_EQ(s.live_cards.size(), 48u);
    EXPECT_TRUE(std::is_sorted(s.live_cards.begin(), s.live_cards.end()));
    EXPECT_EQ(s.river_card_rankings.size(), 48u);
    EXPECT_FALSE(s.base_ranks.has_value());
    const uint64_t chance = walk_to(s.tree, {0, 0});
    ASSERT_TRUE(s.tree.is_chance(chance));
    EXPECT_EQ(s.dims[chance], 1u);
    EXPECT_EQ(s.dims[s.tree.child(chance, 0)], 48u);
    // Everything under the second dealt card is no template node.
    const uint64_t second = s.tree.child(chance, 1);
    for (uint64_t n = second; n < s.tree.subtree_end(second); ++n) {
      EXPECT_EQ(s.template_flags[n], 0);
      EXPECT_EQ(s.dims[n], 0u);
    }
    // A river ranking is the ranking on the board plus that card.
    const std::vector<Card> b = board_of("Ks Qd 7h 4c");
    for (uint32_t c : {0u, 17u, 47u}) {
      std::vector<Card> runout = b;
      runout.push_back(s.live_cards[c]);
      EXPECT_EQ(slot_rankings(s, 1, c)[1].strength, rank_hands_on_runout(s.hands[1], runout).strength);
    }
  }
  {
    const StreetSolver s =
        make_street("Ks Qd 7h", {{0, 0, 0, 0, 0, 0}}, range_of({"AhAd", "9c8c", "7c7d"}), range_of({"KhJh", "5s4s"}));
    ASSERT_EQ(s.live_cards.size(), 49u);
    EXPECT_EQ(s.card_pair_rankings.size(), 1176u);
    // Root, IP, deal; OOP, IP, deal on the turn; OOP, IP, showdown on the river.
    ASSERT_EQ(s.templates.size(), 9u);
    const std::vector<uint32_t> dims = {1, 1, 1, 49, 49, 49, 2401, 2401, 2401};
    for (std::size_t i = 0; i < dims.size(); ++i) EXPECT_EQ(s.dims[s.templates[i]], dims[i]) << i;
    // Slot (i, j) ranks the board plus both cards, in either order.
    const std::vector<Card> b = board_of("Ks Qd 7h");
    for (auto [i, j] : {std::pair{0u, 1u}, {1u, 0u}, {48u, 3u}, {20u, 47u}, {47u, 48u}}) {
      const std::vector<Card> runout = {b[0], b[1], b[2], s.live_cards[i], s.live_cards[j]};
      for (uint8_t p = 0; p < 2; ++p)
        EXPECT_EQ(slot_rankings(s, 2, i * 49 + j)[p].strength, rank_hands_on_runout(s.hands[p], runout).strength);
    }
  }
}

// ---- values worked out by hand ----

// River, pot 100: OOP bets 100 or checks, IP calls or folds a bet and checks behind.
// OOP holds the nuts (KK) or air (65), IP a bluff-catcher (AQ). With every strategy
// uniform: OOP's KK is worth 125 (best 150), 65 is worth 0; IP is worth 75 (best 100)
// over two matchups. Matchup weight 2: ev 62.5 and 37.5, exploitability
// (150 + 100 - 200) / 4 = 12.5. At equilibrium OOP bets his nuts and half as many
// bluffs, IP calls half the time: OOP wins 150 with the nuts, 0 with air.
class ClairvoyanceRiver : public ::testing::Test {
 protected:
  StreetSolver s = make_street("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, range_of({"KhKd", "6h5h"}), range_of({"AhQh"}));
  std::size_t hand(uint8_t p, const char* text) const {
    const std::vector<Card> c = board_of(text);
    return s.hands[p].hand_of(combo_index(c[0], c[1]));
  }
};

TEST_F(ClairvoyanceRiver, UniformStrategiesBeforeAnyIteration) {
  EXPECT_DOUBLE_EQ(street_ev(s, 0), 62.5);
  EXPECT_DOUBLE_EQ(street_ev(s, 1), 37.5);
  EXPECT_DOUBLE_EQ(street_exploitability(s), 12.5);
  const std::vector<double> avg = street_player_values(s, 0, StreetValueMode::Average);
  const std::vector<double> br = street_player_values(s, 0, StreetValueMode::BestResponse);
  EXPECT_DOUBLE_EQ(avg[hand(0, "KhKd")], 125.0);
  EXPECT_DOUBLE_EQ(avg[hand(0, "6h5h")], 0.0);
  EXPECT_DOUBLE_EQ(br[hand(0, "KhKd")], 150.0);
  EXPECT_DOUBLE_EQ(br[hand(0, "6h5h")], 0.0);
  // Per hand over the unblocked opponent weight: IP's AQ meets two hands.
  EXPECT_DOUBLE_EQ(street_root_hand_evs(s, 1)[0], 37.5);
  EXPECT_DOUBLE_EQ(street_root_hand_evs(s, 0)[hand(0, "KhKd")], 125.0);
  // Nobody has a strategy sum yet: every action is 1/2.
  for (double p : average_strategy(s, s.tree.root())) EXPECT_EQ(p, 0.5);
}

TEST_F(ClairvoyanceRiver, ReachesTheEquilibrium) {
  run_street_iterations(s, 400);
  EXPECT_EQ(s.iteration, 400u);
  EXPECT_NEAR(street_ev(s, 0), 75.0, 0.1);
  EXPECT_NEAR(street_ev(s, 1), 25.0, 0.1);
  EXPECT_LT(street_exploitability(s), 0.1);
  // Root actions are bet 100 then check: the nuts always bet, the air a third... of
  // the time such that bluffs are half the value bets.
  const std::vector<double> strat = average_strategy(s, s.tree.root());
  const std::size_t kk = hand(0, "KhKd");
  const std::size_t air = hand(0, "6h5h");
  const std::size_t bet = s.tree.action_kind(s.tree.root(), 0) == ActionKind::Bet ? 0 : 1;
  EXPECT_NEAR(strat[kk * 2 + bet], 1.0, 0.01);
  EXPECT_NEAR(strat[air * 2 + bet], 0.5, 0.02);
  for (std::size_t h = 0; h < 2; ++h) EXPECT_NEAR(strat[h * 2] + strat[h * 2 + 1], 1.0, 1e-12);
}

// ---- check-down values against card-by-card enumeration ----

// OOP's value per matchup when both players check every street: every pair of hands
// that share no card, every ordered run of the remaining cards, a pot of 100 won,
// split or lost at showdown.
double enumerated_checkdown_ev(std::string_view board_text, const Range& oop, const Range& ip) {
  const std::vector<Card> board = board_of(board_text);
  const HandList h0 = build_hand_list(oop, board);
  const HandList h1 = build_hand_list(ip, board);
  const std::size_t missing = 5 - board.size();
  double total = 0.0;
  double weight = 0.0;
  for (std::size_t i = 0; i < h0.size(); ++i) {
    for (std::size_t j = 0; j < h1.size(); ++j) {
      if ((h0.hand_mask(i) & h1.hand_mask(j)) != 0) continue;
      const CardMask dead = h0.hand_mask(i) | h1.hand_mask(j);
      double sum = 0.0;
      uint64_t runs = 0;
      std::vector<Card> runout = board;
      runout.resize(5);
      const auto showdown = [&] {
        const HandRank a = evaluate_seven(h0.cards[i][0], h0.cards[i][1], std::span<const Card, 5>(runout.data(), 5));
        const HandRank b = evaluate_seven(h1.cards[j][0], h1.cards[j][1], std::span<const Card, 5>(runout.data(), 5));
        sum += a > b ? 100.0 : a == b ? 50.0 : 0.0;
        ++runs;
      };
      for (Card t = 0; t < 52; ++t) {
        if ((dead & card_bit(t)) != 0 || std::find(board.begin(), board.end(), t) != board.end()) continue;
        runout[board.size()] = t;
        if (missing == 1) {
          showdown();
          continue;
        }
        for (Card r = 0; r < 52; ++r) {
          if (r == t || (dead & card_bit(r)) != 0 || std::find(board.begin(), board.end(), r) != board.end()) continue;
          runout[4] = r;
          showdown();
        }
      }
      const double w = h0.weights[i] * h1.weights[j];
      total += w * sum / static_cast<double>(runs);
      weight += w;
    }
  }
  return total / weight;
}

TEST(StreetCheckDown, TurnAndFlopValuesMatchEnumeration) {
  // Hands that block each other and the runouts, with uneven weights.
  const Range oop = weighted_range({{"AhAd", 1}, {"Ac9c", 0.5}, {"7c7d", 1}, {"Th9h", 0.75}, {"2d2c", 1}});
  const Range ip = weighted_range({{"KhJh", 1}, {"AsQs", 0.5}, {"9d8d", 1}, {"AcKc", 0.25}, {"5s4s", 1}});
  struct Case {
    const char* board;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"Ks Qd 7h 4c", {{0, 0, 0, 0}}},
      {"Ks Qd 7h", {{0, 0, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    StreetSolver s = make_street(c.board, c.lines, oop, ip);
    run_street_iterations(s, 3);
    const double expected = enumerated_checkdown_ev(c.board, oop, ip);
    EXPECT_NEAR(street_ev(s, 0), expected, 1e-4) << c.board;
    EXPECT_NEAR(street_ev(s, 1), 100.0 - expected, 1e-4) << c.board;
    // Nothing to choose: no exploitability, and no accumulator ever moves.
    EXPECT_NEAR(street_exploitability(s), 0.0, 1e-4) << c.board;
    for (std::size_t i = 0; i < s.templates.size(); ++i) {
      for (float x : s.strategy_sums[i]) ASSERT_EQ(x, 0.0f);
      for (float x : s.regrets[i]) ASSERT_EQ(x, 0.0f);
      for (uint32_t x : s.last_update[i]) ASSERT_EQ(x, 0u);
    }
  }
}

// ---- the depth engine as oracle ----

struct EngineSpot {
  const char* board;
  std::vector<Line> lines;
  Range oop;
  Range ip;
};

// Game values of the uniform strategies and of the strategies after a few
// iterations computed by both engines' value code.
TEST(StreetVersusDepth, SameValuesOfUniformStrategies) {
  const EngineSpot spots[] = {
      {"Ks Qd 7h 4c 2s", {{0, 0}, {0, 50, 50}, {50, 50}, {50, 150, 150}}, random_range(1, 0.3), random_range(2, 0.3)},
      {"Ks Qd 7h 4c",
       {{0, 0, 0, 0}, {0, 0, 50, 50}, {50, 50, 50, 50}, {50, 50, 100, 100}, {0, 50, 50, 50, 100, 100}},
       random_range(3, 0.1),
       random_range(4, 0.1)},
      {"Ks Qd 7h",
       {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 20, 20}, {20, 20, 20, 20, 20, 20}},
       random_range(5, 0.01),
       random_range(6, 0.01)},
  };
  for (const EngineSpot& spot : spots) {
    StreetSolver street = make_street(spot.board, spot.lines, spot.oop, spot.ip);
    DepthSolver depth = make_solver(spot.board, spot.lines, spot.oop, spot.ip);
    run_steps(depth, 0);
    for (uint8_t p = 0; p < 2; ++p) EXPECT_NEAR(street_ev(street, p), root_ev(depth, p), 1e-3) << spot.board;
    EXPECT_NEAR(street_exploitability(street), exploitability(depth).exploitability, 1e-3) << spot.board;
    for (uint8_t p = 0; p < 2; ++p) {
      const std::vector<double> mine = street_root_hand_evs(street, p);
      const auto theirs = node_ev(depth, depth.tree().root(), p);
      ASSERT_TRUE(theirs.has_value()) << theirs.error();
      ASSERT_EQ(mine.size(), theirs->size());
      for (std::size_t h = 0; h < mine.size(); ++h) {
        if (std::isfinite((*theirs)[h])) {
          EXPECT_NEAR(mine[h], (*theirs)[h], 1e-3) << spot.board << " hand " << h;
        }
      }
    }
  }
}

// Both engines solve the same spots; their game values agree within 0.1 % of the pot
// once both are close to an equilibrium.
TEST(StreetVersusDepth, SameGameValuesAfterSolving) {
  struct Solve {
    EngineSpot spot;
    uint64_t iterations;
  };
  const Solve solves[] = {
      // A clairvoyance river: nuts and air against bluff catchers.
      {{"Ks Qd 7h 4c 2s",
        {{0, 0}, {100, 100}},
        range_of({"KhKd", "KcKd", "QhQc", "6h5h", "6d5d", "6c5c", "9h8h", "9c8c"}),
        range_of({"AhQh", "AcQc", "AdQs", "AsQh"})},
       600},
      // Realistic ranges on the river and the turn.
      {{"Ks Qd 7h 4c 2s",
        {{0, 0}, {0, 50, 50}, {50, 50}, {50, 150, 150}, {100, 100}},
        random_range(11, 0.4),
        random_range(12, 0.4)},
       400},
      {{"Ks Qd 7h 4c",
        {{0, 0, 0, 0}, {0, 0, 50, 50}, {50, 50, 50, 50}, {50, 50, 100, 100}, {0, 50, 50, 50, 100, 100}},
        random_range(13, 0.08),
        random_range(14, 0.08)},
       300},
  };
  for (const Solve& solve : solves) {
    const EngineSpot& spot = solve.spot;
    StreetSolver street = make_street(spot.board, spot.lines, spot.oop, spot.ip);
    DepthSolver depth = make_solver(spot.board, spot.lines, spot.oop, spot.ip);
    run_street_iterations(street, solve.iterations);
    run_steps(depth, solve.iterations);
    const double street_x = street_exploitability(street);
    const double depth_x = exploitability(depth).exploitability;
    EXPECT_LT(street_x, 0.05) << spot.board;
    EXPECT_LT(depth_x, 0.05) << spot.board;
    for (uint8_t p = 0; p < 2; ++p) EXPECT_NEAR(street_ev(street, p), root_ev(depth, p), 0.1) << spot.board;
  }
}

// ---- the iteration's bookkeeping ----

TEST(StreetIteration, BestResponseBoundsTheAverageHandByHand) {
  StreetSolver s =
      make_street("Ks Qd 7h 4c", {{0, 0, 0, 0}, {0, 0, 50, 50}, {50, 50, 50, 50}, {50, 150, 150, 150, 150}},
                  random_range(21, 0.05), random_range(22, 0.05));
  run_street_iterations(s, 20);
  for (uint8_t p = 0; p < 2; ++p) {
    const std::vector<double> avg = street_player_values(s, p, StreetValueMode::Average);
    const std::vector<double> br = street_player_values(s, p, StreetValueMode::BestResponse);
    for (std::size_t h = 0; h < avg.size(); ++h) EXPECT_GE(br[h], avg[h] - 1e-9) << int(p) << " " << h;
  }
}

TEST(StreetIteration, ImpossibleFlopBoardsAreNeverUpdated) {
  StreetSolver s = make_street("Ks Qd 7h", {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 10, 10}}, random_range(31, 0.02),
                               random_range(32, 0.02));
  run_street_iterations(s, 2);
  // The river's first decision (OOP: check or bet 10).
  const uint64_t river = walk_to(s.tree, {0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(s.tree.is_decision(river));
  ASSERT_EQ(s.tree.num_children(river), 2u);
  const auto& stamps = s.last_update[s.ordinal[river]];
  ASSERT_EQ(stamps.size(), 2401u);
  const auto& sums = s.strategy_sums[s.ordinal[river]];
  const std::size_t h0 = s.hands[0].size();
  for (uint32_t i = 0; i < 49; ++i) {
    EXPECT_EQ(stamps[i * 49 + i], 0u);
    for (std::size_t k = 0; k < 2 * h0; ++k) ASSERT_EQ(sums[(i * 49 + i) * 2 * h0 + k], 0.0f);
  }
  // A possible board reached by both players was updated in the last iteration.
  EXPECT_EQ(stamps[0 * 49 + 1], 2u);
}

TEST(StreetIteration, ZeroIterationsChangeNothingButStillReportTheirTimes) {
  StreetSolver s = make_street("Ks Qd 7h 4c 2s", {{0, 0}, {50, 50}}, random_range(41, 0.2), random_range(42, 0.2));
  run_street_iterations(s, 1);
  const auto regrets = s.regrets;
  const auto sums = s.strategy_sums;
  setenv("STREET_PHASE_TIMES", "", 1);
  ::testing::internal::CaptureStderr();
  run_street_iterations(s, 0, street_phase_times_setting(platform::environment_value));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("STREET_PHASE_TIMES");
  EXPECT_EQ(err, "street phases over 0 iters: propagate 0.000s  backward 0.000s\n");
  EXPECT_EQ(s.iteration, 1u);
  EXPECT_EQ(s.regrets, regrets);
  EXPECT_EQ(s.strategy_sums, sums);
}

TEST(StreetIteration, ScheduleInstallKeepsOrResetsTheDiscountTables) {
  StreetSolver s = make_street("Ks Qd 7h 4c 2s", {{0, 0}, {50, 50}}, random_range(51, 0.2), random_range(52, 0.2));
  run_street_iterations(s, 5);
  ASSERT_EQ(s.tables.positive.size(), 6u);
  install_street_schedule(s, DcfrSchedule(s.schedule));
  EXPECT_EQ(s.tables.positive.size(), 6u);
  const auto other = parse_dcfr_schedule("2:0.5:4");
  ASSERT_TRUE(other.has_value());
  install_street_schedule(s, *other);
  EXPECT_EQ(s.tables.positive, std::vector<double>{0.0});
  EXPECT_EQ(s.tables.negative, std::vector<double>{0.0});
  EXPECT_EQ(s.strategy_gamma, 4.0);
  EXPECT_EQ(s.iteration, 5u);
  run_street_iterations(s, 1);
  EXPECT_EQ(s.tables.positive.size(), 7u);
}

// The estimate that build_tree checks against the machine's memory before anything
// is allocated: at least the rows a solver holds once it has iterated, and not far
// above them.
TEST(StreetMemory, EstimateCoversWhatTheSolverHolds) {
  struct Case {
    const char* board;
    std::vector<Line> lines;
    double oop_density;
    double ip_density;
  };
  const Case cases[] = {
      {"Ks Qd 7h 4c", {{0, 0, 0, 0}, {0, 0, 50, 50}, {50, 50, 50, 50}}, 0.3, 0.2},
      {"Ks Qd 7h", {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 10, 10}, {10, 10, 10, 10, 10, 10}}, 0.02, 0.03},
  };
  for (const Case& c : cases) {
    StreetSolver s = make_street(c.board, c.lines, random_range(61, c.oop_density), random_range(62, c.ip_density));
    const StreetMemory estimate = street_memory_estimate(s.tree, s.hands[0], s.hands[1]);
    run_street_iterations(s, 1);
    uint64_t held = 0;
    for (std::size_t i = 0; i < s.templates.size(); ++i) {
      held += 4 * (s.regrets[i].size() + s.strategy_sums[i].size() + s.last_update[i].size() + s.reach[0][i].size() +
                   s.reach[1][i].size() + s.values[i].size());
    }
    const uint64_t rows = estimate.reach_bytes + estimate.accumulator_bytes;
    EXPECT_GE(rows, held) << c.board;
    EXPECT_LE(rows, held + held / 4) << c.board;
    EXPECT_GT(estimate.tree_bytes, s.tree.memory_bytes()) << c.board;
  }
}

}  // namespace
}  // namespace kv

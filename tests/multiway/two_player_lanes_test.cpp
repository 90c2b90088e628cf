// The two-player terminals computed in lanes (several terminals sharing one pass over
// the opponent's hands) against the one-terminal walk, bit for bit: hand counts on
// both sides of every four-entry block, one to twelve terminals mixing showdowns,
// folds and boards, reaches with zeros, negative zeros, NaN, weight on hands the river
// blocks and no reach at all. Then the planned walk of river subtrees against the
// walk that computes every terminal alone with the one-opponent kernels: the same
// values in every traversal mode and the same trained rows; and the walk finding
// every terminal it computes in the plan, none computed again beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/two_player_lanes.h"
#include "multiway/solver/two_player_terminal.h"
#include "multiway/solver/walk_nodes.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::bits;
using test::cards_of;
using test::make_solver;
using test::make_spot;
using test::random_range;

// A range of exactly n combinations (weights in (0, 1]) that miss the board.
Range range_of(uint64_t seed, std::size_t n, CardMask board) {
  Range r{};
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::size_t placed = 0;
  while (placed < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const ComboIndex c = static_cast<ComboIndex>(x % NUM_COMBOS);
    const auto cc = combo_cards(c);
    if (r[c] != 0.0 || (board & (card_bit(cc[0]) | card_bit(cc[1])))) continue;
    r[c] = static_cast<double>((x >> 11) % 1000 + 1) / 1000.0;
    ++placed;
  }
  return r;
}

CardMask mask_of(const std::string& board) {
  CardMask m = 0;
  for (Card c : cards_of(board)) m |= card_bit(c);
  return m;
}

// The opponent's reach of one request, by shape.
std::vector<double> reach_shape(int shape, std::size_t n, uint64_t& seed) {
  std::vector<double> r(n);
  for (std::size_t k = 0; k < n; ++k) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double x = static_cast<double>((seed >> 33) % 1000) / 997.0;
    const bool drop = (seed >> 20) % 3 == 0;
    switch (shape) {
      case 0:  // random with zeros
        r[k] = drop ? 0.0 : x;
        break;
      case 1:  // random with negative zeros
        r[k] = drop ? -0.0 : x;
        break;
      case 2:  // no reach
        r[k] = 0.0;
        break;
      case 3:  // every hand, magnitudes far apart
        r[k] = (x + 0.01) * ((seed >> 40) % 2 ? 1e-300 : 1e12);
        break;
      default:  // a NaN among the hands
        r[k] = k == n / 2 ? std::numeric_limits<double>::quiet_NaN() : x;
        break;
    }
  }
  return r;
}

TEST(TwoPlayerLanes, EqualTheOneTerminalWalkBitForBit) {
  const std::vector<StreetSettings> one_street = {StreetSettings{{1.0}, {}, 0, true}};
  const std::vector<StreetSettings> two_streets = {StreetSettings{{1.0}, {}, 0, true},
                                                   StreetSettings{{0.5}, {}, 0, true}};
  struct Case {
    const char* board;
    std::size_t hero, opp;  // hand counts (0: a random range of 35 %)
  };
  const std::vector<Case> cases = {
      {"Kh 8d 5c 3s 2h", 1, 3},   {"Kh 8d 5c 3s 2h", 4, 5}, {"Kh 8d 5c 3s 2h", 7, 8}, {"Kh 8d 5c 3s 2h", 9, 2},
      {"Kh 8d 5c 3s 2h", 16, 13}, {"Kh 8d 5c 3s 2h", 0, 0}, {"Kh 8d 5c 3s", 6, 11},   {"Kh 8d 5c 3s", 0, 0},
  };
  for (const Case& c : cases) {
    const bool river = cards_of(c.board).size() == 5;
    const CardMask board = mask_of(c.board);
    SCOPED_TRACE(std::string(c.board) + " hands " + std::to_string(c.hero) + " / " + std::to_string(c.opp));
    const Range r0 = c.hero ? range_of(11, c.hero, board) : random_range(41, 35);
    const Range r1 = c.opp ? range_of(12, c.opp, board) : random_range(42, 35);
    const ThreeWaySolver s = make_solver(make_spot(c.board, {40, 40}, 10, river ? one_street : two_streets), {r0, r1});
    ASSERT_FALSE(s.strength_orders.empty());
    // Terminals of every kind, and on the turn of several rivers.
    std::vector<uint64_t> terminals;
    for (uint64_t node = 0; node < s.tree.nodes.size() && terminals.size() < 24; ++node)
      if (s.tree.nodes.kind(node) == ThreeWayNodeKind::Terminal) terminals.push_back(node);
    ASSERT_GE(terminals.size(), 3u);
    uint64_t seed = 5;
    for (uint64_t hero = 0; hero < 2; ++hero) {
      const uint64_t opp = 1 - hero;
      for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 12u}) {
        std::vector<std::vector<double>> reaches;
        std::vector<LaneRequest> requests;
        for (std::size_t i = 0; i < count; ++i) {
          // Most requests of one showdown board, the others spread over the rest.
          const uint64_t node = terminals[i % 3 == 2 ? (i * 7) % terminals.size() : 0];
          reaches.push_back(reach_shape(static_cast<int>((i + count) % 5), s.hands[opp].size(), seed));
          requests.push_back(
              {nullptr, s.tree.nodes.showdown(node), (i + hero) % 2 == 0, node, s.tree.nodes.dealt(node)});
        }
        for (std::size_t i = 0; i < count; ++i) requests[i].reach = reaches[i].data();
        // Results of an earlier call in the output: every vector is overwritten.
        std::vector<TerminalParts> got(count);
        for (TerminalParts& g : got) {
          g.unblocked.assign(s.hands[hero].size() + 3, 7.0);
          g.vs_first.assign(5, 7.0);
          g.vs_second.assign(2, 7.0);
        }
        two_player_terminal_parts_lanes(s, hero, opp, requests, got);
        for (std::size_t i = 0; i < count; ++i) {
          SCOPED_TRACE("hero " + std::to_string(hero) + ", " + std::to_string(count) + " requests, request " +
                       std::to_string(i) + " at node " + std::to_string(requests[i].ranking_node));
          SeatReaches seats;
          seats.r[opp] = reaches[i].data();
          const LaneRequest& q = requests[i];
          const TerminalParts want =
              two_player_terminal_parts(s, q.showdown, q.ranking_node, q.dealt, hero, opp, seats, q.vs_first);
          EXPECT_EQ(bits(got[i].unblocked), bits(want.unblocked));
          EXPECT_EQ(bits(got[i].vs_first), bits(want.vs_first));
          EXPECT_TRUE(got[i].vs_second.empty());
        }
      }
    }
  }
}

// Values of every seat at the root, as bits.
std::vector<uint64_t> root_values(const ThreeWaySolver& s, TraversalMode mode) {
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p < 2; ++p) {
    std::vector<std::vector<double>> reaches;
    for (uint64_t q = 0; q < 2; ++q) reaches.push_back(s.hands[q].weights);
    for (uint64_t b : bits(evaluate_subtree(s, 0, p, reaches, mode))) out.push_back(b);
  }
  return out;
}

// Spots with planned river subtrees, with and without batches of terminals.
struct PlanCase {
  const char* name;
  Spot spot;
  bool batch;
};
std::vector<PlanCase> plan_cases() {
  return {
      {"river", make_spot("Ks 8d 4c 2h Jc", {60, 60}, 20, {StreetSettings{{0.75}, {1.0}, 1, true}}), true},
      {"river, no batches", make_spot("Ks 8d 4c 2h Jc", {60, 60}, 20, {StreetSettings{{0.75}, {1.0}, 1, true}}), false},
      {"turn",
       make_spot("Kh 8d 5c 3s", {50, 50}, 10,
                 {StreetSettings{{0.5, 1.0}, {1.0}, 1, true}, StreetSettings{{0.5}, {1.0}, 1, true}}),
       true},
  };
}

TEST(TwoPlayerLanes, PlannedWalkEqualsTheWalkOfSingleTerminals) {
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Range> ranges = {random_range(61, 30), random_range(62, 30)};
    ThreeWaySolver planned = make_solver(c.spot, ranges);
    ThreeWaySolver single = make_solver(c.spot, ranges);
    // Without strength orders no subtree is planned and every showdown goes to the
    // one-opponent kernels, one terminal at a time.
    single.strength_orders.clear();
    planned.batch_terminals = single.batch_terminals = c.batch;
    for (int round = 0; round < 3; ++round) {
      run_solver_iterations(planned, 2);
      run_solver_iterations(single, 2);
      EXPECT_EQ(accumulator_digest(planned), accumulator_digest(single));
      for (TraversalMode mode : {TraversalMode::Evaluate, TraversalMode::BestResponse})
        EXPECT_EQ(root_values(planned, mode), root_values(single, mode));
    }
  }
}

// A plan the walk does not find (the planner batching a node's terminals where the walk
// takes them one by one, or the other way round) changes no value, only the speed: the
// walk computes those terminals itself. So every part of the plan is set to zero and
// the planned subtree walked: each terminal value taken from the plan is then zero,
// and one the walk computed itself is not.
TEST(TwoPlayerLanes, WalkTakesEveryTerminalFromThePlan) {
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    ThreeWaySolver s = make_solver(c.spot, {random_range(71, 30), random_range(72, 30)});
    s.batch_terminals = c.batch;
    run_solver_iterations(s, 2);
    const ThreeWayNodes& nodes = s.tree.nodes;
    // The top decision of each river subtree: the root or a river card's node.
    std::vector<uint64_t> tops = {0};
    for (uint64_t node = 0; node < nodes.size(); ++node)
      if (nodes.kind(node) == ThreeWayNodeKind::Chance)
        for (uint32_t child : nodes.children(node)) tops.push_back(child);
    std::size_t planned = 0;
    for (uint64_t node : tops) {
      if (!two_player_plan_fits(s, node, TraversalMode::Evaluate)) continue;
      for (uint64_t hero = 0; hero < 2; ++hero) {
        SCOPED_TRACE("node " + std::to_string(node) + " hero " + std::to_string(hero));
        // The hand weights, zero on hands that hold a dealt card.
        std::vector<std::vector<double>> reach(2);
        SeatReaches seats;
        for (uint64_t p = 0; p < 2; ++p) {
          reach[p] = s.hands[p].weights;
          for (std::size_t h = 0; h < reach[p].size(); ++h)
            if ((card_bit(s.hands[p].cards[h][0]) | card_bit(s.hands[p].cards[h][1])) & nodes.dealt(node))
              reach[p][h] = 0.0;
          seats.r[p] = reach[p].data();
        }
        Walk with_plan{s, hero, TraversalMode::Evaluate, 0};
        with_plan.nested = false;
        WalkFrame frame;
        TwoPlayerPlan plan;
        plan_for_walk(with_plan, node, seats, frame, plan);
        with_plan.plan = &plan;
        std::vector<double> values(s.hands[hero].size());
        walk<false>(with_plan, node, seats, values.data());
        ASSERT_TRUE(std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; }));
        for (TerminalParts& parts : plan.parts)
          for (std::vector<double>* v : {&parts.unblocked, &parts.vs_first, &parts.vs_second, &parts.vs_both})
            std::fill(v->begin(), v->end(), 0.0);
        walk<false>(with_plan, node, seats, values.data());
        for (std::size_t h = 0; h < values.size(); ++h) ASSERT_EQ(values[h], 0.0) << "hand " << h;
        ++planned;
      }
    }
    EXPECT_GT(planned, c.spot.board.size() == 5 ? 1u : 20u);
  }
}

}  // namespace
}  // namespace kv

// Subtree re-solves against games with a closed-form equilibrium, against one another
// (several roots at once against one at a time, with and without the safety gadget,
// on one thread and on many), and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/pool.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/analysis/resolve.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/growth.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth_test_access.h"
#include "headsup/resolve_fixtures.h"

namespace kv {
namespace {

// The polar game's equilibrium frequencies at river decision node `river`.
void expect_polar_frequencies(const DepthSolver& s, uint64_t river, const char* nuts, const char* air,
                              const char* catcher) {
  const std::size_t bet = action_of(s, river, ActionKind::Bet);
  const uint64_t facing = next_choice(s, s.tree().child(river, bet));
  const std::size_t call = action_of(s, facing, ActionKind::Call);
  EXPECT_NEAR(avg_prob(s, river, nuts, bet), 1.0, 0.01);
  EXPECT_NEAR(avg_prob(s, river, air, bet), 0.5, 0.03);
  EXPECT_NEAR(avg_prob(s, facing, catcher, call), 0.5, 0.03);
}

double hand_value(const DepthSolver& s, const std::vector<double>& values, uint8_t player, const char* hand) {
  const auto c = board_of(hand);
  return values.at(s.hands()[player].hand_of(combo_index(c[0], c[1])));
}

TEST(ResolveSubtree, RootReSolveOfARiverGameReachesItsEquilibrium) {
  DepthSolver s = polar_river();
  run_steps(s, 30);
  ASSERT_TRUE(resolve_subtree(s, s.tree().root(), 2000));
  EXPECT_EQ(s.iteration(), 2000u);
  EXPECT_NEAR(root_ev(s, 0), 75.0, 0.5);
  EXPECT_NEAR(root_ev(s, 1), 25.0, 0.5);
  EXPECT_LT(exploitability(s).exploitability, 0.5);
  expect_polar_frequencies(s, s.tree().root(), "KhKd", "6h5h", "AhQh");
  // A shorter re-solve leaves the larger iteration count.
  ASSERT_TRUE(resolve_subtree(s, s.tree().root(), 10));
  EXPECT_EQ(s.iteration(), 2000u);
}

// One river below a turn deal is re-solved from a barely solved tree: it reaches the
// polar equilibrium (the nuts worth 150, air 0), values cached before the re-solve are
// not served after it, and no node outside the subtree changes.
TEST(ResolveSubtree, RiverSubtreeReachesItsEquilibriumAndLeavesTheRestAlone) {
  DepthSolver s = polar_turn();
  run_steps(s, 20);
  const uint64_t chance = next_choice(s, s.tree().root());
  ASSERT_TRUE(s.tree().is_chance(chance));
  const uint64_t river = next_choice(s, s.tree().child(chance, 0));  // Ah
  const uint64_t end = s.tree().subtree_end(river);
  const auto before = node_states(s);
  const auto stale = node_ev(s, river, 0);  // cached until the change counter moves
  ASSERT_TRUE(stale);

  ASSERT_TRUE(resolve_subtree(s, river, 2000));
  EXPECT_EQ(s.iteration(), 2000u);
  expect_polar_frequencies(s, river, "Ts8s", "3h3d", "9s2h");
  const auto ev = node_ev(s, river, 0);
  ASSERT_TRUE(ev);
  EXPECT_NEAR(hand_value(s, *ev, 0, "Ts8s"), 150.0, 1.0);
  EXPECT_NEAR(hand_value(s, *ev, 0, "3h3d"), 0.0, 1.0);
  EXPECT_NE(hand_value(s, *stale, 0, "Ts8s"), hand_value(s, *ev, 0, "Ts8s"));

  const auto after = node_states(s);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (n >= river && n < end) {
      EXPECT_EQ(after[n].solved, 1);
      EXPECT_LE(after[n].last_update, 2000u);
    } else {
      EXPECT_EQ(after[n], before[n]) << "node " << n << " outside the re-solved subtree";
    }
  }
}

// Zero steps still throw the accumulators away: the subtree plays uniformly, is marked
// solved, and the iteration count stays.
TEST(ResolveSubtree, ZeroStepsResetTheSubtreeAndMarkItSolved) {
  DepthSolver s = polar_river();
  run_steps(s, 50);
  const uint64_t root = s.tree().root();
  planted(s).solved[root] = 0;
  ASSERT_TRUE(resolve_subtree(s, root, 0));
  EXPECT_EQ(s.iteration(), 50u);
  EXPECT_EQ(s.solved()[root], 1);
  EXPECT_DOUBLE_EQ(avg_prob(s, root, "KhKd", 0), 0.5);
  for (const int16_t c : strategy_codes(s, root)) EXPECT_EQ(c, 0);
  for (const int16_t c : regret_codes(s, root)) EXPECT_EQ(c, 0);
}

// IP's answer to a bet locked to always calling: the re-solve keeps the lock (the
// node's average strategy stays "call") and OOP's best answer is to bet the nuts and
// check air: 200 with the nuts, 0 with air, 100 per matchup.
TEST(ResolveSubtree, LockedNodesKeepTheirStrategy) {
  DepthSolver s = polar_river();
  run_steps(s, 30);
  const uint64_t root = s.tree().root();
  const uint64_t facing = next_choice(s, s.tree().child(root, action_of(s, root, ActionKind::Bet)));
  const std::size_t call = action_of(s, facing, ActionKind::Call);
  const std::size_t A = s.tree().num_children(facing);
  std::vector<float> always_call(A * s.hand_count(1), 0.0f);
  for (std::size_t h = 0; h < s.hand_count(1); ++h) always_call[call * s.hand_count(1) + h] = 1.0f;
  set_locked_strategy(s, facing, always_call);

  ASSERT_TRUE(resolve_subtree(s, root, 1000));
  EXPECT_DOUBLE_EQ(avg_prob(s, facing, "AhQh", call), 1.0);
  EXPECT_NEAR(root_ev(s, 0), 100.0, 0.5);
  const std::size_t bet = action_of(s, root, ActionKind::Bet);
  EXPECT_NEAR(avg_prob(s, root, "KhKd", bet), 1.0, 0.01);
  EXPECT_NEAR(avg_prob(s, root, "6h5h", bet), 0.0, 0.01);
}

// An isomorphism member is re-solved through its representative; the member, which
// holds no rows, stays as it was.
TEST(ResolveSubtree, MemberIsReSolvedThroughItsRepresentative) {
  DepthSolver s =
      make_solver("As Ks Qs Js", {{0, 0, 100, 100}, {0, 0, 0, 0}}, full_range(), full_range(), {.iso = true});
  run_steps(s, 1);
  uint64_t member = 0;
  for (uint64_t n = 0; n < s.tree().node_count() && member == 0; ++n) {
    if (s.iso_member()[n] != 0 && s.tree().is_decision(n) && s.tree().num_children(n) >= 2) member = n;
  }
  ASSERT_NE(member, 0u);
  const auto rep = representative_node(s, member);
  ASSERT_TRUE(rep);
  ASSERT_NE(rep->node, member);
  ASSERT_FALSE(strategy_codes(s, rep->node).empty());
  ASSERT_TRUE(resolve_subtree(s, member, 0));
  for (const int16_t c : strategy_codes(s, rep->node)) ASSERT_EQ(c, 0);
  EXPECT_TRUE(strategy_codes(s, member).empty());

  const std::vector<ResolveRoot> roots{{member, std::nullopt}};
  const auto refused = resolve_subtrees(s, roots, 5, 0.0, FinishAlt::br);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "resolve_subtrees: node " + std::to_string(member) + " is an isomorphism member");
}

// The two river deals of the turn spot with turn bets.
std::vector<uint64_t> river_deals(const DepthSolver& s) { return cut_nodes(s.tree(), s.iso_member(), 4); }

TEST(ResolveSubtrees, WithoutAGadgetEachRootEndsAsResolveSubtreeLeavesIt) {
  for (const double safety : {0.0, std::numeric_limits<double>::quiet_NaN(), -1.0}) {
    DepthSolver a = polar_turn(true);
    DepthSolver b = polar_turn(true);
    run_steps(a, 30);
    run_steps(b, 30);
    const std::vector<uint64_t> deals = river_deals(a);
    ASSERT_EQ(deals.size(), 2u);
    // Given in descending order: the roots are sorted before they run.
    const std::vector<ResolveRoot> roots{{deals[1], std::nullopt}, {deals[0], std::nullopt}};
    ASSERT_TRUE(resolve_subtrees(a, roots, 60, safety, FinishAlt::br));
    ASSERT_TRUE(resolve_subtree(b, deals[0], 60));
    ASSERT_TRUE(resolve_subtree(b, deals[1], 60));
    EXPECT_EQ(node_states(a), node_states(b)) << "safety " << safety;
    EXPECT_EQ(a.iteration(), 60u);
    EXPECT_EQ(a.clock(), 60u);
  }
}

// Roots run side by side on the pool, each with its gadget, end exactly as the same
// roots re-solved one after the other on one thread; the gadget changes the result.
TEST(ResolveSubtrees, ParallelRootsEqualRootsOneAtATime) {
  for (const FinishAlt alt : {FinishAlt::br, FinishAlt::cfv}) {
    DepthSolver a = polar_turn(true);
    DepthSolver b = polar_turn(true);
    DepthSolver plain = polar_turn(true);
    for (DepthSolver* s : {&a, &b, &plain}) run_steps(*s, 30);
    const std::vector<uint64_t> deals = river_deals(a);
    ASSERT_EQ(deals.size(), 2u);
    {
      pool::PrivatePool eight(8);
      eight.run([&] {
        const std::vector<ResolveRoot> both{{deals[0], std::nullopt}, {deals[1], std::nullopt}};
        ASSERT_TRUE(resolve_subtrees(a, both, 60, 0.1, alt));
      });
    }
    {
      pool::PrivatePool one(1);
      one.run([&] {
        for (const uint64_t d : {deals[1], deals[0]}) {
          const std::vector<ResolveRoot> single{{d, std::nullopt}};
          ASSERT_TRUE(resolve_subtrees(b, single, 60, 0.1, alt));
        }
      });
    }
    EXPECT_EQ(node_states(a), node_states(b));
    const std::vector<ResolveRoot> both{{deals[0], std::nullopt}, {deals[1], std::nullopt}};
    ASSERT_TRUE(resolve_subtrees(plain, both, 60, 0.0, alt));
    EXPECT_NE(node_states(a), node_states(plain));
  }
}

// The river deal of a solved tree re-solved behind a gadget: the gadget player (OOP,
// whose share of its range reaching the deal is not above IP's) gains no more against
// the re-solved IP strategy than against the old one.
TEST(ResolveSubtrees, GadgetPlayerGainsNothingAgainstTheReSolvedStrategy) {
  DepthSolver s = polar_turn();
  run_steps(s, 1500);
  const ExploitabilityReport before = exploitability(s);
  ASSERT_TRUE(before.best_responses);
  const std::vector<uint64_t> deals = river_deals(s);
  ASSERT_EQ(deals.size(), 1u);
  const std::vector<ResolveRoot> roots{{deals[0], std::nullopt}};
  ASSERT_TRUE(resolve_subtrees(s, roots, 1500, 0.5, FinishAlt::br));
  const ExploitabilityReport after = exploitability(s);
  ASSERT_TRUE(after.best_responses);
  EXPECT_LE(after.best_responses->first, before.best_responses->first + 0.25);
}

TEST(ResolveSubtrees, GadgetEntersByRegretMatching) {
  struct Case {
    double enter, alt, p;
  };
  for (const Case& c : {Case{0, 0, 0.5}, Case{-3, -1, 0.5}, Case{3, 1, 0.75}, Case{2, -5, 1.0}, Case{-2, 4, 0.0}}) {
    EXPECT_DOUBLE_EQ(gadget_enter_probability(c.enter, c.alt), c.p) << c.enter << " " << c.alt;
  }
}

// Every refusal leaves rows, iteration and solved marks as they were; only the change
// counter moves (and not even that for a step count above the limit).
TEST(ResolveSubtrees, RefusalsChangeNothing) {
  DepthSolver s = polar_turn(true);
  run_steps(s, 20);
  const std::vector<uint64_t> deals = river_deals(s);
  ASSERT_EQ(deals.size(), 2u);
  const uint64_t river = s.tree().child(deals[0], 3);
  const std::string d0 = std::to_string(deals[0]);
  const std::string r = std::to_string(river);
  struct Case {
    std::vector<ResolveRoot> roots;
    uint64_t steps;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{deals[0], {}}, {river, {}}}, 10, "resolve_subtrees: " + r + " lies under " + d0},
      {{{river, {}}, {deals[0], {}}}, 10, "resolve_subtrees: " + r + " lies under " + d0},
      {{{deals[1], {}}, {deals[0], {}}, {deals[0], {}}}, 10, "resolve_subtrees: " + d0 + " lies under " + d0},
      {{{deals[0], {}}},
       10'000'001,
       "resolve_subtrees: 10000001 steps is more than the 10000000 iterations a solve may run"},
  };
  for (const Case& c : cases) {
    const auto before = node_states(s);
    const uint64_t counter = s.change_counter();
    const auto refused = resolve_subtrees(s, c.roots, c.steps, 0.1, FinishAlt::br);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(node_states(s), before) << c.error;
    EXPECT_EQ(s.iteration(), 20u);
    EXPECT_EQ(s.change_counter(), c.steps > MAX_RESOLVE_STEPS ? counter : counter + 1) << c.error;
  }
  const auto too_long = resolve_subtree(s, river, 10'000'001);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "resolve_subtree: 10000001 steps is more than the 10000000 iterations a solve may run");

  // A decision above the subtree that was never solved (as in a trimmed save).
  const uint64_t ip_turn = next_choice(s, s.tree().root());
  planted(s).solved[ip_turn] = 0;
  const auto before = node_states(s);
  for (const auto& refused :
       {resolve_subtree(s, river, 10), resolve_subtrees(s, std::vector<ResolveRoot>{{river, {}}}, 10, 0, {})}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), unsolved_path_error(ip_turn));
  }
  EXPECT_EQ(node_states(s), before);
  // Re-solving the street above first makes it succeed.
  ASSERT_TRUE(resolve_subtree(s, ip_turn, 5));
  EXPECT_TRUE(resolve_subtree(s, river, 5));
}

// A tree built with its rivers left unbuilt: a re-solve above them would count the
// rivers as worth nothing, so it is refused with the first unbuilt deal named.
TEST(ResolveSubtrees, UnbuiltDealsAreRefused) {
  DepthSolver s = polar_turn(true, {.truncate_at = 1});
  ASSERT_NE(s.tree().lazy(), nullptr);
  const std::vector<uint64_t> deals = river_deals(s);
  ASSERT_EQ(deals.size(), 2u);
  const auto before = node_states(s);
  const std::string root = std::to_string(s.tree().root());
  const auto one = resolve_subtree(s, s.tree().root(), 10);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "resolve_subtree: deal node " + std::to_string(deals[0]) + " under node " + root +
                             " is not built yet (a lazily built tree), so its streets have nothing to solve -- "
                             "re-solve below it, or reload without KESTRIVANE_LAZY_RIVERS");
  const auto many = resolve_subtrees(s, std::vector<ResolveRoot>{{deals[1], {}}}, 10, 0.0, FinishAlt::br);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "resolve_subtrees: deal node " + std::to_string(deals[1]) + " under node " +
                              std::to_string(deals[1]) +
                              " is not built yet (a lazily built tree), so its streets have nothing to solve -- "
                              "re-solve below it, or reload without KESTRIVANE_LAZY_RIVERS");
  EXPECT_EQ(node_states(s), before);
  EXPECT_EQ(s.iteration(), 0u);
}

// Rivers built on demand hang below their deal at the end of the node array: a re-solve
// above them covers them (and only then may run), and ends where the same re-solve of
// the tree built whole ends, up to the codes' rounding.
TEST(ResolveSubtrees, SubtreesBuiltOnDemandAreReSolvedWithTheirDeal) {
  DepthSolver full = polar_turn(true);
  DepthSolver lazy = polar_turn(true, {.truncate_at = 1});
  const std::vector<uint64_t> deals = river_deals(lazy);
  ASSERT_EQ(deals.size(), 2u);
  ASSERT_TRUE(build_unbuilt_subtree(lazy, deals[0]));
  // The other deal is still unbuilt: the root is refused, the grown deal is not.
  EXPECT_FALSE(resolve_subtree(lazy, lazy.tree().root(), 10));
  ASSERT_TRUE(resolve_subtree(lazy, deals[0], 10));
  ASSERT_TRUE(build_unbuilt_subtree(lazy, deals[1]));
  for (DepthSolver* s : {&full, &lazy}) {
    ASSERT_TRUE(resolve_subtree(*s, s->tree().root(), 400));
    for (uint64_t n = 0; n < s->tree().node_count(); ++n) EXPECT_EQ(s->solved()[n], 1) << n;
  }
  EXPECT_NEAR(root_ev(lazy, 0), root_ev(full, 0), 0.5);
  EXPECT_NEAR(root_ev(lazy, 1), root_ev(full, 1), 0.5);

  // Both deals side by side (each with its hanging rivers) as one at a time.
  DepthSolver other = polar_turn(true, {.truncate_at = 1});
  for (const uint64_t d : deals) ASSERT_TRUE(build_unbuilt_subtree(other, d));
  ASSERT_TRUE(resolve_subtree(other, other.tree().root(), 400));
  const std::vector<ResolveRoot> both{{deals[0], std::nullopt}, {deals[1], std::nullopt}};
  ASSERT_TRUE(resolve_subtrees(lazy, both, 50, 0.0, FinishAlt::br));
  for (const uint64_t d : deals) ASSERT_TRUE(resolve_subtree(other, d, 50));
  EXPECT_EQ(node_states(lazy), node_states(other));
  // A root inside a deal's rivers lies under that deal.
  const uint64_t grown = lazy.tree().child(deals[1], 0);
  ASSERT_GE(grown, lazy.tree().subtree_end(deals[1]));
  const std::vector<ResolveRoot> nested{{deals[1], std::nullopt}, {grown, std::nullopt}};
  const auto refused = resolve_subtrees(lazy, nested, 5, 0.0, FinishAlt::br);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "resolve_subtrees: " + std::to_string(grown) + " lies under " + std::to_string(deals[1]));
}

TEST(ResolveSubtrees, EmptyRootListStillSetsTheCounters) {
  DepthSolver s = polar_river();
  run_steps(s, 10);
  const auto before = node_states(s);
  ASSERT_TRUE(resolve_subtrees(s, {}, 40, 0.0, FinishAlt::br));
  EXPECT_EQ(s.iteration(), 40u);
  EXPECT_EQ(s.clock(), 40u);
  EXPECT_EQ(node_states(s), before);
}

}  // namespace
}  // namespace kv

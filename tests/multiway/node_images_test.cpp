// Symmetry images and node strategies: an isomorphic solve answers every question
// about a member node exactly as a solve of every card does, through the member's
// image; the path walk's reaches; strategies of fresh and solved trees.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>

#include "multiway/solver/node_images.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::make_solver;
using test::make_spot;

// A pseudo-random range that hearts <-> spades map onto itself.
Range heart_spade_symmetric(uint64_t seed, uint64_t percent) {
  Range r = test::random_range(seed, percent);
  const auto swap = [](Card c) -> Card {
    const unsigned s = card_suit(c);
    return make_card(card_rank(c), s == 2 ? 3 : s == 3 ? 2 : s);
  };
  for (const ComboEntry& e : combo_table()) {
    const ComboIndex img = combo_index(swap(e.lo), swap(e.hi));
    if (img > e.index) r[img] = r[e.index];
  }
  return r;
}

// Ks Kh 7d 2c: hearts and spades swap; every river card of one of those suits is a
// member of the other suit's card.
Spot turn_spot() {
  return make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                   {StreetSettings{{0.5}, {}, 0, true}, StreetSettings{{0.75}, {}, 0, false}});
}

std::vector<Range> symmetric_ranges() {
  return {heart_spade_symmetric(1, 4), heart_spade_symmetric(2, 4), heart_spade_symmetric(3, 4)};
}

// Child positions from the root to the node.
std::vector<uint64_t> path_to(const ThreeWayTree& tree, uint64_t target) {
  std::vector<uint64_t> path;
  uint64_t node = tree.root;
  while (node != target) {
    const auto kids = tree.nodes.children(node);
    std::size_t j = 0;
    while (!(kids[j] <= target && target < tree.nodes.subtree_end(kids[j]))) ++j;
    path.push_back(j);
    node = kids[j];
  }
  return path;
}

// Every player's per-hand EVs at the node agree between the two solvers (absent in
// the same places, values within tol relative to 1 + |value|).
void expect_same_evs(const ThreeWaySolver& a, const ThreeWaySolver& b, uint64_t node, const NodeReaches& ra,
                     const NodeReaches& rb, double tol) {
  for (uint64_t p = 0; p < a.players(); ++p) {
    const auto ea = hand_evs_at_node(a, node, ra.reaches, p);
    const auto eb = hand_evs_at_node(b, node, rb.reaches, p);
    ASSERT_EQ(ea.size(), eb.size());
    for (std::size_t h = 0; h < ea.size(); ++h) {
      ASSERT_EQ(ea[h].has_value(), eb[h].has_value()) << "node " << node << " P" << p << " hand " << h;
      if (ea[h]) {
        ASSERT_NEAR(*ea[h], *eb[h], tol * (1 + std::fabs(*eb[h]))) << "node " << node << " P" << p << " hand " << h;
      }
    }
  }
}

TEST(NodeImages, IsomorphicSolveAnswersMembersLikeAFullSolve) {
  const Spot spot = turn_spot();
  ThreeWaySolver plain = make_solver(spot, symmetric_ranges(), AccumulatorStorage::F32, false);
  ThreeWaySolver iso = make_solver(spot, symmetric_ranges(), AccumulatorStorage::F32, true);
  ASSERT_TRUE(iso.symmetries.has_value());
  // Two iterations: the second plays regret matching on the first's regrets, so the
  // average strategies are no longer uniform. (Later iterations amplify rounding: a
  // regret of exactly 0 against one of 1e-17 turns a mixed strategy pure, so two
  // solves that sum in different orders part ways.)
  run_solver_iterations(plain, 2);
  run_solver_iterations(iso, 2);
  const ThreeWayNodes& nodes = iso.tree.nodes;
  const NodeImages& img = node_images(iso);
  uint64_t members = 0, checked = 0, mixed = 0;
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    // Every member maps onto a node below representative cards only.
    EXPECT_FALSE(iso.is_member(img.image[i])) << i;
    if (!iso.is_member(i)) {
      EXPECT_EQ(img.image[i], i);
    }
    if (nodes.kind(i) != ThreeWayNodeKind::Decision) continue;
    members += iso.is_member(i);
    const std::vector<double> a = node_average_strategy(iso, i), b = node_average_strategy(plain, i);
    ASSERT_EQ(a.size(), b.size());
    const double uniform = 1.0 / static_cast<double>(nodes.child_count(i));
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_NEAR(a[k], b[k], 2e-5) << "node " << i << " entry " << k;
      mixed += iso.is_member(i) && std::fabs(a[k] - uniform) > 1e-3;
    }
  }
  EXPECT_GT(members, 100u);
  EXPECT_GT(mixed, 100u);  // members whose strategies are not uniform
  // Per-hand EVs and subgame gains at member river nodes, reached along their paths.
  for (uint64_t i = 0; i < nodes.size() && checked < 6; ++i) {
    if (!iso.is_member(i) || nodes.kind(i) != ThreeWayNodeKind::Decision) continue;
    if (i % 7 != 0) continue;
    ++checked;
    const auto path = path_to(iso.tree, i);
    auto wi = walk_child_path(iso, path);
    auto wp = walk_child_path(plain, path);
    ASSERT_TRUE(wi && wp);
    ASSERT_EQ(wi->node, i);
    expect_same_evs(iso, plain, i, *wi, *wp, 1e-4);
    const PlayerGains gi = subgame_gains(iso, i, wi->reaches), gp = subgame_gains(plain, i, wp->reaches);
    ASSERT_EQ(gi.gains.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) EXPECT_NEAR(gi.gains[p], gp.gains[p], 1e-3 * (1 + std::fabs(gp.gains[p])));
  }
  EXPECT_EQ(checked, 6u);
}

// A monotone flop checked through: clubs, hearts and spades permute freely, so a
// river card below a member turn card maps through two symmetries composed.
TEST(NodeImages, TwoSymmetricDealsInARowCompose) {
  const StreetSettings none{{}, {}, 0, false};
  const Spot spot = make_spot("7d 5d 2d", {50, 50}, 10, {none, none, none});
  const std::vector<Range> ranges{test::full_range(), test::full_range()};
  ThreeWaySolver plain = make_solver(spot, ranges, AccumulatorStorage::F32, false);
  ThreeWaySolver iso = make_solver(spot, ranges, AccumulatorStorage::F32, true);
  ASSERT_TRUE(iso.symmetries.has_value());
  EXPECT_EQ(iso.symmetries->perms.size(), 6u);
  const ThreeWayNodes& nodes = iso.tree.nodes;
  const NodeImages& img = node_images(iso);
  uint64_t composed = 0, checked = 0;
  for (uint64_t i = 0; i < nodes.size() && checked < 12; ++i) {
    if (!iso.is_member(i) || nodes.kind(i) != ThreeWayNodeKind::Decision) continue;
    if (std::popcount(nodes.dealt(i)) != 2 || i % 5 != 0) continue;
    // The image lies below two representative cards.
    const auto path_to_image = path_to(iso.tree, img.image[i]);
    uint64_t node = 0;
    for (uint64_t q : path_to_image) {
      EXPECT_FALSE(iso.is_member(node));
      node = nodes.children(node)[q];
    }
    ++checked;
    const auto path = path_to(iso.tree, i);
    // Members below a member turn card: two symmetric deals in a row.
    for (uint64_t n = 0, k = 0; k < path.size(); ++k) {
      const bool deal = nodes.kind(n) == ThreeWayNodeKind::Chance;
      n = nodes.children(n)[path[k]];
      if (deal) {
        composed += iso.is_member(n);
        break;
      }
    }
    auto wi = walk_child_path(iso, path);
    auto wp = walk_child_path(plain, path);
    ASSERT_TRUE(wi && wp);
    expect_same_evs(iso, plain, i, *wi, *wp, 1e-9);
  }
  EXPECT_EQ(checked, 12u);
  EXPECT_GT(composed, 0u);
}

TEST(NodeImages, RowMapsAndSavedSums) {
  const Spot spot = turn_spot();
  ThreeWaySolver plain = make_solver(spot, symmetric_ranges(), AccumulatorStorage::F32, false);
  EXPECT_EQ(image_row_map(plain, 0).error(), "not an isomorphism member");
  EXPECT_EQ(strategy_sums_for_save(plain, 0).error(), "not an isomorphism member");
  for (AccumulatorStorage storage : {AccumulatorStorage::F32, AccumulatorStorage::Bits16}) {
    ThreeWaySolver iso = make_solver(spot, symmetric_ranges(), storage, true);
    run_solver_iterations(iso, 6);
    const ThreeWayNodes& nodes = iso.tree.nodes;
    bool other_seen = false;
    uint64_t decisions = 0;
    for (uint64_t i = 0; i < nodes.size(); ++i) {
      if (!iso.is_member(i)) continue;
      if (nodes.kind(i) != ThreeWayNodeKind::Decision) {
        EXPECT_EQ(image_row_map(iso, i).error(), "not a decision");
        other_seen = true;
      }
      if (nodes.kind(i) != ThreeWayNodeKind::Decision || decisions++ > 20) continue;
      auto map = image_row_map(iso, i);
      ASSERT_TRUE(map.has_value()) << map.error();
      const uint64_t actor = nodes.actor(i);
      const std::size_t hands = iso.hands[actor].size();
      ASSERT_EQ(map->rows.size(), hands);
      auto sums = strategy_sums_for_save(iso, i);
      ASSERT_TRUE(sums.has_value()) << sums.error();
      const std::size_t actions = nodes.child_count(i);
      // The stored sums, decoded in the member's own row order, give its strategy.
      std::vector<float> decoded;
      if (storage == AccumulatorStorage::F32) {
        EXPECT_TRUE(std::isnan(sums->scale));
        EXPECT_TRUE(sums->codes.empty());
        decoded = sums->values;
      } else {
        EXPECT_TRUE(sums->values.empty());
        EXPECT_EQ(sums->scale, iso.acc.sum_scale[map->image]);
        for (int16_t c : sums->codes) decoded.push_back(sums->scale * static_cast<float>(c));
      }
      ASSERT_EQ(decoded.size(), actions * hands);
      const std::vector<double> s = node_average_strategy(iso, i);
      for (std::size_t h = 0; h < hands; ++h) {
        double total = 0;
        for (std::size_t a = 0; a < actions; ++a) total += decoded[a * hands + h];
        if (!(total > 0)) continue;
        for (std::size_t a = 0; a < actions; ++a)
          EXPECT_NEAR(decoded[a * hands + h] / total, s[a * hands + h], 1e-6) << "node " << i << " hand " << h;
      }
    }
    EXPECT_TRUE(other_seen);
    EXPECT_GT(decisions, 0u);
  }
}

TEST(NodeImages, WalkChildPathReaches) {
  const Spot spot = turn_spot();
  ThreeWaySolver s = make_solver(spot, symmetric_ranges(), AccumulatorStorage::F32, false);
  run_solver_iterations(s, 5);
  const ThreeWayNodes& nodes = s.tree.nodes;
  // An empty path: the root with the hand-list weights.
  auto root = walk_child_path(s, {});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->node, 0u);
  for (uint64_t p = 0; p < 3; ++p) EXPECT_EQ(root->reaches[p], s.hands[p].weights);
  // One step at the decision root weights the actor's reach by its first action.
  auto first = walk_child_path(s, {0});
  ASSERT_TRUE(first);
  const std::vector<double> strat = node_average_strategy(s, 0);
  const uint64_t actor = nodes.actor(0);
  for (std::size_t h = 0; h < s.hands[actor].size(); ++h)
    EXPECT_DOUBLE_EQ(first->reaches[actor][h], s.hands[actor].weights[h] * strat[h]);
  EXPECT_EQ(first->node, nodes.children(0)[0]);
  // Past the last child, and past a terminal.
  const uint64_t n = nodes.child_count(0);
  EXPECT_EQ(walk_child_path(s, {n}).error(), "node 0 has no child " + std::to_string(n));
  uint64_t term = 0;
  while (nodes.kind(term) != ThreeWayNodeKind::Terminal) ++term;
  auto past = path_to(s.tree, term);
  past.push_back(0);
  EXPECT_EQ(walk_child_path(s, past).error(), "node " + std::to_string(term) + " has no child 0");
  // Check, check, check, then the river card: every player's hands holding it drop
  // out, the others keep their reach.
  uint64_t node = 0;
  std::vector<uint64_t> path;
  while (nodes.kind(node) == ThreeWayNodeKind::Decision) {
    path.push_back(0);
    node = nodes.children(node)[0];
  }
  ASSERT_EQ(nodes.kind(node), ThreeWayNodeKind::Chance);
  auto before = walk_child_path(s, path);
  path.push_back(5);
  auto after = walk_child_path(s, path);
  ASSERT_TRUE(before && after);
  const CardMask dealt = card_bit(nodes.edge_card(node)[5]);
  for (uint64_t p = 0; p < 3; ++p)
    for (std::size_t h = 0; h < s.hands[p].size(); ++h)
      EXPECT_EQ(after->reaches[p][h], (combo_mask(s.combo_lists[p][h]) & dealt) ? 0.0 : before->reaches[p][h]);
}

TEST(NodeImages, FreshStrategiesAreUniformSolvedOnesSumToOne) {
  const Spot spot = turn_spot();
  for (bool iso : {false, true}) {
    ThreeWaySolver s = make_solver(spot, symmetric_ranges(), AccumulatorStorage::Bits16, iso);
    const ThreeWayNodes& nodes = s.tree.nodes;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(iso ? "iso" : "plain") + (round ? " solved" : " fresh"));
      for (uint64_t i = 0; i < nodes.size(); i += 5) {
        if (nodes.kind(i) != ThreeWayNodeKind::Decision) {
          EXPECT_TRUE(node_average_strategy(s, i).empty());
          continue;
        }
        const std::vector<double> st = node_average_strategy(s, i);
        const std::size_t a = nodes.child_count(i), hands = s.hands[nodes.actor(i)].size();
        ASSERT_EQ(st.size(), a * hands);
        for (std::size_t h = 0; h < hands; ++h) {
          double total = 0;
          for (std::size_t k = 0; k < a; ++k) {
            total += st[k * hands + h];
            if (round == 0) {
              ASSERT_EQ(st[k * hands + h], 1.0 / static_cast<double>(a));
            }
          }
          ASSERT_NEAR(total, 1.0, 1e-9);
        }
      }
      // Two iterations: the second plays regret matching, so the sums are no longer uniform.
      run_solver_iterations(s, 2);
    }
  }
}

TEST(NodeImages, RootEvsAddUpToThePot) {
  const Spot spot = turn_spot();
  for (bool iso : {false, true}) {
    ThreeWaySolver s = make_solver(spot, symmetric_ranges(), AccumulatorStorage::F32, iso);
    for (int round = 0; round < 2; ++round) {
      const std::vector<double> evs = player_root_evs(s);
      EXPECT_NEAR(std::accumulate(evs.begin(), evs.end(), 0.0), spot.pot, 1e-9);
      const PlayerGains g = solver_root_gains(s);
      for (double x : g.gains) EXPECT_GE(x, -1e-9);
      // Two iterations: the second plays regret matching, so the strategies are no longer uniform.
      run_solver_iterations(s, 2);
    }
  }
}

}  // namespace
}  // namespace kv

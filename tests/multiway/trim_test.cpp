// Trim classes and expected-value nodes of trimmed saves.
#include "multiway/tree/trim.h"

#include <gtest/gtest.h>

#include "common/fatal.h"

namespace kv {
namespace {

Spot make(std::vector<double> stacks, std::size_t board_cards, std::vector<StreetSettings> streets) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  for (std::size_t i = 0; i < board_cards; ++i) s.board.push_back(static_cast<Card>(i * 9 + 2));
  s.streets = std::move(streets);
  s.pot = 10;
  s.bb = 1;
  return s;
}

uint32_t follow(const ThreeWayTree& t, std::initializer_list<std::size_t> path) {
  uint32_t n = static_cast<uint32_t>(t.root);
  for (std::size_t k : path) n = t.nodes.children(n)[k];
  return n;
}

// Rules that hold for every tree: what lies inside a cut has a cut point above it,
// cut points are not nested, and the stored EV nodes are exactly the cut points and
// the kept non-terminal nodes with a cut below them.
void check_invariants(const ThreeWayTree& t, const std::vector<TrimClass>& cls, const std::vector<bool>& ev) {
  const std::size_t n = t.nodes.size();
  std::vector<uint32_t> parent(n, UINT32_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    for (uint32_t c : t.nodes.children(i)) parent[c] = static_cast<uint32_t>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    TrimClass above = TRIM_KEPT;  // the nearest cut point above i, if any
    for (uint32_t p = parent[i]; p != UINT32_MAX; p = parent[p]) {
      if (cls[p] == TRIM_RIVER || cls[p] == TRIM_HEADSUP) {
        above = cls[p];
        break;
      }
    }
    if (above == TRIM_RIVER) {
      ASSERT_EQ(cls[i], TRIM_IN_RIVER) << i;
    } else if (above == TRIM_HEADSUP) {
      ASSERT_EQ(cls[i], TRIM_IN_HEADSUP) << i;
    } else {
      ASSERT_LE(cls[i], TRIM_HEADSUP) << i;
    }
    bool cut_below = false;
    for (uint64_t j = i + 1; j < t.nodes.subtree_end(i) && !cut_below; ++j) cut_below = cls[j] != TRIM_KEPT;
    const bool want = cls[i] == TRIM_RIVER || cls[i] == TRIM_HEADSUP ||
                      (cls[i] == TRIM_KEPT && t.nodes.kind(i) != ThreeWayNodeKind::Terminal && cut_below);
    ASSERT_EQ(ev[i], want) << i;
  }
}

TEST(TrimClasses, RiverSpotKeepsEverything) {
  const ThreeWayTree t =
      build_betting_tree(make({100, 100, 100}, 5, {StreetSettings{{1}, {1}, 1, true}}), NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    ASSERT_EQ(cls[i], TRIM_KEPT);
    ASSERT_FALSE(ev[i]);
  }
}

TEST(TrimClasses, TwoPlayersCutOnlyAtRivers) {
  const StreetSettings st{{1}, {}, 0, false};
  const ThreeWayTree t = build_betting_tree(make({30, 30}, 3, {st, st, st}), NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  check_invariants(t, cls, ev);
  std::size_t river_cuts = 0;
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    ASSERT_NE(cls[i], TRIM_HEADSUP);
    ASSERT_NE(cls[i], TRIM_IN_HEADSUP);
    if (cls[i] == TRIM_RIVER) {
      ++river_cuts;
      ASSERT_EQ(t.nodes.kind(i), ThreeWayNodeKind::Chance);
      ASSERT_EQ(std::popcount(t.nodes.dealt(i)), 1);
    }
  }
  EXPECT_GT(river_cuts, 0u);
  // check, check, turn dealt, check, check: the chance node dealing the river.
  EXPECT_EQ(cls[follow(t, {0, 0, 0, 0, 0})], TRIM_RIVER);
  EXPECT_EQ(cls[follow(t, {0, 0})], TRIM_KEPT);  // deals the turn
  EXPECT_TRUE(ev[0]);
  EXPECT_TRUE(ev[follow(t, {0, 0})]);
}

TEST(TrimClasses, ThreePlayerTurnCuts) {
  const StreetSettings st{{1}, {}, 0, false};
  const ThreeWayTree t = build_betting_tree(make({100, 100, 100}, 4, {st, st}), NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  check_invariants(t, cls, ev);
  EXPECT_EQ(cls[0], TRIM_KEPT);
  // Bet, fold: the next decision on the turn is a heads-up cut point.
  const uint32_t hu = follow(t, {1, 0});
  ASSERT_EQ(t.nodes.kind(hu), ThreeWayNodeKind::Decision);
  EXPECT_EQ(cls[hu], TRIM_HEADSUP);
  for (uint64_t j = hu + 1; j < t.nodes.subtree_end(hu); ++j) ASSERT_EQ(cls[j], TRIM_IN_HEADSUP);
  // Everybody checks: the river deal is a river cut point.
  const uint32_t river = follow(t, {0, 0, 0});
  ASSERT_EQ(t.nodes.kind(river), ThreeWayNodeKind::Chance);
  EXPECT_EQ(cls[river], TRIM_RIVER);
  // Bet, call, fold: the chance node dealing the river cuts heads-up.
  const uint32_t after_fold = follow(t, {1, 1, 0});
  ASSERT_EQ(t.nodes.kind(after_fold), ThreeWayNodeKind::Chance);
  EXPECT_EQ(cls[after_fold], TRIM_HEADSUP);
  // A fold on the river lies inside the river cut.
  const uint32_t river_fold = follow(t, {0, 0, 0, 0, 1, 0});
  EXPECT_EQ(cls[river_fold], TRIM_IN_RIVER);
}

TEST(TrimClasses, FlopFoldCutsAtTheTurnDeal) {
  const StreetSettings bet{{1}, {}, 0, false}, check{{}, {}, 0, false};
  const ThreeWayTree t = build_betting_tree(make({100, 100, 100}, 3, {bet, check, check}), NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  check_invariants(t, cls, ev);
  const uint32_t d = follow(t, {1, 0});  // seat 0 bets, seat 1 folds: seat 2 on the flop
  EXPECT_EQ(cls[d], TRIM_KEPT);
  const uint32_t turn = follow(t, {1, 0, 1});  // seat 2 calls: the turn deal
  ASSERT_EQ(t.nodes.kind(turn), ThreeWayNodeKind::Chance);
  EXPECT_EQ(cls[turn], TRIM_HEADSUP);
  EXPECT_TRUE(ev[turn]);
  EXPECT_FALSE(ev[turn + 1]);
}

TEST(TrimClasses, SidePotsKeepTheWholeSubtree) {
  const StreetSettings st{{1}, {}, 0, true};
  const ThreeWayTree t = build_betting_tree(make({100, 100, 5}, 4, {st, st}), NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  check_invariants(t, cls, ev);
  // Seat 0 bets 10, seat 1 calls, seat 2 calls all-in for 5: a side pot.
  const uint32_t c = follow(t, {1, 1, 1});
  ASSERT_EQ(t.nodes.kind(c), ThreeWayNodeKind::Chance);
  for (uint64_t j = c; j < t.nodes.subtree_end(c); ++j) {
    ASSERT_EQ(cls[j], TRIM_KEPT);
    ASSERT_FALSE(ev[j]);
  }
  EXPECT_TRUE(has_side_pot(0, 3, {10, 10, 5}));
  EXPECT_FALSE(has_side_pot(4, 3, {10, 10, 5}));
  EXPECT_FALSE(has_side_pot(0, 3, {10, 10 + 1e-10, 10}));
  EXPECT_EQ(live_contributions(2, 3, {1, 2, 3}), (std::vector<double>{1, 3}));
  EXPECT_EQ(live_contributions(0, 2, {1, 2, 3}), (std::vector<double>{1, 2}));
}

TEST(TrimClasses, PreFoldedSeatMeansRiverCutsOnly) {
  const StreetSettings st{{1}, {}, 0, false};
  Spot s = make({100, 100, 100}, 4, {st, st});
  s.folded = 1;
  const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
  const auto cls = trim_classes(t);
  const auto ev = trim_ev_nodes(t, cls);
  check_invariants(t, cls, ev);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) ASSERT_NE(cls[i], TRIM_HEADSUP);
  set_internal_error_mode(InternalErrorMode::Throw);
  EXPECT_THROW(trim_ev_nodes(t, std::vector<TrimClass>(3)), InternalError);
}

}  // namespace
}  // namespace kv

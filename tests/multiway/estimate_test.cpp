// Tree estimate: the figures of count_tree against a walk over the fully built tree
// (node kinds, streets, line kinds, trim classes, list rooms, accumulator rows), the
// allocation-size classes, runout enumeration, and the process share.
#include "multiway/solver/estimate.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "multiway/tree/abstraction.h"
#include "multiway/tree/trim.h"

namespace kv {
namespace {

Spot make(std::vector<double> stacks, std::vector<Card> board, std::vector<StreetSettings> streets, double pot = 10) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  s.board = std::move(board);
  s.streets = std::move(streets);
  s.pot = pot;
  s.bb = 1;
  return s;
}

std::vector<Card> board_of(std::size_t n) {
  // Ac Kd 7h 2s 9c: no pair, no flush draw beyond what the deal brings.
  const std::vector<Card> all = {48, 45, 22, 3, 28};
  return {all.begin(), all.begin() + n};
}

StreetSettings street(std::vector<double> bet, std::vector<double> raise, uint64_t cap, bool allin = false) {
  return StreetSettings{std::move(bet), std::move(raise), cap, allin};
}

// Ranges of different sizes, so that a player mix-up shows in the figures.
std::vector<Range> ranges_for(uint64_t players) {
  std::vector<Range> out;
  for (uint64_t p = 0; p < players; ++p) {
    Range r{};
    for (std::size_t i = 0; i < NUM_COMBOS; ++i) r[i] = (i % (p + 2) == 0) ? 1.0 : 0.0;
    out.push_back(r);
  }
  return out;
}

uint64_t room_of(uint64_t n) {
  if (n == 0) return 0;
  uint64_t r = 4;
  while (r < n) r *= 2;
  return r;
}

// The figures of the full tree, counted node by node.
struct Walk {
  TreeEstimate e;
  uint64_t stored_ev = 0;  // nodes whose EVs a trimmed save stores
};

Walk walk_full_tree(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets, bool acc16) {
  const ThreeWayTree tree = build_betting_tree(spot, NO_NODE_LIMIT);
  const auto classes = trim_classes(tree);
  const auto ev = trim_ev_nodes(tree, classes);
  std::vector<HandList> hands;
  for (const Range& r : ranges) hands.push_back(build_hand_list(r, spot.board));
  std::map<std::pair<CardMask, uint64_t>, uint64_t> river_rows;  // (dealt, player) -> buckets
  const uint64_t width = acc16 ? 2 : 4;
  Walk w;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const ThreeWayNode n = tree.nodes[i];
    const std::size_t cards = spot.board.size() + std::popcount(n.dealt);
    const std::size_t name = cards - 3;
    const std::size_t kind = (spot.players == 2 || n.folded != 0) ? 1 : 0;
    w.e.nodes_by_street[name][kind] += 1;
    w.stored_ev += ev[i];
    if (n.kind == ThreeWayNodeKind::Chance) {
      w.e.chance += 1;
      w.e.memory_node_heap_bytes += allocation_size(8 * n.children.size()) + 64;
      if (classes[i] == TRIM_RIVER) w.e.trim_cut_river += 1;
      if (classes[i] == TRIM_HEADSUP) w.e.trim_cut_headsup += 1;
      continue;
    }
    if (n.kind == ThreeWayNodeKind::Terminal) {
      w.e.terminals += 1;
      w.e.memory_node_heap_bytes += allocation_size(16 * room_of(n.layers.size()));
      continue;
    }
    w.e.decisions += 1;
    w.e.decisions_by_street[name][kind] += 1;
    if (classes[i] == TRIM_RIVER) w.e.trim_cut_river += 1;
    if (classes[i] == TRIM_HEADSUP) w.e.trim_cut_headsup += 1;
    const uint64_t a = n.actions.size();
    w.e.memory_node_heap_bytes += allocation_size(16 * room_of(a)) + allocation_size(8 * room_of(a));
    uint64_t rows = hands[n.actor].size();
    if (cards == 4 && buckets.turn_mode != 0) rows = std::max<uint64_t>(1, std::min(rows, buckets.turn_k));
    if (cards == 5 && buckets.river_mode != 0) {
      auto [it, fresh] = river_rows.try_emplace({n.dealt, n.actor}, 0);
      if (fresh) {
        std::vector<Card> board = spot.board;
        for (Card c : mask_cards(n.dealt)) board.push_back(c);
        it->second = river_bucket_map(hands[n.actor], board, buckets.river_k).count;
      }
      rows = it->second;
    }
    const uint64_t z = a * rows * width;
    w.e.accumulator_bytes += 2 * z;
    w.e.accumulator_bytes_by_street[name][kind] += 2 * z;
    w.e.memory_accumulators_bytes += 2 * allocation_size(z);
    const uint64_t b = acc16 ? 2 * a * rows + 8 : 4 * a * rows + 4;
    w.e.full_strategy_bytes += b;
    if (classes[i] == TRIM_KEPT) {
      w.e.trim_kept_decisions += 1;
      w.e.trim_strategy_bytes += b;
    } else {
      w.e.trim_strategy_bytes += 4;
    }
  }
  return w;
}

void expect_matches_tree(const Spot& spot, const BucketSettings& buckets, bool acc16) {
  const auto ranges = ranges_for(spot.players);
  const TreeEstimate e = estimate_tree(spot, ranges, buckets, acc16, 8);
  const Walk w = walk_full_tree(spot, ranges, buckets, acc16);
  EXPECT_EQ(e.decisions, w.e.decisions);
  EXPECT_EQ(e.nodes(), check_tree_size(spot, NO_NODE_LIMIT).value());
  EXPECT_EQ(e.chance, w.e.chance);
  EXPECT_EQ(e.terminals, w.e.terminals);
  EXPECT_EQ(e.nodes_by_street, w.e.nodes_by_street);
  EXPECT_EQ(e.decisions_by_street, w.e.decisions_by_street);
  EXPECT_EQ(e.accumulator_bytes_by_street, w.e.accumulator_bytes_by_street);
  EXPECT_EQ(e.accumulator_bytes, w.e.accumulator_bytes);
  EXPECT_EQ(e.memory_accumulators_bytes, w.e.memory_accumulators_bytes);
  EXPECT_EQ(e.memory_node_heap_bytes, w.e.memory_node_heap_bytes);
  EXPECT_EQ(e.full_strategy_bytes, w.e.full_strategy_bytes);
  EXPECT_EQ(e.trim_strategy_bytes, w.e.trim_strategy_bytes);
  EXPECT_EQ(e.trim_kept_decisions, w.e.trim_kept_decisions);
  EXPECT_EQ(e.trim_cut_river, w.e.trim_cut_river);
  EXPECT_EQ(e.trim_cut_headsup, w.e.trim_cut_headsup);
  // The line-by-line count may include street ends the tree does not store.
  EXPECT_GE(e.trim_ev_nodes, w.stored_ev);
  EXPECT_EQ(e.memory_nodes_bytes, e.nodes() * 160);
  EXPECT_EQ(e.memory_state_bytes, e.nodes() * 144);
}

TEST(AllocationSize, SizeClasses) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},     {1, 8},     {8, 8},       {9, 16},        {64, 64},       {65, 80},       {72, 80},
      {376, 384}, {392, 448}, {5304, 6144}, {65536, 65536}, {65537, 69632}, {65552, 69632}, {4096 * 100, 4096 * 100},
      {128, 128}, {129, 160}};
  for (auto [n, want] : cases) EXPECT_EQ(allocation_size(n), want) << n;
}

TEST(TreeEstimate, MatchesTheBuiltTree) {
  struct Case {
    const char* name;
    Spot spot;
  };
  Spot folded_start = make({40, 40, 40}, board_of(4), {street({1}, {1}, 1), street({0.5}, {}, 0)});
  folded_start.folded = 0b010;
  const Case cases[] = {
      // The two-player river tree of the builder's worked example.
      {"river 2p", make({20, 20}, board_of(5), {street({1}, {1}, 1)})},
      {"turn 2p", make({100, 100}, board_of(4), {street({0.5, 1}, {1}, 1), street({1}, {}, 0, true)})},
      {"turn 3p folds", make({60, 60, 60}, board_of(4), {street({1}, {}, 0), street({0.5}, {1}, 1)})},
      // Unequal stacks: a short all-in leaves a side pot at the street end.
      {"turn 3p side pot", make({100, 100, 15}, board_of(4), {street({1}, {1}, 1), street({1}, {}, 0)})},
      {"turn 3p one folded", folded_start},
      {"flop 2p", make({40, 40}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)})},
      {"flop 3p short", make({20, 20, 20}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)})},
      {"flop all-in", make({0, 0}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_matches_tree(c.spot, BucketSettings{}, true);
    expect_matches_tree(c.spot, BucketSettings{}, false);
  }
}

TEST(TreeEstimate, BucketedRowsMatchTheBuiltTree) {
  const Spot turn2 = make({100, 100}, board_of(4), {street({1}, {1}, 1), street({1}, {}, 0, true)});
  const Spot turn3 = make({60, 60, 60}, board_of(4), {street({1}, {}, 0), street({0.5}, {1}, 1)});
  BucketSettings strength;
  strength.river_mode = 1;
  strength.river_k = 0;
  BucketSettings k7;
  k7.river_mode = 1;
  k7.river_k = 7;
  for (const Spot* s : {&turn2, &turn3}) {
    expect_matches_tree(*s, strength, true);
    expect_matches_tree(*s, k7, false);
  }
  // A flop spot: every river board is dealt in two orders.
  const Spot flop_allin = make({20, 20}, board_of(3), {street({}, {}, 0), street({}, {}, 0), street({1}, {}, 0)});
  expect_matches_tree(flop_allin, k7, true);
  // Turn buckets: k above a player's hand count leaves that player's rows at its
  // hand count, k below caps them.
  const Spot flop = make({40, 40}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)});
  for (uint64_t k : {10ull, 100000ull}) {
    BucketSettings turn;
    turn.turn_mode = 1;
    turn.turn_k = k;
    expect_matches_tree(flop, turn, true);
  }
}

TEST(TreeEstimate, TablesAndProcessShare) {
  // River spot: one runout, so the rankings are one table and its index.
  const Spot river = make({20, 20}, board_of(5), {street({1}, {1}, 1)});
  const auto r2 = ranges_for(2);
  const TreeEstimate e = estimate_tree(river, r2, BucketSettings{}, true, 8);
  uint64_t players = 0;
  for (const Range& r : r2) {
    const uint64_t h = build_hand_list(r, river.board).size();
    players += 2 * allocation_size(8 * h) + 2 * allocation_size(2 * h) + 18432;
  }
  EXPECT_EQ(e.memory_tables_bytes, 16976 + 34 + players);
  EXPECT_EQ(e.chance, 0u);
  EXPECT_EQ(e.trim_ev_nodes, 0u);
  // No chance node: the thread count does not matter.
  EXPECT_EQ(e.memory_process_bytes, 1048576 + 524288 + 6291456);

  // A flop tree for 8 threads, and 0 threads counting as 1.
  const Spot flop = make({40, 40}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)});
  EXPECT_EQ(estimate_tree(flop, r2, BucketSettings{}, true, 8).memory_process_bytes, 35651584u);
  EXPECT_EQ(estimate_tree(flop, r2, BucketSettings{}, true, 0).memory_process_bytes,
            estimate_tree(flop, r2, BucketSettings{}, true, 1).memory_process_bytes);
  // 1176 river runouts of a flop board; the index rounds up to 2048 entries.
  const TreeEstimate f = estimate_tree(flop, r2, BucketSettings{}, true, 1);
  uint64_t flop_players = 0;
  for (const Range& r : r2) {
    const uint64_t h = build_hand_list(r, flop.board).size();
    flop_players += 2 * allocation_size(8 * h) + 2 * allocation_size(2 * h) + 18432;
  }
  EXPECT_EQ(f.memory_tables_bytes, 1176 * 16976 + 34 * 2048 + flop_players);
}

TEST(TreeEstimate, AllInFromTheStartIsChanceNodesAndShowdowns) {
  const Spot flop = make({0, 0}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)});
  const TreeEstimate e = estimate_tree(flop, ranges_for(2), BucketSettings{}, true, 4);
  EXPECT_EQ(e.nodes(), 1u + 49u * (1u + 48u));
  EXPECT_EQ(e.decisions, 0u);
  EXPECT_EQ(e.chance, 50u);
  EXPECT_EQ(e.trim_cut_river + e.trim_cut_headsup + e.trim_ev_nodes, 0u);
}

TEST(TreeEstimate, TwoPlayerFlopHasNoThreeWayFigures) {
  const Spot flop = make({40, 40}, board_of(3), {street({1}, {}, 0), street({1}, {}, 0), street({1}, {}, 0)});
  const TreeEstimate e = estimate_tree(flop, ranges_for(2), BucketSettings{}, true, 1);
  for (std::size_t st = 0; st < 3; ++st) {
    EXPECT_EQ(e.nodes_by_street[st][KIND_3WAY], 0u);
    EXPECT_GT(e.nodes_by_street[st][KIND_HU], 0u);
  }
  // Every river decision lies below a river cut point: none is kept there.
  EXPECT_GT(e.trim_cut_river, 0u);
  EXPECT_EQ(e.trim_cut_headsup, 0u);
}

TEST(TreeEstimate, LinesAreMemoisedByKeyAndMark) {
  const Spot turn = make({100, 100}, board_of(4), {street({1}, {}, 0), street({1}, {}, 0)});
  EstimateContext ctx = make_estimate_context(turn);
  estimate_line(ctx, EstimateKey{LineKey{0, {0, 0, 0}, 0}, MARK_NONE});
  // The turn line and the river lines after check-check and after bet-call (both
  // bet-call paths end at the same totals).
  EXPECT_EQ(ctx.memo.size(), 3u);
  const auto before = ctx.memo.size();
  estimate_line(ctx, EstimateKey{LineKey{1, {0, 0, 0}, 0}, MARK_SIDE_POT});
  EXPECT_EQ(ctx.memo.size(), before + 1);
}

TEST(RunoutMasks, LexicographicSubsets) {
  const std::vector<Card> cards = {3, 7, 9, 20};
  const auto two = runout_masks(cards, 2);
  ASSERT_EQ(two.size(), 6u);
  EXPECT_EQ(two[0], card_bit(3) | card_bit(7));
  EXPECT_EQ(two[1], card_bit(3) | card_bit(9));
  EXPECT_EQ(two[2], card_bit(3) | card_bit(20));
  EXPECT_EQ(two[5], card_bit(9) | card_bit(20));
  const auto none = runout_masks(cards, 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], 0u);
}

}  // namespace
}  // namespace kv

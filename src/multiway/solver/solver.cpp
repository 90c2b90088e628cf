/*
 * Builds a three-way solver from a tree and ranges and manages its accumulator rows. build_solver
 * fixes everything the walk reads: hand lists, symmetries, showdown rankings, bucket maps, the row
 * layout, combo positions and batch options; the three public builders differ only in storage,
 * isomorphism and whether rows are allocated. Bucket maps must exist before the layout, since a
 * bucketed node's row width is its bucket count. allocate_accumulator_rows and
 * release_accumulator_rows create and drop rows over that layout, and the size and digest helpers
 * read them.
 */
#include "multiway/solver/solver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "common/fatal.h"
#include "common/parse.h"
#include "common/pool.h"
#include "common/settings.h"
#include "common/text.h"
#include "multiway/solver/acc16.h"

namespace kv {
namespace {

// Allocate gives zeroed rows at once; LayoutOnly computes offsets and scales but leaves the rows
// for a later allocate_accumulator_rows.
enum class RowPlan { Allocate, LayoutOnly };

ThreeWaySolver build_solver(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                            const BucketSettings& buckets, AccumulatorStorage storage, bool isomorphism, RowPlan plan,
                            const ThreeWaySolverSettings& settings) {
  if (players != tree.spot.players)
    internal_error("solver built for " + std::to_string(players) + " players over a spot of " +
                   std::to_string(tree.spot.players));
  if (ranges.size() < players) internal_error("solver built with fewer ranges than players");
  ThreeWaySolver s;
  s.tree = std::move(tree);
  const ThreeWayNodes& nodes = s.tree.nodes;
  const std::size_t n_nodes = nodes.size();
  const std::vector<Card>& board = s.tree.spot.board;

  for (uint64_t p = 0; p < players; ++p) {
    // Each player's hand list comes from the range and board; combo_lists holds the same combos as
    // 16-bit indices in the same order.
    s.hands.push_back(build_hand_list(ranges[p], board));
    std::vector<uint16_t> combos;
    combos.reserve(s.hands[p].size());
    for (ComboIndex c : s.hands[p].combos) combos.push_back(static_cast<uint16_t>(c));
    s.combo_lists.push_back(std::move(combos));
  }
  s.board_mask = card_mask(board);

  if (isomorphism) {
    // Turn k-means buckets are refused with isomorphism, since member nodes read their image's
    // rows.
    if (buckets.turn_mode != 0)
      internal_error("suit isomorphism with turn buckets: k-means buckets are not suit-equivariant");
    s.symmetries = build_game_symmetries(s.tree, s.hands, players);
  }

  // Showdown boards, in order of first appearance.
  std::vector<CardMask> masks;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    // Member terminals are skipped, so rankings exist only for boards that a non-member showdown
    // reaches.
    if (nodes.kind(i) != ThreeWayNodeKind::Terminal || !nodes.showdown(i) || s.is_member(i)) continue;
    const CardMask m = nodes.dealt(i);
    // emplace succeeds only for a new board, so ranking_index gives each distinct mask the index
    // of its ranking, in first-appearance order.
    if (s.ranking_index.emplace(m, static_cast<uint32_t>(masks.size())).second) masks.push_back(m);
  }
  s.showdown_rankings.resize(masks.size());
  // Each task writes only its own slot of the presized vector.
  pool::parallel_for(0, masks.size(), [&](size_t k) {
    std::vector<Card> cards = board;
    for (Card c : mask_cards(masks[k])) cards.push_back(c);
    s.showdown_rankings[k] = river_ranking(cards);
  });

  // Bucket maps, one per (actor, dealt mask).
  std::map<std::pair<uint64_t, CardMask>, uint32_t> map_index;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (nodes.kind(i) != ThreeWayNodeKind::Decision) continue;
    const CardMask dealt = nodes.dealt(i);
    // Cards known at the node: a 3-card board plus one dealt card gives 4, a turn node; 5 is a
    // river node.
    const uint64_t n = board.size() + std::popcount(dealt);
    const bool turn = n == 4 && buckets.turn_mode != 0;
    const bool river = n == 5 && buckets.river_mode != 0;
    if (!turn && !river) continue;
    const uint64_t actor = nodes.actor(i);
    // Nodes with the same actor and dealt cards share one map in bucket_pool; only the first of
    // them builds it.
    auto [it, fresh] = map_index.emplace(std::make_pair(actor, dealt), static_cast<uint32_t>(s.bucket_pool.size()));
    if (fresh) {
      std::vector<Card> cards = board;
      for (Card c : mask_cards(dealt)) cards.push_back(c);
      s.bucket_pool.push_back(turn ? turn_bucket_map(s.hands[actor], cards, buckets.turn_k, buckets.turn_histogram_bins)
                                   : river_bucket_map(s.hands[actor], cards, buckets.river_k));
    }
    // bucket_id is allocated only once some node is bucketed; unbucketed nodes then read
    // NO_BUCKET_MAP.
    if (s.bucket_id.empty()) s.bucket_id.assign(n_nodes, ThreeWaySolver::NO_BUCKET_MAP);
    s.bucket_id[i] = it->second;
  }

  // Row layout.
  SolverAccumulators& acc = s.acc;
  acc.storage = storage;
  acc.row_offset.assign(n_nodes + 1, 0);
  uint64_t total = 0;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    acc.row_offset[i] = total;
    // Offsets are a running sum of each non-member decision's action count times row width; other
    // nodes get empty rows. Example: node 0 with 3 actions over 100 hands takes 0..300, so node 1
    // starts at 300.
    if (nodes.kind(i) == ThreeWayNodeKind::Decision && !s.is_member(i)) total += node_value_count(s, i);
  }
  // The extra last entry closes the final node's row and holds the total row length.
  acc.row_offset[n_nodes] = total;
  acc.regret_scale.assign(n_nodes, 0.0f);
  acc.sum_scale.assign(n_nodes, 0.0f);
  acc.last_update.assign(n_nodes, 0);
  if (plan == RowPlan::Allocate) allocate_accumulator_rows(s, storage);

  s.dcfr.schedule = settings.schedule;

  // Maps each player's combo index to its hand-list position, NO_COMBO_POSITION for combos not in
  // the list.
  s.combo_positions.assign(players, std::vector<uint32_t>(NUM_COMBOS, NO_COMBO_POSITION));
  for (uint64_t p = 0; p < players; ++p)
    for (std::size_t k = 0; k < s.hands[p].size(); ++k) s.combo_positions[p][s.hands[p].combos[k]] = k;

  const uint64_t b = settings.batch;
  s.fast = settings.fast;
  // Bit 0 of batch turns on batched terminals, bit 1 the precomputed showdown, which also needs
  // every hand list in strictly ascending combo order.
  s.batch_terminals = (b & 1) != 0;
  bool ascending = true;
  for (const HandList& h : s.hands)
    for (std::size_t k = 1; k < h.size(); ++k)
      if (!(h.combos[k] > h.combos[k - 1])) ascending = false;
  s.precomputed_showdown = (b & 2) != 0 && ascending;
  // Strength orders are built only heads-up and while rankings times both players' hands stay
  // within STRENGTH_ORDER_LIMIT; 50 rankings over 400 and 300 hands count 35000.
  if (players == 2 && s.precomputed_showdown &&
      s.showdown_rankings.size() * (s.hands[0].size() + s.hands[1].size()) <= ThreeWaySolver::STRENGTH_ORDER_LIMIT) {
    s.strength_orders.resize(s.showdown_rankings.size());
    pool::parallel_for(0, s.showdown_rankings.size(), [&](size_t k) {
      const RiverRanking& r = s.showdown_rankings[k];
      for (uint64_t p = 0; p < 2; ++p) {
        std::vector<StrengthEntry>& o = s.strength_orders[k][p];
        o.reserve(s.hands[p].size());
        // Walks the ranking's order and keeps only this player's combos, each with its list
        // position and ranking group.
        for (const uint16_t c : r.order) {
          const uint32_t pos = s.combo_positions[p][c];
          if (pos != NO_COMBO_POSITION)
            o.push_back(StrengthEntry{static_cast<uint16_t>(pos), static_cast<uint16_t>(r.group_of[c])});
        }
      }
    });
  }
  s.keep_positive = settings.keep_positive;
  // Single-precision training: the walk rounds every reach, value and update to f32
  // and the terminals' opponent weights come from the f32 kernels (every stage). The
  // measurements (values, gains, best responses) stay in double precision.
  if (settings.f32) {
    s.f32_reach = true;
    s.train_precision = KernelPrecision{1, 1, 1, 1, 1};
  }

  // Players update in seat order, 0 to players-1.
  s.update_order.clear();
  for (uint64_t p = 0; p < players; ++p) s.update_order.push_back(p);
  return s;
}

}  // namespace

ThreeWaySolver build_three_way_solver(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                      const BucketSettings& buckets, AccumulatorStorage storage, bool isomorphism,
                                      const ThreeWaySolverSettings& settings) {
  return build_solver(std::move(tree), ranges, players, buckets, storage, isomorphism, RowPlan::Allocate, settings);
}

ThreeWaySolver build_solver_for_strategies(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                           const BucketSettings& buckets, const ThreeWaySolverSettings& settings) {
  return build_solver(std::move(tree), ranges, players, buckets, AccumulatorStorage::F32, false, RowPlan::LayoutOnly,
                      settings);
}

ThreeWaySolver build_solver_for_checkpoint(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                           const BucketSettings& buckets, bool isomorphism,
                                           const ThreeWaySolverSettings& settings) {
  return build_solver(std::move(tree), ranges, players, buckets, AccumulatorStorage::F32, isomorphism,
                      RowPlan::LayoutOnly, settings);
}

void allocate_accumulator_rows(ThreeWaySolver& solver, AccumulatorStorage storage) {
  SolverAccumulators& acc = solver.acc;
  // Old rows are dropped first, so only the chosen width's rows are held afterwards.
  release_accumulator_rows(solver);
  acc.storage = storage;
  const uint64_t total = acc.row_offset.empty() ? 0 : acc.row_offset.back();
  if (storage == AccumulatorStorage::Bits16) {
    acc.regrets_i16 = ZeroedBuffer<int16_t>(total);
    acc.sums_i16 = ZeroedBuffer<int16_t>(total);
  } else {
    acc.regrets_f32 = ZeroedBuffer<float>(total);
    acc.sums_f32 = ZeroedBuffer<float>(total);
  }
  // Scales and last-update marks reset with the rows, so a reallocated solver starts from zero.
  std::fill(acc.regret_scale.begin(), acc.regret_scale.end(), 0.0f);
  std::fill(acc.sum_scale.begin(), acc.sum_scale.end(), 0.0f);
  std::fill(acc.last_update.begin(), acc.last_update.end(), 0u);
  acc.allocated = true;
}

void release_accumulator_rows(ThreeWaySolver& solver) {
  SolverAccumulators& acc = solver.acc;
  acc.regrets_f32 = {};
  acc.sums_f32 = {};
  acc.regrets_i16 = {};
  acc.sums_i16 = {};
  acc.allocated = false;
}

void apply_sampling(ThreeWaySolver& solver, const std::array<std::optional<uint64_t>, 5>& sample, uint64_t seed) {
  // A sample count of zero is an internal error; unset entries are accepted.
  for (const auto& k : sample)
    if (k && *k == 0) internal_error("sampling of zero cards");
  solver.sample = sample;
  solver.seed = seed;
}

uint64_t node_value_count(const ThreeWaySolver& solver, uint64_t node) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (node >= nodes.size()) internal_error("node " + std::to_string(node) + " beyond the tree");
  if (nodes.kind(node) != ThreeWayNodeKind::Decision) return 0;
  // For example 3 actions over 120 hands need 360 values; the same node bucketed into 50 buckets
  // needs 150.
  return nodes.child_count(node) * node_row_width(solver, node, nodes.actor(node));
}

uint64_t node_row_width(const ThreeWaySolver& solver, uint64_t node, uint64_t player) {
  if (const BucketMap* m = solver.bucket_map(node)) return m->count;
  if (player >= solver.hands.size()) internal_error("player " + std::to_string(player) + " has no hand list");
  return solver.hands[player].size();
}

uint64_t solver_accumulator_bytes(const ThreeWaySolver& solver) {
  const SolverAccumulators& a = solver.acc;
  // Four bytes per f32 entry and two per i16 entry, over both regrets and sums.
  return 4 * (a.regrets_f32.size() + a.sums_f32.size()) + 2 * (a.regrets_i16.size() + a.sums_i16.size());
}

// One u64, two floats and one u32 per node.
uint64_t solver_per_node_bytes() { return sizeof(uint64_t) + 2 * sizeof(float) + sizeof(uint32_t); }

uint64_t accumulator_digest(const ThreeWaySolver& solver) {
  const SolverAccumulators& a = solver.acc;
  Fnv64 f;
  const std::size_t n = solver.tree.nodes.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Rows enter only when allocated, but both scales of every node always do, so a layout-only
    // solver still has a digest.
    if (a.allocated) {
      const uint64_t lo = a.row_offset[i], hi = a.row_offset[i + 1];
      if (a.bits16()) {
        for (uint64_t k = lo; k < hi; ++k) f.add(static_cast<uint16_t>(a.regrets_i16[k]));
        for (uint64_t k = lo; k < hi; ++k) f.add(static_cast<uint16_t>(a.sums_i16[k]));
      } else {
        for (uint64_t k = lo; k < hi; ++k) f.add(std::bit_cast<uint32_t>(a.regrets_f32[k]));
        for (uint64_t k = lo; k < hi; ++k) f.add(std::bit_cast<uint32_t>(a.sums_f32[k]));
      }
    }
    f.add(std::bit_cast<uint32_t>(a.regret_scale[i]));
    f.add(std::bit_cast<uint32_t>(a.sum_scale[i]));
  }
  return f.h;
}

}  // namespace kv

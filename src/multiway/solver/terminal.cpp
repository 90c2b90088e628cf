/*
 * Computes what each of the traverser's hands is worth at a terminal node. Opponents' reaches are
 * spread from hand-list order onto dense arrays over all combinations, with lists of live
 * combinations where showdowns are precomputed. terminal_parts sends them to the two-player kernel
 * or to the three-way showdown or unblocked kernels, returning the unblocked weight U and the
 * asked showdown shares. combine_layers then charges the traverser's contribution against U and
 * adds, for each eligible pot layer, its amount times the part chosen by that layer's other
 * eligible seats. terminal_part_needs and combine_layers both classify layers through layer_part,
 * so they agree on which part each layer reads.
 */
#include "multiway/solver/terminal.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/fatal.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/solver/round32.h"
#include "multiway/solver/row_ops.h"
#include "multiway/solver/two_player_terminal.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

// One opponent's reach spread over the 1326 combinations, and the combinations of
// non-zero reach in ascending ComboIndex order (a NaN reach counts as non-zero).
struct OpponentReach {
  // NUM_COMBOS entries from walk scratch; combinations outside the seat's list stay 0.
  double* dense = nullptr;
  // Null unless built with listed; when built, the first live_count entries are valid.
  uint16_t* live = nullptr;
  std::size_t live_count = 0;
};

// Both arrays come from the caller's frame and last only as long as it.
OpponentReach spread_reach(const ThreeWaySolver& solver, uint64_t seat, const double* reach, WalkFrame& frame,
                           bool listed) {
  OpponentReach o;
  o.dense = frame.alloc<double>(NUM_COMBOS);
  std::fill(o.dense, o.dense + NUM_COMBOS, 0.0);
  const std::vector<uint16_t>& combos = solver.combo_lists[seat];
  const std::size_t n = combos.size();
  if (!listed) {
    for (std::size_t k = 0; k < n; ++k) o.dense[combos[k]] = reach[k];
    return o;
  }
  // One pass: the spread and the live list. Every hand is written at the next free
  // place and the place kept when its reach is not 0, so the pattern of zero reaches
  // costs no mispredicted branch.
  o.live = frame.alloc<uint16_t>(n);
  // Example: combos 10, 20, 30 with reaches 0, 0.5, 0. Slot 0 gets 10 and then 20, and count
  // becomes 1. Then 30 is written to slot 1 but not kept, leaving the live list [20].
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const uint16_t h = combos[k];
    const double x = reach[k];
    o.dense[h] = x;
    o.live[count] = h;
    // !(x == 0.0) also counts NaN, and excludes both +0 and -0.
    count += static_cast<std::size_t>(!(x == 0.0));
  }
  o.live_count = count;
  return o;
}

// Which part of the traverser's holdings a layer pays: the layer's eligible seats
// other than the traverser decide it.
enum class LayerPart { NotEligible, Alone, First, Second, Both };
// Example with traverser 0, first 1, second 2. eligible 0b101 gives Second. 0b111 gives Both.
// 0b001 gives Alone. 0b110 gives NotEligible, since bit 0 is clear.
LayerPart layer_part(uint8_t eligible, uint64_t traverser, uint64_t first, std::optional<uint64_t> second) {
  const uint8_t tbit = static_cast<uint8_t>(1u << traverser);
  if ((eligible & tbit) == 0) return LayerPart::NotEligible;
  const uint8_t e = eligible & static_cast<uint8_t>(~tbit);
  const bool f = (e >> first) & 1u;
  const bool s = second && ((e >> *second) & 1u);
  return f && s ? LayerPart::Both : f ? LayerPart::First : s ? LayerPart::Second : LayerPart::Alone;
}

}  // namespace

std::pair<uint64_t, std::optional<uint64_t>> opponent_seats(uint64_t players, uint64_t traverser) {
  std::array<uint64_t, 2> o{};
  std::size_t n = 0;
  // Only seats below 3 are considered, and the traverser is skipped, so the opponents keep
  // increasing order. Example: players 3, traverser 1 gives (0, 2); players 2, traverser 0 gives
  // (1, none).
  for (uint64_t s = 0; s < players && s < 3; ++s)
    if (s != traverser && n < 2) o[n++] = s;
  if (n == 0) internal_error("seat " + std::to_string(traverser) + " has no opponent");
  if (n == 1) return {o[0], std::nullopt};
  return {o[0], o[1]};
}

PartNeeds terminal_part_needs(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  PartNeeds needs;
  // U is needed whenever the traverser put chips in, since the value starts at -contrib x U, even
  // when no layer asks for it.
  needs.alone = nodes.contrib(node)[traverser] != 0.0;
  const auto [first, second] = opponent_seats(solver.players(), traverser);
  for (const PotLayer& layer : nodes.layers(node)) {
    switch (layer_part(layer.eligible, traverser, first, second)) {
      case LayerPart::NotEligible:
        break;
      case LayerPart::Alone:
        needs.alone = true;
        break;
      case LayerPart::First:
        needs.vs_first = true;
        break;
      case LayerPart::Second:
        needs.vs_second = true;
        break;
      case LayerPart::Both:
        needs.vs_both = true;
        break;
    }
  }
  return needs;
}

TerminalParts terminal_parts(const ThreeWaySolver& solver, bool showdown, uint64_t ranking_node, CardMask dealt,
                             uint64_t traverser, const SeatReaches& reaches, ShowdownParts asked,
                             KernelPrecision precision) {
  if (traverser >= solver.players()) internal_error("traverser beyond the seats");
  const auto [first, second] = opponent_seats(solver.players(), traverser);
  // The two-player kernel serves only a single opponent, with no precision flags, precomputed
  // showdowns and, at a showdown, strength orders to rank by.
  if (!second && !precision.any() && solver.precomputed_showdown && (!showdown || !solver.strength_orders.empty()))
    return two_player_terminal_parts(solver, showdown, ranking_node, dealt, traverser, first, reaches,
                                     asked.against_first);
  const std::vector<uint16_t>& hero = solver.combo_lists[traverser];
  const std::size_t ht = hero.size();
  WalkFrame frame;
  // Live lists are built only with precomputed showdowns; elsewhere the kernels get the dense
  // reaches alone.
  const bool listed = solver.precomputed_showdown;
  const OpponentReach r1 = spread_reach(solver, first, reaches.r[first], frame, listed);
  OpponentReach r2;
  if (second) r2 = spread_reach(solver, *second, reaches.r[*second], frame, listed);
  // An opponent with no live combination leaves nothing to win or lose against, so every asked
  // part is zero and the kernels are skipped.
  if (listed && (r1.live_count == 0 || (second && r2.live_count == 0))) {
    TerminalParts zero;
    zero.unblocked.assign(ht, 0.0);
    if (showdown && asked.against_first) zero.vs_first.assign(ht, 0.0);
    if (showdown && asked.against_second) zero.vs_second.assign(ht, 0.0);
    if (showdown && asked.against_both) zero.vs_both.assign(ht, 0.0);
    return zero;
  }
  ReachLists lists;
  if (listed) {
    lists.hero_slot = std::span<const uint32_t>(solver.combo_positions[traverser]);
    lists.first_live = std::span<const uint16_t>(r1.live, r1.live_count);
    if (second) lists.second_live = std::span<const uint16_t>(r2.live, r2.live_count);
  }
  const std::span<const double> d1(r1.dense, NUM_COMBOS);
  std::optional<std::span<const double>> d2;
  if (second) d2 = std::span<const double>(r2.dense, NUM_COMBOS);
  if (showdown) {
    // Showdowns are ranked on the board of ranking_node, looked up by its dealt cards; a board
    // without a ranking is an internal error.
    auto it = solver.ranking_index.find(solver.tree.nodes.dealt(ranking_node));
    if (it == solver.ranking_index.end())
      internal_error("no showdown ranking for the board of node " + std::to_string(ranking_node));
    return three_way_showdown_reach_prec(solver.showdown_rankings[it->second], hero, d1, d2, asked, lists, precision);
  }
  TerminalParts out;
  // Without a showdown only the unblocked weight is computed, blocked by the board and the dealt
  // cards together.
  out.unblocked = three_way_unblocked_reach_prec(hero, solver.board_mask | dealt, d1, d2, lists, precision);
  return out;
}

namespace {

// value[h] = -c * U[h], then += amount * part[h] for each layer the traverser is
// eligible for; in the single-precision walk every operand and result is rounded to
// f32 as it is formed.
template <bool F32>
void combine_layers(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const TerminalParts& parts,
                    std::span<double> out) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  // In the f32 walk the contribution is rounded to f32 before it is used.
  const double c = F32 ? r32::round(nodes.contrib(node)[traverser]) : nodes.contrib(node)[traverser];
  const std::size_t n = out.size();
  const std::vector<double>& u = parts.unblocked;
  const std::size_t nu = std::min(n, u.size());
  if constexpr (F32) {
    r32::negated_product(out.data(), c, u.data(), nu);
  } else {
    rows64::negated_product(out.data(), c, u.data(), nu);
  }
  // Hands past the length of U start from 0.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(nu), out.end(), 0.0);
  const auto [first, second] = opponent_seats(solver.players(), traverser);
  // Example: contrib 10, U[h] = 0.6 and one layer of 30 shared with both opponents with vs_both[h]
  // = 0.2 give -6 + 6 = 0.
  for (const PotLayer& layer : nodes.layers(node)) {
    const LayerPart which = layer_part(layer.eligible, traverser, first, second);
    if (which == LayerPart::NotEligible) continue;
    // Layers for which only the traverser is eligible pay from U, the weight of every unblocked
    // opponent holding.
    const std::vector<double>& part = which == LayerPart::Both     ? parts.vs_both
                                      : which == LayerPart::First  ? parts.vs_first
                                      : which == LayerPart::Second ? parts.vs_second
                                                                   : u;
    // A part shorter than out adds only to its first m hands.
    const std::size_t m = std::min(n, part.size());
    if constexpr (F32) {
      r32::add_scaled(out.data(), r32::round(layer.amount), part.data(), m);
    } else {
      rows64::add_scaled(out.data(), layer.amount, part.data(), m);
    }
  }
}

// Value at a terminal walked on its own. Its request is built here, a terminal needing no part
// writes all zeros, and the kernel precision follows the walk mode; the parts are then combined by
// the f32 or the double layer rule.
template <bool F32>
void terminal_values(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const SeatReaches& reaches,
                     TraversalMode mode, std::span<double> out) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (node >= nodes.size()) internal_error("node beyond the tree");
  const PartsRequest q = terminal_request(solver, node, traverser);
  if (!q.any) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  const KernelPrecision prec = mode == TraversalMode::Train ? solver.train_precision : solver.eval_precision;
  const TerminalParts parts = terminal_parts(solver, q, traverser, reaches, prec);
  if constexpr (F32)
    combine_pot_layers_f32(solver, node, traverser, parts, out);
  else
    combine_pot_layers(solver, node, traverser, parts, out);
}

}  // namespace

void combine_pot_layers(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const TerminalParts& parts,
                        std::span<double> out) {
  combine_layers<false>(solver, node, traverser, parts, out);
}

void combine_pot_layers_f32(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const TerminalParts& parts,
                            std::span<double> out) {
  combine_layers<true>(solver, node, traverser, parts, out);
}

void layered_terminal_values(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                             const SeatReaches& reaches, TraversalMode mode, std::span<double> out) {
  terminal_values<false>(solver, node, traverser, reaches, mode, out);
}

void layered_terminal_values_f32(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                 const SeatReaches& reaches, std::span<double> out) {
  // Always takes the training precision, since the mode passed is Train.
  terminal_values<true>(solver, node, traverser, reaches, TraversalMode::Train, out);
}

}  // namespace kv

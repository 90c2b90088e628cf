// Terminal values over pot layers: what each hand of the traverser wins at a
// terminal, weighted by the opponents' reach, from the side-pot layers it is
// eligible for, less the chips it put in.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "multiway/showdown/showdown.h"
#include "multiway/solver/solver.h"

namespace kv {

// Which part vectors a terminal's layers need for one traverser.
struct PartNeeds {
  bool alone = false;
  bool vs_first = false;
  bool vs_second = false;
  bool vs_both = false;

  bool any() const { return alone || vs_first || vs_second || vs_both; }
  bool any_share() const { return vs_first || vs_second || vs_both; }
  // The showdown shares among the needs (the unblocked weight is always computed).
  ShowdownParts shares() const { return {vs_first, vs_second, vs_both}; }
};

// What terminal_parts is asked for: the parts of one terminal, or the parts shared by
// the terminal children of a traverser's node (computed once; each child combines its
// own layers from them).
struct PartsRequest {
  bool any = false;           // false: no terminal needs a part, every value is 0
  bool showdown = false;      // showdown shares asked (else the unblocked weight only)
  uint64_t ranking_node = 0;  // the node whose board ranks the showdown
  CardMask dealt = 0;         // the cards dealt above the terminals
  ShowdownParts asked;        // the shares asked, where showdown
};

// Per-seat reach vectors of a walk (each in that seat's hand-list order).
struct SeatReaches {
  std::array<const double*, 3> r{};
};

// The other seats of the spot, in increasing order (folded seats included).
std::pair<uint64_t, std::optional<uint64_t>> opponent_seats(uint64_t players, uint64_t traverser);
PartNeeds terminal_part_needs(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser);
// The request of a terminal walked alone.
inline PartsRequest terminal_request(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  const PartNeeds needs = terminal_part_needs(solver, node, traverser);
  return {needs.any(), nodes.showdown(node) && needs.any_share(), node, nodes.dealt(node), needs.shares()};
}

// The request of the terminal children of a decision node computed together, or
// nullopt where the walk computes them one by one (batching off, a node of another
// seat than the traverser, fewer than two terminal children). The walk and the
// two-player planner both batch by this. each_need(a, needs) is called with each
// terminal child's needs, by its action a, once the batch is taken.
//
// One computation serves every terminal child: the unblocked weight on the first
// terminal's dealt cards (all share them) and the union of the showdowns' shares,
// ranked on the first showdown's board.
template <class EachNeed>
std::optional<PartsRequest> terminal_batch(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                           EachNeed&& each_need) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (!solver.batch_terminals || nodes.actor(node) != traverser) return std::nullopt;
  const std::span<const uint32_t> children = nodes.children(node);
  std::size_t terminals = 0;
  for (uint32_t c : children)
    if (nodes.kind(c) == ThreeWayNodeKind::Terminal) ++terminals;
  if (terminals < 2) return std::nullopt;
  PartsRequest q;
  uint64_t first_terminal = NO_NODE_LIMIT;
  for (std::size_t a = 0; a < children.size(); ++a) {
    const uint32_t c = children[a];
    if (nodes.kind(c) != ThreeWayNodeKind::Terminal) continue;
    if (first_terminal == NO_NODE_LIMIT) first_terminal = c;
    const PartNeeds needs = terminal_part_needs(solver, c, traverser);
    each_need(a, needs);
    q.any = q.any || needs.any();
    if (nodes.showdown(c) && needs.any_share()) {
      if (!q.showdown) q.ranking_node = c;
      q.showdown = true;
      q.asked |= needs.shares();
    }
  }
  q.dealt = nodes.dealt(first_terminal);
  return q;
}
inline std::optional<PartsRequest> terminal_batch(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser) {
  return terminal_batch(solver, node, traverser, [](std::size_t, const PartNeeds&) {});
}
// The unblocked weight and the asked shares for the traverser's hands.
TerminalParts terminal_parts(const ThreeWaySolver& solver, bool showdown, uint64_t ranking_node, CardMask dealt,
                             uint64_t traverser, const SeatReaches& reaches, ShowdownParts asked,
                             KernelPrecision precision);
inline TerminalParts terminal_parts(const ThreeWaySolver& solver, const PartsRequest& q, uint64_t traverser,
                                    const SeatReaches& reaches, KernelPrecision precision) {
  return terminal_parts(solver, q.showdown, q.ranking_node, q.dealt, traverser, reaches, q.asked, precision);
}
// value[h] = -contrib[T] * U[h], then amount * part[h] for each layer of the traverser.
void combine_pot_layers(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const TerminalParts& parts,
                        std::span<double> out);
// The same combination with every operation rounded to f32: value[h] =
// r(-r(contrib[T]) * r(U[h])), then r(r(r(amount) * r(part[h])) + value[h]) per layer.
void combine_pot_layers_f32(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const TerminalParts& parts,
                            std::span<double> out);
// The traverser's values at a terminal node, into out (H_T entries).
void layered_terminal_values(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                             const SeatReaches& reaches, TraversalMode mode, std::span<double> out);
// The same in a single-precision training walk: the training record, and the parts
// combined by combine_pot_layers_f32.
void layered_terminal_values_f32(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                 const SeatReaches& reaches, std::span<double> out);

}  // namespace kv

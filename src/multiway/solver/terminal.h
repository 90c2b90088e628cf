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
  uint32_t word() const {
    return uint32_t{alone} | (uint32_t{vs_first} << 8) | (uint32_t{vs_second} << 16) | (uint32_t{vs_both} << 24);
  }
};

// Per-seat reach vectors of a walk (each in that seat's hand-list order).
struct SeatReaches {
  std::array<const double*, 3> r{};
};

// The other seats of the spot, in increasing order (folded seats included).
std::pair<uint64_t, std::optional<uint64_t>> opponent_seats(uint64_t players, uint64_t traverser);
PartNeeds terminal_part_needs(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser);
// The unblocked weight and the asked shares (parts word: vs first bit 0, vs second
// bit 8, vs both bit 16) for the traverser's hands.
TerminalParts terminal_parts(const ThreeWaySolver& solver, bool showdown, uint64_t ranking_node, CardMask dealt,
                             uint64_t traverser, const SeatReaches& reaches, uint32_t parts, KernelPrecision precision);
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

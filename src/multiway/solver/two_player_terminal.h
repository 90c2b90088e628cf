// The terminal parts of a two-player spot, straight from the two seats' hand lists.
#pragma once
#include <cstdint>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"

namespace kv {

// The unblocked weights (and, at a showdown with vs_first, the shares against the
// opponent) of the traverser's hands: no dense reach, and the showdown walks only
// the two seats' live hands in the board's strength order. Every sum adds the same
// values in the same order as the one-opponent kernels, and every result is formed by
// the same operations, so the parts are theirs bit for bit. Needs the solver's strength
// orders when showdown is set.
TerminalParts two_player_terminal_parts(const ThreeWaySolver& solver, bool showdown, uint64_t ranking_node,
                                        CardMask dealt, uint64_t traverser, uint64_t opponent,
                                        const SeatReaches& reaches, bool vs_first);

}  // namespace kv

// The two-player terminal parts of several terminals at once: one pass over the
// opponent's hands (in list order, then in the board's strength order) serves up to
// eight terminals, each in a lane of its own.
#pragma once
#include <cstdint>
#include <span>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"

namespace kv {

// One terminal computation: the arguments of two_player_terminal_parts other than the
// solver and the two seats.
struct LaneRequest {
  const double* reach = nullptr;  // the opponent's reach, in its hand-list order
  bool showdown = false;
  bool vs_first = false;
  uint64_t ranking_node = 0;
  CardMask dealt = 0;
};

// out[i] = two_player_terminal_parts(solver, requests[i]...) bit for bit (out's
// vectors are overwritten, their storage kept where it suffices): each lane
// adds the same values in the same order and forms every result by the same
// operations as the one-terminal walk. Requests of the same dead cards (a showdown's
// whole board; the board and dealt cards of a fold) share their passes, eight at a time.
void two_player_terminal_parts_lanes(const ThreeWaySolver& solver, uint64_t traverser, uint64_t opponent,
                                     std::span<const LaneRequest> requests, std::span<TerminalParts> out);

}  // namespace kv

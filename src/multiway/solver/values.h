// Root values, gains and EVs of a three-way solver, from evaluation and
// best-response walks.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"

namespace kv {

// One best-response gain per seat, in percent of the pot.
struct PlayerGains {
  std::vector<double> gains;
};

// Sum over the player's hands of value x range weight, from a walk of the whole tree.
double root_player_value(const ThreeWaySolver& solver, uint64_t player, TraversalMode mode);
// Total weight of the deals of the root ranges in which no two hands share a card.
double compatible_deal_weight(const ThreeWaySolver& solver);
// Each seat's EV at the root in chips per deal (average strategies everywhere).
std::vector<double> player_root_evs(const ThreeWaySolver& solver);
// Each seat's best-response gain at the root in percent of the starting pot.
PlayerGains solver_root_gains(const ThreeWaySolver& solver);

// The same measures below a node, for given per-seat reaches at the node.
double node_compatible_weight(const ThreeWaySolver& solver, uint64_t node,
                              const std::vector<std::vector<double>>& reaches);
double node_player_value(const ThreeWaySolver& solver, uint64_t node, const std::vector<std::vector<double>>& reaches,
                         uint64_t player, TraversalMode mode);
PlayerGains subgame_gains(const ThreeWaySolver& solver, uint64_t node, const std::vector<std::vector<double>>& reaches);
// Per hand of the player: its EV at the node over its unblocked opponent reach;
// absent where that reach is at most 1e-12.
std::vector<std::optional<double>> hand_evs_at_node(const ThreeWaySolver& solver, uint64_t node,
                                                    const std::vector<std::vector<double>>& reaches, uint64_t player);
// The same EVs from the player's values at the node (a walk's, for those reaches;
// each seat's reach holds that seat's hand count). Not for symmetry members.
std::vector<std::optional<double>> hand_evs_from_values(const ThreeWaySolver& solver, uint64_t node,
                                                        const SeatReaches& reaches, uint64_t player,
                                                        std::span<const double> values);

}  // namespace kv

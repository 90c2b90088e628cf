// Per-hand showdown equities at a node, pooled over every runout from it.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Each of the player's hands' share of the pot at the node against the opponent's
// range there (reach_range of both players), pooled over every runout from the node
// (wins 1, ties 1/2, each runout weighted by the unblocked opponent reach left on it).
// A river node of an isomorphism member subtree answers through its representative.
// NaN where the hand's own reach is not above 0 or where no opponent reach is left to
// compare with. Errors: "no rank tables reachable from this node", "rank tables cover
// {} of the {} runouts from this node (ensure_all_runout_tables first)", and those of
// representative_node and reach_range.
std::expected<std::vector<double>, std::string> hand_equities(const DepthSolver& s, uint64_t node, uint8_t player);

// The pooling of hand_equities from given reaches (opponent's, then own), without
// the isomorphism step.
std::expected<std::vector<double>, std::string> hand_equities_from_reach(const DepthSolver& s, uint64_t node,
                                                                         uint8_t player,
                                                                         std::span<const double> opp_reach,
                                                                         std::span<const double> own_reach);

// The calc_equity entry: ensures the rows of every runout (on every tree, built in
// full or lazily), then hand_equities.
std::expected<std::vector<double>, std::string> calc_equity_values(DepthSolver& s, uint64_t node, uint8_t player);

}  // namespace kv

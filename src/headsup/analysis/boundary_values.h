// Boundary values of trimmed trees: one counterfactual value per hand and player at a
// cut deal node (a trim boundary), stored in place of the subtree below it.
//
// A trim boundary is a chance node that is no isomorphism member and either has no
// card dealt above it (the first deal below the root) or deals the river of a
// flop-rooted tree.
//
// A trimmed save writes, at each cut node, the boundary values with best responses in
// place of the values of hands that their own play keeps from the cut (cut_reach_masks,
// node_boundary_values).
//
// set_boundary_ev needs the solver to itself and runs on the command thread (it stores
// through store_boundary_values of the depth engine); the lookups only read.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Number of values per player that set_boundary_ev takes (one per combination).
inline constexpr std::size_t BOUNDARY_EV_VALUES = 1326;

bool is_trim_boundary(const DepthSolver& s, uint64_t node);

// Stores per-combination expected values given by the user at a trim boundary: each
// hand's value times its unblocked opponent reach at the node (a NaN or infinite value
// stores 0). Refusals, in this order: "expected {} values per player, got {} and {}",
// "node {} is not a chance node", "node {} is an isomorphism member -- set its
// representative", "node {} is not a trim boundary (it deals card {} of 5)", and the
// reach errors; a refusal changes nothing.
std::expected<void, std::string> set_boundary_ev(DepthSolver& s, uint64_t node, std::span<const double> oop,
                                                 std::span<const double> ip);

// The values stored at the node, else the ev values of the solved layer below it.
std::expected<BoundaryValues, std::string> boundary_values_for_cut(const DepthSolver& s, uint64_t node);

// The node's stored values, or nullptr.
const BoundaryValues* stored_boundary_values(const DepthSolver& s, uint32_t node);

// Per player (OOP, IP) one byte per hand: 1 when some decision of that player on the
// path from the root chooses the path's action with an average probability of at most
// 0.001 for the hand.
using CutMaskPair = std::array<std::vector<uint8_t>, 2>;
// Cut node -> its mask pair.
using CutMasks = std::map<uint64_t, CutMaskPair>;

// The mask pair of every cut node (deal nodes whose board before the deal holds
// cut_board cards, no isomorphism members) reached from the root through non-member
// nodes.
CutMasks cut_reach_masks(const DepthSolver& s, uint64_t cut_board);

// The values a trimmed save writes at a cut node: boundary_values_for_cut, where a
// node without stored values gets, for each hand its mask marks, its best-response
// value at the node instead. masks may be nullptr (no replacement).
std::expected<BoundaryValues, std::string> node_boundary_values(const DepthSolver& s, uint64_t node,
                                                                const CutMaskPair* masks);

}  // namespace kv

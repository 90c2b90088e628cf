// The solver state that saves exchange beyond the accumulator rows: the locked nodes,
// the off-tree best-response records and, for a trimmed dump, the per-hand values at
// the cut nodes together with the masks of hands that their own play keeps from a cut.
//
// All of it runs on the command thread.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Per player (OOP, IP) one byte per hand: 1 when some decision of that player on the
// path from the root chooses the path's action with an average probability of at most
// 0.001 for the hand.
using CutMaskPair = std::array<std::vector<uint8_t>, 2>;
// Cut node -> its mask pair.
using CutMasks = std::map<uint64_t, CutMaskPair>;

// The locked nodes, ascending.
std::vector<uint32_t> locked_node_ids(const DepthSolver& s);

// Replaces the off-tree records by the given ones (a later record wins over an
// earlier one with the same node and action) and marks the tree as carrying them.
// The change counter does not move; the records are not checked against the tree.
void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records);

// Copies of the off-tree records, ascending by node, then action.
std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s);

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

// The solver state that saves exchange beyond the accumulator rows: the locked nodes
// and the off-tree best-response records. (The per-hand values a trimmed dump writes at
// its cut nodes are computed by the analysis: analysis/boundary_values.h.)
//
// All of it runs on the command thread.
#pragma once
#include <cstdint>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// The locked nodes, ascending.
std::vector<uint32_t> locked_node_ids(const DepthSolver& s);

// Replaces the off-tree records by the given ones (a later record wins over an
// earlier one with the same node and action) and marks the tree as carrying them.
// The change counter does not move; the records are not checked against the tree.
void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records);

// Drops the off-tree records and marks the tree as carrying none (the values they were
// computed against have changed). The change counter does not move.
void clear_off_tree(DepthSolver& s);

// Copies of the off-tree records, ascending by node, then action.
std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s);

}  // namespace kv

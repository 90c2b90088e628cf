// What the save code reads and writes of a DepthSolver beyond its accumulator rows:
// locks, off-tree best responses, the dead-hand masks of a cut and the per-hand
// values at cut nodes. The save code calls only these, so the solver's own forms of
// the operations can take their place one by one.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv::save_state {

// The keys of the locked map as 32-bit ids, ascending.
std::vector<uint32_t> locked_node_ids(const DepthSolver& s);

// Locks a node at its current average strategy; the refusal text when the node
// cannot be locked (no decision, an isomorphism member, a single action).
std::optional<std::string> lock_node(DepthSolver& s, uint64_t node);

// Replaces the off-tree map by the records (a later record of the same node and
// action wins) and marks the tree as carrying records, also for an empty list.
void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records);

// Copies of the off-tree records, ascending by node, then action.
std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s);

// Per cut node: one byte per hand of each player, 1 when the hand's own average
// strategy plays to the node with a probability of at most 0.001 somewhere above it.
using CutMasks = std::map<uint64_t, std::array<std::vector<uint8_t>, 2>>;
CutMasks cut_reach_masks(const DepthSolver& s, uint64_t board_size);

// Both players' values at a cut node: the stored ones, or those of the solved layer
// below it (an error text when it is unsolved).
std::expected<BoundaryValues, std::string> boundary_values_for_cut(const DepthSolver& s, uint64_t node);

// boundary_values_for_cut with the hands that the masks mark replaced by their
// best-response values (unless the node holds stored values).
std::expected<BoundaryValues, std::string> node_boundary_values(const DepthSolver& s, uint64_t node,
                                                                const std::array<std::vector<uint8_t>, 2>* masks);

// Best responses of rare hands below every first-street decision of a flop tree.
std::expected<std::vector<OffTreeBr>, std::string> compute_off_tree_brs(const DepthSolver& s);

// Stores a node's boundary values (dropping its 16-bit copy) and moves the change
// counter.
void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values);

}  // namespace kv::save_state

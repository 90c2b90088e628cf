// Best-response answers of one node: the values of a best response per hand, and the
// stored values of the hands that never take an action (the off-tree best responses
// written by the solve).
//
// Both only read the solver and allocate their results fresh; they run on the
// command thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Best-response values per hand at a node, each over the hand's unblocked opponent
// reach (NaN where that reach is at most 1e-12); a member is answered through its
// representative with its hands re-ordered.
std::expected<std::vector<double>, std::string> node_best_response(const DepthSolver& s, uint64_t node, uint8_t player);

// The stored best-response values of the hands that never take an action, one list
// per child of a decision node of `player` (over the hand's unblocked opponent reach
// at the child; NaN where nothing is stored or that reach is at most 1e-12); nothing
// when the tree carries no such values.
std::expected<std::optional<std::vector<std::vector<double>>>, std::string> off_tree_best_responses(
    const DepthSolver& s, uint64_t node, uint8_t player);

}  // namespace kv

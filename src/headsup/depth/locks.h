// Locks, fixed strategies and disabled actions.
//
// A locked node plays its locked strategy (action-major, A x H, in single precision)
// in every walk, and its strategy-sum row holds the same strategy, so its average
// strategy is the locked one; the walks never update its rows. A disabled action is
// played with probability 0; disabling it clears its accumulated regrets and strategy
// sums.
//
// Every operation here first discards the values derived from earlier strategies (the
// stored boundary values with their 16-bit copies and the off-tree best responses),
// even when it then refuses: they describe a strategy that no longer holds.
//
// All of them run on the command thread with the solver to themselves. A node index
// outside the tree is a broken invariant (callers resolve paths first).
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "headsup/depth/depth_solver.h"

namespace kv {

// (H, A) of a decision node that holds a strategy: H the acting player's hand count,
// A its action count. Errors: "node {} is not a decision node", "node {} holds no
// strategy here (isomorphism member?) -- lock its representative".
std::expected<std::pair<std::size_t, std::size_t>, std::string> decision_shape(const DepthSolver& s, uint64_t node);

// Locks the node at its current average strategy (replacing an earlier lock).
std::expected<void, std::string> lock_node(DepthSolver& s, uint64_t node);

// Releases a lock; the rows stay as they are. "node {} is not locked" (the change
// counter has moved all the same).
std::expected<void, std::string> unlock_node(DepthSolver& s, uint64_t node);

// Locks the node on one action for every hand. "node {} has {} actions, no action {}".
std::expected<void, std::string> set_strategy_pure(DepthSolver& s, uint64_t node, uint64_t action);

// Locks the node at per-combination weights: values[a * 1326 + c] is the weight of
// action a for combination c. Per hand the weights are normalised over the actions;
// negative, NaN and infinite weights count as 0, and a hand whose weights sum to 0 or
// overflow single precision plays every action with 1/A.
// "node {} has {} actions: expected {} values, got {}".
std::expected<void, std::string> set_strategy_values(DepthSolver& s, uint64_t node, std::span<const float> values);

// Disables one action of a node (added to its set of disabled actions) and clears
// that action's codes in both rows; a hand left without strategy sums gets sums of 1
// on every enabled action. "node {} has {} actions, no action {}", "node {} has {}
// actions, mask limit is 16", "node {}: refusing to disable every action".
std::expected<void, std::string> disable_action(DepthSolver& s, uint64_t node, uint64_t action);

// Enables every action of the node again (cleared codes are not restored).
void enable_actions(DepthSolver& s, uint64_t node);

}  // namespace kv

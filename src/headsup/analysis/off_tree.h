// Off-tree best responses: for every root-street decision of a flop-rooted tree and
// each of its actions, the best-response values at the action's child of the hands
// that reach the node but (almost) never take the action. Saves carry them so that a
// trimmed tree can still answer for hands its average strategy never brings forward.
// The read side, normalised per hand, is off_tree_best_responses (best_response.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// The average probability at or below which a hand counts as never taking an action.
inline constexpr double RARE_ACTION_PROBABILITY = 0.001;

// The records of the whole tree, ascending by node, then action; empty (no error) for
// a tree whose root board is not a flop. The first error of a reach or a subtree check
// is the result. Reads only.
std::expected<std::vector<OffTreeBr>, std::string> compute_off_tree_brs(const DepthSolver& s);

// Hands (ascending) with reach above 0 and an average probability of at most 0.001
// for action `action`; avg is hand-major (h * A + a).
std::vector<uint32_t> rare_action_hands(std::span<const double> reach, std::span<const double> avg, std::size_t A,
                                        std::size_t action);

// (hand, value narrowed to single precision) for each listed hand whose value is
// finite, in the given order.
std::vector<std::pair<uint16_t, float>> finite_hand_values(std::vector<uint32_t> hands, std::span<const double> values);

}  // namespace kv

// Questions every per-node query asks first: how a node is reached from the root,
// which stored node holds its state under isomorphism, whether the decisions above
// it (or the subtree below it) were solved, a player's reach at the node and the
// average strategy of a decision node.
//
// Everything here only reads the solver and allocates its results fresh.
// stored_average_strategy and permute_hand_values are also called from worker-pool
// threads by the value walk; the rest runs on the command thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// One step of a path: the parent node and the child's position in its children.
struct PathStep {
  uint64_t parent = 0;
  uint64_t slot = 0;
  bool operator==(const PathStep&) const = default;
};

// The node that holds a queried node's state, and, when the path crosses an
// isomorphism member, the index in the solver's symmetry list of the suit
// permutation that maps the queried node's cards onto the representative's.
struct RepresentativeNode {
  uint64_t node = 0;
  std::optional<uint64_t> symmetry;
  bool operator==(const RepresentativeNode&) const = default;
};

// Steps from the root down to the node's parent (empty for the root).
std::expected<std::vector<PathStep>, std::string> path_to_node(const DepthSolver& s, uint64_t node);

// One deal step under a suit permutation: the child slot of chance node `node` that
// answers for the card `image` (already mapped by `suits`), and the permutation below
// it. A member card moves to its class representative and composes the class's
// permutation after `suits`. Fails when the card has no built child.
struct DealStep {
  std::size_t slot = 0;
  SuitPermutation suits{};
};
std::expected<DealStep, std::string> representative_deal(const DepthSolver& s, uint64_t node, Card image,
                                                         const SuitPermutation& suits);

// The stored node answering for `node` (the node itself when no member is crossed).
std::expected<RepresentativeNode, std::string> representative_node(const DepthSolver& s, uint64_t node);

// Fails when a decision with two or more actions above the node was never solved.
std::expected<void, std::string> check_path_solved(const DepthSolver& s, uint64_t node);

// The player's own reach at the node: root weights times the player's average
// strategy along the path, 0 for hands holding a card dealt on the path.
std::expected<std::vector<double>, std::string> reach_range(const DepthSolver& s, uint64_t node, uint8_t player);

// Whether every decision of the subtree (built subtrees hanging below included) is
// solved, no unbuilt non-member deal lies in it, and every node in it that holds
// stored values has a decision with a choice below it (a layer of forced moves below
// stored values is never solved, so the stored values answer for it whether that
// layer is built or left unbuilt by a lazy load).
bool layer_below_solved(const DepthSolver& s, uint64_t node);
// The refusals of queries that need a solved subtree (stored values at cuts answer).
std::expected<void, std::string> check_trimmed_subtree(const DepthSolver& s, uint64_t node);
// The refusals of best responses, which need strategies everywhere below.
std::expected<void, std::string> check_calc_br_subtree(const DepthSolver& s, uint64_t node);

// Average strategy of a stored decision node, hand-major (h * A + a): the transpose of
// decode_average_strategy. A member or a node that is no decision is a broken
// invariant.
std::vector<double> stored_average_strategy(const DepthSolver& s, uint64_t node);

// Average strategy of any decision node, hand-major in the acting player's hand
// order; a member is answered from its representative with its hands re-ordered.
std::expected<std::vector<double>, std::string> node_strategy(const DepthSolver& s, uint64_t node);

// out[i] = values[map[i]].
std::vector<double> permute_hand_values(std::span<const uint32_t> map, std::span<const double> values);

// Text of the unsolved-path refusal naming the node.
std::string unsolved_path_error(uint64_t node);

}  // namespace kv

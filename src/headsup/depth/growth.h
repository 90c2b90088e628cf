// Growing a lazily built solver: building the subtree of an unbuilt chance node on
// demand and giving the new nodes fresh solver state (no rows, never solved, member
// marks from their chance node's classes, pruning entries when pruning is on, rank
// rows for their runouts). Existing nodes keep their indices and state.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// Builds the subtree below chance node n (with isomorphism on, the representative's
// subtree first when n's state lives there) and grows every per-node array to the new
// node count. Returns (first new node, new node count). Errors are those of
// representative_node and expand_unbuilt_subtree ("tree was not built lazily", "node
// {} has no unbuilt subtree"); a failure leaves the solver as it was, apart from a
// representative's subtree already built.
std::expected<std::pair<uint64_t, uint64_t>, std::string> build_unbuilt_subtree(DepthSolver& s, uint64_t n);

// The dealt masks of the showdown nodes of [begin, end) that are no isomorphism
// members, in node order (repeats kept).
std::vector<CardMask> new_runout_masks(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t begin,
                                       uint64_t end);

}  // namespace kv

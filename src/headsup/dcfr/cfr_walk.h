// One Discounted CFR traversal over the depth solver's tree: the recursive walk with
// lazy discounting, the averaging delay, regret-based pruning, locks and disabled
// actions; chance layers with card removal and isomorphic deals; parallel children
// at the first deal and on the first street; the averaging-only walk; and the entries
// that hand the subtrees below a river deal to the river walk.
#pragma once
#include <cstddef>
#include <cstdint>

#include "headsup/dcfr/river_scratch.h"
#include "headsup/dcfr/walk_stack.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// The longest run of iterations for which regret-based pruning masks an action: skips
// double from 4 up to this cap (4, 8, 16, 32, 64, 64, ...).
inline constexpr uint32_t MAX_PRUNE_SKIP = 64;

// The traverser's counterfactual values at `node`, one per hand of the traverser's
// HandList, updating the traverser's decision rows below. The opponent reach
// (O values) and the traverser reach (H values) lie in `stack` below its length at
// entry. The result lies at the stack's length at entry, or names a row of the
// river scratch's terminal table (then the stack is left as found). `scratch` is
// given only inside a river subtree whose live hands it holds.
WalkResult cfr_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                    std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                    RiverScratch* scratch);

// The averaging-only walk below a child the opponent cannot reach: discounts the
// traverser's rows and grows their strategy sums with the traverser reach at
// `reach_pos` (H values). Does nothing while t <= the averaging delay.
void strategy_sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t reach_pos,
                       const RowView& view);

// One child of a river deal, walked in the calling thread's river scratch by the
// river walk (river_engine on, rbp off, a decision child) or by cfr_walk after the
// terminal pre-pass. Returns the position of the child's H values in `stack`.
std::size_t river_child_walk(const DepthSolver& s, uint64_t child, uint8_t opponent, WalkStack& stack,
                             std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                             uint8_t traverser, const RowView& view);

// cfr_walk for a view whose values land on the stack: a table-row result is copied
// to the top of the stack. Returns the position of the H values.
std::size_t walk_to_stack(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                          std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                          RiverScratch* scratch);

}  // namespace kv

// The river engine: a non-recursive DCFR half-iteration over a river subtree (a
// forward pass that carries reach down and batches terminals eight at a time, a
// backward pass that forms values and updates rows), its entries, and the terminal
// pre-pass that tables a river subtree's terminal values for cfr_walk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "headsup/dcfr/river_scratch.h"
#include "headsup/dcfr/walk_stack.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// One traverser's half-iteration on the river subtree of `root` (a decision node
// whose subtree holds no chance node). scratch.live_hands must hold the opponent's
// live hands for this runout and exactly this opponent reach. Writes the root values
// (H) into `out`.
void river_walk(const DepthSolver& s, uint64_t root, uint8_t traverser, std::span<const float> opp_reach,
                std::span<const float> trav_reach, const RowView& view, RiverScratch& scratch, std::span<float> out);

// Evaluate the queued terminals of one batch (into value_pool while a river walk
// runs, into the pre-pass table otherwise) and empty it.
void flush_showdown_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& scratch);
void flush_fold_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& scratch);

// The river-root path of the iteration loop: borrows the thread's scratch, fills the
// live hands from rank-table row `row`, runs river_walk on `root`.
void river_root_walk(uint8_t traverser, const DepthSolver& s, uint32_t row, const WalkStack& stack, std::size_t opp_pos,
                     std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, uint64_t root,
                     const RowView& view);

// River walks at the root of a subtree re-solve. The root's dealt mask must have a
// rank-table row. resolve_subtrees_river_walk returns the position of the root values
// (H) that it appends to the stack; resolve_subtree_river_walk drops them.
std::size_t resolve_subtrees_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser, WalkStack& stack,
                                        std::size_t opp_pos, std::size_t opp_len, std::size_t trav_len,
                                        std::size_t trav_pos, uint64_t root, const RowView& view);
void resolve_subtree_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser, WalkStack& stack,
                                std::size_t opp_pos, std::size_t opp_len, std::size_t trav_len, std::size_t trav_pos,
                                uint64_t root, const RowView& view);

// The terminal pre-pass: numbers the fold and showdown nodes of root's subtree and
// computes, eight at a time, the traverser's values at every one that the opponent
// reaches under its current strategies, for cfr_walk to read as table rows.
void prepare_river_terminals(const DepthSolver& s, uint64_t root, uint8_t traverser, std::span<const float> opp_reach,
                             const RowView& view, RiverScratch& scratch);
// Its recursive step; the node's opponent reach lies at reach_pos of opp_reach_stack.
void queue_river_terminals(const DepthSolver& s, uint64_t node, uint8_t traverser, std::size_t reach_pos,
                           const RowView& view, RiverScratch& scratch);

}  // namespace kv

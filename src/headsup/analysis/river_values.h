// Values of a river-rooted decision subtree without recursion.
//
// river_value_walk computes what the recursive value walk computes for a decision
// node whose runout is complete: the player's counterfactual values at the node for
// an opponent reach, in either ValueMode or in both at once. It runs on the two-pass river engine of the
// DCFR walks (run_river_passes; forward: opponent reach down the tree and terminals
// queued into eight-lane batches; backward: values up the tree) and keeps all its working
// state in the calling thread's ValueWalkScratch, so repeated calls allocate nothing
// but their result.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/scratch.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/dcfr/river_passes.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/terminal.h"

namespace kv {

// Per-thread working state of river_value_walk (not the scratch of the training
// walks). Lists are reused between calls and cleared at the start of each call.
struct ValueWalkScratch {
  LiveHands live;
  // Per node of the subtree (index - subtree root).
  std::vector<NodeState> state;  // Unvisited or Full (no averaging here)
  std::vector<uint32_t> reach_offset;
  std::vector<uint32_t> value_slot;
  std::vector<uint8_t> terminal_flag;
  // Opponent reach vectors (K doubles each); the first is the call's reach.
  std::vector<double> reach_stack;
  // H singles per terminal slot; slot 0 is a dummy the spare batch lanes write into.
  // Only the first terminal_used entries belong to the current call.
  std::vector<float> terminal_store;
  std::size_t terminal_used = 0;
  // H doubles per slot (two slots per node in both modes), one per reached decision
  // node with two or more actions. Only the first value_used entries belong to the
  // current call; every slot is written before it is read, so the store is not cleared.
  std::vector<double> value_store;
  std::size_t value_used = 0;

  ShowdownBatch showdown;
  std::vector<float> showdown_lanes;  // live hand j, lane k at j * 8 + k
  FoldBatch fold;
  std::vector<float> fold_lanes;

  std::vector<double> strategy;  // output of the strategy decoders
  std::vector<double> totals;

  // While river_value_pair_walks walks both players of one node: per node of the
  // subtree the offset of its strategy totals in shared_totals (UNSET until summed), so
  // the second walk reads the sums the first formed.
  bool share_totals = false;
  std::vector<uint32_t> totals_at;
  std::vector<double> shared_totals;
};

using ValueWalkScratchSlot = ThreadScratch<ValueWalkScratch>;

// live_opponent_hands of the reach narrowed to single precision, the same lists, with
// no branch on each hand's reach (which, under average strategies, is above 0 or not
// at random) and no narrowed copy of the reach.
void live_hands_of(LiveHands& live, const HandList& opp, const RunoutRanking& opp_rank,
                   std::span<const double> opp_reach);

// The player's counterfactual values (H doubles) at a river decision node for the
// opponent reach (one double per opponent hand), using rank-table row `row`.
std::vector<double> river_value_walk(const DepthSolver& s, uint64_t node, uint8_t player,
                                     std::span<const double> opp_reach, ValueMode mode, uint32_t row,
                                     ValueWalkScratch& scratch);

// river_value_walk in both modes at once: one forward pass and one set of terminal
// batches serve both; each mode's values are the same bits as its own walk gives.
ValuePair river_value_pair_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                                uint32_t row, ValueWalkScratch& scratch);
// The same into the caller's lists (H doubles each).
void river_value_pair_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                           uint32_t row, ValueWalkScratch& scratch, std::span<double> ev,
                           std::span<double> best_response);

// river_value_pair_walk of both players at one node, player 0 then player 1 (player p
// against opp_reach[p], into ev[p] and best_response[p]): the same bits as each call
// alone; each node's strategy totals are summed once for both walks and the subtree's
// rows are prefetched once.
void river_value_pair_walks(const DepthSolver& s, uint64_t node,
                            const std::array<std::span<const double>, 2>& opp_reach, uint32_t row,
                            ValueWalkScratch& scratch, const std::array<std::span<double>, 2>& ev,
                            const std::array<std::span<double>, 2>& best_response);

}  // namespace kv

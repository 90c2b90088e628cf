// The two-pass engine over a river subtree, shared by the DCFR river walk (training)
// and the river value walk (analysis).
//
// A river subtree (a decision node whose board is complete) holds decision, fold and
// showdown nodes only and is one contiguous index range in preorder, so it can be
// walked without recursion: a forward pass in increasing node order carries reach
// down (a node is visited after its parent) and queues the terminals into eight-lane
// batches; a backward pass in decreasing node order forms values (a node is visited
// after its children). run_river_passes drives both passes and hands every visited
// node to the step of its kind; a walk supplies the steps:
//
//   uint8_t traverser;                                  the player whose values are formed
//   void forward_terminal(uint64_t n, NodeState st);
//   void forward_pass_through(uint64_t n, NodeState st, uint64_t child);    one action
//   void forward_traverser(uint64_t n, NodeState st, std::span<const uint32_t> kids);
//   void forward_opponent(uint64_t n, NodeState st, std::span<const uint32_t> kids);
//   void end_forward();                                 flush what is still queued
//   void backward_pass_through(uint64_t n, NodeState st, uint64_t child);
//   void backward_traverser(uint64_t n, NodeState st, std::span<const uint32_t> kids);
//   void backward_opponent(uint64_t n, NodeState st, std::span<const uint32_t> kids);
//
// Node states live in a list indexed by node - root; the forward steps set their
// children's states, the root's is set by the caller.
//
// Terminals are valued eight at a time: the walks queue them into a ShowdownBatch or
// a FoldBatch, whose lane reach (the opponent's reach at each live hand, lane by lane)
// lies in a list of 8 x L singles beside it, and evaluate a full or final batch with
// evaluate_showdown_batch / evaluate_fold_batch.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/terminal.h"
#include "headsup/tree/line_tree.h"

namespace kv {

// How far the forward pass reached a node of a river subtree.
enum class NodeState : uint8_t {
  Unvisited = 0,      // no reach gets here: neither pass visits it
  AveragingOnly = 1,  // only the traverser's reach gets here: strategy sums grow, no values
  Full = 2,           // the opponent's reach gets here: values are formed
};

// Queued showdown terminals, lanes 0 .. count - 1: node, output row, pot after rake and
// the traverser's contribution.
struct ShowdownBatch {
  std::array<uint64_t, TERMINAL_LANES> nodes{};
  std::array<uint64_t, TERMINAL_LANES> rows{};
  std::array<double, TERMINAL_LANES> pots{};
  std::array<double, TERMINAL_LANES> own{};
  uint64_t count = 0;
};

// Queued fold terminals: node, output row and the traverser's payoff.
struct FoldBatch {
  std::array<uint64_t, TERMINAL_LANES> nodes{};
  std::array<uint64_t, TERMINAL_LANES> rows{};
  std::array<float, TERMINAL_LANES> payoffs{};
  uint64_t count = 0;
};

// Writes lane k of the lane reach: the reach (one value per opponent hand, single or
// double precision) at each live hand, narrowed to single precision.
template <class T>
void fill_lane(std::vector<float>& lanes, uint64_t k, const LiveHands& live, const T* reach) {
  const std::size_t L = live.size();
  for (std::size_t j = 0; j < L; ++j) lanes[j * TERMINAL_LANES + k] = static_cast<float>(reach[live.hands[j]]);
}

// The output rows of a batch's lanes: the queued rows, and `sink` for the lanes beyond
// the count (they carry stale reach; nothing reads the sink row).
inline std::array<uint32_t, TERMINAL_LANES> queued_rows(const std::array<uint64_t, TERMINAL_LANES>& rows,
                                                        uint64_t count, uint64_t sink) {
  std::array<uint32_t, TERMINAL_LANES> out{};
  for (std::size_t k = 0; k < TERMINAL_LANES; ++k) out[k] = static_cast<uint32_t>(k < count ? rows[k] : sink);
  return out;
}

// Overwrites each lane's row of `out` (H values) with the traverser's values at the
// lane's terminal against the lane's opponent reach; the kernels' sums run in single
// precision when the engine's f32_lanes is on.
inline void evaluate_showdown_batch(const DepthSolver& s, std::span<const RankedHand> order, std::size_t H,
                                    const LiveHands& live, std::span<const float> lanes, const ShowdownBatch& b,
                                    std::span<float> out, const std::array<uint32_t, TERMINAL_LANES>& rows) {
  if (s.options().f32_lanes) {
    batch_showdown_values_single(order, H, live, lanes, b.pots, b.own, out, rows);
  } else {
    batch_showdown_values(order, H, live, lanes, b.pots, b.own, out, rows);
  }
}
inline void evaluate_fold_batch(const DepthSolver& s, uint8_t traverser, std::size_t H, const LiveHands& live,
                                std::span<const float> lanes, const FoldBatch& b, std::span<float> out,
                                const std::array<uint32_t, TERMINAL_LANES>& rows) {
  if (s.options().f32_lanes) {
    batch_fold_values_single(s.removal_keys()[traverser], H, live, lanes, b.payoffs, out, rows);
  } else {
    batch_fold_values(s.removal_keys()[traverser], H, live, lanes, b.payoffs, out, rows);
  }
}

template <class Walk>
void run_river_passes(const LineTree& tree, uint64_t root, uint64_t end, const std::vector<NodeState>& state,
                      Walk& walk) {
  if (state.size() < end - root) internal_error("river passes: node states shorter than the subtree");
  for (uint64_t n = root; n < end; ++n) {
    const NodeState st = state[n - root];
    if (st == NodeState::Unvisited) continue;
    switch (tree.kind(n)) {
      case NodeKind::Fold:
      case NodeKind::Showdown:
        walk.forward_terminal(n, st);
        continue;
      case NodeKind::Chance:
        continue;  // none below a complete board
      case NodeKind::Decision:
        break;
    }
    const std::span<const uint32_t> kids = tree.children(n);
    if (kids.size() > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(n) + " has more than 16 actions");
    if (kids.size() == 1) {
      walk.forward_pass_through(n, st, kids[0]);
    } else if (tree.player(n) == walk.traverser) {
      walk.forward_traverser(n, st, kids);
    } else {
      walk.forward_opponent(n, st, kids);
    }
  }
  walk.end_forward();
  for (uint64_t n = end; n-- > root;) {
    const NodeState st = state[n - root];
    if (st == NodeState::Unvisited || !tree.is_decision(n)) continue;
    const std::span<const uint32_t> kids = tree.children(n);
    if (kids.size() == 1) {
      walk.backward_pass_through(n, st, kids[0]);
    } else if (tree.player(n) == walk.traverser) {
      walk.backward_traverser(n, st, kids);
    } else {
      walk.backward_opponent(n, st, kids);
    }
  }
}

}  // namespace kv

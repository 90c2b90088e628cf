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
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/tree/line_tree.h"

namespace kv {

// How far the forward pass reached a node of a river subtree.
enum class NodeState : uint8_t {
  Unvisited = 0,      // no reach gets here: neither pass visits it
  AveragingOnly = 1,  // only the traverser's reach gets here: strategy sums grow, no values
  Full = 2,           // the opponent's reach gets here: values are formed
};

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

// Per-hand EV tables of the marked nodes of a strategies save.
#include <algorithm>

#include "common/fatal.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/strategy.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"

namespace kv {
namespace {

// The position among the node's children of the child whose subtree holds target.
std::size_t child_towards(const ThreeWayNodes& nodes, uint64_t node, uint64_t target) {
  // Finds the child by position range. Nodes are stored in preorder, so a child's subtree covers
  // the indices [ch[j], subtree_end(ch[j])). A target outside every such range is not a descendant
  // of the node, and that stops the process.
  const auto ch = nodes.children(node);
  for (std::size_t j = 0; j < ch.size(); ++j)
    if (ch[j] <= target && target < nodes.subtree_end(ch[j])) return j;
  internal_error("node " + std::to_string(target) + " is not below node " + std::to_string(node));
}

}  // namespace

// Walks down from the root towards d. At the first chance edge whose card class is a Member, d is
// moved by the same offset into the representative child's subtree. For example, with child c =
// 40, representative child 10 and d = 47, d2 = 17. The result is then resolved again from the
// root.
NodeImage node_image(const ThreeWaySolver& solver, uint64_t d) {
  NodeImage img{d, {}};
  // If there are no symmetries or d is not a member, d is its own image and hand_map stays empty,
  // which means the identity.
  if (!solver.symmetries || !solver.is_member(d)) return img;
  const ThreeWayNodes& nodes = solver.tree.nodes;
  uint64_t n = solver.tree.root;
  while (n != d) {
    const std::size_t j = child_towards(nodes, n, d);
    const uint64_t c = nodes.children(n)[j];
    if (nodes.kind(n) == ThreeWayNodeKind::Chance) {
      const DealClasses* deal = solver.symmetries->deal_of(nodes.dealt(n));
      if (deal && j < deal->classes.size() && deal->classes[j].kind == CardClassKind::Member) {
        const CardClass& cc = deal->classes[j];
        const uint64_t d2 = nodes.children(n)[cc.representative] + (d - c);
        // The image must have a smaller index, so the recursion always ends.
        if (d2 >= d) internal_error("iso: the image of node " + std::to_string(d) + " does not precede it");
        NodeImage inner = node_image(solver, d2);
        img.node = inner.node;
        img.hand_map.assign(solver.players(), {});
        for (uint64_t p = 0; p < solver.players(); ++p) {
          const std::vector<uint32_t>& m = solver.symmetries->hand_maps.at(cc.permutation).at(p);
          std::vector<uint32_t>& f = img.hand_map[p];
          f.resize(m.size());
          // Composes the maps: hand h goes through this edge's permutation first and then through
          // the inner image's map. An empty inner map means d2 is its own image.
          for (std::size_t h = 0; h < m.size(); ++h) f[h] = inner.hand_map.empty() ? m[h] : inner.hand_map[p][m[h]];
        }
        return img;
      }
    }
    // This edge is not a member edge, so the walk keeps descending with the same target.
    n = c;
  }
  return img;
}

EvNodeValues ev_node_values(const ThreeWaySolver& solver, std::span<const uint8_t> marks) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  const uint64_t n = nodes.size();
  const uint64_t root = solver.tree.root;
  // The tables come from the nodes reached from the root through marked nodes only;
  // symmetry members take theirs from their images afterwards. Slots in node order.
  std::vector<uint8_t> wanted(n, 0);
  std::vector<uint32_t> slot(n, UINT32_MAX);
  std::vector<uint64_t> recorded;
  // A member root is never recorded directly, because it takes its rows from its image.
  if (root < n && root < marks.size() && marks[root] && !solver.is_member(root)) wanted[root] = 1;
  // One forward pass is enough because children follow their parent in node order, which is
  // checked below. A marked node is wanted only if every node above it on the path was wanted.
  // Slots are handed out in increasing node order.
  for (uint64_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    slot[i] = static_cast<uint32_t>(recorded.size());
    recorded.push_back(i);
    for (uint32_t c : nodes.children(i)) {
      if (c <= i || c >= n)
        internal_error("child " + std::to_string(c) + " of node " + std::to_string(i) +
                       " does not follow it in node order");
      if (c < marks.size() && marks[c] && !solver.is_member(c)) wanted[c] = 1;
    }
  }
  // Each table has one empty row per player. The walk for player p fills row p.
  std::vector<EvRows> tables(recorded.size(), EvRows(solver.players()));

  // One evaluation walk per player from the root gives its root value and, at every
  // recorded node, the player's values there (what a walk of that node alone gives).
  EvNodeValues out;
  std::vector<std::vector<double>> reaches;
  for (const HandList& h : solver.hands) reaches.push_back(h.weights);
  for (uint64_t p = 0; p < solver.players(); ++p) {
    ValueRecorder recorder;
    recorder.wanted = wanted;
    // The recorder captures p by reference, so each walk writes only its own player's row of every
    // recorded table.
    recorder.record = [&](uint64_t node, const SeatReaches& reach, std::span<const double> values) {
      tables[slot[node]][p] = hand_evs_from_values(solver, node, reach, p, values);
    };
    const std::vector<double> v =
        evaluate_subtree_recording(solver, root, p, reaches, TraversalMode::Evaluate, recorder);
    // The sum starts at -0.0, the identity of IEEE addition. It is the weighted sum over the
    // shorter of the value and weight lists.
    double sum = -0.0;
    const std::vector<double>& w = solver.hands[p].weights;
    for (std::size_t h = 0; h < std::min(v.size(), w.size()); ++h) sum += v[h] * w[h];
    out.root_values.push_back(sum);
  }

  // An empty or short row means the walk never reached that node.
  for (std::size_t k = 0; k < recorded.size(); ++k)
    for (uint64_t p = 0; p < solver.players(); ++p)
      if (tables[k][p].size() != solver.hands[p].size())
        internal_error("the evaluation walk did not reach node " + std::to_string(recorded[k]));
  // Keyed by node, so out.rows ends up in node order with members interleaved.
  std::map<uint64_t, EvRows> by_node;
  for (std::size_t k = 0; k < recorded.size(); ++k) by_node.emplace(recorded[k], std::move(tables[k]));
  if (solver.symmetries) {
    for (uint64_t i = 0; i < marks.size(); ++i) {
      if (!marks[i] || !solver.is_member(i)) continue;
      const NodeImage img = node_image(solver, i);
      auto it = by_node.find(img.node);
      if (it == by_node.end()) internal_error("iso: a marked member's image is marked");
      // Copies the image's rows and then fills them from the untouched original. Permuting in
      // place would read entries that were already overwritten. For example, hand_map[0][3] = 7
      // gives rows[0][3] = image row 0 entry 7.
      EvRows rows = it->second;
      for (uint64_t p = 0; p < rows.size(); ++p)
        for (std::size_t h = 0; h < rows[p].size(); ++h) rows[p][h] = it->second[p].at(img.hand_map[p][h]);
      by_node.emplace(i, std::move(rows));
    }
  }
  out.rows.assign(by_node.begin(), by_node.end());
  return out;
}

}  // namespace kv

/*
 * Classifies every node of a built three-way tree for a trimmed save, then decides which nodes
 * keep expected values. trim_classes rebuilds parent links from the child lists and walks the
 * preorder array once, so each parent is classed before its children. The first river or heads-up
 * cut on a line becomes the cut point, and every node below it takes an inside class.
 * trim_ev_nodes combines those classes with the preorder subtree ranges. has_side_pot marks the
 * chance nodes below which no cut is made.
 */
#include "multiway/tree/trim.h"

#include <bit>
#include <cmath>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

// Bit k of folded marks seat k. The loop stops at the smaller of players and 3, so with players 2,
// seat 2's chips are never returned.
std::vector<double> live_contributions(uint8_t folded, uint64_t players, const std::array<double, 3>& contrib) {
  std::vector<double> out;
  for (uint64_t k = 0; k < players && k < 3; ++k) {
    if (!(folded & (1u << k))) out.push_back(contrib[k]);
  }
  return out;
}

bool has_side_pot(uint8_t folded, uint64_t players, const std::array<double, 3>& contrib) {
  double top = 0.0;
  bool any = false;
  for (uint64_t k = 0; k < players && k < 3; ++k) {
    if (folded & (1u << k)) continue;
    if (!any || contrib[k] > top) top = contrib[k];
    any = true;
  }
  // No live seat, or a single live seat, never counts as a side pot. Live contributions 40, 40, 25
  // give top 40 and true; 40 and 40 + 1e-10 give false.
  if (!any) return false;
  for (uint64_t k = 0; k < players && k < 3; ++k) {
    if (folded & (1u << k)) continue;
    if (std::fabs(top - contrib[k]) > CHIP_EPS) return true;
  }
  return false;
}

std::vector<TrimClass> trim_classes(const ThreeWayTree& tree) {
  const ThreeWayNodes& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  const Spot& spot = tree.spot;
  constexpr uint32_t NONE = UINT32_MAX;

  // Nodes that are no node's child, such as the root, keep NONE.
  std::vector<uint32_t> parent(n, NONE);
  for (std::size_t i = 0; i < n; ++i) {
    for (uint32_t c : nodes.children(i)) {
      if (c >= n) internal_error("child index " + fmt_u64(c) + " outside a tree of " + fmt_u64(n) + " nodes");
      parent[c] = static_cast<uint32_t>(i);
    }
  }

  // Heads-up cuts need all three seats live when the spot starts. After a fold before the spot, a
  // later fold never makes a heads-up cut.
  const bool three_fresh = spot.players == 3 && (spot.folded & 7u) == 0;
  // Street test of a decision node f.
  auto street_test = [&](std::size_t f) -> TrimClass {
    if (spot.streets.size() == 1) return TRIM_KEPT;
    const CardMask dealt = nodes.dealt(f);
    const bool folded_now = nodes.folded(f) != 0;
    // Board cards plus cards dealt above f make five, so f is on the river. Example: a flop board
    // of 3 with turn and river dealt gives 3 + 2.
    if (spot.board.size() + static_cast<std::size_t>(std::popcount(dealt)) == 5) {
      return three_fresh && folded_now ? TRIM_HEADSUP : TRIM_RIVER;
    }
    // Before the river, a fold cuts heads-up except on the first street of a flop spot, where
    // nothing has been dealt and the board has three cards. That flop line stays three-way in the
    // save.
    if (three_fresh && folded_now && (dealt != 0 || spot.board.size() != 3)) return TRIM_HEADSUP;
    return TRIM_KEPT;
  };

  std::vector<TrimClass> cls(n, TRIM_KEPT);
  std::vector<uint8_t> mark(n, 0);
  // Preorder puts every parent before its children, so cls[p] and mark[p] are final when node i
  // reads them.
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t p = parent[i];
    if (p != NONE) {
      if (p >= n) internal_error("parent index " + fmt_u64(p) + " outside a tree of " + fmt_u64(n) + " nodes");
      const TrimClass pc = cls[p];
      if (pc == TRIM_RIVER || pc == TRIM_IN_RIVER) {
        cls[i] = TRIM_IN_RIVER;
        continue;
      }
      if (pc == TRIM_HEADSUP || pc == TRIM_IN_HEADSUP) {
        cls[i] = TRIM_IN_HEADSUP;
        continue;
      }
      // Below a chance node with a side pot, every node is marked and kept, so no cut is made
      // anywhere in that subtree.
      if (mark[p]) {
        mark[i] = 1;
        cls[i] = TRIM_KEPT;
        continue;
      }
    }
    switch (nodes.kind(i)) {
      case ThreeWayNodeKind::Terminal:
        cls[i] = TRIM_KEPT;
        break;
      case ThreeWayNodeKind::Chance: {
        const auto kids = nodes.children(i);
        if (kids.empty()) {
          cls[i] = TRIM_KEPT;
        } else if (has_side_pot(nodes.folded(i), spot.players, nodes.contrib(i))) {
          mark[i] = 1;
          cls[i] = TRIM_KEPT;
        } else if (nodes.kind(kids[0]) != ThreeWayNodeKind::Decision) {
          cls[i] = TRIM_KEPT;
        } else {
          // A chance node is judged by the street of its first decision child. The chance node
          // that deals the river, or that deals a street after a fold, therefore becomes the cut
          // point itself rather than its children.
          cls[i] = street_test(kids[0]);
        }
        break;
      }
      case ThreeWayNodeKind::Decision:
        cls[i] = street_test(i);
        break;
    }
  }
  return cls;
}

std::vector<bool> trim_ev_nodes(const ThreeWayTree& tree, std::span<const TrimClass> classes) {
  const ThreeWayNodes& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  if (classes.size() < n) {
    internal_error("trim classes for " + fmt_u64(classes.size()) + " nodes given for a tree of " + fmt_u64(n) +
                   " nodes");
  }
  // prefix[k] counts the non-kept nodes among 0..k-1, so prefix[end] - prefix[j] counts them
  // inside the subtree [j, end).
  std::vector<uint32_t> prefix(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + (classes[k] != TRIM_KEPT ? 1u : 0u);
  std::vector<bool> stored(n, false);
  for (std::size_t j = 0; j < n; ++j) {
    const TrimClass c = classes[j];
    // Cut points are stored; inside nodes and kept terminals are not. A kept inner node is stored
    // only when a cut lies below it. Example: with j 10, end 20 and prefix values 4 and 6, two
    // non-kept nodes lie below, so node 10 is stored.
    if (c == TRIM_RIVER || c == TRIM_HEADSUP) {
      stored[j] = true;
    } else if (c == TRIM_KEPT && nodes.kind(j) != ThreeWayNodeKind::Terminal) {
      const uint64_t end = nodes.subtree_end(j);
      if (end > n) internal_error("subtree end " + fmt_u64(end) + " outside a tree of " + fmt_u64(n) + " nodes");
      stored[j] = prefix[end] > prefix[j];
    }
  }
  return stored;
}

}  // namespace kv

// The prefix trie of a tree's betting lines.
#include <algorithm>
#include <unordered_map>

#include "common/parse.h"
#include "headsup/tree/line_tree.h"

namespace kv {

int64_t cap_chips(double all_in_cap) { return saturating_i64(all_in_cap); }

// Node t's edges sit from first_edge[t] up to first_edge[t+1], sorted by amount, so a binary
// search finds the amount. NONE and a missing amount both give NONE.
uint32_t PrefixSets::child(uint32_t t, int64_t amount) const {
  if (t == NONE) return NONE;
  const auto b = edge_amount.begin() + first_edge[t];
  const auto e = edge_amount.begin() + first_edge[t + 1];
  const auto it = std::lower_bound(b, e, amount);
  if (it == e || *it != amount) return NONE;
  return edge_child[static_cast<size_t>(it - edge_amount.begin())];
}

// Walks down from root 0 one amount at a time; an empty prefix gives the root, and the first
// missing amount gives NONE.
uint32_t PrefixSets::find(std::span<const int64_t> prefix) const {
  uint32_t t = 0;
  for (int64_t v : prefix) {
    t = child(t, v);
    if (t == NONE) break;
  }
  return t;
}

// Uses capacity, not size, so reserved space counts too; the last two vectors are counted at one
// byte per element.
size_t PrefixSets::memory_bytes() const {
  return first_edge.capacity() * sizeof(uint32_t) + edge_amount.capacity() * sizeof(int64_t) +
         edge_child.capacity() * sizeof(uint32_t) + edge_continues.capacity() + removed.capacity();
}

namespace {
// Names an edge by its parent node and amount while the trie is built, so lines that share a
// prefix share its nodes.
struct EdgeKey {
  uint32_t parent;
  int64_t amount;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const {
    uint64_t h = static_cast<uint64_t>(k.amount) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(k.parent) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
// An edge in creation order. child is the node id it created, and continues is set when some
// ordinary line passes along it.
struct RawEdge {
  uint32_t parent;
  int64_t amount;
  uint32_t child;
  uint8_t continues;
};
}  // namespace

PrefixSets build_prefix_sets(std::span<const Line> lines) {
  std::unordered_map<EdgeKey, uint32_t, EdgeKeyHash> index;
  std::vector<RawEdge> edges;
  // removed is indexed by node id and starts with the root's entry; each new edge adds one node
  // and one entry.
  std::vector<uint8_t> removed(1, 0);
  bool any_removed = false;
  uint32_t nodes = 1;
  auto step = [&](uint32_t t, int64_t v, bool continues) {
    auto [it, fresh] = index.try_emplace(EdgeKey{t, v}, static_cast<uint32_t>(edges.size()));
    if (fresh) {
      edges.push_back({t, v, nodes++, 0});
      removed.push_back(0);
    }
    RawEdge& e = edges[it->second];
    // continues is only ever set, so an edge walked by an ordinary line stays continuing even if a
    // removal line also walks it.
    if (continues) e.continues = 1;
    return e.child;
  };
  for (const Line& line : lines) {
    if (line.empty()) continue;
    // A line that starts with -1 is a removal: its other amounts are walked as a path without
    // marking continuation, and the node it ends on is marked removed. For example, {-1, 100, 300}
    // marks the node reached by 100 then 300, and a lone -1 is skipped.
    if (line[0] == -1) {
      if (line.size() < 2) continue;
      uint32_t t = 0;
      for (size_t k = 1; k < line.size(); ++k) t = step(t, line[k], false);
      removed[t] = 1;
      any_removed = true;
    } else {
      uint32_t t = 0;
      for (int64_t v : line) t = step(t, v, true);
    }
  }
  // Sorting by parent and then amount makes each node's edges contiguous and ascending, which
  // child's binary search and for_each_raise's early break both need.
  std::sort(edges.begin(), edges.end(), [](const RawEdge& a, const RawEdge& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.amount < b.amount;
  });
  PrefixSets ps;
  ps.first_edge.assign(static_cast<size_t>(nodes) + 1, 0);
  // Counts each parent's edges at index parent+1; the running sums below turn these counts into
  // start offsets, so first_edge[nodes] ends as the edge total.
  for (const RawEdge& e : edges) ps.first_edge[e.parent + 1]++;
  for (size_t i = 1; i < ps.first_edge.size(); ++i) ps.first_edge[i] += ps.first_edge[i - 1];
  ps.edge_amount.reserve(edges.size());
  ps.edge_child.reserve(edges.size());
  ps.edge_continues.reserve(edges.size());
  for (const RawEdge& e : edges) {
    ps.edge_amount.push_back(e.amount);
    ps.edge_child.push_back(e.child);
    ps.edge_continues.push_back(e.continues);
  }
  ps.removed = std::move(removed);
  ps.any_removed = any_removed;
  return ps;
}

bool is_removed_line(const PrefixSets& sets, std::span<const int64_t> prefix, int64_t v) {
  // With no removal line nothing can be removed, so the trie walk is skipped.
  if (!sets.any_removed) return false;
  return sets.is_removed(sets.find(prefix), v);
}

// Returns, in ascending order, the amounts that continue prefix in ordinary lines and don't lead
// to a removed node; an unknown prefix gives an empty list. Unlike for_each_raise, no amount bound
// applies.
std::vector<int64_t> line_continuations(const PrefixSets& sets, std::span<const int64_t> prefix) {
  std::vector<int64_t> out;
  const uint32_t t = sets.find(prefix);
  if (t == PrefixSets::NONE) return out;
  for (uint32_t e = sets.first_edge[t]; e < sets.first_edge[t + 1]; ++e) {
    if (!sets.edge_continues[e]) continue;
    if (sets.any_removed && sets.removed[sets.edge_child[e]]) continue;
    out.push_back(sets.edge_amount[e]);
  }
  return out;
}

}  // namespace kv

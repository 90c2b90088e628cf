// Types and helpers shared by the counter, the validator and the builders of the line tree.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "headsup/tree/line_tree.h"

namespace kv::tree_detail {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t sat_sub_i64(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// Calls f(amount, trie child) for every amount u that continues prefix t in an
// ordinary line, is not a removed line, and lies in (lo, cap], ascending.
template <class F>
inline void for_each_raise(const PrefixSets& ps, uint32_t t, int64_t lo, int64_t cap, F&& f) {
  if (t == PrefixSets::NONE) return;
  const uint32_t e0 = ps.first_edge[t], e1 = ps.first_edge[t + 1];
  for (uint32_t e = e0; e < e1; ++e) {
    const int64_t u = ps.edge_amount[e];
    if (u <= lo) continue;
    if (u > cap) break;
    if (!ps.edge_continues[e]) continue;
    if (ps.any_removed && ps.removed[ps.edge_child[e]]) continue;
    f(u, ps.edge_child[e]);
  }
}

inline uint32_t count_raises(const PrefixSets& ps, uint32_t t, int64_t lo, int64_t cap) {
  uint32_t n = 0;
  for_each_raise(ps, t, lo, cap, [&](int64_t, uint32_t) { ++n; });
  return n;
}

// A validated LineTreeSpec with what validation built: the prefix sets and the
// full-tree counter (its memo warm).
struct ValidatedSpec {
  TreeSpecSummary summary;
  std::unique_ptr<PrefixSets> sets;
  std::unique_ptr<NodeCounter> counter;
};
std::expected<ValidatedSpec, std::string> validate_full(const LineTreeSpec& spec);

// Packed dealt cards of a node: (card1 + 1) | (card2 + 1) << 8.
inline uint16_t add_dealt(uint16_t d, Card c) {
  if ((d & 0xFFu) == 0) return static_cast<uint16_t>(d | (c + 1u));
  return static_cast<uint16_t>(d | ((c + 1u) << 8));
}

}  // namespace kv::tree_detail

// Checked table accesses shared by the showdown routines. Every failure is a broken
// invariant of the caller and stops through kv::internal_error; the checks are
// single compares that the branch predictor never misses in a valid solve.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cards.h"

namespace kv::showdown_detail {

[[noreturn]] void combo_out_of_range(std::size_t index);
[[noreturn]] void beyond_reach(std::size_t index, std::size_t length);
[[noreturn]] void beyond_slot_map(std::size_t index, std::size_t length);
[[noreturn]] void beyond_result(std::size_t position, std::size_t length);
[[noreturn]] void bad_group_start(std::size_t group);
[[noreturn]] void beyond_group_map(std::size_t index, std::size_t length);

using ComboCards = std::array<Card, 2>;

inline const ComboCards& cards_at(const ComboCards* table, std::size_t h) {
  if (h >= NUM_COMBOS) [[unlikely]]
    combo_out_of_range(h);
  return table[h];
}

inline double reach_at(std::span<const double> reach, std::size_t h) {
  if (h >= reach.size()) [[unlikely]]
    beyond_reach(h, reach.size());
  return reach[h];
}

inline std::uint32_t slot_at(std::span<const std::uint32_t> slot, std::size_t h) {
  if (h >= slot.size()) [[unlikely]]
    beyond_slot_map(h, slot.size());
  return slot[h];
}

inline double& result_at(std::span<double> result, std::size_t i) {
  if (i >= result.size()) [[unlikely]]
    beyond_result(i, result.size());
  return result[i];
}

inline double& result_at(std::vector<double>& result, std::size_t i) { return result_at(std::span<double>(result), i); }

// Members of tie group g: order[begin .. end).
struct GroupRange {
  std::size_t begin;
  std::size_t end;
};
inline GroupRange group_range(std::span<const std::uint32_t> group_start, std::size_t order_len, std::size_t g) {
  const std::size_t begin = group_start[g];
  const std::size_t end = group_start[g + 1];
  if (begin > end || end > order_len) [[unlikely]]
    bad_group_start(g);
  return {begin, end};
}

}  // namespace kv::showdown_detail

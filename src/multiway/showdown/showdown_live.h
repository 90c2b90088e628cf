// The live walk of a listed two-opponent showdown: only the combinations of the two
// opponents' live lists and of the hero slot map, in the board's strength order and cut
// into their tie groups. Every other combination has zero reach for both opponents and
// no hero slot, so it adds nothing and asks for nothing: a walk over the live ones adds
// the same terms in the same order as a walk over every combination.
#pragma once
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "multiway/showdown/showdown.h"
#include "multiway/showdown/showdown_checks.h"

namespace kv::showdown_detail {

struct LiveCombos {
  std::uint16_t combo[NUM_COMBOS];  // weakest first
  std::uint16_t at[NUM_COMBOS];     // their positions in the ranking's order
  std::size_t count = 0;
};

// Whether the ranking and the slot map allow the live walk: positions and group borders
// kept with the ranking, a slot map over every combination.
inline bool live_walk_possible(const RiverRanking& ranking, std::span<const std::uint32_t> slot) {
  return ranking.position_of.size() == NUM_COMBOS && slot.size() >= NUM_COMBOS && !ranking.group_start.empty() &&
         ranking.order.size() <= NUM_COMBOS && ranking.starts_mask.size() == (ranking.order.size() + 63) / 64;
}

// The marks of live combinations by their place in the strength order.
struct LiveMarks {
  static constexpr std::size_t WORDS = (NUM_COMBOS + 63) / 64;
  std::uint64_t word[WORDS] = {};

  // Marks combination h (below NUM_COMBOS); false, and no mark, when it holds a board
  // card (it has no place in the order).
  bool mark(const RiverRanking& ranking, std::size_t h) {
    const std::uint16_t p = ranking.position_of[h];
    if (p >= ranking.order.size()) return false;
    word[p >> 6] |= std::uint64_t{1} << (p & 63);
    return true;
  }
};

// Adds the combinations the slot map names to the marks, then fills live with every
// marked combination in order.
inline void collect_marked(const RiverRanking& ranking, std::span<const std::uint32_t> slot, LiveMarks& marks,
                           LiveCombos& live) {
  // The slot map's named combinations, eight entries per compare.
  const std::uint32_t* sl = slot.data();
  const __m256i none = _mm256_set1_epi32(-1);
  std::size_t h = 0;
  for (; h + 8 <= NUM_COMBOS; h += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sl + h));
    unsigned named =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, none)))) & 0xFFu;
    for (; named != 0; named &= named - 1) marks.mark(ranking, h + static_cast<std::size_t>(std::countr_zero(named)));
  }
  for (; h < NUM_COMBOS; ++h)
    if (sl[h] != NO_SLOT) marks.mark(ranking, h);
  live.count = 0;
  for (std::size_t w = 0; w < LiveMarks::WORDS; ++w)
    for (std::uint64_t bits = marks.word[w]; bits != 0; bits &= bits - 1) {
      const std::size_t p = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      live.at[live.count] = static_cast<std::uint16_t>(p);
      live.combo[live.count++] = ranking.order[p];
    }
}

// Fills live with the combinations of the two lists and those the slot map names (each
// once), marked in a bitmap by their place in the order and read back in order. A list
// entry beyond the combinations is an internal error.
inline void collect_live(const RiverRanking& ranking, std::span<const std::uint16_t> first_live,
                         std::span<const std::uint16_t> second_live, std::span<const std::uint32_t> slot,
                         LiveCombos& live) {
  LiveMarks marks;
  for (const std::span<const std::uint16_t> list : {first_live, second_live})
    for (const std::uint16_t h : list) {
      if (h >= NUM_COMBOS) [[unlikely]]
        combo_out_of_range(h);
      marks.mark(ranking, h);
    }
  collect_marked(ranking, slot, marks, live);
}

// Calls walk(members, count) for each tie group's run of live combinations, weakest
// first. Two live positions p < q share a group when no group starts in (p, q].
template <class Walk>
inline void for_each_live_group(const RiverRanking& ranking, const LiveCombos& live, Walk&& walk) {
  const std::uint64_t* sm = ranking.starts_mask.data();
  auto starts_between = [sm](std::size_t p, std::size_t q) {
    const std::size_t lo = p + 1;
    for (std::size_t w = lo >> 6; w <= q >> 6; ++w) {
      std::uint64_t bits = sm[w];
      if (w == lo >> 6) bits &= ~std::uint64_t{0} << (lo & 63);
      if (w == q >> 6 && (q & 63) != 63) bits &= (std::uint64_t{1} << ((q & 63) + 1)) - 1;
      if (bits != 0) return true;
    }
    return false;
  };
  for (std::size_t p = 0; p < live.count;) {
    std::size_t end = p + 1;
    while (end < live.count && !starts_between(live.at[end - 1], live.at[end])) ++end;
    walk(live.combo + p, end - p);
    p = end;
  }
}

}  // namespace kv::showdown_detail

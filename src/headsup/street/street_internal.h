// Helpers shared by the street engine's iteration and value passes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/pool.h"
#include "headsup/street/street_solver.h"

namespace kv {

// Whole-row copies run in pieces of this many values.
inline constexpr std::size_t ROW_COPY_PIECE = 4096;
// Zero fills of new rows run in pieces of this many values.
inline constexpr std::size_t ROW_FILL_PIECE = 65536;

// Runs f(b) for every slot b of a node: on the calling thread for a single slot, on
// the worker pool otherwise. Each call writes only its own slot's pieces.
template <class F>
void for_each_slot(std::size_t count, const F& f) {
  if (count == 1) {
    f(std::size_t{0});
    return;
  }
  if (count == 0) return;
  pool::parallel_for(0, count, [&](std::size_t b) { f(b); });
}

// The values of board slot b of a chance node with k cards dealt above it, for the
// player whose hands are counted: the sum over the live cards, in order, of the
// template child's pieces b × u + c, scaled. The entries of the player's hands that
// hold the dealt card are set to 0 in the child's piece first; with k = 1 the card of
// slot b itself (the turn card) is left out.
template <class T>
void chance_piece(const StreetSolver& s, uint8_t player, uint32_t k, std::size_t b, T scale, T* child, T* out,
                  std::size_t n_hands) {
  const uint32_t u = s.live_count();
  std::fill(out, out + n_hands, T(0));
  for (uint32_t c = 0; c < u; ++c) {
    if (k == 1 && c == b) continue;
    T* piece = child + (b * u + c) * n_hands;
    for (const uint32_t h : s.card_hands[player][s.live_cards[c]]) piece[h] = T(0);
    for (std::size_t h = 0; h < n_hands; ++h) out[h] += piece[h];
  }
  for (std::size_t h = 0; h < n_hands; ++h) out[h] = scale * out[h];
}

// Makes `row` hold n zeros, filled in parallel pieces.
template <class T>
void zero_row(StreetRow<T>& row, std::size_t n) {
  row.clear();
  row.resize(n);
  T* data = row.data();
  const std::size_t pieces = (n + ROW_FILL_PIECE - 1) / ROW_FILL_PIECE;
  for_each_slot(pieces, [&](std::size_t i) {
    const std::size_t begin = i * ROW_FILL_PIECE;
    std::fill(data + begin, data + std::min(n, begin + ROW_FILL_PIECE), T(0));
  });
}

// Traverser d's values of one board slot of a terminal node against the opponent's
// reach piece of that slot (all 0 when that reach sums to exactly 0).
void terminal_piece(const StreetSolver& s, uint64_t n, uint8_t d, uint32_t slot, std::span<const float> opp_reach,
                    std::span<float> out);

}  // namespace kv

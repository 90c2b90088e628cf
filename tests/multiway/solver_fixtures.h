// Small spots and ranges for the three-way solver tests.
#pragma once
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/platform.h"
#include "common/range.h"
#include "multiway/solver/solver.h"
#include "multiway/tree/tree.h"
#include "multiway/upi/settings.h"

namespace kv::test {

// Broken invariants throw in these tests (each test may run in a process of its own).
inline const bool THROW_INTERNAL_ERRORS = [] {
  set_internal_error_mode(InternalErrorMode::Throw);
  return true;
}();

inline std::vector<Card> cards_of(const std::string& text) {
  auto b = parse_board(text);
  return b ? *b : std::vector<Card>{};
}

// A range that holds each combination of `hands` (e.g. "KcKd JsTs") at weight w.
inline Range range_of(const std::vector<std::string>& hands, double w = 1.0) {
  Range r{};
  for (const std::string& h : hands) {
    const auto c = cards_of(h);
    r[combo_index(c[0], c[1])] = w;
  }
  return r;
}

// A deterministic pseudo-random range: about `percent` % of the combinations with
// weights in (0, 1].
inline Range random_range(uint64_t seed, uint64_t percent) {
  Range r{};
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (x % 100 < percent) r[i] = static_cast<double>((x >> 11) % 1000 + 1) / 1000.0;
  }
  return r;
}

// A range whose weights depend only on the two ranks and suitedness, so every suit
// permutation maps it onto itself.
inline Range suit_blind_range(uint64_t seed, uint64_t percent) {
  Range r{};
  for (ComboIndex c = 0; c < NUM_COMBOS; ++c) {
    const auto cc = combo_cards(c);
    const uint64_t key = card_rank(cc[0]) * 13 + card_rank(cc[1]) + 169 * (card_suit(cc[0]) == card_suit(cc[1]));
    uint64_t x = (key + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    if (x % 100 < percent) r[c] = static_cast<double>(x % 7 + 1) / 7.0;
  }
  return r;
}

inline Range full_range() {
  Range r{};
  r.fill(1.0);
  return r;
}

// One street of betting: bet sizes (pot fractions), raise sizes, raise cap, all-in flag.
inline Spot make_spot(const std::string& board, std::vector<double> stacks, double pot,
                      std::vector<StreetSettings> streets, uint8_t folded = 0) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  s.pot = pot;
  s.bb = 1.0;
  s.board = cards_of(board);
  s.streets = std::move(streets);
  s.folded = folded;
  return s;
}

// The solver of the spot under the settings the program would read from the
// environment now (so tests vary the solver's switches through the variables).
inline ThreeWaySolver make_solver(const Spot& spot, const std::vector<Range>& ranges,
                                  AccumulatorStorage storage = AccumulatorStorage::Bits16, bool iso = false,
                                  BucketSettings buckets = {}) {
  return build_three_way_solver(build_betting_tree(spot, NO_NODE_LIMIT), ranges, spot.players, buckets, storage, iso,
                                mw::read_solver_settings(platform::environment_value));
}

// The bit patterns of a list of doubles, for comparisons bit for bit.
inline std::vector<uint64_t> bits(const std::vector<double>& v) {
  std::vector<uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

}  // namespace kv::test

// Ranges (one weight per combination) and hand lists (one player's live hands on
// a board, numbered 0..n-1; every per-hand vector is in hand-list order).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"

namespace kv {

// 1326 weights in ComboIndex order. Any double is kept as parsed; only a weight
// above 0 makes a combination live.
using Range = std::array<double, NUM_COMBOS>;

// Position-map entry of a combination that is not in the hand list.
inline constexpr uint64_t NO_HAND = ~uint64_t{0};

// The largest range weight. Reaches are carried in single precision and products
// of both players' weights with chip figures (at most 1e18) are summed over every
// pair of hands and over the iterations of a solve; with weights bounded here no
// such sum can leave the finite range, where a weight of 1e38 would turn every value
// into NaN.
inline constexpr double MAX_RANGE_WEIGHT = 1'000'000.0;
// Whether a weight is one a range may hold: at most MAX_RANGE_WEIGHT (+inf is not).
// A weight above it would let the solve's sums overflow; NaN and negative weights only
// make the combination absent and pass.
inline bool range_weight_in_bounds(double w) { return !(w > MAX_RANGE_WEIGHT); }

struct HandList {
  std::vector<ComboIndex> combos;          // ascending
  std::vector<std::array<Card, 2>> cards;  // lower card first
  std::vector<double> weights;             // the range weight of each hand
  std::vector<uint64_t> position = std::vector<uint64_t>(NUM_COMBOS, NO_HAND);

  std::size_t size() const { return combos.size(); }
  bool empty() const { return combos.empty(); }
  // Hand number of a combination, or NO_HAND (index must be below 1326).
  uint64_t hand_of(ComboIndex index) const { return position[index]; }
  bool contains(ComboIndex index) const { return position[index] != NO_HAND; }
  // The set of hand k's two cards.
  CardMask hand_mask(std::size_t k) const { return card_bit(cards[k][0]) | card_bit(cards[k][1]); }
};

// One record of collect_live_combos.
struct LiveCombo {
  ComboIndex index = 0;
  Card lo = 0;
  Card hi = 0;
  double weight = 0.0;
};

// Reads 1326 white-space separated numbers. Errors, checked in this order:
//   "bad float in range: {}"   the first token that is not a number (the parse
//                              error's text in the placeholder);
//   "expected {} weights, got {}"   1326 and the token count;
//   "range weight {} is too large: weights must be finite and at most 1000000"
//                              the first token whose value is above
//                              MAX_RANGE_WEIGHT (+inf included; its text in the
//                              placeholder).
// Zero, negative, -inf and NaN weights are accepted (the combination is absent).
std::expected<Range, std::string> parse_range_weights(std::string_view text);

// The table entries, in table order, whose weight is above 0 and whose cards are
// both outside the dead set.
std::vector<LiveCombo> collect_live_combos(const ComboTable& table, const Range& range, CardMask dead);

// The player's live hands on the board. Never fails; may be empty.
HandList build_hand_list(const Range& range, std::span<const Card> board);

}  // namespace kv

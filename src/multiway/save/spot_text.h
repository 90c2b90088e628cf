// The texts of a three-way spot: numbers, cards, the card abstraction and sampling as
// the replies and save headers print them, and the spec lines, the set_ command lines
// that describe a spot completely. Save headers carry the spec lines; the setting
// verbs read them back, so the printer here and those verbs are inverse to each other.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "multiway/tree/buckets.h"
#include "multiway/tree/spot.h"

namespace kv::mw {

// The spec a built or loaded tree was made from.
struct CommittedSpec {
  std::vector<std::string> lines;
  std::string spec_hash;
  std::array<uint8_t, 4> suit_map{0, 1, 2, 3};
  bool storage16 = true;
};

// The shortest decimal that reads back as the same f64, positional, no ".0".
std::string format_number(double v);
// Number texts joined by single blanks.
std::string format_numbers(std::span<const double> values);
// Each card's two characters, no separators.
std::string card_list_text(std::span<const Card> cards);
// "turn k{}" and "river k{}" / "river strength" joined by a blank; "exact" when none.
std::string buckets_text(const BucketSettings& buckets);
// "all" when absent, else the count.
std::string count_text(std::optional<uint64_t> count);
// "off" when both counts are absent, else "turn {} river {} seed {}".
std::string sampling_text(std::optional<uint64_t> turn, std::optional<uint64_t> river, uint64_t seed);
// "P{k}" for each player below the count whose bit is set, in increasing order.
std::vector<std::string> player_labels(uint8_t mask, uint64_t players);

// Appends the first n characters of the text, control characters (below 32 and
// 127..159) as '?'.
void push_sanitized(std::string_view text, std::size_t n, std::string& out);

// The set_street lines of a Spot: the street form of each street, then the seat form
// of each seat with its own sizes.
std::vector<std::string> street_lines(const Spot& spot);
// The spec lines of a spot with one range per player, its card abstraction and
// accumulator storage, in one canonical order and form.
std::vector<std::string> spot_spec_lines(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets,
                                         bool acc16);

}  // namespace kv::mw

// Cards, card sets and the fixed numbering of the 1326 two-card combinations.
//
// A card is rank * 4 + suit (ranks 0..12 = deuce..ace, suits 0..3 = c, d, h, s),
// a set of cards is one 64-bit word, and combination (lo, hi) with lo < hi has the
// index hi * (hi - 1) / 2 + lo. Ranges, hand lists, protocol lines and save files
// all index hands by this numbering.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using Card = uint8_t;
using CardMask = uint64_t;
using ComboIndex = uint64_t;

inline constexpr std::size_t NUM_CARDS = 52;
inline constexpr std::size_t NUM_RANKS = 13;
inline constexpr std::size_t NUM_SUITS = 4;
inline constexpr std::size_t NUM_COMBOS = 1326;

inline constexpr const char* RANK_CHARS = "23456789TJQKA";
inline constexpr const char* SUIT_CHARS = "cdhs";

// Error texts of the board parser.
inline constexpr const char* ERR_BOARD_ODD = "board must be an even number of characters";

constexpr bool is_valid_card(unsigned c) { return c < NUM_CARDS; }
constexpr unsigned card_rank(Card c) { return c >> 2; }
constexpr unsigned card_suit(Card c) { return c & 3u; }
constexpr Card make_card(unsigned rank, unsigned suit) { return static_cast<Card>(rank * 4 + suit); }

// The one-bit set of card c (bit c mod 64).
constexpr CardMask card_bit(Card c) { return CardMask{1} << (c & 63u); }
// The set of the given cards.
CardMask card_mask(std::span<const Card> cards);
// The cards of a set in ascending order.
std::vector<Card> mask_cards(CardMask mask);

// Index of the unordered pair {a, b} of distinct cards (either order accepted).
constexpr ComboIndex combo_index(Card a, Card b) {
  const ComboIndex lo = a < b ? a : b;
  const ComboIndex hi = a < b ? b : a;
  return hi * (hi - 1) / 2 + lo;
}

// One entry of the combination table.
struct ComboEntry {
  ComboIndex index = 0;
  Card lo = 0;  // the lower card
  Card hi = 0;  // the higher card (lo < hi)
};
// All 1326 combinations in ComboIndex order: entry i has index i.
using ComboTable = std::vector<ComboEntry>;

// Builds the table afresh.
ComboTable all_combos();
// A process-wide copy of the same table (built once, read-only, thread-safe).
const ComboTable& combo_table();
// The two cards (lower first) of a combination; index must be below 1326.
std::array<Card, 2> combo_cards(ComboIndex index);
// The set of the two cards of a combination; index must be below 1326.
CardMask combo_mask(ComboIndex index);

// Exactly two bytes: rank from "23456789TJQKA" (letters in either case), then suit
// from "cdhs" (either case). Anything else gives no card; no message.
std::optional<Card> parse_card(std::string_view text);
// Two-character text of a card ("As", "Td"); a card above 51 is an internal error.
std::string format_card(Card c);
// One text per card, in the order given; a card above 51 is an internal error.
std::vector<std::string> format_cards(std::span<const Card> cards);

// Reads a board text: every white-space character is removed ("As Kd 7c" equals
// "AsKd7c"), the rest must have an even number of bytes ("board must be an even
// number of characters") and is cut into two-byte pieces, each parsed with
// parse_card; the first piece that is not a card fails with "bad card: {}" holding
// the piece (empty when the two bytes are not valid UTF-8 on their own). The card
// count and repeated cards are not checked here: callers apply their own rules.
// The text must be valid UTF-8.
std::expected<std::vector<Card>, std::string> parse_board(std::string_view text);

}  // namespace kv

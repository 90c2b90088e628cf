/*
 * Converts between cards, 64-bit card sets and two-character text, and maps each two-card
 * combination to and from its index. all_combos builds the combination table in index order and
 * checks it. combo_table keeps one copy, which combo_cards and combo_mask read by position.
 * parse_board strips white space and hands each two-byte piece to parse_card; format_card and
 * format_cards go the other way.
 */
#include "common/cards.h"

#include <bit>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/text.h"

namespace kv {

CardMask card_mask(std::span<const Card> cards) {
  CardMask m = 0;
  // card_bit uses only the low six bits, so a repeated card sets the same bit again, and an empty
  // span gives 0.
  for (Card c : cards) m |= card_bit(c);
  return m;
}

std::vector<Card> mask_cards(CardMask mask) {
  std::vector<Card> out;
  out.reserve(static_cast<std::size_t>(std::popcount(mask)));
  while (mask != 0) {
    out.push_back(static_cast<Card>(std::countr_zero(mask)));
    // Clearing the lowest set bit lets countr_zero find the next card, so cards come out
    // ascending: mask 0b1010 gives 1, then 3.
    mask &= mask - 1;
  }
  return out;
}

ComboTable all_combos() {
  ComboTable table;
  table.reserve(NUM_COMBOS);
  // Generation by higher card, then lower card, is already index order.
  for (unsigned hi = 1; hi < NUM_CARDS; ++hi) {
    for (unsigned lo = 0; lo < hi; ++lo) {
      // Example: (0,1) gets 0, (0,2) gets 1, (1,2) gets 2 and (0,3) gets 3, matching the push
      // order.
      table.push_back(ComboEntry{combo_index(static_cast<Card>(lo), static_cast<Card>(hi)), static_cast<Card>(lo),
                                 static_cast<Card>(hi)});
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Stops before any lookup by position could use a table whose loop order disagrees with
    // combo_index.
    if (table[i].index != i) internal_error("combination table out of order in cards");
  }
  return table;
}

const ComboTable& combo_table() {
  // The language initializes a function-local static once, even when the first calls come
  // concurrently.
  static const ComboTable table = all_combos();
  return table;
}

std::array<Card, 2> combo_cards(ComboIndex index) {
  if (index >= NUM_COMBOS) internal_error("index out of range in cards: combination " + fmt_u64(index));
  const ComboEntry& e = combo_table()[index];
  return {e.lo, e.hi};
}

CardMask combo_mask(ComboIndex index) {
  const auto c = combo_cards(index);
  return card_bit(c[0]) | card_bit(c[1]);
}

std::optional<Card> parse_card(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  char r = text[0];
  char s = text[1];
  // Only letters change case: the rank goes to upper case and the suit to lower case, so "td" and
  // "TD" both read as Td.
  if (r >= 'a' && r <= 'z') r = static_cast<char>(r - 'a' + 'A');
  if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
  const std::string_view ranks = RANK_CHARS;
  const std::string_view suits = SUIT_CHARS;
  const auto rank = ranks.find(r);
  const auto suit = suits.find(s);
  if (rank == std::string_view::npos || suit == std::string_view::npos) return std::nullopt;
  // Rank index times four plus suit index: "Td" gives 8 * 4 + 1 = 33.
  return make_card(static_cast<unsigned>(rank), static_cast<unsigned>(suit));
}

std::string format_card(Card c) {
  if (!is_valid_card(c)) internal_error("index out of range in cards: card " + fmt_u64(c) + " is above 51");
  return std::string{RANK_CHARS[card_rank(c)], SUIT_CHARS[card_suit(c)]};
}

std::vector<std::string> format_cards(std::span<const Card> cards) {
  std::vector<std::string> out;
  out.reserve(cards.size());
  for (Card c : cards) out.push_back(format_card(c));
  return out;
}

std::expected<std::vector<Card>, std::string> parse_board(std::string_view text) {
  // Removing every white-space character is the same as joining the pieces
  // between runs of white space.
  std::string packed;
  packed.reserve(text.size());
  for (std::string_view piece : split_ws(text)) packed.append(piece);
  if (packed.size() % 2 != 0) return std::unexpected(std::string(ERR_BOARD_ODD));
  std::vector<Card> cards;
  cards.reserve(packed.size() / 2);
  for (std::size_t i = 0; i < packed.size(); i += 2) {
    const std::string_view piece = std::string_view(packed).substr(i, 2);
    const auto card = parse_card(piece);
    if (!card) {
      // A two-byte piece can split a multi-byte character, so it is shown only when it is valid
      // UTF-8 by itself; otherwise the message ends after the colon.
      const std::string shown = is_valid_utf8(piece) ? std::string(piece) : std::string();
      return std::unexpected("bad card: " + shown);
    }
    cards.push_back(*card);
  }
  return cards;
}

}  // namespace kv

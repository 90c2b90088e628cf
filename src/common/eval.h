// Seven-card hand evaluator and per-runout hand rankings.
//
// HandRank layout (32 bits): bits 20..23 the category, then five 4-bit rank slots,
// slot 1 in bits 16..19 down to slot 5 in bits 0..3; unused slots are 0 and bits
// 24..31 are 0. A larger value is a stronger hand, equal values split. Every real
// seven-card hand ranks above 0, so 0 marks a blocked hand.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/range.h"

namespace kv {

using HandRank = uint32_t;

enum HandCategory : uint32_t {
  HIGH_CARD = 0,
  ONE_PAIR = 1,
  TWO_PAIR = 2,
  THREE_OF_A_KIND = 3,
  STRAIGHT = 4,
  FLUSH = 5,
  FULL_HOUSE = 6,
  FOUR_OF_A_KIND = 7,
  STRAIGHT_FLUSH = 8,
};

// Assembles a HandRank from a category and up to five rank slots.
constexpr HandRank make_hand_rank(uint32_t category, uint32_t s1 = 0, uint32_t s2 = 0, uint32_t s3 = 0, uint32_t s4 = 0,
                                  uint32_t s5 = 0) {
  return (category << 20) | (s1 << 16) | (s2 << 12) | (s3 << 8) | (s4 << 4) | s5;
}
constexpr uint32_t hand_category(HandRank r) { return (r >> 20) & 0xF; }
// Slot 1..5 of a HandRank.
constexpr uint32_t hand_slot(HandRank r, int slot) { return (r >> (4 * (5 - slot))) & 0xF; }

// Top rank of the highest straight in a 13-bit rank mask (bit r for rank r): the
// highest t from 12 down to 4 with ranks t-4..t all present, else 3 for the
// five-high straight (A 2 3 4 5), else none.
std::optional<uint32_t> straight_top(uint32_t rank_mask);

// HandRank of seven distinct cards given in any order. A card above 51 is an
// internal error. Stateless; safe to call concurrently.
HandRank evaluate_seven(std::span<const Card, 7> cards);
// The same for two hole cards and a five-card board.
HandRank evaluate_seven(Card c0, Card c1, std::span<const Card, 5> board);
// The same from the four 13-bit suit masks of seven distinct cards (mask s has bit r
// for the card of rank r and suit s). For callers that build the masks
// incrementally (a board's masks plus each hand's two cards).
HandRank evaluate_suit_masks(uint32_t clubs, uint32_t diamonds, uint32_t hearts, uint32_t spades);

// One player's ranking on one complete five-card runout.
struct RunoutRanking {
  std::vector<uint32_t> strength;  // per hand (HandList order); 0 for a blocked hand
  std::vector<uint32_t> order;     // unblocked hands by ascending strength
};

// Ranks every hand of the list on the runout (exactly five cards, else an internal
// error "hand strength needs a complete runout"). Hands of equal strength are listed
// by ascending hand number.
RunoutRanking rank_hands_on_runout(const HandList& hands, std::span<const Card> runout);

}  // namespace kv

// Per-player tables read by the terminal payoffs and the chance steps: the ranking
// row of one runout, the strength-ordered hand records of a row, the table that finds
// a hand's identical combination in the opponent's list, the per-card hand lists and
// the 64-bit removal keys. All are built once from the board and the two hand lists,
// so the iterations never test cards pairwise and never sort.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"

namespace kv {

// Entry of a SameIndexTable when the opponent's list lacks the combination.
inline constexpr uint32_t NO_SAME_HAND = 0xFFFFFFFFu;

// One runout's rankings: OOP's, then IP's, on the runout's five cards.
using RankTableRow = std::array<RunoutRanking, 2>;

// One hand that a runout does not block, as the payoff kernels read it.
struct RankedHand {
  uint32_t strength = 0;  // HandRank on the runout
  uint32_t position = 0;  // position in the player's HandList
  uint32_t same = 0;      // SameIndexTable entry (NO_SAME_HAND when absent)
  uint8_t lower = 0;      // lower card
  uint8_t higher = 0;     // higher card
  uint16_t zero = 0;      // always 0
};
static_assert(sizeof(RankedHand) == 16);

// Per player, the unblocked hands in ascending strength (OOP first).
using StrengthOrderRow = std::array<std::vector<RankedHand>, 2>;

// Per own hand, the hand number of the same two cards in the opponent's list.
using SameIndexTable = std::vector<uint32_t>;

// The five cards of a runout: the root board in stored order, then the cards of the
// mask in ascending order.
std::vector<Card> runout_cards(std::span<const Card> board, CardMask runout);

// Both players' rankings on the runout named by the mask of cards dealt below the
// root. A runout that does not make five cards is an internal error.
RankTableRow rank_table_row(std::span<const Card> board, const HandList& oop, const HandList& ip, CardMask runout);

// The player's hand records in the ranking's order (ascending strength).
std::vector<RankedHand> build_ranked_hands(const RunoutRanking& ranking, const HandList& hands,
                                           const SameIndexTable& same);

// build_ranked_hands for OOP, then IP.
StrengthOrderRow strength_order_row(const RankTableRow& row, const HandList& oop, const HandList& ip,
                                    const SameIndexTable& same_oop, const SameIndexTable& same_ip);

// The own player's SameIndexTable against the opponent's list.
SameIndexTable same_index_table(const HandList& own, const HandList& opponent);
// The same for the own hands in [begin, end) only (entry k is hand begin + k).
SameIndexTable same_index_table(const HandList& own, const HandList& opponent, std::size_t begin, std::size_t end);

// Ascending hand numbers of the hands whose lower or higher card is c.
std::vector<uint32_t> hands_holding_card(const HandList& hands, Card c);

// Removal key of each hand: same entry in bits 0-31, lower card in 32-39, higher
// card in 40-47.
std::vector<uint64_t> build_removal_keys(const HandList& hands, const SameIndexTable& same);

}  // namespace kv

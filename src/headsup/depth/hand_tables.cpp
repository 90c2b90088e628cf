/*
 * Builds the per-runout and per-player hand tables the solver reads. These are a runout's card
 * list, each player's ranking on it and its strength-ordered hand records. They also include each
 * hand's index in the opponent's list, the hands holding a card and packed card-removal keys.
 */
#include "headsup/depth/hand_tables.h"

#include "common/fatal.h"

namespace kv {

// Board cards come first, then the runout's cards in ascending card index.
std::vector<Card> runout_cards(std::span<const Card> board, CardMask runout) {
  std::vector<Card> cards(board.begin(), board.end());
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    if (runout & (CardMask{1} << c)) cards.push_back(static_cast<Card>(c));
  }
  return cards;
}

// Entry 0 ranks the OOP list and entry 1 the IP list, both on the same cards.
RankTableRow rank_table_row(std::span<const Card> board, const HandList& oop, const HandList& ip, CardMask runout) {
  const std::vector<Card> cards = runout_cards(board, runout);
  return RankTableRow{rank_hands_on_runout(oop, cards), rank_hands_on_runout(ip, cards)};
}

// Records follow ranking.order, so the output is in ranking order. An order entry outside the hand
// list, the strengths or the same-index table is an internal error.
std::vector<RankedHand> build_ranked_hands(const RunoutRanking& ranking, const HandList& hands,
                                           const SameIndexTable& same) {
  std::vector<RankedHand> out;
  out.reserve(ranking.order.size());
  for (const uint32_t p : ranking.order) {
    if (p >= hands.size() || p >= ranking.strength.size() || p >= same.size()) {
      internal_error("ranked hand outside its hand list");
    }
    RankedHand r;
    r.strength = ranking.strength[p];
    r.position = p;
    r.same = same[p];
    r.lower = hands.cards[p][0];
    r.higher = hands.cards[p][1];
    out.push_back(r);
  }
  return out;
}

StrengthOrderRow strength_order_row(const RankTableRow& row, const HandList& oop, const HandList& ip,
                                    const SameIndexTable& same_oop, const SameIndexTable& same_ip) {
  return StrengthOrderRow{build_ranked_hands(row[0], oop, same_oop), build_ranked_hands(row[1], ip, same_ip)};
}

SameIndexTable same_index_table(const HandList& own, const HandList& opponent) {
  return same_index_table(own, opponent, 0, own.size());
}

// Entry h - begin holds the opponent's index of own combo h, kept to its low 32 bits.
SameIndexTable same_index_table(const HandList& own, const HandList& opponent, std::size_t begin, std::size_t end) {
  if (begin > end || end > own.size()) internal_error("same-index range outside the hand list");
  SameIndexTable out;
  out.reserve(end - begin);
  for (std::size_t h = begin; h < end; ++h) {
    out.push_back(static_cast<uint32_t>(opponent.hand_of(own.combos[h]) & 0xFFFFFFFFu));
  }
  return out;
}

// Indices come out in ascending hand order.
std::vector<uint32_t> hands_holding_card(const HandList& hands, Card c) {
  std::vector<uint32_t> out;
  for (std::size_t h = 0; h < hands.size(); ++h) {
    if (hands.cards[h][0] == c || hands.cards[h][1] == c) out.push_back(static_cast<uint32_t>(h));
  }
  return out;
}

// Packs the same index in bits 0-31, the first card from bit 32 and the second from bit 40: same 7
// with cards 3 and 12 gives 7 | 3 << 32 | 12 << 40.
std::vector<uint64_t> build_removal_keys(const HandList& hands, const SameIndexTable& same) {
  if (same.size() != hands.size()) internal_error("same-index table does not match its hand list");
  std::vector<uint64_t> out(hands.size());
  for (std::size_t h = 0; h < hands.size(); ++h) {
    out[h] = uint64_t{same[h]} | (uint64_t{hands.cards[h][0]} << 32) | (uint64_t{hands.cards[h][1]} << 40);
  }
  return out;
}

}  // namespace kv

/*
 * Checks the per-board hand tables against direct computation: the board-then-runout card order,
 * each player's strength order against the seven-card evaluator, the tables that pair identical
 * combinations across two hand lists, the per-card hand lists and the packed removal keys. The
 * tables are built in a fixed chain: hand lists for a board, then the same-index tables between
 * them, then a rank row for a runout, and the strength order from that row. Each strength-order
 * entry carries its hand's position, both cards, its same-index entry and its rank.
 */
#include "headsup/depth/hand_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

TEST(HandTables, RunoutCardsKeepBoardOrderThenAscendingMask) {
  const auto board = board_of("Ks7h2c");
  const Card t = parse_card("Qd").value(), r = parse_card("3s").value();
  // The runout is a card mask, so the order in which Qd and 3s were parsed has no effect on where
  // they land.
  const auto cards = runout_cards(board, card_bit(t) | card_bit(r));
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[0], board[0]);
  EXPECT_EQ(cards[1], board[1]);
  EXPECT_EQ(cards[2], board[2]);
  EXPECT_EQ(cards[3], r);  // 3s (card 7) before Qd (card 41)
  EXPECT_EQ(cards[4], t);
}

// The strength order of a row, checked against the evaluator hand by hand: every
// unblocked hand appears once, with its seven-card rank, in ascending strength;
// blocked hands are absent.
TEST(HandTables, StrengthOrderMatchesBruteForceEvaluation) {
  const auto board = board_of("Ks7h2c");
  const HandList oop = build_hand_list(full_range(), board);
  const HandList ip = build_hand_list(range_of({"AhAd", "KhKd", "7d7c", "QdJd", "9s8s", "3s3d"}), board);
  // so gives each OOP hand the IP hand number with the same combination and si the reverse;
  // strength_order_row copies those entries into each ranked hand's same field.
  const SameIndexTable so = same_index_table(oop, ip), si = same_index_table(ip, oop);
  // The runout Qd, 3s blocks IP's QdJd and 3s3d, so only four of IP's six hands may appear in its
  // order.
  const CardMask runout = card_bit(parse_card("Qd").value()) | card_bit(parse_card("3s").value());
  const RankTableRow row = rank_table_row(board, oop, ip, runout);
  const StrengthOrderRow orders = strength_order_row(row, oop, ip, so, si);
  const auto five = runout_cards(board, runout);
  const std::array<const HandList*, 2> lists{&oop, &ip};
  const std::array<const SameIndexTable*, 2> sames{&so, &si};
  for (int p = 0; p < 2; ++p) {
    const HandList& hl = *lists[p];
    // Counting every position catches both a repeated hand and a missing one in the check after
    // the loop.
    std::vector<int> seen(hl.size(), 0);
    // Starting at 0 lets the first rank pass; later ranks may tie but never drop.
    uint32_t prev = 0;
    for (const RankedHand& r : orders[p]) {
      ASSERT_LT(r.position, hl.size());
      seen[r.position] += 1;
      const Card lo = hl.cards[r.position][0], hi = hl.cards[r.position][1];
      EXPECT_EQ(r.lower, lo);
      EXPECT_EQ(r.higher, hi);
      EXPECT_EQ(r.same, (*sames[p])[r.position]);
      EXPECT_EQ(r.zero, 0);
      // Hole cards, then the board and runout in the order runout_cards gives.
      const std::array<Card, 7> seven{lo, hi, five[0], five[1], five[2], five[3], five[4]};
      EXPECT_EQ(r.strength, evaluate_seven(seven));
      EXPECT_GE(r.strength, prev);
      prev = r.strength;
    }
    for (std::size_t h = 0; h < hl.size(); ++h) {
      // A hand is blocked when either of its cards is one of the runout cards.
      const bool blocked = (hl.hand_mask(h) & runout) != 0;
      EXPECT_EQ(seen[h], blocked ? 0 : 1) << "player " << p << " hand " << h;
    }
  }
}

TEST(HandTables, RiverRowRanksTheBoardAndFullyBlockedRowIsEmpty) {
  const auto board = board_of("Ks7h2c9dTd");
  const HandList oop = build_hand_list(range_of({"AhAd", "QsJs"}), board);
  // IP's list is built on the flop board, where QdJd is live, so the later Qd runout blocks its
  // only hand.
  const HandList ip = build_hand_list(range_of({"QdJd"}), board_of("Ks7h2c"));
  // All five board cards are dealt, so the runout mask is 0 and the same list plays both sides.
  const RankTableRow row = rank_table_row(board, oop, oop, 0);
  EXPECT_EQ(row[0].order.size(), 2u);
  // IP's only hand holds a turn card of this flop runout: an empty strength order.
  const auto flop = board_of("Ks7h2c");
  const CardMask runout = card_bit(parse_card("Qd").value()) | card_bit(parse_card("3s").value());
  const RankTableRow r2 = rank_table_row(flop, ip, ip, runout);
  const SameIndexTable same = same_index_table(ip, ip);
  // r2[1] is IP's row; with its only hand blocked no ranked hand is produced.
  EXPECT_TRUE(build_ranked_hands(r2[1], ip, same).empty());
}

TEST(HandTables, SameIndexTableFindsSharedCombinations) {
  const auto board = board_of("Ks7h2c");
  const HandList a = build_hand_list(range_of({"AhAd", "QdJd", "9s8s"}), board);
  // AdAh names the same combination as a's AhAd, so the card order within a hand does not keep
  // them apart.
  const HandList b = build_hand_list(range_of({"QdJd", "5c4c", "AdAh", "6h6s"}), board);
  const SameIndexTable ab = same_index_table(a, b), ba = same_index_table(b, a);
  ASSERT_EQ(ab.size(), 3u);
  ASSERT_EQ(ba.size(), 4u);
  for (std::size_t h = 0; h < a.size(); ++h) {
    // hand_of looks the combination up in b and gives NO_HAND when b lacks it.
    const uint64_t other = b.hand_of(a.combos[h]);
    if (other == NO_HAND) {
      EXPECT_EQ(ab[h], NO_SAME_HAND);
    } else {
      EXPECT_EQ(ab[h], other);
      EXPECT_EQ(ba[other], h);  // each one's entry is the other's hand number
    }
  }
  EXPECT_EQ(std::count(ab.begin(), ab.end(), NO_SAME_HAND), 1);  // 9s8s
  EXPECT_EQ(std::count(ba.begin(), ba.end(), NO_SAME_HAND), 2);  // 5c4c, 6h6s
  // A sub-range of hands gives the matching slice.
  const SameIndexTable slice = same_index_table(b, a, 1, 3);
  EXPECT_EQ(slice, SameIndexTable(ba.begin() + 1, ba.begin() + 3));
}

TEST(HandTables, HandsHoldingCardAndRemovalKeys) {
  const auto board = board_of("Ks7h2h");
  // A three-card board leaves 49 live cards, so each live card is in 48 two-card hands of the full
  // range.
  const HandList hl = build_hand_list(full_range(), board);
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    const auto list = hands_holding_card(hl, static_cast<Card>(c));
    const bool on_board = std::find(board.begin(), board.end(), c) != board.end();
    EXPECT_EQ(list.size(), on_board ? 0u : 48u) << c;  // 49 live cards: 48 partners
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    for (const uint32_t h : list) EXPECT_TRUE(hl.cards[h][0] == c || hl.cards[h][1] == c);
  }
  // The hand (2c, 2d) whose identical combination is the opponent's hand 5.
  HandList two;
  // A one-hand list filled by hand: cards 0 and 1, lower first, with position mapping the
  // combination back to hand 0.
  two.combos = {combo_index(0, 1)};
  two.cards = {{0, 1}};
  two.weights = {1.0};
  two.position[combo_index(0, 1)] = 0;
  const auto keys = build_removal_keys(two, SameIndexTable{5});
  ASSERT_EQ(keys.size(), 1u);
  // Low 32 bits hold the same-index entry 5, bits 32 to 39 the lower card 0 and bits 40 to 47 the
  // higher card 1, giving 5 + (1 << 40).
  EXPECT_EQ(keys[0], 5ull + (1ull << 40));
  // A list against itself pairs each hand with itself, so each key's low field equals its own hand
  // number.
  const SameIndexTable same = same_index_table(hl, hl);
  const auto all = build_removal_keys(hl, same);
  for (std::size_t h = 0; h < hl.size(); ++h) {
    EXPECT_EQ(all[h] & 0xFFFFFFFFull, h);
    EXPECT_EQ((all[h] >> 32) & 0xFF, hl.cards[h][0]);
    EXPECT_EQ((all[h] >> 40) & 0xFF, hl.cards[h][1]);
    // Nothing is stored above bit 47.
    EXPECT_EQ(all[h] >> 48, 0u);
  }
}

}  // namespace
}  // namespace kv

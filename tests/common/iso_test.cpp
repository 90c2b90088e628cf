/*
 * Tests suit permutations and the board symmetries built from them. It covers the fixed order of
 * the 24 permutations, how each one relabels cards, card lists and masks, and their inverses. It
 * checks which permutations a board and both players' hand lists leave unchanged, together with
 * the hand maps that carry each hand to its image. It also checks the card classes that group
 * dealable cards under a symmetry set. Expected images come from an oracle that rewrites a card's
 * suit letter, so the card arithmetic is never checked against itself, and tests that feed
 * malformed permutations first switch internal errors to throwing.
 */
#include "common/iso.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/range.h"

namespace kv {
namespace {

// Writes each suit image as one digit, so the identity reads "0123" and the digit at position i is
// the suit that suit i goes to.
std::string perm_text(const SuitPermutation& p) {
  std::string s;
  for (uint8_t b : p) s += static_cast<char>('0' + b);
  return s;
}

// Reverse of perm_text; it reads exactly the first four characters, so text must hold at least
// four digits.
SuitPermutation perm_of(const std::string& text) {
  SuitPermutation p{};
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(text[i] - '0');
  return p;
}

// A card text that fails to parse records a test failure and still pushes card 0, so the output
// stays aligned with the input texts.
std::vector<Card> cards_of(const std::vector<std::string>& texts) {
  std::vector<Card> out;
  for (const auto& t : texts) {
    const auto c = parse_card(t);
    EXPECT_TRUE(c.has_value()) << t;
    out.push_back(c.value_or(0));
  }
  return out;
}

Card card_of(const std::string& t) { return cards_of({t})[0]; }

// Every combo gets weight 1, so neither player's range can break a board symmetry.
Range full_range() {
  Range r;
  r.fill(1.0);
  return r;
}

void set_weight(Range& r, const std::string& a, const std::string& b, double w) {
  r[combo_index(card_of(a), card_of(b))] = w;
}

// Lists the set's permutations as text, in the order the set holds them, for comparison against
// the expected lists.
std::vector<std::string> perm_texts(const SymmetrySet& set) {
  std::vector<std::string> out;
  for (const auto& s : set) out.push_back(perm_text(s.perm));
  return out;
}

// The image of a card written as text, by relabelling its suit letter: an oracle
// independent of the card arithmetic.
std::string image_text(const SuitPermutation& p, const std::string& card) {
  // p[s] is the index of the suit that suit s goes to: under "1023", "Ac" has s = 0 and p[0] = 1,
  // so it becomes "Ad".
  const std::string suits = "cdhs";
  const std::size_t s = suits.find(card[1]);
  return std::string{card[0], suits[p[s]]};
}

// Checks every hand map of a symmetry against the relabelled card texts and weights.
void check_hand_maps(const SuitSymmetry& sym, const HandList& oop, const HandList& ip) {
  // hand_maps[0] is checked against the first list and hand_maps[1] against the second.
  const HandList* lists[2] = {&oop, &ip};
  for (int player = 0; player < 2; ++player) {
    const HandList& h = *lists[player];
    const auto& map = sym.hand_maps[player];
    ASSERT_EQ(map.size(), h.size());
    for (std::size_t k = 0; k < h.size(); ++k) {
      ASSERT_LT(map[k], h.size());
      // Both sides are sorted before comparing because the image hand may store its two cards in
      // the other order.
      std::vector<std::string> want = {image_text(sym.perm, format_card(h.cards[k][0])),
                                       image_text(sym.perm, format_card(h.cards[k][1]))};
      std::vector<std::string> got = {format_card(h.cards[map[k]][0]), format_card(h.cards[map[k]][1])};
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << perm_text(sym.perm) << " hand " << k;
      // A symmetry must also keep weights: the image hand must carry exactly the same weight,
      // compared without tolerance.
      ASSERT_EQ(h.weights[map[k]], h.weights[k]);
    }
  }
}

TEST(SuitPermutations, FixedOrder) {
  // permutation_position must return each permutation's index in this list, e.g. 3 for "0213".
  const std::vector<std::string> expected = {"0123", "1023", "2013", "0213", "1203", "2103", "3120", "1320",
                                             "2310", "3210", "1230", "2130", "3021", "0321", "2301", "3201",
                                             "0231", "2031", "3012", "0312", "1302", "3102", "0132", "1032"};
  const auto& perms = all_suit_permutations();
  ASSERT_EQ(perms.size(), NUM_SUIT_PERMUTATIONS);
  for (std::size_t i = 0; i < perms.size(); ++i) {
    EXPECT_EQ(perm_text(perms[i]), expected[i]) << i;
    EXPECT_EQ(permutation_position(perms[i]), i);
  }
  // The generator appends to what the list already holds.
  std::vector<SuitPermutation> out = {IDENTITY_PERMUTATION};
  SuitPermutation buffer = IDENTITY_PERMUTATION;
  // out already holds one entry, so the 24 generated permutations land at indices 1 to 24 and are
  // compared there against the fixed list.
  suit_permutations(buffer, 4, out);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_TRUE(std::equal(perms.begin(), perms.end(), out.begin() + 1));
}

TEST(SuitPermutations, CardImagesAndInverses) {
  // For each permutation, the card images must match the oracle and the inverse must undo every
  // image. The images must also cover all 52 bits of the mask, which makes the relabelling a
  // bijection on the deck.
  for (const SuitPermutation& p : all_suit_permutations()) {
    const SuitPermutation v = inverse_permutation(p);
    CardMask seen = 0;
    for (Card c = 0; c < 52; ++c) {
      const Card img = permute_card(p, c);
      EXPECT_EQ(format_card(img), image_text(p, format_card(c)));
      EXPECT_EQ(permute_card(v, img), c);
      seen |= card_bit(img);
    }
    EXPECT_EQ(seen, (CardMask{1} << 52) - 1);
    const std::vector<Card> some = cards_of({"As", "2c", "Td", "7h"});
    const std::vector<Card> imgs = permute_cards(p, some);
    EXPECT_EQ(permute_mask(p, card_mask(some)), card_mask(imgs));
    // is_identity must hold for exactly one of the 24 permutations, "0123".
    EXPECT_EQ(is_identity(p), perm_text(p) == "0123");
  }
  // 1203 sends c to d, d to h and h to c, so its inverse sends d to c, h to d and c to h, which is
  // "2013". 0321 swaps d and s and is its own inverse.
  EXPECT_EQ(perm_text(inverse_permutation(perm_of("1203"))), "2013");
  EXPECT_EQ(perm_text(inverse_permutation(perm_of("0321"))), "0321");
}

TEST(SuitPermutations, BadBytesAreBrokenInvariants) {
  // Switches broken invariants to throwing InternalError so that EXPECT_THROW can observe them.
  set_internal_error_mode(InternalErrorMode::Throw);
  // Suit byte 4 lies outside 0..3, {0,0,2,3} repeats suit 0 and is no permutation, and
  // card_classes must reject byte 9 as well.
  EXPECT_THROW(permute_card(SuitPermutation{0, 1, 4, 3}, card_of("2h")), InternalError);
  EXPECT_THROW(inverse_permutation(SuitPermutation{0, 0, 2, 3}), InternalError);
  const std::vector<Card> cards = cards_of({"Ad"});
  const std::vector<SuitPermutation> bad = {SuitPermutation{9, 1, 2, 3}};
  EXPECT_THROW(card_classes(cards, bad), InternalError);
}

TEST(BoardSymmetries, BoardTextures) {
  struct Case {
    std::vector<std::string> board;
    std::vector<std::string> symmetries;
  };
  // With full ranges for both players only the board decides. The expected lists follow the
  // generator order with the identity left out: monotone spades admits the five other orders of c,
  // d and h, "0321" swaps d and s, and "0213" swaps d and h.
  const std::vector<Case> cases = {
      {{"As", "Kd", "7h"}, {}},
      {{"As", "Ks", "7s"}, {"1023", "2013", "0213", "1203", "2103"}},
      {{"Ah", "Kh", "7c"}, {"0321"}},
      {{"Ah", "Ad", "Kc"}, {"0213"}},  // hearts and diamonds swap: Ah <-> Ad
      {{"As", "Ks", "7s", "2h"}, {"1023"}},
      {{"Ac", "Ad", "Ah", "As"}, {}},  // filled in below: all 23 non-identity
  };
  for (const Case& c : cases) {
    const std::vector<Card> board = cards_of(c.board);
    const HandList oop = build_hand_list(full_range(), board);
    const HandList ip = build_hand_list(full_range(), board);
    const SymmetrySet set = board_symmetries(board, oop, ip);
    std::vector<std::string> want = c.symmetries;
    // Only the four-aces board starts with "Ac"; every relabelling keeps it, so all 23
    // non-identity permutations are appended in generator order.
    if (c.board.size() == 4 && c.board[0] == "Ac") {
      for (std::size_t i = 1; i < 24; ++i) want.push_back(perm_text(all_suit_permutations()[i]));
    }
    // The message prints only the first three board cards.
    EXPECT_EQ(perm_texts(set), want) << c.board[0] << c.board[1] << c.board[2];
    for (const auto& sym : set) check_hand_maps(sym, oop, ip);
  }
}

TEST(BoardSymmetries, RangesThatBreakTheSymmetry) {
  // On this board "0321" (swapping d and s) is the only symmetry, so each block below weights
  // hands that it pairs.
  const std::vector<Card> two_tone = cards_of({"Ah", "Kh", "7c"});
  {
    // Ad Kd weighted differently from As Ks for OOP: no symmetry left.
    Range r = full_range();
    set_weight(r, "Ad", "Kd", 0.5);
    const HandList oop = build_hand_list(r, two_tone);
    const HandList ip = build_hand_list(full_range(), two_tone);
    EXPECT_TRUE(board_symmetries(two_tone, oop, ip).empty());
    // hand_symmetry rejects the permutation on weights alone, while map_hands_under_permutation
    // still finds an image for every hand.
    EXPECT_FALSE(hand_symmetry(perm_of("0321"), oop, ip));
    // The hand maps still exist; only the weights differ.
    EXPECT_TRUE(map_hands_under_permutation(perm_of("0321"), oop));
    // The same for IP alone.
    EXPECT_TRUE(board_symmetries(two_tone, ip, oop).empty());
  }
  {
    // Ad Kd present but As Ks absent (weight 0): the hand map itself fails.
    Range r = full_range();
    // Weight 0 drops AsKs from the hand list, so AdKd has no image and the hand map itself fails,
    // not just the weights.
    set_weight(r, "As", "Ks", 0.0);
    const HandList oop = build_hand_list(r, two_tone);
    EXPECT_FALSE(map_hands_under_permutation(perm_of("0321"), oop));
    EXPECT_TRUE(board_symmetries(two_tone, oop, build_hand_list(full_range(), two_tone)).empty());
  }
  {
    // Equal weights on both hands keep the symmetry, whatever the weight.
    Range r = full_range();
    set_weight(r, "Ad", "Kd", 0.25);
    set_weight(r, "As", "Ks", 0.25);
    const HandList oop = build_hand_list(r, two_tone);
    const HandList ip = build_hand_list(full_range(), two_tone);
    const SymmetrySet set = board_symmetries(two_tone, oop, ip);
    EXPECT_EQ(perm_texts(set), std::vector<std::string>{"0321"});
    for (const auto& sym : set) check_hand_maps(sym, oop, ip);
  }
  {
    // Monotone board with 2c3c weighted apart: only the permutations fixing clubs
    // (and spades, for the board) survive.
    const std::vector<Card> monotone = cards_of({"As", "Ks", "7s"});
    Range r = full_range();
    set_weight(r, "2c", "3c", 0.5);
    const HandList oop = build_hand_list(full_range(), monotone);
    const HandList ip = build_hand_list(r, monotone);
    const SymmetrySet set = board_symmetries(monotone, oop, ip);
    // Permutations that fix spades reorder c, d and h; of those, only "0213" also fixes clubs and
    // so keeps 2c3c at its own weight.
    EXPECT_EQ(perm_texts(set), std::vector<std::string>{"0213"});
    for (const auto& sym : set) check_hand_maps(sym, oop, ip);
  }
}

TEST(MapHands, IdentityAndRepeatedLookups) {
  // Only three hands are in range, with distinct weights 1, 2 and 3.
  const std::vector<Card> board = cards_of({"2c", "5d", "9h"});
  Range r{};
  set_weight(r, "Ac", "Kd", 1.0);
  set_weight(r, "Ad", "Kc", 2.0);
  set_weight(r, "Ah", "Ks", 3.0);
  const HandList h = build_hand_list(r, board);
  ASSERT_EQ(h.size(), 3u);
  // The identity maps each hand to its own index.
  const auto id = map_hands_under_permutation(IDENTITY_PERMUTATION, h);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (std::vector<uint32_t>{0, 1, 2}));
  // 1023 swaps clubs and diamonds: AcKd <-> AdKc; AhKs has no partner change.
  const auto swap = map_hands_under_permutation(perm_of("1023"), h);
  ASSERT_TRUE(swap);
  // Positions come from hand_of rather than being assumed, since the order of hands in the list is
  // decided by build_hand_list.
  const uint32_t acKd = static_cast<uint32_t>(h.hand_of(combo_index(card_of("Ac"), card_of("Kd"))));
  const uint32_t adKc = static_cast<uint32_t>(h.hand_of(combo_index(card_of("Ad"), card_of("Kc"))));
  EXPECT_EQ((*swap)[acKd], adKc);
  EXPECT_EQ((*swap)[adKc], acKd);
  // 0132 sends AhKs to AsKh, which is absent.
  EXPECT_FALSE(map_hands_under_permutation(perm_of("0132"), h));
  // The pair is given as Kd Ac, reversed from the range entry, and the lookup still finds AdKc
  // after the swap.
  const HandPairIndex index = index_hand_pairs(h);
  EXPECT_EQ(map_pair_under_permutation(perm_of("1023"), {card_of("Kd"), card_of("Ac")}, index), adKc);
  // Relies on hand 2 being AhKs: the other two hands hold no heart or spade and would map to
  // themselves under "0132".
  EXPECT_FALSE(map_pair_under_permutation(perm_of("0132"), h.cards[2], index));
  // An empty list maps trivially.
  EXPECT_TRUE(map_hands_under_permutation(perm_of("3210"), HandList{}));
}

// Checks that each member is carried onto its representative by its permutation.
void check_members(const std::vector<Card>& cards, const std::vector<SuitPermutation>& perms,
                   const std::vector<CardClass>& classes) {
  // Every card must be classed; each member points to an earlier representative and records the
  // permutation that carries it onto that representative.
  ASSERT_EQ(classes.size(), cards.size());
  for (std::size_t k = 0; k < cards.size(); ++k) {
    ASSERT_NE(classes[k].kind, CardClassKind::Unassigned);
    if (classes[k].kind != CardClassKind::Member) continue;
    const uint32_t rep = classes[k].representative;
    ASSERT_LT(rep, k);
    ASSERT_EQ(classes[rep].kind, CardClassKind::Representative);
    ASSERT_LT(classes[k].permutation, perms.size());
    EXPECT_EQ(permute_card(perms[classes[k].permutation], cards[k]), cards[rep]);
  }
}

TEST(CardClasses, SmallLists) {
  const std::vector<Card> cards = cards_of({"Ad", "As", "Ac"});
  // "0321" sends Ad to As, so As joins Ad's class by permutation 0, while Ac is fixed by it and
  // stays a representative.
  const std::vector<SuitPermutation> swap_ds = {perm_of("0321")};
  const auto classes = card_classes(cards, swap_ds);
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0].kind, CardClassKind::Representative);
  EXPECT_EQ(classes[1].kind, CardClassKind::Member);
  EXPECT_EQ(classes[1].representative, 0u);
  EXPECT_EQ(classes[1].permutation, 0u);
  EXPECT_EQ(classes[2].kind, CardClassKind::Representative);

  // With no permutations no card can join another, so every card is a representative.
  for (const auto& c : card_classes(cards, std::vector<SuitPermutation>{})) {
    EXPECT_EQ(c.kind, CardClassKind::Representative);
  }

  // A three-cycle with its inverse: each member records the other permutation.
  const std::vector<SuitPermutation> cycle = {perm_of("1203"), perm_of("2013")};
  const std::vector<Card> aces = cards_of({"Ac", "Ad", "Ah", "As"});
  // The recorded permutation is the one that takes a member back, which is the inverse of the one
  // that reached it, so the list must hold both.
  const auto ac = card_classes(aces, cycle);
  EXPECT_EQ(ac[0].kind, CardClassKind::Representative);
  EXPECT_EQ(ac[1].kind, CardClassKind::Member);  // Ad = 1203(Ac), back by 2013
  EXPECT_EQ(ac[1].permutation, 1u);
  EXPECT_EQ(ac[2].kind, CardClassKind::Member);  // Ah = 2013(Ac), back by 1203
  EXPECT_EQ(ac[2].permutation, 0u);
  // As is fixed by both three-cycles.
  EXPECT_EQ(ac[3].kind, CardClassKind::Representative);
  check_members(aces, cycle, ac);
}

TEST(CardClasses, DealtCardsOfSymmetricBoards) {
  struct Case {
    std::vector<std::string> board;
    std::size_t representatives;
  };
  const std::vector<Case> cases = {
      {{"As", "Kd", "7h"}, 49},            // no symmetry
      {{"As", "Ks", "7s"}, 13 + 10},       // c, d, h collapse; the ten other spades stay
      {{"Ah", "Kh", "7c"}, 13 + 11 + 12},  // d, s collapse; hearts and clubs stay
  };
  for (const Case& c : cases) {
    const std::vector<Card> board = cards_of(c.board);
    const HandList oop = build_hand_list(full_range(), board);
    const HandList ip = build_hand_list(full_range(), board);
    // symmetry_permutations takes the permutations out of the board's symmetry set, the same set
    // checked in BoardTextures.
    const std::vector<SuitPermutation> perms = symmetry_permutations(board_symmetries(board, oop, ip));
    std::vector<Card> dealable;
    const CardMask used = card_mask(board);
    // The dealable cards are the 49 off-board cards, in card order.
    for (Card x = 0; x < 52; ++x) {
      if ((used & card_bit(x)) == 0) dealable.push_back(x);
    }
    const auto classes = card_classes(dealable, perms);
    check_members(dealable, perms, classes);
    const std::size_t reps = static_cast<std::size_t>(std::count_if(
        classes.begin(), classes.end(), [](const CardClass& k) { return k.kind == CardClassKind::Representative; }));
    EXPECT_EQ(reps, c.representatives) << c.board[0] << c.board[1] << c.board[2];
    // Every card of a class is the image of the representative under some symmetry.
    for (std::size_t k = 0; k < dealable.size(); ++k) {
      if (classes[k].kind != CardClassKind::Member) continue;
      const Card rep = dealable[classes[k].representative];
      bool reached = false;
      // Also checks the forward direction: some symmetry must take the representative to the
      // member.
      for (const auto& p : perms) reached = reached || permute_card(p, rep) == dealable[k];
      EXPECT_TRUE(reached);
    }
  }
}

TEST(CardClasses, NotClosedUnderInversionIsABrokenInvariant) {
  set_internal_error_mode(InternalErrorMode::Throw);
  // 1203 reaches Ad from Ac, so Ad's entry needs 2013 to point back, and the missing 2013 is
  // reported with the message below.
  const std::vector<SuitPermutation> open = {perm_of("1203")};  // inverse 2013 missing
  const std::vector<Card> cards = cards_of({"Ac", "Ad"});
  try {
    card_classes(cards, open);
    // Reached only if card_classes returns normally.
    ADD_FAILURE() << "no internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "symmetry set not closed under inversion");
  }
  // Only needed inverses are looked up: without an image in the list there is no stop.
  const auto lone = card_classes(cards_of({"Ac", "Kc"}), open);
  EXPECT_EQ(lone[0].kind, CardClassKind::Representative);
  EXPECT_EQ(lone[1].kind, CardClassKind::Representative);
}

}  // namespace
}  // namespace kv

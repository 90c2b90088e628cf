/*
 * Tests for turning range text into weights and weights into hand lists. parse_range_weights
 * returns either a Range indexed by combo or an error string. The error rows fix which fault is
 * reported first: an unparsable token beats a wrong count, and a wrong count beats a too-large
 * weight. build_hand_list keeps the combos with a weight above zero that no board card touches.
 * check_invariants checks the lists and map it builds, and collect_live_combos is checked against
 * a walk in index order.
 */
#include "common/range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv {
namespace {

// n copies of token joined by sep.
std::string repeat(const std::string& token, std::size_t n, const std::string& sep = " ") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // The separator goes before every token but the first, so repeat("1", 3) gives "1 1 1" and n =
    // 0 gives an empty string.
    if (i) s += sep;
    s += token;
  }
  return s;
}

// 1326 ones with token at position at.
std::string ones_with(std::size_t at, const std::string& token) {
  std::string s;
  // Only position at differs, so the count stays at 1326 and the row tests that one token alone,
  // for example "abc" at 700 among 1325 ones.
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    if (i) s += ' ';
    s += i == at ? token : "1";
  }
  return s;
}

TEST(RangeParse, ErrorTable) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Shared tail of every too-large message; each row prefixes "range weight" and the offending
  // token exactly as written.
  const std::string too_large = " is too large: weights must be finite and at most 1000000";
  const Case cases[] = {
      {"", "expected 1326 weights, got 0"},
      {" \t\n ", "expected 1326 weights, got 0"},
      {repeat("1", 1327), "expected 1326 weights, got 1327"},
      {repeat("1", 1325), "expected 1326 weights, got 1325"},
      {ones_with(700, "abc"), "bad float in range: invalid float literal"},
      {"1 1 1 1 1 abc", "bad float in range: invalid float literal"},  // the count is never looked at
      {repeat("1", 2000) + " 0x10", "bad float in range: invalid float literal"},
      {ones_with(0, "1,5"), "bad float in range: invalid float literal"},
      // Weights above the bound, up to those that would be infinite in single precision.
      {ones_with(5, "inf"), "range weight inf" + too_large},
      {ones_with(5, "+Infinity"), "range weight +Infinity" + too_large},
      {ones_with(1325, "1e39"), "range weight 1e39" + too_large},
      {ones_with(3, "3.4028236e38"), "range weight 3.4028236e38" + too_large},
      {ones_with(3, "1e400"), "range weight 1e400" + too_large},  // overflows to inf while parsing
      {ones_with(3, "3.4028235677973366e38"), "range weight 3.4028235677973366e38" + too_large},
      // 1e38 passed an older check and turned every value of a solve into NaN.
      {ones_with(0, "1e38"), "range weight 1e38" + too_large},
      {ones_with(9, "1000000.0000000001"), "range weight 1000000.0000000001" + too_large},
      {ones_with(9, "1000001"), "range weight 1000001" + too_large},
      // A too-large weight does not hide a wrong count or a bad token.
      {repeat("inf", 3), "expected 1326 weights, got 3"},
      {"inf abc", "bad float in range: invalid float literal"},
  };
  // Every row must fail. Messages are trimmed to 60 characters because most texts run to thousands
  // of characters.
  for (const Case& c : cases) {
    const auto got = parse_range_weights(c.text);
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(got.error(), c.error) << c.text.substr(0, 60);
  }
}

TEST(RangeParse, ReportsFirstTooLargeToken) {
  // The bound itself is accepted, so the check is strictly greater than 1000000.
  std::string s = ones_with(10, "1e6");  // fine: the bound itself
  auto r = parse_range_weights(s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[10], 1e6);
  // Two too-large tokens at 20 and 30: the error names the earlier one, 5e38. The trailing space
  // after the last token is also accepted.
  std::vector<std::string> toks(NUM_COMBOS, "1");
  toks[20] = "5e38";
  toks[30] = "inf";
  std::string t;
  for (auto& x : toks) t += x + " ";
  r = parse_range_weights(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "range weight 5e38 is too large: weights must be finite and at most 1000000");
}

TEST(RangeParse, AcceptedNumbersAndSeparators) {
  // Mixed separators, including Unicode white space, and every number form.
  std::string s = "\n\t 1e-3\t.5\r\n5.\v+2\f-1\xC2\x85-INFINITY\xC2\xA0NaN\xE3\x80\x80-inf 0 -0 999999.5 1E2";
  // The 12 explicit numbers fill indices 0 to 11. The remaining 1314 weights are 0.25, joined by
  // U+2028 line separators.
  const std::size_t given = 12;
  s += " " + repeat("0.25", NUM_COMBOS - given, "\xE2\x80\xA8") + " \t\n";
  const auto r = parse_range_weights(s);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Range& w = *r;
  EXPECT_EQ(w[0], 1e-3);
  EXPECT_EQ(w[1], 0.5);
  EXPECT_EQ(w[2], 5.0);
  EXPECT_EQ(w[3], 2.0);
  EXPECT_EQ(w[4], -1.0);
  // The upper bound is one-sided: -inf and NaN pass the parser, while +inf is refused.
  EXPECT_EQ(w[5], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(w[6]));
  EXPECT_EQ(w[7], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(w[8], 0.0);
  // -0 compares equal to 0, so only signbit shows the sign was kept.
  EXPECT_TRUE(std::signbit(w[9]));
  EXPECT_EQ(w[10], 999999.5);
  EXPECT_EQ(w[11], 100.0);
  EXPECT_EQ(w[12], 0.25);
  EXPECT_EQ(w[1325], 0.25);
}

TEST(RangeParse, WeightsLandInComboOrder) {
  std::string s;
  // Weight i sits at index i. The largest, 1325, is well under the bound.
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) s += std::to_string(i) + " ";
  const auto r = parse_range_weights(s);
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) EXPECT_EQ((*r)[i], static_cast<double>(i));
}

// position has one entry per combo, holding the combo's index in the list or NO_HAND. combos rise
// strictly, and each hand's cards are ordered low to high and map back to its combo.
void check_invariants(const HandList& hl) {
  ASSERT_EQ(hl.cards.size(), hl.size());
  ASSERT_EQ(hl.weights.size(), hl.size());
  ASSERT_EQ(hl.position.size(), NUM_COMBOS);
  std::size_t present = 0;
  // Counting the mapped entries catches stray positions that point at no hand.
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) present += hl.position[i] != NO_HAND;
  EXPECT_EQ(present, hl.size());
  for (std::size_t k = 0; k < hl.size(); ++k) {
    if (k > 0) {
      EXPECT_LT(hl.combos[k - 1], hl.combos[k]);
    }
    EXPECT_EQ(hl.position[hl.combos[k]], k);
    EXPECT_LT(hl.cards[k][0], hl.cards[k][1]);
    EXPECT_EQ(combo_index(hl.cards[k][0], hl.cards[k][1]), hl.combos[k]);
  }
}

TEST(HandListBuild, TripDeucesBoardWithFullRange) {
  Range r;
  r.fill(1.0);
  const Card board[] = {0, 1, 2};  // 2c 2d 2h
  const HandList hl = build_hand_list(r, board);
  check_invariants(hl);
  EXPECT_EQ(hl.size(), 1176u);  // 49 * 48 / 2
  // With cards 0 to 2 dead, the lowest live pair is lo 3, hi 4. Its index is hi*(hi-1)/2+lo =
  // 4*3/2+3 = 9.
  EXPECT_EQ(hl.combos[0], 9u);  // 2s 3c
  EXPECT_EQ(hl.cards[0], (std::array<Card, 2>{3, 4}));
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    const auto c = combo_cards(i);
    const bool touches = c[0] <= 2;  // the lower card is a board card whenever either is
    EXPECT_EQ(hl.position[i] == NO_HAND, touches) << i;
    EXPECT_EQ(hl.contains(i), !touches);
  }
  EXPECT_EQ(hl.hand_mask(0), (CardMask{1} << 3) | (CardMask{1} << 4));
}

TEST(HandListBuild, WhichWeightsMakeHandsLive) {
  Range r;
  r.fill(0.0);
  // All zero weights: the list is empty even with nothing dead.
  const HandList none = build_hand_list(r, {});
  check_invariants(none);
  EXPECT_TRUE(none.empty());
  for (uint64_t p : none.position) EXPECT_EQ(p, NO_HAND);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only weights strictly above zero survive. -1, NaN, -inf and -0 are dropped; 1e-300, 2.5, the
  // subnormal and 7 are kept.
  r[5] = -1.0;
  r[6] = nan;
  r[7] = -inf;
  r[8] = -0.0;
  r[9] = 1e-300;
  r[10] = 2.5;
  r[11] = 4.9e-324;                            // smallest subnormal: above 0
  // 1325 is hi 51, lo 50: 51*50/2+50.
  r[1325] = 7.0;                               // Ah As
  const HandList hl = build_hand_list(r, {});  // empty board: nothing is dead
  check_invariants(hl);
  ASSERT_EQ(hl.size(), 4u);
  EXPECT_EQ(hl.combos, (std::vector<ComboIndex>{9, 10, 11, 1325}));
  EXPECT_EQ(hl.weights, (std::vector<double>{1e-300, 2.5, 4.9e-324, 7.0}));
  EXPECT_EQ(hl.hand_of(1325), 3u);
  EXPECT_EQ(hl.hand_of(6), NO_HAND);

  // Combos 9, 10 and 11 use cards 0, 1, 3, 4 and 5, so cards 20 and 30 leave them live.
  const Card board[] = {51, 20, 30};  // As blocks the last hand
  const HandList hb = build_hand_list(r, board);
  check_invariants(hb);
  EXPECT_EQ(hb.combos, (std::vector<ComboIndex>{9, 10, 11}));
}

TEST(HandListBuild, CollectLiveCombosFollowsTheTable) {
  Range r;
  // Every third combo gets weight 1+i, so even combo 0 is live, with weight 1.
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) r[i] = (i % 3 == 0) ? 1.0 + static_cast<double>(i) : 0.0;
  const CardMask dead = (CardMask{1} << 12) | (CardMask{1} << 40);
  const ComboTable table = all_combos();
  const auto live = collect_live_combos(table, r, dead);
  std::size_t expect = 0;
  for (unsigned hi = 1; hi < NUM_CARDS; ++hi) {
    for (unsigned lo = 0; lo < hi; ++lo) {
      // The outer loop on hi and the inner loop on lo visit indices in rising order. For example,
      // hi 2, lo 1 gives 2. The live list must therefore match in that order.
      const ComboIndex i = hi * (hi - 1) / 2 + lo;
      if (i % 3 != 0 || lo == 12 || hi == 12 || lo == 40 || hi == 40) continue;
      ASSERT_LT(expect, live.size());
      EXPECT_EQ(live[expect].index, i);
      EXPECT_EQ(live[expect].lo, lo);
      EXPECT_EQ(live[expect].hi, hi);
      EXPECT_EQ(live[expect].weight, 1.0 + static_cast<double>(i));
      ++expect;
    }
  }
  EXPECT_EQ(live.size(), expect);
}

TEST(HandListBuild, DefaultHandListIsEmptyWithFullMap) {
  // A default-constructed list already carries the full map, every entry NO_HAND.
  const HandList hl;
  EXPECT_TRUE(hl.empty());
  EXPECT_EQ(hl.position.size(), NUM_COMBOS);
  for (uint64_t p : hl.position) EXPECT_EQ(p, NO_HAND);
}

}  // namespace
}  // namespace kv

// Combination cards, river rankings, the one-opponent showdown computations and the
// precision dispatch, checked against direct enumeration: every opponent holding is
// tested for card overlap and compared with evaluate_seven, hand by hand.
#include "multiway/showdown/showdown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/fatal.h"
#include "multiway/showdown_fixtures.h"

namespace kv {
namespace {

// The weight that about one live combination in ten gets in random_reach.
constexpr double REPEATED_WEIGHT = 0.25;

class ShowdownTest : public ::testing::Test {
 protected:
  // Internal errors are switched to throwing here, once for the whole suite, so that the tests
  // below can catch InternalError and compare its text.
  static void SetUpTestSuite() { set_internal_error_mode(InternalErrorMode::Throw); }
};

const char* const BOARDS[] = {
    "AsKsQsJsTs",  // royal flush on board: everybody plays the board
    "2c2d7h7sKc",  // two pair on board: many ties
    "Ah9d5c3s2h",  // straight possible, mostly distinct strengths
    "KhQh7h4h2c",  // flush board
    "8c8d8h8sAd",  // quads on board
};

// ---------------------------------------------------------------------------

TEST_F(ShowdownTest, ComboCardsFollowComboIndexOrder) {
  // The indices asserted below are consistent with index = hi*(hi-1)/2 + lo for cards lo < hi:
  // (0,3) gives 3 and (50,51) gives 1275 + 50 = 1325, the last of the 1326 combinations.
  const auto all = build_combo_cards();
  ASSERT_EQ(all.size(), NUM_COMBOS);
  EXPECT_EQ(all[0], (std::array<Card, 2>{0, 1}));
  EXPECT_EQ(all[1], (std::array<Card, 2>{0, 2}));
  EXPECT_EQ(all[2], (std::array<Card, 2>{1, 2}));
  EXPECT_EQ(all[3], (std::array<Card, 2>{0, 3}));
  EXPECT_EQ(all[1325], (std::array<Card, 2>{50, 51}));
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    const auto c = COMBO_CARDS[i];
    ASSERT_LT(c[0], c[1]);
    ASSERT_EQ(combo_index(c[0], c[1]), i);
    ASSERT_EQ(c, all[i]);
    ASSERT_EQ(c, kv::combo_cards(static_cast<ComboIndex>(i)));
  }
  // combo_cards(a, b) behaves as the half-open range [a, b): equal or reversed ends give nothing,
  // and 1324..1326 gives two combinations.
  EXPECT_TRUE(combo_cards(5, 5).empty());
  EXPECT_TRUE(combo_cards(7, 3).empty());
  EXPECT_EQ(combo_cards(1324, 1326).size(), 2u);

  // COMBO_CARDS is index-checked: one past the end throws instead of reading out of bounds.
  try {
    (void)COMBO_CARDS[1326];
    FAIL() << "no stop";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "combo index out of range: 1326");
  }
  // A range whose end is past 1326 throws, and the message names 1326, the first index out of
  // range, not the requested end 1327.
  try {
    (void)combo_cards(1320, 1327);
    FAIL() << "no stop";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "combo index out of range: 1326");
  }
}

TEST_F(ShowdownTest, RiverRankingOrdersByStrengthWithTieGroups) {
  for (const char* text : BOARDS) {
    SCOPED_TRACE(text);
    const auto board = board_of(text);
    const RiverRanking r = river_ranking(board);
    // A five-card board leaves 47 unseen cards, so C(47,2) = 1081 combinations are ranked and 1326
    // - 1081 = 245 touch the board.
    ASSERT_EQ(r.order.size(), 1081u);
    ASSERT_EQ(r.group_of.size(), NUM_COMBOS);
    // group_start holds one start per group plus a final sentinel equal to order.size(), so group
    // g spans [group_start[g], group_start[g+1]).
    ASSERT_GE(r.group_start.size(), 2u);
    EXPECT_EQ(r.group_start.front(), 0u);
    EXPECT_EQ(r.group_start.back(), 1081u);
    EXPECT_EQ(r.board, mask_of(board));
    std::size_t blocked = 0;
    for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
      const bool touches = (combo_bits(h) & mask_of(board)) != 0;
      blocked += touches;
      EXPECT_EQ(r.group_of[h] == NO_GROUP, touches) << h;
    }
    EXPECT_EQ(blocked, 245u);
    // Positions agree with the groups, and strengths with the group order.
    const std::size_t groups = r.group_start.size() - 1;
    for (std::size_t g = 0; g < groups; ++g) {
      ASSERT_LT(r.group_start[g], r.group_start[g + 1]);
      for (std::size_t p = r.group_start[g]; p < r.group_start[g + 1]; ++p) {
        EXPECT_EQ(r.group_of[r.order[p]], g);
        if (p > r.group_start[g]) {
          // Within a group the combinations are listed in increasing index order, so ties have a
          // fixed order.
          EXPECT_LT(r.order[p - 1], r.order[p]);
          EXPECT_EQ(strength(r.order[p - 1], board), strength(r.order[p], board));
        }
      }
      if (g > 0) {
        // The last member of group g-1 is strictly weaker than the first of group g, so groups
        // ascend in strength.
        EXPECT_LT(strength(r.order[r.group_start[g] - 1], board), strength(r.order[r.group_start[g]], board));
      }
    }
    // Pairwise: a lower group number means a strictly weaker hand, the same group a tie.
    for (std::size_t x = 0; x < NUM_COMBOS; x += 7) {
      for (std::size_t y = 0; y < NUM_COMBOS; y += 5) {
        if (r.group_of[x] == NO_GROUP || r.group_of[y] == NO_GROUP) continue;
        const HandRank sx = strength(x, board), sy = strength(y, board);
        EXPECT_EQ(r.group_of[x] < r.group_of[y], sx < sy);
        EXPECT_EQ(r.group_of[x] == r.group_of[y], sx == sy);
      }
    }
    EXPECT_GE(r.group_start.capacity(), r.group_start.size());
  }
  const RiverRanking royal = river_ranking(board_of("AsKsQsJsTs"));
  EXPECT_EQ(royal.group_start, (std::vector<std::uint32_t>{0, 1081}));
  // On a board that plays for everybody all 1081 hands form one group, and the test pins the
  // vector's capacity at 4 even then.
  EXPECT_EQ(royal.group_start.capacity(), 4u);
}

TEST_F(ShowdownTest, RiverRankingNeedsFiveCards) {
  for (const char* text : {"AsKsQsJs", "AsKsQsJsTs9s", ""}) {
    std::vector<Card> b;
    if (*text) b = board_of(text);
    // Four, six or zero board cards are all refused; the empty text skips board_of and passes an
    // empty board.
    EXPECT_THROW(river_ranking(b), InternalError) << text;
  }
}

// ---------------------------------------------------------------------------
// One opponent against direct enumeration.

struct OneOpponentOracle {
  std::vector<double> unblocked, vs_first;
};

// This is the reference for one opponent. For each hero hand clear of the board, it sums the
// opponent reach over combinations sharing no card with the hero: a win counts in full and a tie
// counts half. Opponent combinations on the board are not skipped here, so the comparison relies
// on the reach being zero on them.
OneOpponentOracle oracle_one(const std::vector<std::uint16_t>& hero, const std::vector<double>& r,
                             const std::vector<Card>& board) {
  const CardMask bm = mask_of(board);
  std::vector<HandRank> rank(NUM_COMBOS);
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) rank[h] = strength(h, board);
  OneOpponentOracle o{std::vector<double>(hero.size(), 0.0), std::vector<double>(hero.size(), 0.0)};
  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::size_t h = hero[i];
    if (combo_bits(h) & bm) continue;
    for (std::size_t v = 0; v < NUM_COMBOS; ++v) {
      if (r[v] == 0.0 || (combo_bits(v) & combo_bits(h))) continue;
      o.unblocked[i] += r[v];
      if (rank[h] > rank[v]) o.vs_first[i] += r[v];
      if (rank[h] == rank[v]) o.vs_first[i] += 0.5 * r[v];
    }
  }
  return o;
}

TEST_F(ShowdownTest, OneOpponentMatchesEnumeration) {
  std::mt19937_64 rng(11);
  const auto hero = hero_hands(1);
  for (const char* text : BOARDS) {
    const auto board = board_of(text);
    const CardMask bm = mask_of(board);
    const RiverRanking ranking = river_ranking(board);
    for (double density : {0.0, 0.05, 0.6, 1.0}) {
      SCOPED_TRACE(std::string(text) + " density " + std::to_string(density));
      const auto r = random_reach(rng, bm, density, REPEATED_WEIGHT);
      const auto want = oracle_one(hero, r, board);

      // Only one opponent is given, so vs_second and vs_both stay empty even though all three
      // parts are asked for.
      const auto dense = three_way_showdown_reach(ranking, hero, r, std::nullopt, {true, true, true}, {});
      expect_near_all(dense.unblocked, want.unblocked, 1e-9, "unblocked");
      expect_near_all(dense.vs_first, want.vs_first, 1e-9, "vs_first");
      EXPECT_TRUE(dense.vs_second.empty());
      EXPECT_TRUE(dense.vs_both.empty());

      const auto unb = three_way_unblocked_reach(hero, bm, r, std::nullopt, {});
      expect_near_all(unb, want.unblocked, 1e-9, "three_way_unblocked_reach");

      // The listed layout adds the same terms in the same order.
      std::vector<std::uint32_t> slot(NUM_COMBOS, NO_SLOT);
      for (std::size_t i = 0; i < hero.size(); ++i) slot[hero[i]] = static_cast<std::uint32_t>(i);
      const auto live = live_list(r);
      // The lists hold the slot map, the first opponent's live combinations (nonzero reach) and an
      // empty second list, because there is no second opponent.
      const ReachLists lists{std::span<const std::uint32_t>(slot), live, {}};
      // Only vs_first is asked for, yet unblocked is still filled and compared, because unblocked
      // is produced whatever the parts are.
      const auto listed = three_way_showdown_reach(ranking, hero, r, std::nullopt, {true, false, false}, lists);
      expect_bits_equal(listed.unblocked, dense.unblocked, "listed unblocked");
      expect_bits_equal(listed.vs_first, dense.vs_first, "listed vs_first");
      expect_bits_equal(three_way_unblocked_reach(hero, bm, r, std::nullopt, lists), unb, "listed unblocked reach");
    }
  }
}

TEST_F(ShowdownTest, OneOpponentEdgeCases) {
  const auto board = board_of("AsKsQsJsTs");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(1);
  std::mt19937_64 rng(5);
  const auto r = random_reach(rng, bm, 0.7, REPEATED_WEIGHT);

  // A board that plays for everybody: every share is half the unblocked weight.
  const auto s = three_way_showdown_reach(ranking, hero, r, std::nullopt, {true, false, false}, {});
  // Indexing results by h treats hero_hands(1) as every combination in index order.
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    if (combo_bits(h) & bm) {
      EXPECT_EQ(s.unblocked[h], 0.0);
      EXPECT_EQ(s.vs_first[h], 0.0);
    } else {
      EXPECT_GT(s.unblocked[h], 0.0);
      // Every hand ties with every compatible opponent hand here, so vs_first is exactly half of
      // unblocked.
      EXPECT_DOUBLE_EQ(s.vs_first[h], 0.5 * s.unblocked[h]);
    }
  }

  // The opponent's whole reach on the hero's own combination counts nothing.
  const std::uint16_t own = static_cast<std::uint16_t>(combo_index(0, 4));  // 2c3c
  std::vector<double> only_own(NUM_COMBOS, 0.0);
  // All of the opponent's reach sits on the hero's own two cards, so no opponent hand is
  // compatible and both sums must be 0.
  only_own[own] = 3.0;
  const std::vector<std::uint16_t> one_hero = {own};
  const auto o = three_way_showdown_reach(ranking, one_hero, only_own, std::nullopt, {true, false, false}, {});
  EXPECT_EQ(o.unblocked[0], 0.0);
  EXPECT_EQ(o.vs_first[0], 0.0);
  EXPECT_EQ(three_way_unblocked_reach(one_hero, bm, only_own, std::nullopt, {})[0], 0.0);

  // Dead cards: a hero hand holding one gets 0 however much reach is compatible.
  const CardMask dead = bm | (CardMask{1} << 0);
  std::vector<double> r2 = r;
  for (std::size_t h = 0; h < NUM_COMBOS; ++h)
    if (combo_bits(h) & dead) r2[h] = 0.0;
  const auto u = three_way_unblocked_reach(hero, dead, r2, std::nullopt, {});
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    if (combo_bits(h) & dead) {
      EXPECT_EQ(u[h], 0.0);
    }
  }

  // Empty reach and empty hero list; no shares asked.
  const std::vector<double> zero(NUM_COMBOS, 0.0);
  const auto z = three_way_showdown_reach(ranking, hero, zero, std::nullopt, {true, true, true}, {});
  for (double v : z.unblocked) EXPECT_EQ(v, 0.0);
  for (double v : z.vs_first) EXPECT_EQ(v, 0.0);
  // An empty hero list yields empty vectors for every part, even when all three are asked for.
  const auto e = three_way_showdown_reach(ranking, {}, r, std::nullopt, {true, true, true}, {});
  EXPECT_TRUE(e.unblocked.empty() && e.vs_first.empty() && e.vs_second.empty() && e.vs_both.empty());
  // With against_first off, unblocked still has one entry per hero hand. The second-opponent parts
  // are empty because there is only one opponent.
  const auto n = three_way_showdown_reach(ranking, hero, r, std::nullopt, {false, true, true}, {});
  EXPECT_EQ(n.unblocked.size(), NUM_COMBOS);
  EXPECT_TRUE(n.vs_first.empty() && n.vs_second.empty() && n.vs_both.empty());
  EXPECT_TRUE(three_way_unblocked_reach({}, bm, r, std::nullopt, {}).empty());
}

TEST_F(ShowdownTest, NutsAndWeakestHands) {
  // A board with no ties at the extremes: the nuts win everything compatible, the
  // weakest group (no ties there) wins nothing.
  const auto board = board_of("Ah9d5c3s2h");
  const RiverRanking ranking = river_ranking(board);
  std::mt19937_64 rng(3);
  const auto r = random_reach(rng, mask_of(board), 0.9, REPEATED_WEIGHT);
  const std::size_t g = ranking.group_start.size() - 1;
  // top is the strongest group, from its start to the end of the order; bottom, below, is group 0.
  const std::vector<std::uint16_t> top(ranking.order.begin() + ranking.group_start[g - 1], ranking.order.end());
  const auto s = three_way_showdown_reach(ranking, top, r, std::nullopt, {true, false, false}, {});
  const auto want_top = oracle_one(top, r, board);
  expect_near_all(s.vs_first, want_top.vs_first, 1e-12, "nuts");
  // The nuts lose to nothing: what they do not win outright they split.
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_GE(s.vs_first[i], 0.5 * s.unblocked[i] - 1e-12);
  const std::vector<std::uint16_t> bottom(ranking.order.begin(), ranking.order.begin() + ranking.group_start[1]);
  const auto b = three_way_showdown_reach(ranking, bottom, r, std::nullopt, {true, false, false}, {});
  const auto want = oracle_one(bottom, r, board);
  expect_near_all(b.vs_first, want.vs_first, 1e-12, "weakest");
}

TEST_F(ShowdownTest, BrokenInvariantsStop) {
  const auto board = board_of("2c2d7h7sKc");
  const RiverRanking ranking = river_ranking(board);
  const std::vector<double> r(NUM_COMBOS, 0.0);
  const std::vector<double> short_reach(100, 0.5);
  // 1326 is one past the last combination index.
  const std::vector<std::uint16_t> bad_hero = {1326};
  EXPECT_THROW(three_way_unblocked_reach(bad_hero, 0, r, std::nullopt, {}), InternalError);
  // A combination index beyond the reach vector.
  const std::vector<std::uint16_t> hero = {1000};
  // Hero hand 1000 is a valid combination but lies past the 100-entry reach vector, and both entry
  // points must refuse it.
  EXPECT_THROW(three_way_unblocked_reach(hero, 0, short_reach, std::nullopt, {}), InternalError);
  EXPECT_THROW(three_way_showdown_reach(ranking, hero, short_reach, std::nullopt, {true, false, false}, {}),
               InternalError);
  // A listed slot map that names a position beyond the hero list.
  std::vector<std::uint32_t> slot(NUM_COMBOS, NO_SLOT);
  // The hero list has one entry, so slot 7 names a position past its end.
  slot[ranking.order[500]] = 7;
  const ReachLists lists{std::span<const std::uint32_t>(slot), {}, {}};
  EXPECT_THROW(three_way_showdown_reach(ranking, hero, r, std::nullopt, {true, false, false}, lists), InternalError);
  // A ranking whose group starts run backwards.
  RiverRanking broken = ranking;
  // Group starts strictly increase in a valid ranking, so swapping starts 1 and 2 makes them run
  // backwards.
  std::swap(broken.group_start[1], broken.group_start[2]);
  EXPECT_THROW(three_way_showdown_reach(broken, hero, r, std::nullopt, {true, false, false}, {}), InternalError);
}

// ---------------------------------------------------------------------------
// Precision dispatch

TEST_F(ShowdownTest, PrecisionDispatch) {
  const auto board = board_of("KhQh7h4h2c");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(1);
  std::mt19937_64 rng(21);
  const auto r1 = random_reach(rng, bm, 0.3, REPEATED_WEIGHT);
  const auto r2 = random_reach(rng, bm, 0.3, REPEATED_WEIGHT);
  const ShowdownParts parts{true, true, true};

  // All clear (also flag bytes whose lowest bit is clear): the driver's result, bit for bit.
  for (std::uint64_t word : {std::uint64_t{0}, std::uint64_t{0x0202020202}}) {
    const auto prec = KernelPrecision::from_word(word);
    EXPECT_FALSE(prec.any());
    expect_bits_equal(three_way_unblocked_reach_prec(hero, bm, r1, r2, {}, prec),
                      three_way_unblocked_reach(hero, bm, r1, r2, {}), "unblocked prec");
    const auto a = three_way_showdown_reach_prec(ranking, hero, r1, r2, parts, {}, prec);
    const auto b = three_way_showdown_reach(ranking, hero, r1, r2, parts, {});
    expect_bits_equal(a.unblocked, b.unblocked, "u");
    expect_bits_equal(a.vs_first, b.vs_first, "f");
    expect_bits_equal(a.vs_second, b.vs_second, "s");
    expect_bits_equal(a.vs_both, b.vs_both, "b");
  }

  // Stage flags without a kernel stop before any result, with one or two opponents.
  struct Case {
    std::uint64_t word;
    const char* text;
  };
  // Each text lists the lowest bit of the word's four low bytes, starting from the lowest. Byte
  // four (bit 32, the single-inputs flag used below) is not part of the text, so 0x0100000101
  // reports the same tuple as 0x0000000101.
  const Case unbuilt[] = {
      {0x0000000101, "(true, true, false, false)"}, {0x0100000101, "(true, true, false, false)"},
      {0x0001000100, "(false, true, false, true)"}, {0x0001000001, "(true, false, false, true)"},
      {0x0000010001, "(true, false, true, false)"}, {0x0001010001, "(true, false, true, true)"},
      {0x0001000101, "(true, true, false, true)"},
  };
  for (const Case& c : unbuilt) {
    const std::string want =
        std::string("internal error: entered unreachable code: kernel precision ") + c.text + " is not built";
    const auto prec = KernelPrecision::from_word(c.word);
    for (bool two : {false, true}) {
      const std::optional<std::span<const double>> second =
          two ? std::optional<std::span<const double>>(r2) : std::nullopt;
      try {
        (void)three_way_unblocked_reach_prec(hero, bm, r1, second, {}, prec);
        ADD_FAILURE() << "no stop";
      } catch (const InternalError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
      try {
        (void)three_way_showdown_reach_prec(ranking, hero, r1, second, parts, {}, prec);
        ADD_FAILURE() << "no stop";
      } catch (const InternalError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
    }
  }
  // The stops above come before any pair sum is kept, so the scratch must still be all zero.
  EXPECT_TRUE(pair_scratch_is_clear());

  // Single-precision inputs alone: the double computation on the narrowed reaches.
  std::vector<double> n1(r1), n2(r2);
  for (double& x : n1) x = static_cast<float>(x);
  for (double& x : n2) x = static_cast<float>(x);
  // Only bit 32 is set, which any() still counts as a flag.
  const auto single = KernelPrecision::from_word(std::uint64_t{1} << 32);
  EXPECT_TRUE(single.any());
  expect_bits_equal(three_way_unblocked_reach_prec(hero, bm, r1, r2, {}, single),
                    three_way_unblocked_reach(hero, bm, n1, n2, {}), "single inputs");
  const auto a = three_way_showdown_reach_prec(ranking, hero, r1, std::nullopt, parts, {}, single);
  const auto b = three_way_showdown_reach(ranking, hero, n1, std::nullopt, parts, {});
  expect_bits_equal(a.vs_first, b.vs_first, "single inputs vs_first");
}

TEST_F(ShowdownTest, PartsWord) {
  // Byte 0 is against_first, byte 1 against_second and byte 2 against_both. word() gives back the
  // same value.
  const auto p = ShowdownParts::from_word(0x010100);
  EXPECT_FALSE(p.against_first);
  EXPECT_TRUE(p.against_second);
  EXPECT_TRUE(p.against_both);
  EXPECT_EQ(p.word(), 0x010100u);
  // Bytes of 0x02 leave each lowest bit clear, so no part is asked for.
  EXPECT_FALSE(ShowdownParts::from_word(0x020202).any());
  // The precision word round-trips whole, including bytes whose value is not 0 or 1.
  EXPECT_EQ(KernelPrecision::from_word(0x0102030405).word(), 0x0102030405u);
}

}  // namespace
}  // namespace kv

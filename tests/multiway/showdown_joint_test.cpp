// The two-opponent showdown with every subset of the share flags: each asked share
// against a brute-force walk over every pair of opponent holdings (strengths from
// evaluate_seven, overlaps card by card), on boards with few ties, with ties across
// most hands, and with every hand tied; reaches with repeated weights, an empty
// opponent, and reach on the hero's own combination. A subset gives the very bits of
// the call that asks for every share, and the listed layout those of the dense one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "multiway/showdown/showdown.h"
#include "multiway/showdown_fixtures.h"

namespace kv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t HERO_STRIDE = 23;
#else
constexpr std::size_t HERO_STRIDE = 5;
#endif

struct Shares {
  std::vector<double> unblocked, vs_first, vs_second, vs_both;
};

// Pair-by-pair: both holdings must avoid the hero and each other; a share counts the
// pair fully when the hero's hand is stronger, half for a tie with one opponent
// (against both: a third when both tie, nothing when either is stronger).
Shares brute_force(const std::vector<std::uint16_t>& hero, const std::vector<double>& r1, const std::vector<double>& r2,
                   const std::vector<Card>& board) {
  const std::size_t n = hero.size();
  Shares o{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
           std::vector<double>(n, 0.0)};
  const CardMask dead = mask_of(board);
  std::vector<HandRank> rank(NUM_COMBOS, 0);
  std::vector<CardMask> bits(NUM_COMBOS, 0);
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    rank[h] = strength(h, board);
    bits[h] = combo_bits(h);
  }
  const auto l1 = live_list(r1), l2 = live_list(r2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t h = hero[i];
    if (bits[h] & dead) continue;
    for (const std::size_t x : l1) {
      if (bits[x] & bits[h]) continue;
      const double one_x = rank[h] > rank[x] ? 1.0 : rank[h] == rank[x] ? 0.5 : 0.0;
      for (const std::size_t y : l2) {
        if (bits[y] & (bits[h] | bits[x])) continue;
        const double w = r1[x] * r2[y];
        const double one_y = rank[h] > rank[y] ? 1.0 : rank[h] == rank[y] ? 0.5 : 0.0;
        double both = 0.0;
        if (rank[h] >= rank[x] && rank[h] >= rank[y]) {
          const int ties = (rank[h] == rank[x]) + (rank[h] == rank[y]);
          both = 1.0 / (1 + ties);
        }
        o.unblocked[i] += w;
        o.vs_first[i] += w * one_x;
        o.vs_second[i] += w * one_y;
        o.vs_both[i] += w * both;
      }
    }
  }
  return o;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double tol = 1e-10 * std::max(1.0, std::fabs(want[i]));
    ASSERT_NEAR(got[i], want[i], tol) << what << " at position " << i;
  }
}

struct Case {
  const char* board;
  double p1, p2;  // share of live combinations of each opponent
  std::uint64_t seed;
};

// Few ties; a paired board; a board that plays for most hands; a board every hand ties.
const Case CASES[] = {
    {"Ks8d4c2hJc", 0.4, 0.4, 1}, {"Ks8d4c2hJc", 1.0, 0.08, 2}, {"9h9d5c5s2d", 0.5, 0.5, 3}, {"7c7d7h7sAc", 0.6, 0.3, 4},
    {"AsKsQsJsTs", 0.5, 0.5, 5}, {"AsKsQsJsTs", 0.3, 0.0, 6},  {"Ks8d4c2hJc", 0.0, 0.0, 7}, {"6h7h8h9hTh", 0.7, 0.7, 8},
};

TEST(ShowdownJointTest, EveryShareSubsetMatchesPairEnumeration) {
  set_internal_error_mode(InternalErrorMode::Throw);
  for (const Case& c : CASES) {
    const auto board = board_of(c.board);
    const CardMask dead = mask_of(board);
    const RiverRanking ranking = river_ranking(board);
    std::mt19937_64 rng(c.seed);
    auto r1 = random_reach(rng, dead, c.p1, 0.5);
    auto r2 = random_reach(rng, dead, c.p2, 0.5);
    // Every HERO_STRIDE-th combination, board-blocked ones included; the opponents
    // also hold reach on some of the hero's own combinations.
    const auto hero = hero_hands(HERO_STRIDE);
    for (std::size_t k = 0; k < hero.size(); k += 3) {
      if (combo_bits(hero[k]) & dead) continue;
      if (c.p1 > 0.0) r1[hero[k]] = 0.25;
      if (c.p2 > 0.0) r2[hero[k]] = 0.75;
    }
    const Shares want = brute_force(hero, r1, r2, board);
    const Listed listed(hero, r1, r2);

    const ShowdownParts all{true, true, true};
    const ShowdownShares full = three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), all, {});
    for (unsigned bits = 0; bits < 8; ++bits) {
      const ShowdownParts parts{(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0};
      const std::string what =
          std::string(c.board) + " seed " + std::to_string(c.seed) + " parts " + std::to_string(bits);
      const ShowdownShares dense = three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), parts, {});
      const ShowdownShares list =
          three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), parts, listed.lists());
      expect_close(dense.unblocked, want.unblocked, what + " unblocked");
      expect_bits_equal(dense.unblocked, full.unblocked, what + " unblocked against the full call");
      expect_bits_equal(list.unblocked, dense.unblocked, what + " unblocked listed");
      const struct {
        bool asked;
        const std::vector<double>& got;
        const std::vector<double>& listed_got;
        const std::vector<double>& full_got;
        const std::vector<double>& want;
        const char* name;
      } shares[] = {{parts.against_first, dense.vs_first, list.vs_first, full.vs_first, want.vs_first, " first"},
                    {parts.against_second, dense.vs_second, list.vs_second, full.vs_second, want.vs_second, " second"},
                    {parts.against_both, dense.vs_both, list.vs_both, full.vs_both, want.vs_both, " both"}};
      for (const auto& s : shares) {
        if (!s.asked) {
          EXPECT_TRUE(s.got.empty()) << what << s.name;
          EXPECT_TRUE(s.listed_got.empty()) << what << s.name;
          continue;
        }
        expect_close(s.got, s.want, what + s.name);
        expect_bits_equal(s.got, s.full_got, what + s.name + " against the full call");
        expect_bits_equal(s.listed_got, s.got, what + s.name + " listed");
      }
      EXPECT_TRUE(pair_scratch_is_clear()) << what;
    }
  }
}

// Live lists in any order: the listed sums follow the list (a list in ComboIndex
// order is the solver's), so every order must give the enumeration's values and leave
// the pair scratch clear. A list entry that holds a board card (with reach, against the
// callers' rule) must not leave pair-matrix entries behind either: the next call gives
// the same bits as before it.
TEST(ShowdownJointTest, ListsInAnyOrderOrWithABoardCardLeaveTheScratchClear) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const auto board = board_of("Ks8d4c2hJc");
  const CardMask dead = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  std::mt19937_64 rng(21);
  const auto r1 = random_reach(rng, dead, 0.5, 0.5);
  const auto r2 = random_reach(rng, dead, 0.4, 0.5);
  const auto hero = hero_hands(HERO_STRIDE);
  const Shares want = brute_force(hero, r1, r2, board);
  const ShowdownParts all{true, true, true};
  const Listed sorted(hero, r1, r2);
  const ShowdownShares before =
      three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), all, sorted.lists());
  const std::vector<double> before_alone =
      three_way_unblocked_reach(hero, dead, r1, std::span<const double>(r2), sorted.lists());

  enum class Change { Reversed, Shuffled, BoardCardFirst, BoardCardSecond };
  for (const Change change : {Change::Reversed, Change::Shuffled, Change::BoardCardFirst, Change::BoardCardSecond}) {
    const std::string what = "change " + std::to_string(static_cast<int>(change));
    Listed listed(hero, r1, r2);
    std::vector<double> q1 = r1, q2 = r2;
    const bool board_card = change == Change::BoardCardFirst || change == Change::BoardCardSecond;
    if (change == Change::Reversed) {
      std::reverse(listed.first.begin(), listed.first.end());
      std::reverse(listed.second.begin(), listed.second.end());
    } else if (change == Change::Shuffled) {
      std::shuffle(listed.first.begin(), listed.first.end(), rng);
      std::shuffle(listed.second.begin(), listed.second.end(), rng);
    } else {
      // Every combination holding the board's first card, with reach, inside the list.
      std::vector<double>& q = change == Change::BoardCardFirst ? q1 : q2;
      std::vector<std::uint16_t>& list = change == Change::BoardCardFirst ? listed.first : listed.second;
      for (std::uint16_t h = 0; h < NUM_COMBOS; ++h) {
        if ((combo_bits(h) & mask_of({board[0]})) == 0) continue;
        q[h] = 0.3;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2), h);
      }
    }
    const ShowdownShares got =
        three_way_showdown_reach(ranking, hero, q1, std::span<const double>(q2), all, listed.lists());
    EXPECT_TRUE(pair_scratch_is_clear()) << what << " showdown";
    const std::vector<double> alone =
        three_way_unblocked_reach(hero, dead, q1, std::span<const double>(q2), listed.lists());
    EXPECT_TRUE(pair_scratch_is_clear()) << what << " unblocked";
    if (!board_card) {
      expect_close(got.unblocked, want.unblocked, what + " unblocked");
      expect_close(got.vs_first, want.vs_first, what + " first");
      expect_close(got.vs_second, want.vs_second, what + " second");
      expect_close(got.vs_both, want.vs_both, what + " both");
      expect_close(alone, want.unblocked, what + " unblocked alone");
    }
    const ShowdownShares again =
        three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), all, sorted.lists());
    expect_bits_equal(again.unblocked, before.unblocked, what + " unblocked after");
    expect_bits_equal(again.vs_first, before.vs_first, what + " first after");
    expect_bits_equal(again.vs_second, before.vs_second, what + " second after");
    expect_bits_equal(again.vs_both, before.vs_both, what + " both after");
    expect_bits_equal(three_way_unblocked_reach(hero, dead, r1, std::span<const double>(r2), sorted.lists()),
                      before_alone, what + " unblocked alone after");
  }
}

// The joint unblocked weight alone equals the unblocked vector of the showdown call,
// bit for bit, and the pair count, with and without dead cards beyond the board.
TEST(ShowdownJointTest, UnblockedAloneMatchesTheShowdownCall) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const auto board = board_of("9h9d5c5s2d");
  const CardMask dead = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  std::mt19937_64 rng(11);
  const auto r1 = random_reach(rng, dead, 0.45, 0.5);
  const auto r2 = random_reach(rng, dead, 0.6, 0.5);
  const auto hero = hero_hands(HERO_STRIDE);
  const std::vector<double> alone = three_way_unblocked_reach(hero, dead, r1, std::span<const double>(r2), {});
  const ShowdownShares shares =
      three_way_showdown_reach(ranking, hero, r1, std::span<const double>(r2), ShowdownParts{}, {});
  expect_bits_equal(alone, shares.unblocked, "unblocked alone against the showdown call");
  expect_close(alone, brute_force(hero, r1, r2, board).unblocked, "unblocked alone against enumeration");
  EXPECT_TRUE(pair_scratch_is_clear());
}

}  // namespace
}  // namespace kv

// Two-opponent showdown kernels against direct enumeration of every pair of opponent
// holdings (overlap tested card by card, strengths from evaluate_seven), plus the
// per-thread pair scratch: all zero after every call, also after a call that an
// internal error ended.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/fatal.h"
#include "multiway/showdown/showdown.h"
#include "multiway/showdown_fixtures.h"

namespace kv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t HERO_STRIDE = 7;  // fewer hero hands under the sanitizers
#else
constexpr std::size_t HERO_STRIDE = 1;
#endif

// The weight that about one live combination in ten gets in random_reach.
constexpr double REPEATED_WEIGHT = 0.5;

class ShowdownTwoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_internal_error_mode(InternalErrorMode::Throw); }
};

// Per hero hand, over every pair (h1, h2) of holdings disjoint from the hero and from
// each other, weight r1[h1] * r2[h2]: the pair count and the three pot shares.
struct Oracle {
  std::vector<double> unblocked, vs_first, vs_second, vs_both;
};

double share(HandRank hero, HandRank opp) { return hero > opp ? 1.0 : hero == opp ? 0.5 : 0.0; }

Oracle oracle_two(const std::vector<std::uint16_t>& hero, CardMask dead, const std::vector<double>& r1,
                  const std::vector<double>& r2, const std::vector<Card>* board) {
  const std::size_t n = hero.size();
  Oracle o{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
           std::vector<double>(n, 0.0)};
  std::vector<HandRank> rank(NUM_COMBOS, 0);
  if (board)
    for (std::size_t h = 0; h < NUM_COMBOS; ++h) rank[h] = strength(h, *board);
  const auto l1 = live_list(r1), l2 = live_list(r2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t h = hero[i];
    if (combo_bits(h) & dead) continue;
    for (const std::size_t x : l1) {
      if (combo_bits(x) & combo_bits(h)) continue;
      for (const std::size_t y : l2) {
        if (combo_bits(y) & (combo_bits(h) | combo_bits(x))) continue;
        const double w = r1[x] * r2[y];
        o.unblocked[i] += w;
        if (!board) continue;
        o.vs_first[i] += w * share(rank[h], rank[x]);
        o.vs_second[i] += w * share(rank[h], rank[y]);
        if (rank[h] >= rank[x] && rank[h] >= rank[y]) {
          const int ties = (rank[h] == rank[x]) + (rank[h] == rank[y]);
          o.vs_both[i] += w / (1 + ties);
        }
      }
    }
  }
  return o;
}

void expect_shares_equal(const ShowdownShares& a, const ShowdownShares& b, const std::string& what) {
  expect_bits_equal(a.unblocked, b.unblocked, what + " unblocked");
  expect_bits_equal(a.vs_first, b.vs_first, what + " vs_first");
  expect_bits_equal(a.vs_second, b.vs_second, what + " vs_second");
  expect_bits_equal(a.vs_both, b.vs_both, what + " vs_both");
}

const char* const BOARDS[] = {"AsKsQsJsTs", "2c2d7h7sKc", "Ah9d5c3s2h", "KhQh7h4h2c"};

// ---------------------------------------------------------------------------

TEST_F(ShowdownTwoTest, SharesMatchPairEnumeration) {
  std::mt19937_64 rng(2024);
  const auto hero = hero_hands(HERO_STRIDE);
  const ShowdownParts all{true, true, true};
  for (const char* text : BOARDS) {
    const auto board = board_of(text);
    const CardMask bm = mask_of(board);
    const RiverRanking ranking = river_ranking(board);
    for (const auto& [p1, p2] : {std::pair{0.08, 0.1}, std::pair{0.15, 0.03}}) {
      SCOPED_TRACE(std::string(text) + " densities " + std::to_string(p1) + " " + std::to_string(p2));
      const auto r1 = random_reach(rng, bm, p1, REPEATED_WEIGHT);
      const auto r2 = random_reach(rng, bm, p2, REPEATED_WEIGHT);
      const Oracle want = oracle_two(hero, bm, r1, r2, &board);
      const double tol = 1e-9 * (1.0 + live_list(r1).size() * live_list(r2).size());

      const ShowdownShares dense = three_way_showdown_reach(ranking, hero, r1, r2, all, {});
      EXPECT_TRUE(pair_scratch_is_clear());
      expect_near_all(dense.unblocked, want.unblocked, tol, "unblocked");
      expect_near_all(dense.vs_first, want.vs_first, tol, "vs_first");
      expect_near_all(dense.vs_second, want.vs_second, tol, "vs_second");
      expect_near_all(dense.vs_both, want.vs_both, tol, "vs_both");

      const auto unb = three_way_unblocked_reach(hero, bm, r1, r2, {});
      EXPECT_TRUE(pair_scratch_is_clear());
      expect_near_all(unb, want.unblocked, tol, "three_way_unblocked_reach");

      // Listed layout: the same terms in the same order, so the same bits.
      const Listed l(hero, r1, r2);
      expect_shares_equal(three_way_showdown_reach(ranking, hero, r1, r2, all, l.lists()), dense, "listed");
      EXPECT_TRUE(pair_scratch_is_clear());
      expect_bits_equal(three_way_unblocked_reach(hero, bm, r1, r2, l.lists()), unb, "listed unblocked");
      EXPECT_TRUE(pair_scratch_is_clear());

      // Each share alone gives the bits it gives among all three.
      const auto first_only = three_way_showdown_reach(ranking, hero, r1, r2, {true, false, false}, {});
      expect_bits_equal(first_only.vs_first, dense.vs_first, "vs_first alone");
      EXPECT_TRUE(first_only.vs_second.empty() && first_only.vs_both.empty());
      const auto both_only = three_way_showdown_reach(ranking, hero, r1, r2, {false, false, true}, {});
      expect_bits_equal(both_only.vs_both, dense.vs_both, "vs_both alone");
      const auto none = three_way_showdown_reach(ranking, hero, r1, r2, {}, {});
      expect_bits_equal(none.unblocked, dense.unblocked, "no shares");
      EXPECT_TRUE(none.vs_first.empty() && none.vs_second.empty() && none.vs_both.empty());
      EXPECT_TRUE(pair_scratch_is_clear());
    }
  }
}

TEST_F(ShowdownTwoTest, UnblockedWithDeadCardsMatchesEnumeration) {
  // A turn node: four board cards and one more dealt card are dead; the reaches are
  // zero on them, as the solver passes them.
  std::mt19937_64 rng(77);
  const auto dealt = board_of("9c9hTdJs5c");
  const CardMask dead = mask_of(dealt);
  const auto hero = hero_hands(HERO_STRIDE);
  const auto r1 = random_reach(rng, dead, 0.12, REPEATED_WEIGHT);
  const auto r2 = random_reach(rng, dead, 0.12, REPEATED_WEIGHT);
  const Oracle want = oracle_two(hero, dead, r1, r2, nullptr);
  const auto got = three_way_unblocked_reach(hero, dead, r1, r2, {});
  expect_near_all(got, want.unblocked, 1e-9 * (1.0 + live_list(r1).size() * live_list(r2).size()), "unblocked");
  for (std::size_t i = 0; i < hero.size(); ++i) {
    if (combo_bits(hero[i]) & dead) {
      EXPECT_EQ(got[i], 0.0);
    }
  }
  EXPECT_TRUE(pair_scratch_is_clear());
}

TEST_F(ShowdownTwoTest, ConcentratedAndEmptyReaches) {
  const auto board = board_of("Ah9d5c3s2h");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(1);
  const ShowdownParts all{true, true, true};
  std::mt19937_64 rng(8);
  const auto r1 = random_reach(rng, bm, 0.5, REPEATED_WEIGHT);
  const std::vector<double> zero(NUM_COMBOS, 0.0);

  // Second opponent with no reach: everything 0.
  const auto z = three_way_showdown_reach(ranking, hero, r1, zero, all, {});
  for (const auto* v : {&z.unblocked, &z.vs_first, &z.vs_second, &z.vs_both})
    for (double x : *v) EXPECT_EQ(x, 0.0);
  for (double x : three_way_unblocked_reach(hero, bm, r1, zero, {})) EXPECT_EQ(x, 0.0);

  // One combination each. Sharing a card: no compatible pair at all. Disjoint: the
  // product for every hero hand that avoids both.
  const std::uint16_t kk = static_cast<std::uint16_t>(combo_index(44, 45));  // KcKd
  const std::uint16_t kq = static_cast<std::uint16_t>(combo_index(40, 45));  // QcKd
  const std::uint16_t tt = static_cast<std::uint16_t>(combo_index(32, 33));  // TcTd
  std::vector<double> a(NUM_COMBOS, 0.0), b(NUM_COMBOS, 0.0), c(NUM_COMBOS, 0.0);
  a[kk] = 0.5;
  b[kq] = 0.25;
  c[tt] = 0.25;
  for (double x : three_way_unblocked_reach(hero, bm, a, b, {})) EXPECT_EQ(x, 0.0);
  const auto u = three_way_showdown_reach(ranking, hero, a, c, all, {});
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    const bool ok = !(combo_bits(h) & (bm | combo_bits(kk) | combo_bits(tt)));
    EXPECT_EQ(u.unblocked[h], ok ? 0.125 : 0.0) << h;
  }
  // Both opponents on the very same combination is never a compatible pair.
  for (double x : three_way_unblocked_reach(hero, bm, a, a, {})) EXPECT_EQ(x, 0.0);

  // A board that plays for everybody: halves and thirds of the unblocked weight.
  const auto royal = board_of("AsKsQsJsTs");
  const auto r2 = random_reach(rng, mask_of(royal), 0.5, REPEATED_WEIGHT);
  const auto r3 = random_reach(rng, mask_of(royal), 0.5, REPEATED_WEIGHT);
  const auto s = three_way_showdown_reach(river_ranking(royal), hero, r2, r3, all, {});
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    EXPECT_NEAR(s.vs_first[h], 0.5 * s.unblocked[h], 1e-9 * (1 + s.unblocked[h]));
    EXPECT_NEAR(s.vs_second[h], 0.5 * s.unblocked[h], 1e-9 * (1 + s.unblocked[h]));
    EXPECT_NEAR(s.vs_both[h], s.unblocked[h] / 3.0, 1e-9 * (1 + s.unblocked[h]));
  }
  EXPECT_TRUE(pair_scratch_is_clear());
}

// The scratch must be all zero again after a call that an internal error ended;
// otherwise every later call on the thread would add stale pair sums to its own.
TEST_F(ShowdownTwoTest, ScratchIsClearedAfterAnInternalError) {
  const auto board = board_of("2c2d7h7sKc");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(3);
  std::mt19937_64 rng(99);
  const auto r1 = random_reach(rng, bm, 0.2, REPEATED_WEIGHT);
  const auto r2 = random_reach(rng, bm, 0.2, REPEATED_WEIGHT);
  const ShowdownParts all{true, true, true};
  const Listed good(hero, r1, r2);
  const ShowdownShares want_shares = three_way_showdown_reach(ranking, hero, r1, r2, all, good.lists());
  const std::vector<double> want_unblocked = three_way_unblocked_reach(hero, bm, r1, r2, good.lists());
  ASSERT_TRUE(pair_scratch_is_clear());

  // 1. The second opponent's list names a combination beyond its reach: the first
  //    opponent's pair sums are already written when the stop comes.
  Listed bad_list = good;
  bad_list.second.push_back(1400);
  EXPECT_THROW(three_way_unblocked_reach(hero, bm, r1, r2, bad_list.lists()), InternalError);
  EXPECT_TRUE(pair_scratch_is_clear());
  expect_bits_equal(three_way_unblocked_reach(hero, bm, r1, r2, good.lists()), want_unblocked, "after stop 1");
  EXPECT_THROW(three_way_showdown_reach(ranking, hero, r1, r2, all, bad_list.lists()), InternalError);
  EXPECT_TRUE(pair_scratch_is_clear());
  expect_shares_equal(three_way_showdown_reach(ranking, hero, r1, r2, all, good.lists()), want_shares, "after stop 2");

  // 2. A slot map entry beyond the hero list in the strongest group: the stop comes
  //    deep in the walk, with every group matrix written.
  Listed bad_slot = good;
  bad_slot.slot[ranking.order.back()] = static_cast<std::uint32_t>(hero.size() + 5);
  EXPECT_THROW(three_way_showdown_reach(ranking, hero, r1, r2, all, bad_slot.lists()), InternalError);
  EXPECT_TRUE(pair_scratch_is_clear());
  expect_shares_equal(three_way_showdown_reach(ranking, hero, r1, r2, all, good.lists()), want_shares, "after stop 3");

  // 3. A ranking whose group starts run past the end of the order, in the dense layout.
  RiverRanking broken = ranking;
  broken.group_start[broken.group_start.size() - 2] = 5000;
  EXPECT_THROW(three_way_showdown_reach(broken, hero, r1, r2, all, {}), InternalError);
  EXPECT_TRUE(pair_scratch_is_clear());
  expect_shares_equal(three_way_showdown_reach(ranking, hero, r1, r2, all, good.lists()), want_shares, "after stop 4");
}

// A live list that misses a combination of non-zero reach is a caller's mistake, but
// it must not leave pair sums behind for the next call on the thread.
TEST_F(ShowdownTwoTest, ScratchStaysClearWhenAListMissesALiveCombination) {
  const auto board = board_of("Ah9d5c3s2h");
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(5);
  std::mt19937_64 rng(4);
  const auto r1 = random_reach(rng, mask_of(board), 0.2, REPEATED_WEIGHT);
  const auto r2 = random_reach(rng, mask_of(board), 0.2, REPEATED_WEIGHT);
  Listed short_lists(hero, r1, r2);
  short_lists.first.pop_back();
  short_lists.second.erase(short_lists.second.begin());
  (void)three_way_showdown_reach(ranking, hero, r1, r2, {true, true, true}, short_lists.lists());
  EXPECT_TRUE(pair_scratch_is_clear());
}

TEST_F(ShowdownTwoTest, ThreadsGiveTheSameBits) {
  const auto board = board_of("KhQh7h4h2c");
  const RiverRanking ranking = river_ranking(board);
  const auto hero = hero_hands(2);
  std::mt19937_64 rng(31);
  std::vector<std::vector<double>> reaches;
  for (int k = 0; k < 8; ++k) reaches.push_back(random_reach(rng, mask_of(board), 0.3, REPEATED_WEIGHT));
  std::vector<ShowdownShares> want;
  for (int k = 0; k < 4; ++k)
    want.push_back(three_way_showdown_reach(ranking, hero, reaches[2 * k], reaches[2 * k + 1], {true, true, true}, {}));
  std::vector<ShowdownShares> got(4);
  std::vector<int> clear(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 3; ++rep)
        got[k] = three_way_showdown_reach(ranking, hero, reaches[2 * k], reaches[2 * k + 1], {true, true, true}, {});
      clear[k] = pair_scratch_is_clear();
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; ++k) {
    expect_shares_equal(got[k], want[k], "thread " + std::to_string(k));
    EXPECT_TRUE(clear[k]);
  }
}

}  // namespace
}  // namespace kv

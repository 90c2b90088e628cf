// Reduced-precision showdown: every built stage combination against the
// double-precision computation, within a rounding bound derived from the number of
// f32 roundings each stage adds; exactly equal when every value is representable in
// f32; the single-precision card sums and pair matrices; and the per-thread
// single-precision pair scratch (created late, exclusive, all zero after every call,
// also after an internal error).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "multiway/showdown/showdown.h"
#include "multiway/showdown/showdown_prec.h"
#include "multiway/showdown_fixtures.h"

namespace kv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t HERO_STRIDE = 11;  // fewer hero hands under the sanitizers
#else
constexpr std::size_t HERO_STRIDE = 1;
#endif

constexpr double U32 = 0x1p-24;  // unit roundoff of f32
constexpr double U64 = 0x1p-53;

class ShowdownPrecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_internal_error_mode(InternalErrorMode::Throw); }
};

// The ten built stage tuples (bits: 8 card sums, 4 row differences, 2 products, 1 final).
constexpr unsigned BUILT[] = {0b0000, 0b0001, 0b0010, 0b0011, 0b0100, 0b0110, 0b0111, 0b1000, 0b1110, 0b1111};

KernelPrecision record_of(unsigned tuple) {
  KernelPrecision p;
  p.sums_single = (tuple >> 3) & 1u;
  p.rows_single = (tuple >> 2) & 1u;
  p.products_single = (tuple >> 1) & 1u;
  p.final_single = tuple & 1u;
  p.single_inputs = 1;
  return p;
}

std::string tuple_name(unsigned tuple) {
  std::string s;
  for (int bit = 3; bit >= 0; --bit) s += ((tuple >> bit) & 1u) ? '1' : '0';
  return s;
}

double total_of(const std::vector<double>& r) {
  double t = 0.0;
  for (double x : r) t += std::fabs(x);
  return t;
}

// Rounding bound of a member against the double-precision computation on the
// unrounded reaches, for non-negative reaches. With R1, R2 the opponents' totals and
// P = R1 R2 (R1 alone with one opponent), every intermediate value of the computation
// is bounded by 2P: sums and totals by R, the 52 row entries together by 2R, the dot
// product by 2 R1 R2, the unblocked totals and same-combination terms by R and P. A
// rounding to f32 of a value v errs by at most u |v|, u = 2^-24, and first-order errors
// add, so each stage contributes u P times its count of roundings weighted by the
// magnitudes they act on:
//  - narrowing the reaches: each reach relative u, the joint weight bilinear: 2
//  - card sums: totals over up to 1326 terms (1325 roundings), per-card sums over up
//    to 51, products rounded once more; the tie-group walk repeats this for its
//    running sums A, the group sums G and B = A - G: 4478 for the full sums, doubled
//    and rounded up for the walk: 9000
//  - row differences: three roundings per entry, over both rows: 12
//  - products: 52 rounded products and up to 14 additions per term over a sum of
//    terms bounded by 2P, the rows narrowed first, and the two corrections: 40
//  - final combination: narrowing the sums, the totals, the same-combination term and
//    the joint weight itself: 26
// A share combines joint weights: against one opponent their mean (one more rounding
// on 2P), against both at most 4.5 times a joint weight's error plus its own roundings.
// The double-precision reference has the same structure with 2^-53 in place of u.
struct Bound {
  double joint;
  double one_share;
  double both_share;
};

Bound rounding_bound(unsigned tuple, double scale) {
  const bool s = tuple & 8u, r = tuple & 4u, p = tuple & 2u, f = tuple & 1u;
  const double k = 2.0 + 9000.0 * s + 12.0 * r + 40.0 * p + 26.0 * f;
  const double reference = 10000.0 * U64;
  const double joint = (1.01 * k * U32 + reference) * scale;
  return {joint, joint + (f ? 2.0 * U32 * scale : 0.0), 4.5 * joint + (f ? 20.0 * U32 * scale : 0.0)};
}

void expect_within(const std::vector<double>& got, const std::vector<double>& want, double tol,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::fabs(got[i] - want[i]), tol) << what << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// A vector the single-precision path fills for a share the double path leaves empty
// (a second-opponent share with one opponent) must be all zero.
void expect_share(const std::vector<double>& got, const std::vector<double>& want, std::size_t n, double tol,
                  const std::string& what) {
  if (want.empty() && got.size() == n) {
    for (double x : got) ASSERT_EQ(x, 0.0) << what;
    return;
  }
  expect_within(got, want, tol, what);
}

// Boards with every hand tied, with quads and two pairs (many ties), and without.
const char* const BOARDS[] = {"AsKsQsJsTs", "7c7d7h7s2d", "9c9d5h5s2c", "KhQh7h4h2c"};

struct Opponents {
  const char* name;
  double p1, p2;  // live probability of each opponent; 0 leaves that reach empty
  bool two;
};
const Opponents OPPONENTS[] = {
    {"two", 0.25, 0.2, true},
    {"two, first empty", 0.0, 0.2, true},
    {"two, second empty", 0.3, 0.0, true},
    {"two, both empty", 0.0, 0.0, true},
    {"one", 0.3, 0.0, false},
    {"one, empty", 0.0, 0.0, false},
};

// ---------------------------------------------------------------------------
// Built combinations against the double-precision computation
// ---------------------------------------------------------------------------

TEST_F(ShowdownPrecTest, BuiltCombinationsAgreeWithinTheirRoundingBound) {
  std::mt19937_64 rng(77);
  const auto hero = hero_hands(HERO_STRIDE);
  const ShowdownParts all{true, true, true};
  for (const char* text : BOARDS) {
    const auto board = board_of(text);
    const CardMask bm = mask_of(board);
    const RiverRanking ranking = river_ranking(board);
    // The unblocked weight on the turn: the river card is dead as well.
    const CardMask turn_dead = mask_of(std::vector<Card>(board.begin(), board.begin() + 4));
    for (const Opponents& o : OPPONENTS) {
      const auto r1 = random_reach(rng, bm, o.p1, 0.5);
      const auto r2 = random_reach(rng, bm, o.p2, 0.5);
      const std::optional<std::span<const double>> second =
          o.two ? std::optional<std::span<const double>>(r2) : std::nullopt;
      const double scale = o.two ? total_of(r1) * total_of(r2) : total_of(r1);
      const Listed listed(hero, r1, o.two ? r2 : std::vector<double>(NUM_COMBOS, 0.0));
      const ShowdownShares want = three_way_showdown_reach(ranking, hero, r1, second, all, {});
      const auto want_unb = three_way_unblocked_reach(hero, turn_dead, r1, second, {});

      std::vector<ShowdownShares> dense_results;
      for (const bool use_list : {false, true}) {
        const ReachLists lists = use_list ? listed.lists() : ReachLists{};
        for (std::size_t t = 0; t < std::size(BUILT); ++t) {
          const unsigned tuple = BUILT[t];
          const std::string what =
              std::string(text) + " " + o.name + (use_list ? " listed " : " dense ") + tuple_name(tuple);
          const Bound b = rounding_bound(tuple, scale);
          const KernelPrecision prec = record_of(tuple);

          const ShowdownShares got = three_way_showdown_reach_prec(ranking, hero, r1, second, all, lists, prec);
          ASSERT_TRUE(single_pair_scratch_is_clear()) << what;
          // Lists in ascending order visit the non-zero terms of the dense walk in the
          // same order: the same bits.
          if (!use_list) {
            dense_results.push_back(got);
          } else {
            const ShowdownShares& d = dense_results[t];
            expect_bits_equal(got.unblocked, d.unblocked, what + " listed against dense");
            expect_bits_equal(got.vs_first, d.vs_first, what + " listed against dense");
            expect_bits_equal(got.vs_second, d.vs_second, what + " listed against dense");
            expect_bits_equal(got.vs_both, d.vs_both, what + " listed against dense");
          }
          expect_within(got.unblocked, want.unblocked, b.joint, what + " unblocked");
          expect_within(got.vs_first, want.vs_first, b.one_share, what + " vs_first");
          expect_share(got.vs_second, want.vs_second, hero.size(), b.one_share, what + " vs_second");
          expect_share(got.vs_both, want.vs_both, hero.size(), b.both_share, what + " vs_both");

          const auto unb = three_way_unblocked_reach_prec(hero, turn_dead, r1, second, lists, prec);
          ASSERT_TRUE(single_pair_scratch_is_clear()) << what;
          expect_within(unb, want_unb, b.joint, what + " unblocked reach");

          // Hands that hold a board or dead card keep 0 in every vector.
          for (std::size_t i = 0; i < hero.size(); ++i) {
            if (combo_bits(hero[i]) & bm) {
              ASSERT_EQ(got.unblocked[i], 0.0) << what;
              ASSERT_EQ(got.vs_first[i], 0.0) << what;
              ASSERT_EQ(got.vs_both[i], 0.0) << what;
            }
            if (combo_bits(hero[i]) & turn_dead) {
              ASSERT_EQ(unb[i], 0.0) << what;
            }
          }
        }
      }
    }
  }
}

// Reaches in quarters on a sparse range: every sum, row entry, product and joint weight
// is a multiple of 1/16 far below 2^24 / 16, so every f32 stage is exact and each
// member must give the double-precision result bit for bit. Only the division by three
// of the three-way tie split rounds differently in an f32 final stage.
TEST_F(ShowdownPrecTest, ExactWhereEveryValueIsASingle) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> quarters(1, 4);
  const auto hero = hero_hands(HERO_STRIDE);
  const ShowdownParts all{true, true, true};
  for (const char* text : BOARDS) {
    const auto board = board_of(text);
    const CardMask bm = mask_of(board);
    const RiverRanking ranking = river_ranking(board);
    auto r1 = random_reach(rng, bm, 0.2, 0.5);
    auto r2 = random_reach(rng, bm, 0.15, 0.5);
    for (double& x : r1) x = x == 0.0 ? 0.0 : quarters(rng) / 4.0;
    for (double& x : r2) x = x == 0.0 ? 0.0 : quarters(rng) / 4.0;
    const double scale = total_of(r1) * total_of(r2);
    ASSERT_LT(2.0 * scale * 16.0, 0x1p24);
    const Listed listed(hero, r1, r2);
    for (const bool two : {true, false}) {
      const std::optional<std::span<const double>> second =
          two ? std::optional<std::span<const double>>(r2) : std::nullopt;
      const ShowdownShares want = three_way_showdown_reach(ranking, hero, r1, second, all, {});
      const auto want_unb = three_way_unblocked_reach(hero, bm, r1, second, {});
      for (const bool use_list : {false, true}) {
        for (const unsigned tuple : BUILT) {
          const std::string what =
              std::string(text) + (two ? " two " : " one ") + tuple_name(tuple) + (use_list ? " listed" : " dense");
          const ReachLists lists = use_list ? listed.lists() : ReachLists{};
          const ShowdownShares got =
              three_way_showdown_reach_prec(ranking, hero, r1, second, all, lists, record_of(tuple));
          expect_bits_equal(got.unblocked, want.unblocked, what + " unblocked");
          expect_bits_equal(got.vs_first, want.vs_first, what + " vs_first");
          if (!two) continue;
          expect_bits_equal(got.vs_second, want.vs_second, what + " vs_second");
          if (tuple & 1u) {
            expect_within(got.vs_both, want.vs_both, 8.0 * U32 * scale, what + " vs_both");
          } else {
            expect_bits_equal(got.vs_both, want.vs_both, what + " vs_both");
          }
          expect_bits_equal(three_way_unblocked_reach_prec(hero, bm, r1, second, lists, record_of(tuple)), want_unb,
                            what + " unblocked reach");
        }
      }
    }
  }
}

// The enable flag alone runs every stage in f64 on f32 reaches: the double-precision
// computation of the narrowed reaches, bit for bit. With one opponent the row and
// product flags have nothing to act on and give the same bits as well.
TEST_F(ShowdownPrecTest, EnableFlagAloneIsTheDoubleComputationOfTheNarrowedReaches) {
  std::mt19937_64 rng(9);
  const auto hero = hero_hands(HERO_STRIDE);
  const ShowdownParts all{true, true, true};
  const auto board = board_of("9c9d5h5s2c");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto r1 = random_reach(rng, bm, 0.3, 0.1);
  const auto r2 = random_reach(rng, bm, 0.3, 0.1);
  std::vector<double> n1(r1), n2(r2);
  for (double& x : n1) x = static_cast<float>(x);
  for (double& x : n2) x = static_cast<float>(x);
  const Listed listed(hero, r1, r2);
  for (const bool use_list : {false, true}) {
    const ReachLists lists = use_list ? listed.lists() : ReachLists{};
    const ShowdownShares got = three_way_showdown_reach_prec(ranking, hero, r1, r2, all, lists, record_of(0));
    const ShowdownShares want = three_way_showdown_reach(ranking, hero, n1, n2, all, lists);
    expect_bits_equal(got.unblocked, want.unblocked, "unblocked");
    expect_bits_equal(got.vs_first, want.vs_first, "vs_first");
    expect_bits_equal(got.vs_second, want.vs_second, "vs_second");
    expect_bits_equal(got.vs_both, want.vs_both, "vs_both");

    const ShowdownShares one = three_way_showdown_reach_prec(ranking, hero, r1, std::nullopt, all, lists, record_of(0));
    const auto one_unb = three_way_unblocked_reach_prec(hero, bm, r1, std::nullopt, lists, record_of(0));
    expect_bits_equal(one.vs_first, three_way_showdown_reach(ranking, hero, n1, std::nullopt, all, lists).vs_first,
                      "one opponent");
    for (const unsigned tuple : {0b0100u, 0b0010u, 0b0110u}) {
      const auto other = three_way_showdown_reach_prec(ranking, hero, r1, std::nullopt, all, lists, record_of(tuple));
      expect_bits_equal(other.unblocked, one.unblocked, "one opponent " + tuple_name(tuple));
      expect_bits_equal(other.vs_first, one.vs_first, "one opponent " + tuple_name(tuple));
      expect_bits_equal(three_way_unblocked_reach_prec(hero, bm, r1, std::nullopt, lists, record_of(tuple)), one_unb,
                        "one opponent unblocked " + tuple_name(tuple));
    }
  }
}

// A final stage in f32 stores f32 values; a member with every stage in f32 really
// rounds (it does not quietly run the double computation).
TEST_F(ShowdownPrecTest, SingleFinalStageStoresSingles) {
  std::mt19937_64 rng(13);
  const auto hero = hero_hands(HERO_STRIDE);
  const auto board = board_of("KhQh7h4h2c");
  const CardMask bm = mask_of(board);
  const RiverRanking ranking = river_ranking(board);
  const auto r1 = random_reach(rng, bm, 0.4, 0.5);
  const auto r2 = random_reach(rng, bm, 0.4, 0.5);
  const ShowdownShares want = three_way_showdown_reach(ranking, hero, r1, r2, {true, true, true}, {});
  for (const unsigned tuple : BUILT) {
    if (!(tuple & 1u)) continue;
    const ShowdownShares got =
        three_way_showdown_reach_prec(ranking, hero, r1, r2, {true, true, true}, {}, record_of(tuple));
    std::size_t differ = 0;
    for (const auto* v : {&got.unblocked, &got.vs_first, &got.vs_second, &got.vs_both}) {
      for (double x : *v) ASSERT_EQ(static_cast<double>(static_cast<float>(x)), x) << tuple_name(tuple);
    }
    for (std::size_t i = 0; i < hero.size(); ++i) differ += got.vs_both[i] != want.vs_both[i];
    EXPECT_GT(differ, 0u) << tuple_name(tuple);
  }
}

// With a single first-opponent combination a and a single second-opponent combination
// b of weight 1, a hero hand counts exactly 1 when a, b and the hand share no card, and
// 0 otherwise, in every member.
TEST_F(ShowdownPrecTest, SinglePairOfOpponentHands) {
  const auto hero = hero_hands(1);
  const std::uint16_t a = combo_index(parse_card("Ah").value(), parse_card("Kd").value());
  const struct {
    const char* b1;
    const char* b2;
  } seconds[] = {{"Qs", "Jc"}, {"Ah", "2c"}, {"Kd", "Ah"}};
  for (const auto& s : seconds) {
    const std::uint16_t b = combo_index(parse_card(s.b1).value(), parse_card(s.b2).value());
    std::vector<double> r1(NUM_COMBOS, 0.0), r2(NUM_COMBOS, 0.0);
    r1[a] = 1.0;
    r2[b] = 1.0;
    const bool apart = (combo_bits(a) & combo_bits(b)) == 0;
    for (const unsigned tuple : BUILT) {
      const auto got = three_way_unblocked_reach_prec(hero, 0, r1, r2, {}, record_of(tuple));
      for (std::size_t i = 0; i < hero.size(); ++i) {
        const bool free = apart && (combo_bits(hero[i]) & (combo_bits(a) | combo_bits(b))) == 0;
        ASSERT_EQ(got[i], free ? 1.0 : 0.0) << tuple_name(tuple) << " " << s.b1 << s.b2 << " hero " << hero[i];
      }
    }
  }
}

// A share asked alone gives the bits it gives among all three; a share not asked for
// stays empty and the unblocked weight is always written.
TEST_F(ShowdownPrecTest, EachShareAloneGivesTheSameBits) {
  std::mt19937_64 rng(31);
  const auto hero = hero_hands(HERO_STRIDE);
  const auto board = board_of("7c7d7h7s2d");
  const RiverRanking ranking = river_ranking(board);
  const auto r1 = random_reach(rng, mask_of(board), 0.3, 0.5);
  const auto r2 = random_reach(rng, mask_of(board), 0.3, 0.5);
  for (const unsigned tuple : BUILT) {
    const KernelPrecision prec = record_of(tuple);
    const auto all = three_way_showdown_reach_prec(ranking, hero, r1, r2, {true, true, true}, {}, prec);
    const auto none = three_way_showdown_reach_prec(ranking, hero, r1, r2, {}, {}, prec);
    expect_bits_equal(none.unblocked, all.unblocked, "no share " + tuple_name(tuple));
    EXPECT_TRUE(none.vs_first.empty() && none.vs_second.empty() && none.vs_both.empty());
    EXPECT_TRUE(single_pair_scratch_is_clear());
    const auto first = three_way_showdown_reach_prec(ranking, hero, r1, r2, {true, false, false}, {}, prec);
    expect_bits_equal(first.vs_first, all.vs_first, "first alone " + tuple_name(tuple));
    EXPECT_TRUE(first.vs_second.empty() && first.vs_both.empty());
    const auto second = three_way_showdown_reach_prec(ranking, hero, r1, r2, {false, true, false}, {}, prec);
    expect_bits_equal(second.vs_second, all.vs_second, "second alone " + tuple_name(tuple));
    const auto both = three_way_showdown_reach_prec(ranking, hero, r1, r2, {false, false, true}, {}, prec);
    expect_bits_equal(both.vs_both, all.vs_both, "both alone " + tuple_name(tuple));
    EXPECT_TRUE(both.vs_first.empty() && both.vs_second.empty());
  }
}

TEST_F(ShowdownPrecTest, EmptyHeroListGivesEmptyResults) {
  const auto board = board_of("KhQh7h4h2c");
  const RiverRanking ranking = river_ranking(board);
  std::vector<double> r(NUM_COMBOS, 0.25);
  for (const unsigned tuple : BUILT) {
    const auto s = three_way_showdown_reach_prec(ranking, {}, r, r, {true, true, true}, {}, record_of(tuple));
    EXPECT_TRUE(s.unblocked.empty() && s.vs_first.empty() && s.vs_second.empty() && s.vs_both.empty());
    EXPECT_TRUE(three_way_unblocked_reach_prec({}, 0, r, r, {}, record_of(tuple)).empty());
  }
  EXPECT_TRUE(single_pair_scratch_is_clear());
}

// ---------------------------------------------------------------------------
// Card sums and pair matrices of f32 reaches
// ---------------------------------------------------------------------------

TEST_F(ShowdownPrecTest, CardSumsOfSingleReaches) {
  const std::uint16_t x = combo_index(3, 40);
  std::vector<float> one(NUM_COMBOS, 0.0f);
  one[x] = 0.75f;
  const std::vector<std::uint16_t> list{x};
  // A single combination: its two cards and the total, nothing else.
  for (const CardSums& s : {card_sums_dense(one), card_sums_listed(one, list)}) {
    for (std::size_t c = 0; c < NUM_CARDS; ++c) EXPECT_EQ(s.card[c], (c == 3 || c == 40) ? 0.75 : 0.0);
    EXPECT_EQ(s.total, 0.75);
  }
  for (const CardSumsF32& s : {card_sums_dense_f32(one), card_sums_listed_f32(one, list)}) {
    for (std::size_t c = 0; c < NUM_CARDS; ++c) EXPECT_EQ(s.card[c], (c == 3 || c == 40) ? 0.75f : 0.0f);
    EXPECT_EQ(s.total, 0.75f);
  }
  // Empty and all-zero reaches give zero sums.
  const std::vector<float> zeros(NUM_COMBOS, 0.0f);
  EXPECT_EQ(card_sums_dense(std::span<const float>()).total, 0.0);
  EXPECT_EQ(card_sums_listed_f32(zeros, list).total, 0.0f);
  EXPECT_EQ(product_card_sums_dense_f32(zeros, one).total, 0.0f);

  // The f64 forms add the widened f32 values exactly as the double routines do; the
  // f32 forms stay within their summation bound (1325 roundings of the total).
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> a(NUM_COMBOS), b(NUM_COMBOS);
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    a[h] = u(rng) < 0.5f ? 0.0f : u(rng);
    b[h] = u(rng);
  }
  const std::vector<double> wa(a.begin(), a.end()), wb(b.begin(), b.end());
  const auto la = live_list(wa);
  const auto same = [](const CardSums& p, const CardSums& q) {
    return std::memcmp(p.card.data(), q.card.data(), sizeof p.card) == 0 && p.total == q.total;
  };
  EXPECT_TRUE(same(card_sums_dense(a), card_sums(wa)));
  EXPECT_TRUE(same(card_sums_listed(a, la), card_sums_listed(wa, la)));
  EXPECT_TRUE(same(product_card_sums_dense(a, b), product_card_sums(wa, wb)));
  EXPECT_TRUE(same(product_card_sums_listed(a, b, la), product_card_sums_listed(wa, wb, la)));
  const CardSums exact = product_card_sums_dense(a, b);
  const CardSumsF32 single = product_card_sums_listed_f32(a, b, la);
  EXPECT_LE(std::fabs(single.total - exact.total), 1326.0 * U32 * exact.total);
  for (std::size_t c = 0; c < NUM_CARDS; ++c)
    EXPECT_LE(std::fabs(single.card[c] - exact.card[c]), 52.0 * U32 * exact.card[c]);

  // A dense product over fewer than 1326 entries stops even when every value is zero.
  const std::vector<float> short_reach(NUM_COMBOS - 1, 0.0f);
  EXPECT_THROW(product_card_sums_dense(short_reach, zeros), InternalError);
  EXPECT_THROW(product_card_sums_dense_f32(zeros, short_reach), InternalError);
  // A listed index beyond a reach, and a non-zero value beyond the 1326 combinations.
  EXPECT_THROW(card_sums_listed(short_reach, std::vector<std::uint16_t>{NUM_COMBOS - 1}), InternalError);
  std::vector<float> long_reach(NUM_COMBOS + 2, 0.0f);
  EXPECT_EQ(card_sums_dense_f32(long_reach).total, 0.0f);  // zeros beyond 1325 are allowed
  long_reach[NUM_COMBOS + 1] = 1.0f;
  EXPECT_THROW(card_sums_dense_f32(long_reach), InternalError);
}

TEST_F(ShowdownPrecTest, PairMatricesFillAndClear) {
  std::vector<float> m(PAIR_MATRIX_SIZE, 0.0f);
  const auto all_zero = [&] {
    for (float v : m)
      if (v != 0.0f) return false;
    return true;
  };
  std::vector<float> r(NUM_COMBOS, 0.0f);
  const std::uint16_t x = combo_index(5, 17), y = combo_index(17, 30);
  r[x] = 0.5f;
  r[y] = std::numeric_limits<float>::quiet_NaN();
  add_pair_sums_dense(m.data(), r);
  EXPECT_EQ(m[5 * 52 + 17], 0.5f);
  EXPECT_EQ(m[17 * 52 + 5], 0.5f);
  EXPECT_TRUE(std::isnan(m[17 * 52 + 30]) && std::isnan(m[30 * 52 + 17]));  // a NaN is not zero
  EXPECT_TRUE(std::isnan(card_sums_dense(r).card[30]));
  clear_pair_sums_dense(m.data(), r);
  EXPECT_TRUE(all_zero());

  const std::vector<std::uint16_t> list{x, y};
  add_pair_sums_listed(m.data(), r, list);
  add_pair_sums_listed(m.data(), r, list);  // twice: counted twice
  EXPECT_EQ(m[5 * 52 + 17], 1.0f);
  clear_pair_sums_listed(m.data(), list);
  EXPECT_TRUE(all_zero());
  add_pair_sums_dense(m.data(), std::vector<float>(NUM_COMBOS, 0.0f));
  add_pair_sums_listed(m.data(), r, {});
  EXPECT_TRUE(all_zero());
}

// ---------------------------------------------------------------------------
// The per-thread single-precision pair scratch
// ---------------------------------------------------------------------------

struct PrecSpot {
  std::vector<Card> board = board_of("Ah9d5c3s2h");
  CardMask bm = mask_of(board);
  RiverRanking ranking = river_ranking(board);
  std::vector<std::uint16_t> hero = hero_hands(3);
  std::vector<double> r1, r2;
  PrecSpot() {
    std::mt19937_64 rng(1);
    r1 = random_reach(rng, bm, 0.3, 0.5);
    r2 = random_reach(rng, bm, 0.3, 0.5);
  }
};

TEST_F(ShowdownPrecTest, ScratchIsCreatedByTheFirstTwoOpponentCall) {
  const PrecSpot s;
  bool before = true, after_one = true, after_two = false, clear = false;
  std::thread t([&] {
    before = single_pair_scratch_created();
    (void)three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, std::nullopt, {true, true, true}, {},
                                        record_of(0b1111));
    (void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, std::nullopt, {}, record_of(0b0110));
    // The double-precision path and the unbuilt combinations never touch it either.
    (void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, KernelPrecision{});
    try {
      (void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(0b1100));
    } catch (const InternalError&) {
    }
    after_one = single_pair_scratch_created();
    (void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(0b0000));
    after_two = single_pair_scratch_created();
    clear = single_pair_scratch_is_clear();
  });
  t.join();
  EXPECT_FALSE(before);
  EXPECT_FALSE(after_one);
  EXPECT_TRUE(after_two);
  EXPECT_TRUE(clear);
}

// A member that runs while its thread is being torn down, after the thread's scratch
// is gone, stops with an internal error instead of touching freed memory.
struct LateCaller {
  const PrecSpot* spot = nullptr;
  std::string* message = nullptr;
  ~LateCaller() {
    if (!spot) return;
    try {
      (void)three_way_unblocked_reach_prec(spot->hero, spot->bm, spot->r1, spot->r2, {}, record_of(0b1111));
      *message = "no stop";
    } catch (const InternalError& e) {
      *message = e.what();
    }
  }
};

TEST_F(ShowdownPrecTest, MemberOnAnEndingThreadStops) {
  const PrecSpot s;
  std::string message;
  std::thread t([&] {
    // Constructed before the scratch, so destroyed after it when the thread ends.
    thread_local LateCaller late;
    late.spot = &s;
    late.message = &message;
    (void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(0b1111));
  });
  t.join();
  EXPECT_EQ(message, "single-precision pair scratch used while its thread is ending");
}

TEST_F(ShowdownPrecTest, HeldScratchStopsASecondMember) {
  const PrecSpot s;
  const auto want =
      three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, {true, true, true}, {}, record_of(0b0111));
  {
    SinglePairBorrow held;
    EXPECT_TRUE(single_pair_scratch_in_use());
    for (const unsigned tuple : BUILT) {
      try {
        (void)three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, {true, true, true}, {}, record_of(tuple));
        ADD_FAILURE() << "no stop";
      } catch (const InternalError& e) {
        EXPECT_EQ(std::string(e.what()), "thread scratch already borrowed: single-precision pair scratch");
      }
      EXPECT_THROW((void)three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(tuple)), InternalError);
      // The mark stays the first holder's.
      EXPECT_TRUE(single_pair_scratch_in_use());
    }
    held.finished();
  }
  EXPECT_TRUE(single_pair_scratch_is_clear());
  // The double-precision scratch is another one: the double path runs while it is held.
  {
    SinglePairBorrow held;
    EXPECT_NO_THROW((void)three_way_unblocked_reach(s.hero, s.bm, s.r1, s.r2, {}));
    held.finished();
  }
  const auto again =
      three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, {true, true, true}, {}, record_of(0b0111));
  expect_bits_equal(again.vs_both, want.vs_both, "after the held scratch");
}

// A member stopped half way leaves no entries behind: the next call on the thread
// starts from an all-zero scratch and gives the same bits.
TEST_F(ShowdownPrecTest, ScratchIsClearAfterAnInternalError) {
  const PrecSpot s;
  const ShowdownParts all{true, true, true};
  const auto want = three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, all, {}, record_of(0b1110));
  const auto want_unb = three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(0b0011));

  // Group starts that run backwards late in the walk, after the matrices were filled.
  RiverRanking broken = s.ranking;
  const std::size_t g = broken.group_start.size() - 3;
  std::swap(broken.group_start[g], broken.group_start[g + 1]);
  EXPECT_THROW((void)three_way_showdown_reach_prec(broken, s.hero, s.r1, s.r2, all, {}, record_of(0b1110)),
               InternalError);
  EXPECT_TRUE(single_pair_scratch_is_clear());

  // A listed hero map that is too short for the ranking's combinations.
  const Listed l(s.hero, s.r1, s.r2);
  const std::vector<std::uint32_t> short_map(l.slot.begin(), l.slot.begin() + 900);
  const ReachLists bad{std::span<const std::uint32_t>(short_map), l.first, l.second};
  EXPECT_THROW((void)three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, all, bad, record_of(0b1110)),
               InternalError);
  EXPECT_TRUE(single_pair_scratch_is_clear());

  // A hero combination beyond the reaches.
  std::vector<std::uint16_t> hero = s.hero;
  hero.push_back(NUM_COMBOS + 3);
  EXPECT_THROW((void)three_way_unblocked_reach_prec(hero, s.bm, s.r1, s.r2, {}, record_of(0b0011)), InternalError);
  EXPECT_TRUE(single_pair_scratch_is_clear());

  // A ranking without group starts.
  RiverRanking empty = s.ranking;
  empty.group_start.clear();
  EXPECT_THROW((void)three_way_showdown_reach_prec(empty, s.hero, s.r1, s.r2, all, {}, record_of(0b0000)),
               InternalError);
  EXPECT_THROW((void)three_way_showdown_reach_prec(empty, s.hero, s.r1, std::nullopt, all, {}, record_of(0b0000)),
               InternalError);
  EXPECT_TRUE(single_pair_scratch_is_clear());

  const auto again = three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, all, {}, record_of(0b1110));
  expect_bits_equal(again.vs_both, want.vs_both, "after the stops");
  expect_bits_equal(three_way_unblocked_reach_prec(s.hero, s.bm, s.r1, s.r2, {}, record_of(0b0011)), want_unb,
                    "unblocked after the stops");
}

// A listed layout whose live list misses a combination of non-zero reach: the group
// matrices were filled along the ranking's walk and are cleared along it, so nothing
// is left behind for the next call.
TEST_F(ShowdownPrecTest, IncompleteLiveListLeavesNoEntries) {
  const PrecSpot s;
  Listed l(s.hero, s.r1, s.r2);
  l.first.erase(l.first.begin() + static_cast<std::ptrdiff_t>(l.first.size() / 2));
  l.second.pop_back();
  (void)three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, {true, true, true}, l.lists(), record_of(0b1111));
  EXPECT_TRUE(single_pair_scratch_is_clear());
}

// Workers on many threads at once each use their own scratch and get the bits of a
// single-threaded call.
TEST_F(ShowdownPrecTest, ThreadsGetTheSameBits) {
  const PrecSpot s;
  const ShowdownParts all{true, true, true};
  const auto want = three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, all, {}, record_of(0b1111));
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int k = 0; k < 3; ++k) {
        const auto got = three_way_showdown_reach_prec(s.ranking, s.hero, s.r1, s.r2, all, {}, record_of(0b1111));
        same = same && std::memcmp(got.vs_both.data(), want.vs_both.data(), want.vs_both.size() * sizeof(double)) == 0;
      }
      ok[t] = same && single_pair_scratch_is_clear();
    });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// Narrowing: nearest f32, ties to even, infinities beyond the range, NaN kept.
TEST_F(ShowdownPrecTest, NarrowingToSingles) {
  const double big = static_cast<double>(std::numeric_limits<float>::max());
  const std::vector<double> in = {
      0.1, 0.5, 1.0, 0.0, -0.0, 1.0 + 0x1p-24, big, big * 1.5, -1e300, std::numeric_limits<double>::quiet_NaN(), 3.0};
  const auto out = narrow_to_f32(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_GT(static_cast<double>(out[0]), 0.1);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_TRUE(out[3] == 0.0f && !std::signbit(out[3]));
  EXPECT_TRUE(out[4] == 0.0f && std::signbit(out[4]));
  EXPECT_EQ(out[5], 1.0f);  // halfway: to even
  EXPECT_EQ(out[6], std::numeric_limits<float>::max());
  EXPECT_EQ(out[7], std::numeric_limits<float>::infinity());
  EXPECT_EQ(out[8], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(out[9]));
  EXPECT_EQ(out[10], 3.0f);
}

}  // namespace
}  // namespace kv

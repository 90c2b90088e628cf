// The single-precision training walk against the double one: one walk from the same
// rows stays within a rounding bound derived from the roundings along a path of the
// tree; whole solves of constant-sum spots agree within the exploitability of the two
// solutions; every value the walk produces is a single-precision number and the
// weights enter rounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "multiway/showdown/showdown.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::make_solver;
using test::make_spot;
using test::random_range;
using test::range_of;
using test::suit_blind_range;

constexpr double U32 = 0x1p-24;  // unit roundoff of f32

double f32(double x) { return static_cast<double>(static_cast<float>(x)); }
bool is_f32(double x) { return std::isnan(x) || f32(x) == x; }

const KernelPrecision ALL_CLEAR{};
const KernelPrecision ALL_SINGLE{1, 1, 1, 1, 1};

// Every seat's weights rounded to f32, as the single-precision walk receives them.
std::vector<std::vector<double>> rounded_weights(const ThreeWaySolver& s) {
  std::vector<std::vector<double>> r;
  for (const HandList& h : s.hands) {
    std::vector<double> w = h.weights;
    for (double& x : w) x = f32(x);
    r.push_back(std::move(w));
  }
  return r;
}

SeatReaches seat_reaches(const std::vector<std::vector<double>>& r) {
  SeatReaches s;
  for (std::size_t p = 0; p < r.size(); ++p) s.r[p] = r[p].data();
  return s;
}

// What run_solver_iterations does before its walks.
void start_iteration(ThreeWaySolver& s, uint64_t t) {
  s.dcfr.iteration = t;
  extend_log_discounts(s, t);
}

// Per hand of the traverser: the opponents' joint reach over holdings that share no
// card with it or the board (double precision).
std::vector<double> unblocked_at_root(const ThreeWaySolver& s, uint64_t traverser,
                                      const std::vector<std::vector<double>>& reaches) {
  std::vector<std::vector<double>> dense;
  for (uint64_t p = 0; p < s.players(); ++p) {
    if (p == traverser) continue;
    std::vector<double> d(NUM_COMBOS, 0.0);
    for (std::size_t k = 0; k < s.combo_lists[p].size(); ++k) d[s.combo_lists[p][k]] = reaches[p][k];
    dense.push_back(std::move(d));
  }
  std::optional<std::span<const double>> second;
  if (dense.size() > 1) second = std::span<const double>(dense[1]);
  return three_way_unblocked_reach(s.combo_lists[traverser], s.board_mask, dense[0], second, ReachLists{});
}

// Rounding bound of one training walk. The traverser's value at a hand h is a sum over
// the leaves and the opponents' holdings of payoff x (opponents' reach products) x
// (chance weights) x (the traverser's own strategy weights). With exact arithmetic the
// magnitudes of these terms add up to at most P x U(h): P bounds every payoff (the pot
// and all stacks), U(h) is the opponents' joint reach unblocked by h, because every
// strategy row and every chance average has weights that sum to 1. Each term reaches
// the root through at most K roundings of relative error u = 2^-24 each (first-order
// errors add), so |v32 - v64| <= K u P U(h) (times 1.01 for the higher-order terms).
// Per decision level on a path: the rounded strategy entry, the rounded reach product,
// the rounded product with the child value and up to three rounded additions over the
// actions: 6; per chance level: the addition over the cards (error of a sum of n terms
// acts on their absolute sum), the product with the sampling ratio, the division and
// the rounded ratio and divisor: 5; at a terminal: the contribution, the unblocked
// weight and their product, then per layer the amount, the part, the product and the
// addition: 3 + 4 x 3 layers = 15. The trees below have at most 12 decision levels
// and 1 chance level on a path: K = 6 x 12 + 5 + 15 = 92, rounded up to 100.
// With every kernel stage in f32 the parts themselves err by up to the kernels' own
// bound, 4.5 x 1.01 x 9080 u x R1 R2 (R1, R2 the opponents' totals; the derivation is
// the kernels' test's), and the terminal values pass that on with weight at most P,
// summed over leaves whose opponent reaches again add up to R1 R2.
double walk_bound(double P, double unblocked, double r1r2, bool single_kernels) {
  const double k = 100.0;
  double b = 1.01 * k * U32 * P * unblocked;
  if (single_kernels) b += 4.5 * 1.01 * 9080.0 * U32 * P * r1r2;
  return b + 1e-12 * P * r1r2;
}

struct WalkCase {
  const char* name;
  Spot spot;
  std::vector<Range> ranges;
  AccumulatorStorage storage;
  bool iso;
  std::optional<uint64_t> river_sample;
  KernelPrecision precision;
};

std::vector<WalkCase> walk_cases() {
  const Spot river = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {1.0}, 1, true}});
  const Spot turn = make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                              {StreetSettings{{0.5}, {}, 0, true}, StreetSettings{{0.75}, {}, 0, false}});
  const Spot heads_up = make_spot("Kh 8d 5c 3s 2h", {10, 10}, 10, {StreetSettings{{1.0}, {1.0}, 1, false}});
  // Sparse ranges: the bound scales with the reaches, and one walk rounds the same
  // way with a few dozen hands a seat as with hundreds.
  const std::vector<Range> plain = {random_range(1, 5), random_range(2, 5), random_range(3, 5)};
  const std::vector<Range> blind = {suit_blind_range(4, 4), suit_blind_range(5, 4), suit_blind_range(6, 4)};
  const std::vector<Range> two = {random_range(7, 15), random_range(8, 15)};
  using S = AccumulatorStorage;
  return {
      {"river f32 rows", river, plain, S::F32, false, std::nullopt, ALL_CLEAR},
      {"river 16-bit rows", river, plain, S::Bits16, false, std::nullopt, ALL_CLEAR},
      {"river, f32 kernels", river, plain, S::F32, false, std::nullopt, ALL_SINGLE},
      {"turn every card", turn, plain, S::F32, false, std::nullopt, ALL_CLEAR},
      {"turn sampled", turn, plain, S::F32, false, 7, ALL_CLEAR},
      {"turn symmetric", turn, blind, S::F32, true, std::nullopt, ALL_CLEAR},
      {"turn symmetric sampled", turn, blind, S::Bits16, true, 7, ALL_CLEAR},
      {"heads-up river", heads_up, two, S::F32, false, std::nullopt, ALL_CLEAR},
      {"heads-up river, f32 kernels", heads_up, two, S::F32, false, std::nullopt, ALL_SINGLE},
  };
}

// From the same rows (a few double iterations), one training walk of each build:
// the values agree within the bound, the f32 strategy sums within the roundings of
// the reach chain and the update, and every value of the single-precision walk is an
// f32 number.
TEST(PrecTraverse, OneWalkWithinRoundingBound) {
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(c.name);
    ThreeWaySolver dbl = make_solver(c.spot, c.ranges, c.storage, c.iso);
    ThreeWaySolver sgl = make_solver(c.spot, c.ranges, c.storage, c.iso);
    for (ThreeWaySolver* s : {&dbl, &sgl}) {
      apply_sampling(*s, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.river_sample}, 3);
      run_solver_iterations(*s, 4);
      start_iteration(*s, 5);
    }
    sgl.train_precision = c.precision;
    dbl.train_precision = c.precision;
    const uint64_t T = dbl.update_order[0];
    const auto reaches = rounded_weights(dbl);
    const std::size_t ht = dbl.hands[T].size();
    std::vector<double> v64(ht), v32(ht);
    traverse_subtree(dbl, 0, T, seat_reaches(reaches), TraversalMode::Train, 5, v64);
    traverse_subtree_f32(sgl, 0, T, seat_reaches(reaches), TraversalMode::Train, 5, v32);

    double P = c.spot.pot;
    for (double st : c.spot.stacks) P += st;
    double r1r2 = 1.0;
    for (uint64_t p = 0; p < dbl.players(); ++p)
      if (p != T) {
        double total = 0.0;
        for (double x : reaches[p]) total += x;
        r1r2 *= total;
      }
    const std::vector<double> u = unblocked_at_root(dbl, T, reaches);
    const bool single_kernels = c.precision.any();
    double largest = 0.0;
    for (std::size_t h = 0; h < ht; ++h) {
      ASSERT_TRUE(is_f32(v32[h])) << "hand " << h << ": " << v32[h];
      const double bound = walk_bound(P, u[h], r1r2, single_kernels);
      ASSERT_LE(std::fabs(v32[h] - v64[h]), bound) << "hand " << h << ": " << v32[h] << " vs " << v64[h];
      largest = std::max(largest, std::fabs(v64[h]));
    }
    EXPECT_GT(largest, 0.0);

    // Strategy sums (f32 rows): S = (W + S) x w with W the traverser's reach times his
    // strategy. The reach carries two roundings (strategy entry, product) per decision
    // level of his above the node (at most 4 here), W two more, the discount factor
    // and its product 2, the sum 1, the weight and its product 2, the double build's
    // own store 1: 16, with some room for second-order terms. 16-bit rows are not
    // compared (their dithered codes may move by a whole code).
    if (c.storage == AccumulatorStorage::F32) {
      ASSERT_EQ(dbl.acc.sums_f32.size(), sgl.acc.sums_f32.size());
      uint64_t differing = 0;
      for (std::size_t i = 0; i < dbl.acc.sums_f32.size(); ++i) {
        const double a = dbl.acc.sums_f32[i], b = sgl.acc.sums_f32[i];
        ASSERT_LE(std::fabs(a - b), 17.0 * U32 * std::fabs(a)) << "entry " << i << ": " << b << " vs " << a;
        differing += a != b;
      }
      // Rounding the products and weights moves some sums by a unit in the last place.
      EXPECT_GT(differing, 0u);
    }
  }
}

// In a non-training mode the single-precision entry point walks in double precision.
TEST(PrecTraverse, NonTrainingWalksStayDouble) {
  const Spot spot = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {1.0}, 1, true}});
  ThreeWaySolver s = make_solver(spot, {random_range(1, 15), random_range(2, 15), random_range(3, 15)});
  run_solver_iterations(s, 3);
  std::vector<std::vector<double>> reaches;
  for (const HandList& h : s.hands) reaches.push_back(h.weights);
  for (TraversalMode mode : {TraversalMode::Evaluate, TraversalMode::BestResponse})
    for (uint64_t p = 0; p < 3; ++p) {
      std::vector<double> a(s.hands[p].size()), b(s.hands[p].size());
      traverse_subtree(s, 0, p, seat_reaches(reaches), mode, 0, a);
      traverse_subtree_f32(s, 0, p, seat_reaches(reaches), mode, 0, b);
      EXPECT_EQ(a, b);
      EXPECT_FALSE(std::all_of(a.begin(), a.end(), is_f32));
    }
}

// One hand each on a river that is checked down: seat 0 (the nuts) wins the pot times
// the opponent's reach. That reach enters rounded to f32: 0.1 as the f32 number
// nearest to it (slightly above), 0.5 unchanged.
TEST(PrecTraverse, WeightsEnterRounded) {
  const StreetSettings checks{{}, {}, 0, false};
  const Spot spot = make_spot("Ah Kh Qh 7c 2d", {50, 50}, 8, {checks});
  for (double w : {0.1, 0.5, 0.3}) {
    SCOPED_TRACE(w);
    const std::vector<Range> ranges = {range_of({"JhTh"}), range_of({"9c9d"}, w)};
    ThreeWaySolver dbl = make_solver(spot, ranges, AccumulatorStorage::F32);
    ThreeWaySolver sgl = make_solver(spot, ranges, AccumulatorStorage::F32);
    sgl.f32_reach = true;
    std::vector<double> v64(1), v32(1);
    const std::vector<std::vector<double>> exact = {{1.0}, {w}};
    const std::vector<std::vector<double>> rounded = {{1.0}, {f32(w)}};
    start_iteration(dbl, 1);
    start_iteration(sgl, 2);
    traverse_subtree(dbl, 0, 0, seat_reaches(exact), TraversalMode::Train, 1, v64);
    traverse_subtree_f32(sgl, 0, 0, seat_reaches(rounded), TraversalMode::Train, 2, v32);
    EXPECT_EQ(v64[0], 8.0 * w);
    EXPECT_EQ(v32[0], 8.0 * static_cast<double>(static_cast<float>(w)));
    if (w == 0.1) {
      EXPECT_GT(v32[0], v64[0]);
    }
    if (w == 0.5) {
      EXPECT_EQ(v32[0], v64[0]);
    }
  }
  // run_solver_iterations hands the single-precision walk the rounded weights: ranges
  // whose weights differ only below f32 resolution train the same rows, which they do
  // not in double precision.
  const Spot three = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {1.0}, 1, true}});
  const std::vector<Range> ranges = {random_range(1, 15), random_range(2, 15), random_range(3, 15)};
  std::vector<Range> narrowed = ranges;
  for (Range& r : narrowed)
    for (double& x : r) x = f32(x);
  ASSERT_NE(narrowed, ranges);
  auto digest = [&](const std::vector<Range>& r, bool single) {
    ThreeWaySolver s = make_solver(three, r, AccumulatorStorage::F32);
    s.f32_reach = single;
    run_solver_iterations(s, 3);
    return accumulator_digest(s);
  };
  EXPECT_EQ(digest(ranges, true), digest(narrowed, true));
  EXPECT_NE(digest(ranges, false), digest(narrowed, false));

  // No iteration: nothing changes.
  ThreeWaySolver s = make_solver(spot, {range_of({"JhTh"}), range_of({"9c9d"})}, AccumulatorStorage::F32);
  s.f32_reach = true;
  run_solver_iterations(s, 0);
  EXPECT_EQ(s.iteration(), 0u);
}

// Whole solves of constant-sum spots (two players, and three with one seat folded):
// with v* the value of the game for seat 0 and g0, g1 the two live seats' best-response
// gains in chips, any strategy pair has EV0 >= BR0 - g0 >= v* - g0 and EV0 <= v* + g1,
// so |EV0 - v*| <= max(g0, g1), and two solutions' EVs differ by at most the sum of
// their largest gains. Both builds must also solve the spot (gains under 1 % of the pot).
TEST(PrecTraverse, SolvesAgreeWithinTheirExploitability) {
  struct Case {
    const char* name;
    Spot spot;
    std::vector<Range> ranges;
    KernelPrecision precision;
    uint64_t iterations;
  };
  const Spot heads_up = make_spot("Kh 8d 5c 3s 2h", {10, 10}, 10, {StreetSettings{{1.0}, {1.0}, 1, false}});
  const Spot folded = make_spot("Kh 8d 5c 3s", {20, 20, 20}, 10,
                                {StreetSettings{{0.75}, {}, 0, true}, StreetSettings{{1.0}, {}, 0, true}}, 0b010);
  const std::vector<Range> two = {random_range(21, 15), random_range(22, 15)};
  const std::vector<Range> three = {random_range(23, 6), random_range(24, 6), random_range(25, 6)};
  const std::vector<Case> cases = {
      {"heads-up river", heads_up, two, ALL_CLEAR, 250},
      {"heads-up river, f32 kernels", heads_up, two, ALL_SINGLE, 250},
      {"turn, middle seat folded", folded, three, ALL_CLEAR, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeWaySolver dbl = make_solver(c.spot, c.ranges, AccumulatorStorage::F32);
    ThreeWaySolver sgl = make_solver(c.spot, c.ranges, AccumulatorStorage::F32);
    sgl.f32_reach = true;
    sgl.train_precision = c.precision;
    run_solver_iterations(dbl, c.iterations);
    run_solver_iterations(sgl, c.iterations);
    const double pot = c.spot.pot;
    auto largest_gain = [&](const ThreeWaySolver& s) {
      double g = 0.0;
      for (double x : solver_root_gains(s).gains) g = std::max(g, x * pot / 100.0);
      return g;
    };
    const double g64 = largest_gain(dbl), g32 = largest_gain(sgl);
    EXPECT_LT(g64, 0.01 * pot);
    EXPECT_LT(g32, 0.01 * pot);
    const std::vector<double> e64 = player_root_evs(dbl), e32 = player_root_evs(sgl);
    EXPECT_NEAR(e32[0], e64[0], g32 + g64 + 1e-9 * pot);
    // Constant sum: the live seats share the pot.
    double sum = 0.0;
    for (double e : e32) sum += e;
    EXPECT_NEAR(sum, pot, 1e-9 * pot);
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// KESTRIVANE_MW_F32, read when a solver is built: a number other than 0 trains with
// the single-precision walk and every kernel stage in f32; unset, 0 or not a number
// keeps the double walk. A solve with it on reaches the double solve's root EVs within
// 0.04 % of the pot and trains exactly what the two switches set by hand train.
TEST(PrecTraverse, EngineSettingSelectsSinglePrecision) {
  struct Env {
    const char* saved;
    Env() : saved(nullptr) { ::unsetenv("KESTRIVANE_MW_F32"); }
    void set(const char* v) {
      if (v)
        ::setenv("KESTRIVANE_MW_F32", v, 1);
      else
        ::unsetenv("KESTRIVANE_MW_F32");
    }
    ~Env() { ::unsetenv("KESTRIVANE_MW_F32"); }
  } env;
  const Spot river = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {}, 0, true}});
  const std::vector<Range> ranges = {random_range(31, 6), random_range(32, 6), random_range(33, 6)};
  struct Case {
    const char* value;
    bool single;
  };
  const std::vector<Case> cases = {{nullptr, false}, {"0", false}, {"1", true},   {"+2", true},
                                   {"on", false},    {"", false},  {"00", false}, {"1 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : std::string("unset"));
    env.set(c.value);
    const ThreeWaySolver s = make_solver(river, ranges);
    EXPECT_EQ(s.f32_reach, c.single);
    EXPECT_EQ(s.train_precision.word(), c.single ? ALL_SINGLE.word() : ALL_CLEAR.word());
    EXPECT_EQ(s.eval_precision.word(), ALL_CLEAR.word());
  }

  constexpr uint64_t ITERATIONS = 30;
  env.set(nullptr);
  ThreeWaySolver dbl = make_solver(river, ranges);
  ThreeWaySolver by_hand = make_solver(river, ranges);
  by_hand.f32_reach = true;
  by_hand.train_precision = ALL_SINGLE;
  env.set("1");
  ThreeWaySolver sgl = make_solver(river, ranges);
  run_solver_iterations(dbl, ITERATIONS);
  run_solver_iterations(by_hand, ITERATIONS);
  run_solver_iterations(sgl, ITERATIONS);
  EXPECT_EQ(accumulator_digest(sgl), accumulator_digest(by_hand));
  EXPECT_NE(accumulator_digest(sgl), accumulator_digest(dbl));
  const std::vector<double> e64 = player_root_evs(dbl), e32 = player_root_evs(sgl);
  ASSERT_EQ(e32.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(e32[p], e64[p], 4e-4 * river.pot);
    EXPECT_NE(e32[p], e64[p]);
  }
}

}  // namespace
}  // namespace kv

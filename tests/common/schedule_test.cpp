#include "common/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/platform.h"
#include "common/settings.h"

namespace kv {
namespace {

const char* const SHAPE = "each phase is alpha:beta:gamma[@last_iteration]";
const char* const ENDS = "phase ends must be >= 1 and increasing";
const char* const FINITE = "exponents must be finite";
const char* const LAST = "the last phase runs to the end (no @last_iteration)";
const char* const NEEDS_END = "every phase but the last needs @last_iteration";
const char* const ONE_GAMMA =
    "every phase must share one gamma: kestrivane carries strategy sums by the closed form "
    "((s+1)/(t+1))^gamma, which holds for one gamma only";

uint64_t bits(double x) {
  uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

DcfrSchedule must_parse(const std::string& text) {
  auto s = parse_dcfr_schedule(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
  return s ? *s : DcfrSchedule{};
}

// The weights of iterations 1..t as the heads-up program lists them.
std::vector<DcfrWeights> weights_upto(const DcfrSchedule& s, uint64_t t) {
  std::vector<DcfrWeights> out;
  for (uint64_t i = 1; i <= t; ++i) out.push_back(dcfr_weights(s, i, WeightForm::Guarded));
  return out;
}

DcfrPhase phase(double a, double b, double g, std::optional<uint64_t> end = std::nullopt) {
  DcfrPhase p;
  p.alpha = a;
  p.beta = b;
  p.gamma = g;
  p.has_end = end.has_value();
  p.last_iteration = end.value_or(0);
  return p;
}

// ---------------------------------------------------------------------------
// Parsing and printing

TEST(ScheduleParse, AcceptsAndPrintsCanonically) {
  struct Case {
    std::string text;
    std::vector<DcfrPhase> phases;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"1.2:0.4:4", {phase(1.2, 0.4, 4)}, "1.2:0.4:4"},
      {"  2 : 0.5 : 3 @ 10 > 1 : 1 : 3  ", {phase(2, 0.5, 3, 10), phase(1, 1, 3)}, "2:0.5:3@10>1:1:3"},
      // Unicode white space (no-break space, ideographic space, tab) is ignored too.
      {"\xC2\xA0"
       "1.5:0:2@100\t>\xE3\x80\x80"
       "1.2:0.4:2 ",
       {phase(1.5, 0, 2, 100), phase(1.2, 0.4, 2)},
       "1.5:0:2@100>1.2:0.4:2"},
      {"+1e2:-0:.5@+7>1E-5:0.00009:0.5",
       {phase(100, -0.0, 0.5, 7), phase(1e-5, 9e-5, 0.5)},
       "100:-0:0.5@7>1e-05:9e-05:0.5"},
      {"1:1:2@1>3:0:2@9223372036854775807>0:0:2",
       {phase(1, 1, 2, 1), phase(3, 0, 2, 9223372036854775807ull), phase(0, 0, 2)},
       "1:1:2@1>3:0:2@9223372036854775807>0:0:2"},
  };
  for (const Case& c : cases) {
    const DcfrSchedule s = must_parse(c.text);
    ASSERT_EQ(s.size(), c.phases.size()) << c.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].has_end, c.phases[i].has_end) << c.text;
      EXPECT_EQ(s[i].last_iteration, c.phases[i].last_iteration) << c.text;
      EXPECT_EQ(bits(s[i].alpha), bits(c.phases[i].alpha)) << c.text;
      EXPECT_EQ(bits(s[i].beta), bits(c.phases[i].beta)) << c.text;
      EXPECT_EQ(bits(s[i].gamma), bits(c.phases[i].gamma)) << c.text;
    }
    EXPECT_EQ(format_dcfr_schedule(s), c.printed);
    EXPECT_EQ(format_dcfr_phases(s).size(), s.size());
  }
}

TEST(ScheduleParse, EveryMessageInItsOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      // shape
      {"", SHAPE},
      {"   ", SHAPE},
      {"1:2:3>", SHAPE},
      {"1:2", SHAPE},
      {"1:2:3:4", SHAPE},
      {"1:2:3@", SHAPE},
      {"1:2:3@ \t", SHAPE},
      {">1:2:3", SHAPE},
      // shape is checked before the numbers
      {"x:y@", SHAPE},
      // numbers, quoting the trimmed phase with its end
      {"1:2:x", "not numbers in '1:2:x'"},
      {"1:2:3@1.5>1:2:3", "not numbers in '1:2:3@1.5'"},
      {"1:2:3@+>1:2:3", "not numbers in '1:2:3@+'"},
      {"1:2:3@5@6>1:2:3", "not numbers in '1:2:3@5@6'"},
      {"1:2:3@9223372036854775808>1:2:3", "not numbers in '1:2:3@9223372036854775808'"},
      {"  1 : 2 : 0x1 @ 5 > 1:2:3", "not numbers in '1 : 2 : 0x1 @ 5'"},
      {"1:2 3:4", "not numbers in '1:2 3:4'"},
      {"1::3", "not numbers in '1::3'"},
      // the numbers come before the end, the end before finiteness
      {"x:0:2@0>1:1:2", "not numbers in 'x:0:2@0'"},
      {"inf:0:2@0>1:1:2", ENDS},
      {"1:2:3@0>1:2:3", ENDS},
      {"1:2:3@-4>1:2:3", ENDS},
      {"inf:0:2", FINITE},
      {"1:NaN:2", FINITE},
      {"1:0:-Infinity", FINITE},
      {"1:1e999:2", FINITE},
      // gamma range, naming the phase
      {"1:0:41", "phase 1: gamma 41 is too large: the strategy weights cannot be represented"},
      {"1:0:2@5>1:0:-1e3", "phase 2: gamma -1000 is too large: the strategy weights cannot be represented"},
      {"1:0:1e300", "phase 1: gamma 1e+300 is too large: the strategy weights cannot be represented"},
      // phase checks run phase by phase before the schedule checks
      {"1:0:2>1:0:x", "not numbers in '1:0:x'"},
      {"1:2:3@10", LAST},
      {"1:2:3>1:2:3@5", LAST},
      {"1:2:3>1:2:3", NEEDS_END},
      {"1:2:3@5>1:2:3>1:2:3", NEEDS_END},
      {"1:2:3@10>1:2:3@10>1:2:3", ENDS},
      {"1:2:3@10>1:2:3@5>1:2:3", ENDS},
      {"1:2:3@10>1:2:3@9>1:2:4", ENDS},  // ends before gammas
      {"1:0:2@5>1:0:3", ONE_GAMMA},
      {"1:0:0@5>1:0:-0", ONE_GAMMA},
  };
  for (const Case& c : cases) {
    const auto r = parse_dcfr_schedule(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: '" << c.text << "'";
    EXPECT_EQ(r.error(), "DCFR schedule '" + c.text + "': " + c.message);
  }
}

TEST(ScheduleParse, GammaBoundKeepsEveryStrategyFactorRepresentable) {
  for (const char* text : {"1:0:40", "1:0:-40", "0:0:0", "1:0:39.999"}) EXPECT_TRUE(parse_dcfr_schedule(text)) << text;
  for (const char* text : {"1:0:40.000001", "1:0:-40.5"}) EXPECT_FALSE(parse_dcfr_schedule(text)) << text;

  // At the bound, the extreme bases of the closed form ((s+1)/(t+1))^gamma and of
  // (t/(t+1))^gamma over 0 <= s < t <= 10^7 give positive, finite, normal factors.
  const double t = static_cast<double>(MAX_SCHEDULE_ITERATIONS);
  const double smallest = 1.0 / (t + 1.0);
  const double largest = t / (t + 1.0);
  for (double g : {MAX_STRATEGY_GAMMA, -MAX_STRATEGY_GAMMA}) {
    for (double b : {smallest, largest, 0.5}) {
      const double f = strategy_power(b, g);
      EXPECT_TRUE(std::isnormal(f)) << b << "^" << g << " = " << f;
      EXPECT_GT(f, 0.0);
    }
  }
  // Just beyond the range that the bound derives from, the naive factor breaks down.
  EXPECT_FALSE(std::isfinite(std::pow(smallest, -44.1)));
  EXPECT_FALSE(std::isnormal(std::pow(smallest, 44.0)));
}

TEST(ScheduleParse, ErrorQuotesTheTextAsPassed) {
  const auto r = parse_dcfr_schedule("  1:2 \t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("DCFR schedule '  1:2 \t': ") + SHAPE);
  // Bytes that are not UTF-8 are refused as numbers, not crashed on.
  const auto bad = parse_dcfr_schedule("1:2:\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "DCFR schedule '1:2:\xff': not numbers in '1:2:\xff'");
}

TEST(ScheduleFormat, NumberRules) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.0001, "0.0001"},
      {-0.0001, "-0.0001"},
      {0.00009, "9e-05"},
      {0.00005, "5e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1e15, "1000000000000000"},
      {9999999999999998.0, "9999999999999998"},
      {-2.5, "-2.5"},
      {1.2, "1.2"},
      {4.0, "4"},
      {1e-300, "1e-300"},
      {1.25e20, "1.25e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_schedule_number(c.x), c.text) << c.x;
}

// A finite double of any magnitude, from random bits.
double random_finite(std::mt19937_64& rng) {
  for (;;) {
    const uint64_t b = rng();
    double x = 0.0;
    std::memcpy(&x, &b, sizeof x);
    if (std::isfinite(x)) return x;
  }
}

TEST(ScheduleFormat, RandomSchedulesRoundTripBitForBit) {
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<int> n_phases(1, 5);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int iter = 0; iter < 2000; ++iter) {
    const int n = n_phases(rng);
    // One gamma for all phases, anywhere in the accepted range, sometimes -0 or tiny.
    double gamma = std::ldexp(static_cast<double>(rng() >> 11), -53) * 80.0 - 40.0;
    if (kind(rng) == 0) gamma = (rng() & 1) ? -0.0 : std::ldexp(1.0, -1074);
    DcfrSchedule s;
    uint64_t end = 0;
    for (int i = 0; i < n; ++i) {
      DcfrPhase p;
      p.alpha = random_finite(rng);
      p.beta = kind(rng) == 0 ? static_cast<double>(static_cast<int>(rng() % 7)) / 4.0 : random_finite(rng);
      p.gamma = gamma;
      if (i + 1 < n) {
        end += 1 + rng() % 1000000000000ull;
        p.has_end = true;
        p.last_iteration = end;
      }
      s.push_back(p);
    }
    const std::string text = format_dcfr_schedule(s);
    const auto back = parse_dcfr_schedule(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    ASSERT_EQ(back->size(), s.size()) << text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      ASSERT_EQ(bits((*back)[i].alpha), bits(s[i].alpha)) << text;
      ASSERT_EQ(bits((*back)[i].beta), bits(s[i].beta)) << text;
      ASSERT_EQ(bits((*back)[i].gamma), bits(s[i].gamma)) << text;
      ASSERT_EQ((*back)[i].has_end, s[i].has_end) << text;
      ASSERT_EQ((*back)[i].last_iteration, s[i].last_iteration) << text;
    }
    ASSERT_EQ(format_dcfr_schedule(*back), text);
  }
}

// ---------------------------------------------------------------------------
// Discount tables and weights

TEST(DiscountTables, HandDerivedEntries) {
  const DcfrSchedule s = must_parse("1.5:0:2");
  DiscountTables t;
  extend_discount_tables(s, t, 2);
  const double half = std::log(0.5);
  // 2^1.5 / (1 + 2^1.5) with 2^1.5 = 2 sqrt(2).
  const double r = 2.0 * std::sqrt(2.0);
  ASSERT_EQ(t.positive.size(), 3u);
  ASSERT_EQ(t.negative.size(), 3u);
  EXPECT_EQ(t.positive[0], 0.0);
  EXPECT_EQ(t.positive[1], half);
  EXPECT_NEAR(t.positive[2], half + std::log(r / (1.0 + r)), 1e-15);
  // beta 0: every negative factor is 1/2, and doubling ln(1/2) is exact.
  EXPECT_EQ(t.negative[0], 0.0);
  EXPECT_EQ(t.negative[1], half);
  EXPECT_EQ(t.negative[2], 2.0 * half);
}

TEST(DiscountTables, ProductsMatchDirectProducts) {
  // exp(table[t] - table[s]) is the product of the factors of iterations s+1..t.
  const DcfrSchedule s = must_parse("1.5:0.5:2@40>0.75:-0.25:2");
  DiscountTables t;
  extend_discount_tables(s, t, 120);
  for (uint64_t from = 0; from < 120; from += 7) {
    for (uint64_t to = from + 1; to <= 120; to += 11) {
      double pos = 1.0;
      double neg = 1.0;
      for (uint64_t r = from + 1; r <= to; ++r) {
        const double a = r <= 40 ? 1.5 : 0.75;
        const double b = r <= 40 ? 0.5 : -0.25;
        pos *= std::pow(double(r), a) / (1.0 + std::pow(double(r), a));
        neg *= std::pow(double(r), b) / (1.0 + std::pow(double(r), b));
      }
      EXPECT_NEAR(std::exp(t.positive[to] - t.positive[from]) / pos, 1.0, 1e-12) << from << ".." << to;
      EXPECT_NEAR(std::exp(t.negative[to] - t.negative[from]) / neg, 1.0, 1e-12) << from << ".." << to;
    }
  }
}

TEST(DiscountTables, EachIterationUsesItsGoverningPhase) {
  // End 1 covers iteration 1 only; iteration 1 gives 1/2 under any exponent.
  const DcfrSchedule two = must_parse("1:1:2@1>3:0:2");
  EXPECT_EQ(&governing_phase(two, 1), &two[0]);
  EXPECT_EQ(&governing_phase(two, 2), &two[1]);
  DiscountTables t;
  extend_discount_tables(two, t, 2);
  EXPECT_NEAR(t.positive[2] - t.positive[1], std::log(8.0 / 9.0), 1e-15);
  EXPECT_EQ(t.negative[2] - t.negative[1], std::log(0.5));

  const DcfrSchedule three = must_parse("1:1:2@2>2:2:2@4>0:0:2");
  DiscountTables u;
  extend_discount_tables(three, u, 5);
  const double expected[] = {
      0, std::log(0.5), std::log(2.0 / 3.0), std::log(9.0 / 10.0), std::log(16.0 / 17.0), std::log(0.5)};
  for (uint64_t s = 1; s <= 5; ++s) {
    EXPECT_NEAR(u.positive[s] - u.positive[s - 1], expected[s], 1e-15) << s;
    EXPECT_NEAR(u.negative[s] - u.negative[s - 1], expected[s], 1e-15) << s;
  }
  // An unchecked schedule whose last phase has an end falls back to the last phase.
  const DcfrSchedule ended = {phase(1, 1, 2, 3)};
  EXPECT_EQ(&governing_phase(ended, 4), &ended[0]);
}

TEST(DiscountTables, ExtensionIsIncrementalAndIdempotent) {
  const DcfrSchedule s = must_parse("1.2:0.4:4@30>0.9:0.6:4");
  DiscountTables fresh;
  extend_discount_tables(s, fresh, 0);
  EXPECT_EQ(fresh.positive, std::vector<double>{0.0});
  EXPECT_EQ(fresh.negative, std::vector<double>{0.0});

  DiscountTables at_once;
  extend_discount_tables(s, at_once, 60);
  DiscountTables stepwise;
  for (uint64_t t = 1; t <= 60; ++t) extend_discount_tables(s, stepwise, t);
  EXPECT_EQ(at_once.positive, stepwise.positive);
  EXPECT_EQ(at_once.negative, stepwise.negative);

  const DiscountTables before = at_once;
  extend_discount_tables(s, at_once, 60);
  extend_discount_tables(s, at_once, 17);
  EXPECT_EQ(at_once.positive, before.positive);
  EXPECT_EQ(at_once.negative, before.negative);
}

TEST(DiscountTables, OrdinaryExponentsUseTheFormulaAsWritten) {
  for (double a : {-30.0, -2.5, -0.4, 0.0, 0.4, 1.2, 1.5, 3.0, 40.0}) {
    for (uint64_t s : {1ull, 2ull, 3ull, 17ull, 1000ull, 123457ull, 10000000ull}) {
      const double p = std::pow(double(s), a);
      if (!std::isnormal(p)) continue;
      EXPECT_EQ(bits(log_discount_factor(s, a)), bits(std::log(p / (1.0 + p)))) << s << "^" << a;
    }
  }
}

TEST(DiscountTables, ExtremeExponentsGiveFiniteTables) {
  // Where s^a overflows the written formula gives inf/inf = NaN, and where it
  // underflows to 0 it gives ln 0 = -inf; neither may reach the tables.
  EXPECT_TRUE(std::isnan(std::log(std::pow(2.0, 2000.0) / (1.0 + std::pow(2.0, 2000.0)))));
  for (const char* text : {"2000:-2000:2", "1e300:-1e300:2", "-1.7976931348623157e308:1.7976931348623157e308:2",
                           "1:1:2@3>-5e307:7e307:2"}) {
    const DcfrSchedule s = must_parse(text);
    DiscountTables t;
    extend_discount_tables(s, t, 3000);
    for (std::size_t i = 0; i < t.positive.size(); ++i) {
      ASSERT_TRUE(std::isfinite(t.positive[i])) << text << " at " << i;
      ASSERT_TRUE(std::isfinite(t.negative[i])) << text << " at " << i;
      if (i > 0) {
        ASSERT_LE(t.positive[i], t.positive[i - 1]) << text;
        ASSERT_LE(t.negative[i], t.negative[i - 1]) << text;
      }
    }
    for (uint64_t it = 1; it <= 3000; it += 37) {
      const DcfrWeights w = dcfr_weights(s, it, WeightForm::Tables, &t);
      ASSERT_TRUE(w.pos >= 0.0 && w.pos <= 1.0) << text << " " << it;
      ASSERT_TRUE(w.neg >= 0.0 && w.neg <= 1.0) << text << " " << it;
    }
  }
  // Iteration 1 is 1/2 under any exponent; beyond it a huge exponent keeps (almost)
  // everything and a hugely negative one discards everything.
  const DcfrSchedule s = must_parse("2000:-2000:2");
  DiscountTables t;
  extend_discount_tables(s, t, 50);
  EXPECT_EQ(t.positive[1], std::log(0.5));
  EXPECT_EQ(t.negative[1], std::log(0.5));
  for (uint64_t it = 2; it <= 50; ++it) {
    const DcfrWeights w = dcfr_weights(s, it, WeightForm::Tables, &t);
    EXPECT_EQ(w.pos, 1.0) << it;
    EXPECT_EQ(w.neg, 0.0) << it;
    EXPECT_EQ(std::exp(t.negative[it] - t.negative[1]), 0.0);
  }
  // Subnormal s^a: the stable form follows ln(s^a) = a ln s closely (3^-650 ~ 1e-310).
  EXPECT_NEAR(log_discount_factor(3, -650.0) / (-650.0 * std::log(3.0)), 1.0, 1e-14);
  // s = 1 gives ln(1/2) whatever the exponent.
  EXPECT_EQ(log_discount_factor(1, 1e308), std::log(0.5));
  EXPECT_EQ(log_discount_factor(1, -1e308), std::log(0.5));
  // The clamp: a logarithm far below the range of exp is held at MIN_LOG_DISCOUNT.
  EXPECT_EQ(log_discount_factor(10, -1e6), MIN_LOG_DISCOUNT);
  EXPECT_EQ(std::exp(MIN_LOG_DISCOUNT), 0.0);
}

TEST(DcfrWeights, HandDerivedValues) {
  const auto one = weights_upto(must_parse("1.2:0.4:4"), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pos, 0.5);
  EXPECT_EQ(one[0].neg, 0.5);
  EXPECT_EQ(one[0].strat, 0.0625);

  EXPECT_TRUE(weights_upto(must_parse("1.2:0.4:4"), 0).empty());

  // Strategy weights (t/(t+1))^gamma: exact for gamma 4 and 2 at t = 3 (3/4) and t = 1.
  const auto g4 = weights_upto(must_parse("1:0:4"), 3);
  EXPECT_EQ(g4[2].strat, 81.0 / 256.0);
  const auto g2 = weights_upto(must_parse("1:0:2"), 3);
  EXPECT_EQ(g2[0].strat, 0.25);
  EXPECT_EQ(g2[2].strat, 0.5625);
  const auto g3 = weights_upto(must_parse("1:0:3"), 1);
  EXPECT_EQ(g3[0].strat, 0.125);
  const auto g0 = weights_upto(must_parse("1:0:0"), 5);
  for (const DcfrWeights& w : g0) EXPECT_EQ(w.strat, 1.0);

  // beta 0: every negative factor is exactly 1/2 (the difference of the tables'
  // running sums gave 0.49999999999999906); alpha 1: factor s / (s + 1).
  const auto w = weights_upto(must_parse("1:0:2"), 64);
  ASSERT_EQ(w.size(), 64u);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double s = double(i + 1);
    EXPECT_EQ(w[i].neg, 0.5) << i;
    EXPECT_EQ(w[i].pos, s / (s + 1.0)) << i;
    EXPECT_NEAR(w[i].strat, (s / (s + 1.0)) * (s / (s + 1.0)), 1e-15) << i;
  }
  // The tables the solver uses give the same weights to rounding, phase by phase.
  DiscountTables t;
  const DcfrSchedule s = must_parse("1.5:0.5:2.5@10>1:1:2.5");
  extend_discount_tables(s, t, 64);
  const auto upto = weights_upto(s, 20);
  for (uint64_t i = 1; i <= 20; ++i) {
    const DcfrWeights d = dcfr_weights(s, i, WeightForm::Tables, &t);
    EXPECT_NEAR(d.pos, upto[i - 1].pos, 1e-13) << i;
    EXPECT_NEAR(d.neg, upto[i - 1].neg, 1e-13) << i;
    EXPECT_EQ(d.strat, upto[i - 1].strat);
  }
  // Exponents whose powers leave the normal range still give finite factors.
  const auto extreme = weights_upto(must_parse("4000:-4000:2"), 3);
  EXPECT_EQ(extreme[0].pos, 0.5);
  EXPECT_EQ(extreme[2].pos, 1.0);
  EXPECT_EQ(extreme[2].neg, 0.0);
}

TEST(DcfrWeights, BrokenInvariantsStop) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const DcfrSchedule s = must_parse("1:0:2");
  DiscountTables t;
  extend_discount_tables(s, t, 3);
  EXPECT_THROW(dcfr_weights(s, 0, WeightForm::Tables, &t), InternalError);
  EXPECT_THROW(dcfr_weights(s, 4, WeightForm::Tables, &t), InternalError);
  EXPECT_THROW(dcfr_weights(DcfrSchedule{}, 1, WeightForm::Tables, &t), InternalError);
  DiscountTables u;
  EXPECT_THROW(extend_discount_tables(DcfrSchedule{}, u, 1), InternalError);
  DiscountTables uneven;
  uneven.negative.push_back(0.0);
  EXPECT_THROW(extend_discount_tables(s, uneven, 1), InternalError);
}

// ---------------------------------------------------------------------------
// Installing a schedule

TEST(InstallSchedule, ResetsOnlyForADifferentSchedule) {
  ScheduleState st;
  const DcfrSchedule base = must_parse("1.2:0.4:4");
  install_schedule(st, base);
  EXPECT_EQ(format_dcfr_schedule(st.schedule), "1.2:0.4:4");
  EXPECT_EQ(st.strategy_gamma, 4.0);
  extend_discount_tables(st.schedule, st.discount, 5);
  ASSERT_EQ(st.discount.positive.size(), 6u);

  // An equal schedule (a separate copy) keeps the tables.
  install_schedule(st, must_parse(" 1.2 : 0.4 : 4 "));
  EXPECT_EQ(st.discount.positive.size(), 6u);
  EXPECT_EQ(st.discount.negative.size(), 6u);

  // A different one resets both tables to [0].
  install_schedule(st, must_parse("1.2:0.4:4@10>1:0.4:4"));
  EXPECT_EQ(st.discount.positive, std::vector<double>{0.0});
  EXPECT_EQ(st.discount.negative, std::vector<double>{0.0});
  EXPECT_EQ(format_dcfr_schedule(st.schedule), "1.2:0.4:4@10>1:0.4:4");

  extend_discount_tables(st.schedule, st.discount, 3);
  install_schedule(st, must_parse("2:0.5:3"));
  EXPECT_EQ(st.strategy_gamma, 3.0);
  EXPECT_EQ(st.discount.positive.size(), 1u);
}

TEST(InstallSchedule, PhaseEquality) {
  // Exponents compare as doubles; ends compare only when present.
  EXPECT_TRUE(phase(1, 0, 0) == phase(1, -0.0, -0.0));
  DcfrPhase endless_a = phase(1, 1, 2);
  DcfrPhase endless_b = phase(1, 1, 2);
  endless_b.last_iteration = 99;  // meaningless without an end
  EXPECT_TRUE(endless_a == endless_b);
  EXPECT_FALSE(phase(1, 1, 2, 5) == phase(1, 1, 2));
  EXPECT_FALSE(phase(1, 1, 2, 5) == phase(1, 1, 2, 6));
  EXPECT_TRUE(phase(1, 1, 2, 5) == phase(1, 1, 2, 5));
  EXPECT_FALSE(phase(1, 1, 2) == phase(1, 1.5, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(phase(nan, 1, 2) == phase(nan, 1, 2));

  ScheduleState st;
  install_schedule(st, {phase(1, 0, 2, 5), phase(1, 0, 2)});
  extend_discount_tables(st.schedule, st.discount, 4);
  install_schedule(st, {phase(1, 0, 2, 5)});  // fewer phases: different
  EXPECT_EQ(st.discount.positive.size(), 1u);
}

// ---------------------------------------------------------------------------
// The default schedule from the settings

// Sets or removes an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each program reads its own schedule variable and the three shared exponent
// variables, as the platform reads them from the environment.
TEST(ScheduleVariables, ReadThroughTheLookup) {
  EnvVar hu("KESTRIVANE_SCHEDULE", "1:0:2");
  EnvVar mw("KESTRIVANE_MW_SCHEDULE", " 3:0:2 ");
  EnvVar a("KESTRIVANE_ALPHA", "");
  EnvVar b("KESTRIVANE_BETA", nullptr);
  EnvVar g("KESTRIVANE_GAMMA", "x");
  const ScheduleVariables h = read_schedule_variables(HEADS_UP_SCHEDULE_SOURCE, platform::environment_value);
  const ScheduleVariables m = read_schedule_variables(THREE_WAY_SCHEDULE_SOURCE, platform::environment_value);
  EXPECT_EQ(h.schedule, std::optional<std::string>("1:0:2"));
  EXPECT_EQ(m.schedule, std::optional<std::string>(" 3:0:2 "));
  for (const ScheduleVariables* v : {&h, &m}) {
    EXPECT_EQ(v->alpha, std::optional<std::string>(""));
    EXPECT_EQ(v->beta, std::nullopt);
    EXPECT_EQ(v->gamma, std::optional<std::string>("x"));
  }
}

// The one routine under both programs' sources: which variable wins, the note (its
// names in order, the line feed of the heads-up program's) and the error texts.
TEST(ScheduleVariables, BothProgramsSchedulesNotesAndErrors) {
  using V = std::optional<std::string>;
  const V unset;
  const std::string exponents = "KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: DCFR schedule ";
  struct Case {
    bool heads_up;
    ScheduleVariables vars;
    std::string schedule;  // the schedule printed; empty when refused
    V note;
    std::string error;
  };
  const Case cases[] = {
      {true, {unset, unset, unset, unset}, "1.2:0.4:4", unset, ""},
      {false, {unset, unset, unset, unset}, "1.2:0.4:4", unset, ""},
      // The exponents one by one: the whole untrimmed value or the default.
      {true, {unset, V("1.5"), V(" 1"), V("2")}, "1.5:0.4:2", unset, ""},
      {false, {unset, V("1.5"), V("0.25"), V("x")}, "1.5:0.25:4", unset, ""},
      // A blank or non-UTF-8 schedule variable counts as unset: no note.
      {true, {V(" \t "), unset, unset, V("")}, "1.2:0.4:4", unset, ""},
      {false, {V("1:1:\xff"), V("2"), unset, unset}, "2:0.4:4", unset, ""},
      {true, {V("\xE3\x80\x80"), unset, unset, unset}, "1.2:0.4:4", unset, ""},
      // The schedule variable wins; present exponents (also empty) are named.
      {true, {V("1:0.5:2"), unset, unset, unset}, "1:0.5:2", unset, ""},
      {true,
       {V("1:0.5:2"), unset, unset, V("")},
       "1:0.5:2",
       V("note: KESTRIVANE_SCHEDULE (1:0.5:2) replaces KESTRIVANE_GAMMA\n"),
       ""},
      {true,
       {V(" 1.5:0:2@100 > 1.2:0.4:2 "), V("1"), unset, V("x")},
       "1.5:0:2@100>1.2:0.4:2",
       V("note: KESTRIVANE_SCHEDULE (1.5:0:2@100>1.2:0.4:2) replaces KESTRIVANE_ALPHA, KESTRIVANE_GAMMA\n"),
       ""},
      {false,
       {V("1.5:0:2@100>1:0.5:2"), unset, V("0.3"), unset},
       "1.5:0:2@100>1:0.5:2",
       V("note: KESTRIVANE_MW_SCHEDULE (1.5:0:2@100>1:0.5:2) replaces KESTRIVANE_BETA"),
       ""},
      {false,
       {V("2:1:3"), V("inf"), V("x"), V("")},
       "2:1:3",
       V("note: KESTRIVANE_MW_SCHEDULE (2:1:3) replaces KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA"),
       ""},
      // Errors: the program's variable, or the three exponents together.
      {true,
       {V(" 1:2 "), unset, unset, unset},
       "",
       unset,
       std::string("KESTRIVANE_SCHEDULE: DCFR schedule ' 1:2 ': ") + SHAPE},
      {false,
       {V("1:0.5:2@3"), V("1"), unset, unset},
       "",
       unset,
       std::string("KESTRIVANE_MW_SCHEDULE: DCFR schedule '1:0.5:2@3': ") + LAST},
      {true, {unset, V("inf"), unset, unset}, "", unset, exponents + "'inf:0.4:4': " + FINITE},
      {false, {unset, unset, V("-infinity"), unset}, "", unset, exponents + "'1.2:-inf:4': " + FINITE},
      {true, {V(""), unset, unset, V("NAN")}, "", unset, exponents + "'1.2:0.4:NaN': " + FINITE},
      {false,
       {unset, unset, unset, V("50")},
       "",
       unset,
       exponents + "'1.2:0.4:50': phase 1: gamma 50 is too large: the strategy weights cannot be represented"},
  };
  for (const Case& c : cases) {
    const ScheduleSource& source = c.heads_up ? HEADS_UP_SCHEDULE_SOURCE : THREE_WAY_SCHEDULE_SOURCE;
    SCOPED_TRACE(std::string(source.variable) + "=" + c.vars.schedule.value_or("<unset>"));
    const auto r = schedule_from_variables(c.vars, source);
    if (c.schedule.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(format_dcfr_schedule(r->schedule), c.schedule);
    EXPECT_EQ(r->note, c.note);
  }
}

// Without a schedule variable the phase is the exponents as setting_f64 reads them,
// bit for bit, and it is endless.
TEST(ScheduleVariables, WithoutScheduleOnePhaseFromTheExponents) {
  const ScheduleVariables v{std::nullopt, std::string("1e308"), std::string("-3"), std::string("0.1")};
  const auto r = schedule_from_variables(v, HEADS_UP_SCHEDULE_SOURCE);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->schedule.size(), 1u);
  EXPECT_FALSE(r->schedule[0].has_end);
  EXPECT_EQ(bits(r->schedule[0].alpha), bits(setting_f64(v.alpha, 0.0)));
  EXPECT_EQ(bits(r->schedule[0].beta), bits(setting_f64(v.beta, 0.0)));
  EXPECT_EQ(bits(r->schedule[0].gamma), bits(setting_f64(v.gamma, 0.0)));
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(default_exponent_schedule(), single_phase_schedule(1.2, 0.4, 4.0));
}

// ---------------------------------------------------------------------------
// The one extender and weight function against the formulas evaluated directly

// The oracle: each factor from its definition, by plain loops.
struct Oracle {
  double pos, neg, strat;
};
Oracle oracle(const DcfrSchedule& s, uint64_t t) {
  // The governing phase found by walking the ends.
  std::size_t k = 0;
  while (k + 1 < s.size() && s[k].has_end && s[k].last_iteration < t) ++k;
  const double x = static_cast<double>(t);
  const double pa = std::pow(x, s[k].alpha);
  const double pb = std::pow(x, s[k].beta);
  return {pa / (1.0 + pa), pb / (1.0 + pb), std::pow(x / (x + 1.0), s[k].gamma)};
}

TEST(ExtenderAndWeights, BothLayoutsAndFormsFollowTheFormulas) {
  for (const char* text : {"1.2:0.4:4", "1.5:0:2@100>1:0.5:2", "1:1:3@7>0.5:2:3@40>2:0:3", "0:0:0"}) {
    SCOPED_TRACE(text);
    const DcfrSchedule s = must_parse(text);
    constexpr uint64_t T = 150;
    DiscountTables split;
    DiscountLogTable rows;
    extend_discount_tables(s, split, T);
    for (uint64_t t = 1; t <= T; t += 13) extend_discount_tables(s, rows, t);  // in steps
    extend_discount_tables(s, rows, T);
    ASSERT_EQ(split.positive.size(), T + 1);
    ASSERT_EQ(rows.entries.size(), T + 1);
    EXPECT_EQ(rows.entries[0], LogDiscount{});
    double pos = 0.0, neg = 0.0, strat = 0.0;
    for (uint64_t t = 1; t <= T; ++t) {
      const Oracle o = oracle(s, t);
      pos += std::log(o.pos);
      neg += std::log(o.neg);
      strat += std::log(o.strat);
      // The regret columns of both layouts are the same sums, bit for bit.
      ASSERT_EQ(bits(split.positive[t]), bits(rows.entries[t].pos)) << t;
      ASSERT_EQ(bits(split.negative[t]), bits(rows.entries[t].neg)) << t;
      EXPECT_NEAR(rows.entries[t].pos, pos, 1e-12 * (1.0 + std::fabs(pos))) << t;
      EXPECT_NEAR(rows.entries[t].neg, neg, 1e-12 * (1.0 + std::fabs(neg))) << t;
      EXPECT_NEAR(rows.entries[t].strat, strat, 1e-12 * (1.0 + std::fabs(strat))) << t;

      // Plain is the definition as written, bit for bit.
      const DcfrWeights plain = dcfr_weights(s, t, WeightForm::Plain);
      EXPECT_EQ(bits(plain.pos), bits(o.pos)) << t;
      EXPECT_EQ(bits(plain.neg), bits(o.neg)) << t;
      EXPECT_EQ(bits(plain.strat), bits(o.strat)) << t;
      // Guarded agrees with the definition wherever the powers are ordinary; the
      // strategy weight is the same value (gamma is one for all phases).
      const DcfrWeights guarded = dcfr_weights(s, t, WeightForm::Guarded);
      EXPECT_EQ(bits(guarded.pos), bits(o.pos)) << t;
      EXPECT_EQ(bits(guarded.neg), bits(o.neg)) << t;
      EXPECT_NEAR(guarded.strat, o.strat, 1e-15) << t;
      // Tables: the factors recovered from the running sums, to rounding.
      const DcfrWeights tables = dcfr_weights(s, t, WeightForm::Tables, &split);
      EXPECT_NEAR(tables.pos, o.pos, 1e-13) << t;
      EXPECT_NEAR(tables.neg, o.neg, 1e-13) << t;
      EXPECT_EQ(bits(tables.strat), bits(guarded.strat)) << t;
    }
  }
}

// Where the forms part: the heads-up form keeps a finite factor where s^a overflows,
// the three-way form evaluates as written; and gamma 4 is (b*b)*(b*b) in the
// heads-up form against std::pow in the three-way one.
TEST(ExtenderAndWeights, FormsPartOnlyWhereTheirEvaluationsDo) {
  const DcfrSchedule huge = must_parse("4000:-4000:2");
  const DcfrWeights g = dcfr_weights(huge, 3, WeightForm::Guarded);
  const DcfrWeights p = dcfr_weights(huge, 3, WeightForm::Plain);
  EXPECT_EQ(g.pos, 1.0);
  EXPECT_TRUE(std::isnan(p.pos));  // inf / inf
  EXPECT_EQ(g.neg, 0.0);
  EXPECT_EQ(p.neg, 0.0);
  const DcfrSchedule four = must_parse("1.2:0.4:4");
  for (uint64_t t = 1; t <= 2000; ++t) {
    const double b = static_cast<double>(t) / (static_cast<double>(t) + 1.0);
    ASSERT_EQ(bits(dcfr_weights(four, t, WeightForm::Guarded).strat), bits((b * b) * (b * b))) << t;
    ASSERT_EQ(bits(dcfr_weights(four, t, WeightForm::Plain).strat), bits(std::pow(b, 4.0))) << t;
  }
}

}  // namespace
}  // namespace kv

// The vector row kernels of the walk against their plain entry-by-entry definitions,
// bit for bit: row lengths on both sides of every 4- and 16-entry block edge, and
// entries that tell operations apart (signed zeros, NaN, infinities, values whose
// products leave the f32 range, negative and positive regrets, saturated codes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "multiway/solver/acc16.h"
#include "multiway/solver/row_ops.h"
#include "multiway/solver/strategy.h"

namespace kv {
namespace {

// Infinities and NaN make the order of operations show in the result: inf times 0 and inf minus
// inf both give NaN, so a kernel that groups terms differently fails the bit comparison.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles with a share of special entries; the rest spread over both signs and many
// magnitudes.
std::vector<double> special_doubles(std::mt19937_64& rng, std::size_t n) {
  // 1e300 times another large entry overflows to infinity and 1e-310 is subnormal, so a fused or
  // reordered product rounds to different bits; 3.5 and -3.5 are ordinary values that recur.
  static const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1e300, -1e300, 1e-310, 3.5, -3.5};
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 30);
  std::vector<double> v(n);
  // About one entry in five is a special picked by a second draw; the rest are u in [-1, 1) times
  // 2^e with e in [-30, 30]. Each call advances rng, so the values depend on the order of calls.
  for (double& x : v) x = rng() % 5 == 0 ? specials[rng() % std::size(specials)] : std::ldexp(u(rng), e(rng));
  return v;
}

// Compares raw bit patterns, so +0 and -0 differ and a NaN matches a NaN with the same bits, which
// == on doubles would not give.
std::vector<uint64_t> bits(const double* v, std::size_t n) {
  std::vector<uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<uint64_t>(v[i]);
  return out;
}

// The float counterpart, used for the regret and strategy-sum rows.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

// The walk's scalar definitions.
void plain_action_value_sum(const double* p, std::size_t ha, const double* cv, std::size_t ht, std::size_t actions,
                            double* out) {
  // Sums each hand over actions 0, 1, ... in order, starting from +0.0; row a of p has stride ha
  // and row a of cv stride ht. Example: two actions, p 0.5 and 0.5, cv 2 and 4 gives 0.5*2 + 0.5*4
  // = 3.
  for (std::size_t h = 0; h < ht; ++h) {
    double v = 0.0;
    for (std::size_t a = 0; a < actions; ++a) v += p ? p[a * ha + h] * cv[a * ht + h] : cv[a * ht + h];
    out[h] = v;
  }
}

void plain_update(const DcfrWeights& wt, std::size_t actions, std::size_t ha, std::size_t ht, const double* strat,
                  const double* cv, const double* v, const double* reach, float* R, float* S) {
  for (std::size_t a = 0; a < actions; ++a)
    for (std::size_t h = 0; h < ht; ++h) {
      const double x = (static_cast<double>(R[a * ht + h]) + cv[a * ht + h]) - v[h];
      // NaN and -0 both fail x > 0, so they take the negative discount.
      R[a * ht + h] = static_cast<float>(x > 0.0 ? x * wt.pos : x * wt.neg);
      S[a * ht + h] =
          static_cast<float>(wt.strat * (static_cast<double>(S[a * ht + h]) + reach[h] * strat[a * ha + h]));
    }
}

// For each hand (one column across the action rows) whose codes are all zero and whose largest
// non-NaN sum is above 0, every action tied at that largest sum gets code 1. Example: codes 0, 0
// with sums 2, 3 set only the second code.
void plain_keep_positive(std::vector<int16_t>& codes, const std::vector<float>& sums, std::size_t actions) {
  const std::size_t hands = sums.size() / actions;
  for (std::size_t h = 0; h < hands; ++h) {
    bool any = false;
    float mx = 0.0f;
    for (std::size_t a = 0; a < actions; ++a) {
      any = any || codes[a * hands + h] != 0;
      const float s = sums[a * hands + h];
      if (!std::isnan(s) && s > mx) mx = s;
    }
    // mx starts at 0, so a hand whose sums are all zero, negative or NaN keeps its codes.
    if (any || !(mx > 0.0f)) continue;
    for (std::size_t a = 0; a < actions; ++a)
      if (sums[a * hands + h] == mx) codes[a * hands + h] = 1;
  }
}

// Row lengths 0 to 21 cross the 4- and 16-entry block edges; each output row has one extra entry.
TEST(WalkRowKernels, ActionValueSumIsTheActionOrderSumPerHand) {
  std::mt19937_64 rng(7);
  for (std::size_t actions : {1u, 2u, 3u, 5u})
    for (std::size_t ht = 0; ht <= 21; ++ht)
      for (bool weighted : {false, true}) {
        // With weights the strategy stride is ht + 3, so a kernel that strides p by ht reads the
        // wrong entries.
        const std::size_t ha = ht + (weighted ? 3 : 0);  // the strategy rows may be longer
        const std::vector<double> p = special_doubles(rng, actions * ha + 1);
        const std::vector<double> cv = special_doubles(rng, actions * ht + 1);
        // The 7.0 at index ht must survive, which catches a write past the row end.
        std::vector<double> want(ht + 1, 7.0), got(ht + 1, 7.0);
        plain_action_value_sum(weighted ? p.data() : nullptr, ha, cv.data(), ht, actions, want.data());
        action_value_sum(weighted ? p.data() : nullptr, ha, cv.data(), ht, actions, got.data());
        EXPECT_EQ(bits(got.data(), ht + 1), bits(want.data(), ht + 1))
            << actions << " actions, " << ht << " hands, weighted " << weighted;
      }
  // A sum that starts at +0: -0 terms give +0, not -0.
  const double p[] = {1, 1, 1, 1, 1}, cv[] = {-0.0, -0.0, -0.0, -0.0, -0.0};
  double out[5];
  // One action over five hands: 1 * -0 is -0, and +0 + -0 is +0.
  action_value_sum(p, 5, cv, 5, 1, out);
  for (double x : out) EXPECT_FALSE(std::signbit(x));
}

TEST(WalkRowKernels, PlainRowUpdateIsTheEntryByEntryUpdate) {
  std::mt19937_64 rng(11);
  // With {0.5, 0.25, 1.0} below, an x of 1 becomes 0.5 and -1 becomes -0.25, so the first two
  // fields act as the positive and negative discount.
  const DcfrWeights weights[] = {{0.75, 0.5, 0.9}, {1.0, 0.25, 1.0 / 3.0}, {3.0, 1e-3, 2.0}};
  for (const DcfrWeights& wt : weights)
    for (std::size_t actions : {1u, 2u, 4u})
      for (std::size_t ht = 0; ht <= 19; ++ht) {
        const std::size_t ha = ht;
        const std::vector<double> strat = special_doubles(rng, actions * ha);
        const std::vector<double> cv = special_doubles(rng, actions * ht);
        const std::vector<double> v = special_doubles(rng, ht);
        const std::vector<double> reach = special_doubles(rng, ht);
        std::vector<float> r0(actions * ht), s0(actions * ht);
        const std::vector<double> seed = special_doubles(rng, 2 * actions * ht);
        for (std::size_t i = 0; i < r0.size(); ++i) {
          // Regrets are scaled by 1e-3 so most fit in float; infinities and NaN pass through, and
          // 1e300 * 1e-3 still rounds to infinity as a float.
          r0[i] = static_cast<float>(seed[i] * 1e-3);
          // Strategy sums start non-negative.
          s0[i] = static_cast<float>(std::fabs(seed[r0.size() + i]));
        }
        // Entries whose regret sum is exactly 0, -0 and tiny of each sign.
        if (ht > 0) {
          r0[0] = 0.0f;
          r0[ht - 1] = -0.0f;
        }
        // Both sides start from the same rows, so any difference comes from the kernel.
        std::vector<float> rw = r0, sw = s0, rg = r0, sg = s0;
        plain_update(wt, actions, ha, ht, strat.data(), cv.data(), v.data(), reach.data(), rw.data(), sw.data());
        update_plain_rows(wt, actions, ha, ht, strat.data(), cv.data(), v.data(), reach.data(), rg.data(), sg.data());
        EXPECT_EQ(bits(rg), bits(rw)) << actions << " actions, " << ht << " hands";
        EXPECT_EQ(bits(sg), bits(sw)) << actions << " actions, " << ht << " hands";
      }
  // The regret's sign picks the discount: 1 + 0 - 0 = 1 takes pos, -1 takes neg, and
  // an update to exactly 0 takes neg (x > 0 is false), giving 0 * neg = +0.
  const DcfrWeights wt{0.5, 0.25, 1.0};
  // Entry 2 gives x = 0 + 2 - 2 = 0 and entry 4 gives (-0 + 0) - 0 = +0; both take neg and give +0
  // * 0.25 = +0. Reach 0 leaves S at 0.
  const double strat[] = {1, 1, 1, 1, 1}, cv[] = {1, -1, 2, 0, 0}, v[] = {0, 0, 2, 0, 0}, reach[] = {0, 0, 0, 0, 0};
  float R[] = {0, 0, 0, 0, -0.0f}, S[] = {0, 0, 0, 0, 0};
  update_plain_rows(wt, 1, 5, 5, strat, cv, v, reach, R, S);
  EXPECT_EQ(R[0], 0.5f);
  EXPECT_EQ(R[1], -0.25f);
  EXPECT_EQ(std::bit_cast<uint32_t>(R[2]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(R[4]), 0u);
}

// c includes -0 and infinity, so a kernel that folds the negation or the scale differently shows
// in signs and NaNs.
TEST(WalkRowKernels, DoubleRowOperationsAreTheScalarLoops) {
  std::mt19937_64 rng(5);
  for (std::size_t n = 0; n <= 21; ++n) {
    const std::vector<double> a = special_doubles(rng, n + 1), b = special_doubles(rng, n + 1);
    for (double c : {0.0, -0.0, 2.5, -1e-3, kInf}) {
      std::vector<double> want(n + 1, 9.0), got(n + 1, 9.0);
      for (std::size_t h = 0; h < n; ++h) want[h] = -c * a[h];
      rows64::negated_product(got.data(), c, a.data(), n);
      EXPECT_EQ(bits(got.data(), n + 1), bits(want.data(), n + 1)) << "negated product, " << n << " entries, c " << c;
      want = b;
      got = b;
      for (std::size_t h = 0; h < n; ++h) want[h] += c * a[h];
      rows64::add_scaled(got.data(), c, a.data(), n);
      EXPECT_EQ(bits(got.data(), n + 1), bits(want.data(), n + 1)) << "add scaled, " << n << " entries, c " << c;
    }
    // scale_by multiplies the row in place by a.
    std::vector<double> want = b, got = b;
    for (std::size_t h = 0; h < n; ++h) want[h] = want[h] * a[h];
    rows64::scale_by(got.data(), a.data(), n);
    EXPECT_EQ(bits(got.data(), n + 1), bits(want.data(), n + 1)) << "scale by, " << n << " entries";
  }
}

// Hand counts 0 to 50 cross the 16-hand block edges at 16, 32 and 48.
TEST(WalkRowKernels, KeepPositiveCodesIsTheColumnRuleOnEveryBlock) {
  std::mt19937_64 rng(3);
  static const float sum_specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 1e-30f, 5.0f};
  // Zero appears three times so codes are often zero; 32767 and -32768 are the saturated ends of
  // int16.
  static const int16_t code_specials[] = {0, 0, 0, 1, -1, 32767, -32768};
  for (std::size_t actions : {1u, 2u, 3u, 5u})
    for (std::size_t hands = 0; hands <= 50; ++hands) {
      std::vector<int16_t> codes(actions * hands);
      std::vector<float> sums(actions * hands);
      for (std::size_t h = 0; h < hands; ++h) {
        // About half the hands have all codes 0 (the ones the rule may touch).
        const bool all_zero = rng() % 2 == 0;
        // A shared value from 1 to 4 lets several actions of one hand tie for the largest sum.
        const float tie = static_cast<float>(rng() % 4 + 1);
        for (std::size_t a = 0; a < actions; ++a) {
          const std::size_t i = a * hands + h;
          codes[i] = all_zero ? int16_t{0} : code_specials[rng() % std::size(code_specials)];
          // One entry in three is a special; the rest are the tie value or a multiple of 1e-3
          // below 1.
          sums[i] = rng() % 3 == 0 ? sum_specials[rng() % std::size(sum_specials)]
                                   : (rng() % 2 ? tie : static_cast<float>(rng() % 1000) * 1e-3f);
        }
      }
      std::vector<int16_t> want = codes, got = codes;
      plain_keep_positive(want, sums, actions);
      keep_positive_codes(got, sums, actions);
      EXPECT_EQ(got, want) << actions << " actions, " << hands << " hands";
    }
  // One all-zero hand in the last place of a sixteen-hand block and one in the first
  // place of the next; every other hand has a code, among them saturated ones.
  const std::size_t hands = 32;
  // Two action rows of 32 hands, all coded -32768 except hands 15 and 16, which sit on either side
  // of the first 16-hand block edge.
  std::vector<int16_t> codes(2 * hands, int16_t{-32768});
  std::vector<float> sums(2 * hands, 1.0f);
  for (std::size_t h : {std::size_t{15}, std::size_t{16}}) {
    codes[h] = codes[hands + h] = 0;
    // The second action's sum 3 beats 2, so only the second row's code becomes 1 at those hands.
    sums[h] = 2.0f;
    sums[hands + h] = 3.0f;
  }
  keep_positive_codes(codes, sums, 2);
  for (std::size_t h = 0; h < hands; ++h) {
    const bool touched = h == 15 || h == 16;
    EXPECT_EQ(codes[h], touched ? 0 : -32768) << h;
    EXPECT_EQ(codes[hands + h], touched ? 1 : -32768) << h;
  }
}

}  // namespace
}  // namespace kv

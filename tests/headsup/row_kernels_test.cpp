// The vector row loops against plain one-hand-at-a-time loops written out here: the
// same bits for every length (vector body and tail), including the awkward values a
// walk can carry (signed zeros, subnormals, NaN, infinities).
#include "headsup/depth/row_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kv {
namespace {

constexpr std::size_t LENGTHS[] = {0, 1, 7, 8, 9, 15, 16, 17, 33, 150};

// Draws each value uniformly from [-3, 3), or from [0, 3) when signed_values is false. With
// specials, every third position is overwritten from a cycle of seven values: a subnormal
// (1e-40f), a NaN, both infinities, and 3e38f, which is near the float maximum, so a product with
// it can overflow.
std::vector<float> random_row(std::mt19937& rng, std::size_t n, bool signed_values, bool specials) {
  std::uniform_real_distribution<float> u(signed_values ? -3.0f : 0.0f, 3.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  if (specials) {
    const float odd[] = {0.0f,
                         -0.0f,
                         1e-40f,
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         3e38f};
    // Positions 0, 3, ..., 18 take the seven values in order, and position 21 starts the cycle
    // again at 0.0f. Position 9, for example, gets odd[3], the NaN.
    for (std::size_t i = 0; i < n; i += 3) v[i] = odd[(i / 3) % 7];
  }
  return v;
}

// Bitwise equality (NaN equals NaN of the same payload, -0 differs from 0).
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Sizes are asserted first so that the loop below never reads past the shorter row.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bit patterns catches what float equality would hide, such as a NaN or a sign flip
    // on zero. Any change in operation order or rounding (a fused multiply-add, say) shows up
    // here.
    EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))
        << "at " << i << ": " << a[i] << " vs " << b[i];
  }
}

// The generator runs on across lengths and both passes, so each length gets fresh rows with and
// without special values.
TEST(RowKernels, ElementwiseLoopsMatchPlainLoops) {
  std::mt19937 rng(7);
  for (const bool specials : {false, true}) {
    for (const std::size_t n : LENGTHS) {
      const auto a = random_row(rng, n, true, specials);
      const auto b = random_row(rng, n, true, specials);
      const auto c = random_row(rng, n, true, specials);

      std::vector<float> got(n), want(n);
      rowk::mul(got.data(), a.data(), b.data(), n);
      for (std::size_t h = 0; h < n; ++h) want[h] = a[h] * b[h];
      expect_same_bits(got, want);

      // add, mul_add and scale work in place, so both results start as copies of the same row c.
      got = c;
      want = c;
      rowk::add(got.data(), a.data(), n);
      for (std::size_t h = 0; h < n; ++h) want[h] += a[h];
      expect_same_bits(got, want);

      // With first set, the old contents of the destination are overwritten by the product.
      // Without it, the product is added to the old contents, as a separate multiply and add.
      for (const bool first : {true, false}) {
        got = c;
        want = c;
        rowk::mul_add(got.data(), a.data(), b.data(), n, first);
        for (std::size_t h = 0; h < n; ++h) want[h] = first ? a[h] * b[h] : want[h] + a[h] * b[h];
        expect_same_bits(got, want);
      }

      got = c;
      want = c;
      rowk::scale(got.data(), 0.3f, n);
      for (std::size_t h = 0; h < n; ++h) want[h] = 0.3f * want[h];
      expect_same_bits(got, want);
    }
  }
}

// Each row has a single non-zero slot, so the sum equals x. For -0.0f the sum is 0 and both tests
// give false. The smallest subnormal 1e-45f counts for both. A NaN counts as non-zero (NaN == 0 is
// false) but not as positive.
TEST(RowKernels, ReachTestsMatchTheSumAndTheScan) {
  // any_nonzero on non-negative reaches is "the sum is not zero"; any_positive is a scan.
  for (const std::size_t n : LENGTHS) {
    if (n == 0) {
      EXPECT_FALSE(rowk::any_nonzero(nullptr, 0));
      EXPECT_FALSE(rowk::any_positive(nullptr, 0));
      continue;
    }
    // Rows longer than 20 probe every seventh slot: 0, 7, ..., 28 for 33 hands, and 22 slots for
    // 150.
    for (std::size_t at = 0; at < n; at += (n > 20 ? 7 : 1)) {
      for (const float x : {0.0f, -0.0f, 1e-45f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> v(n, 0.0f);
        v[at] = x;
        float sum = 0.0f;
        for (const float y : v) sum += y;
        EXPECT_EQ(rowk::any_nonzero(v.data(), n), !(sum == 0.0f)) << n << " " << at << " " << x;
        EXPECT_EQ(rowk::any_positive(v.data(), n), x > 0.0f) << n << " " << at << " " << x;
      }
    }
  }
}

TEST(RowKernels, RegretMatchingMatchesThePlainDefinition) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(-32768, 32767);
  std::bernoulli_distribution sparse(0.4);
  // The excluded masks are: none, action 0, actions 0 and 2 (0x5), and all A actions. Bits at or
  // above A have no effect, so for A = 2 the mask 0x5 excludes only action 0.
  for (const std::size_t A : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{16}}) {
    for (const std::size_t H : LENGTHS) {
      for (const uint32_t excluded : {0u, 1u, 0x5u, (1u << A) - 1}) {
        std::vector<int16_t> codes(A * H);
        // Many hands with no positive code, so the uniform fallback is exercised.
        for (auto& c : codes) c = static_cast<int16_t>(sparse(rng) ? code(rng) : -code(rng) / 2 - 1);
        std::size_t enabled = 0;
        for (std::size_t a = 0; a < A; ++a) enabled += ((excluded >> a) & 1u) ? 0 : 1;
        // A mask that excludes every action gives enabled 0. The uniform share is then set to 1.0
        // to avoid dividing by zero; every sigma is 0 in that case anyway. For A = 16 with 0x5
        // excluded, enabled is 14 and uniform is 1/14.
        const float uniform = enabled == 0 ? 1.0f : 1.0f / static_cast<float>(enabled);
        // Both outputs are prefilled with -1, so any entry the kernel fails to write shows up as a
        // mismatch.
        std::vector<float> sigma(A * H, -1.0f), totals(H, -1.0f);
        rowk::regret_match(codes.data(), A, H, excluded, uniform, sigma.data(), totals.data());
        // Totals are sums of at most 16 codes of at most 32767 each. The largest, 524272, is below
        // 2^24, so these float sums are exact integers whatever order they are added in.
        std::vector<float> want_sigma(A * H), want_totals(H, 0.0f);
        for (std::size_t a = 0; a < A; ++a) {
          if ((excluded >> a) & 1u) continue;
          for (std::size_t h = 0; h < H; ++h)
            want_totals[h] += static_cast<float>(std::max<int16_t>(codes[a * H + h], 0));
        }
        for (std::size_t a = 0; a < A; ++a) {
          for (std::size_t h = 0; h < H; ++h) {
            const float r = static_cast<float>(std::max<int16_t>(codes[a * H + h], 0));
            // An example with A = 3 and nothing excluded: codes 100, -5, 300 give a total of 400
            // and sigma 0.25, 0, 0.75. A hand with a zero total takes the uniform share on every
            // enabled action.
            want_sigma[a * H + h] = ((excluded >> a) & 1u)  ? 0.0f
                                    : want_totals[h] > 0.0f ? r / want_totals[h]
                                                            : uniform;
          }
        }
        expect_same_bits(sigma, want_sigma);
        expect_same_bits(totals, want_totals);
      }
    }
  }
}

TEST(RowKernels, RegretUpdatesMatchThePlainDefinition) {
  std::mt19937 rng(13);
  const rowk::Discounts f{0.75f, 0.5f, 0.9f};
  // Zero, -0 and NaN fail r > 0, so they take the neg factor. For example, 2.0 becomes 1.5 and
  // -2.0 becomes -1.0.
  const auto disc = [&](float r) { return r * (r > 0.0f ? f.pos : f.neg); };
  for (const bool specials : {false, true}) {
    for (const std::size_t n : LENGTHS) {
      const auto R0 = random_row(rng, n, true, specials);
      const auto S0 = random_row(rng, n, false, specials);
      const auto child = random_row(rng, n, true, specials);
      // Only the old rows and the child values carry special values; node, reach and sigma stay
      // ordinary.
      const auto node = random_row(rng, n, true, false);
      const auto reach = random_row(rng, n, false, false);
      const auto sigma = random_row(rng, n, false, false);
      for (const bool grow : {false, true}) {
        for (const bool with_sigma : {false, true}) {
          auto R = R0, S = S0, wR = R0, wS = S0;
          rowk::update_action(R.data(), S.data(), child.data(), node.data(), reach.data(),
                              with_sigma ? sigma.data() : nullptr, f, grow, n);
          for (std::size_t h = 0; h < n; ++h) {
            wR[h] = (child[h] - node[h]) + disc(wR[h]);
            // A null sigma makes the reach alone the weight added to the sum. Without grow, the
            // sum is left as it was.
            if (grow) wS[h] = f.sum * wS[h] + (with_sigma ? reach[h] * sigma[h] : reach[h]);
          }
          expect_same_bits(R, wR);
          expect_same_bits(S, wS);
        }
      }
      for (const bool with_reach : {false, true}) {
        auto R = R0, S = S0, wR = R0, wS = S0;
        // Discounting applies no instantaneous regret. The sum decays by f.sum and gains reach
        // times sigma only when a reach row is given.
        rowk::discount_action(R.data(), S.data(), with_reach ? reach.data() : nullptr, sigma.data(), f, n);
        for (std::size_t h = 0; h < n; ++h) {
          wR[h] = disc(wR[h]);
          wS[h] = with_reach ? f.sum * wS[h] + reach[h] * sigma[h] : f.sum * wS[h];
        }
        expect_same_bits(R, wR);
        expect_same_bits(S, wS);
      }
    }
  }
}

// The one-pass update from 16-bit codes (sixteen, eight and one hand at a time) against
// decode, update and magnitude written out per hand, in each of its modes: a walked
// action with and without growing sums, a masked action, an averaging-only update.
TEST(RowKernels, CodeUpdatesMatchThePlainDefinition) {
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> code(-32768, 32767);
  const rowk::Discounts f{0.75f, 0.5f, 0.9f};
  const auto disc = [&](float r) { return r * (r > 0.0f ? f.pos : f.neg); };
  // Starts at 0 and skips infinities and NaN (NaN fails the <= test), so an empty row yields 0.
  const auto largest = [](const std::vector<float>& v) {
    float m = 0.0f;
    for (const float x : v) {
      const float a = std::fabs(x);
      if (a <= std::numeric_limits<float>::max() && a > m) m = a;
    }
    return m;
  };
  enum class Mode { WalkedGrow, WalkedKeep, Masked, AveragingOnly };
  for (const bool specials : {false, true}) {
    // 31 = 16 + 8 + 7 and 33 = 16 + 16 + 1, so these lengths reach the sixteen-, eight- and
    // one-hand paths.
    for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{16}, std::size_t{17}, std::size_t{31},
                                std::size_t{33}, std::size_t{150}}) {
      std::vector<int16_t> rc(n), sc(n);
      for (auto& c : rc) c = static_cast<int16_t>(code(rng));
      // Masking with 0x7FFF keeps strategy-sum codes in 0..32767.
      for (auto& c : sc) c = static_cast<int16_t>(code(rng) & 0x7FFF);
      // At this scale, codes beyond about plus or minus 11343 decode past the float maximum.
      const float rscale = specials ? 3e34f : 0.01f;  // with specials some regrets overflow to infinity
      const float sscale = 0.003f;
      const auto child = random_row(rng, n, true, specials);
      const auto node = random_row(rng, n, true, specials);
      const auto reach = random_row(rng, n, false, specials);
      const auto sigma = random_row(rng, n, false, false);
      for (const Mode mode : {Mode::WalkedGrow, Mode::WalkedKeep, Mode::Masked, Mode::AveragingOnly}) {
        const bool walked = mode == Mode::WalkedGrow || mode == Mode::WalkedKeep;
        // Masked mode only discounts; AveragingOnly discounts the regret and adds reach times
        // sigma to the sum without walked values.
        const bool with_reach = mode == Mode::WalkedGrow || mode == Mode::AveragingOnly;
        std::vector<float> R(n), S(n), wR(n), wS(n);
        for (std::size_t h = 0; h < n; ++h) {
          const float r = static_cast<float>(rc[h]) * rscale;
          wR[h] = walked ? (child[h] - node[h]) + disc(r) : disc(r);
          const float s = static_cast<float>(sc[h]) * sscale;
          // WalkedKeep leaves the decoded sum undiscounted.
          if (mode == Mode::WalkedKeep) {
            wS[h] = s;
          } else {
            wS[h] = with_reach ? f.sum * s + reach[h] * sigma[h] : f.sum * s;
          }
        }
        // Each accumulator collects the largest finite magnitude among the values the kernel
        // writes.
        rowk::LargestMagnitude rmax, smax;
        rowk::update_action_codes(R.data(), S.data(), rc.data(), rscale, sc.data(), sscale,
                                  walked ? child.data() : nullptr, walked ? node.data() : nullptr,
                                  with_reach ? reach.data() : nullptr, with_reach ? sigma.data() : nullptr, f,
                                  mode == Mode::WalkedGrow, n, rmax, smax);
        expect_same_bits(R, wR);
        expect_same_bits(S, wS);
        EXPECT_EQ(std::bit_cast<uint32_t>(rmax.value()), std::bit_cast<uint32_t>(largest(wR))) << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(smax.value()), std::bit_cast<uint32_t>(largest(wS))) << n;
      }
    }
  }
}

}  // namespace
}  // namespace kv

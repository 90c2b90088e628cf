// 16-bit accumulator rows, their digest, row permutations and the strategy kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "common/fatal.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/strategy.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float INFf = std::numeric_limits<float>::infinity();

TEST(Acc16, EncodeEdgeCases) {
  set_internal_error_mode(InternalErrorMode::Throw);
  struct Case {
    const char* name;
    std::vector<float> values;
    uint32_t hash;
    std::vector<int16_t> codes;
    float scale;
  };
  const std::vector<Case> cases = {
      {"all zero", {0, 0, 0}, 7, {0, 0, 0}, 0.0f},
      // u_0 = 0 keeps 32767; u_1 = 0x9E3779 / 2^24 (about 0.618) gives floor(-32767 + 0.618).
      {"(1, -1) with hash 0", {1, -1}, 0, {32767, -32767}, 1.0f / 32767.0f},
      // -16383.5 plus a dither of about 0.236 floors to -16384.
      {"a NaN entry is 0, the rest scaled by the finite maximum",
       {2, NaNf, -1},
       0,
       {32767, 0, -16384},
       2.0f / 32767.0f},
      {"infinity zeroes the row", {1, INFf, 2}, 0, {0, 0, 0}, 0.0f},
      {"NaN only", {NaNf, NaNf}, 0, {0, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every code is pre-filled with 99, so an entry the encoder never writes fails the comparison.
    std::vector<int16_t> codes(c.values.size(), 99);
    const float scale = encode_acc16(codes, c.values, c.hash);
    // Comparing bit patterns separates -0.0f from 0.0f and catches any different rounding of the
    // scale.
    EXPECT_EQ(std::bit_cast<uint32_t>(scale), std::bit_cast<uint32_t>(c.scale));
    EXPECT_EQ(codes, c.codes);
  }
}

// A value halfway between two codes shows how rounding works. With values {65534, 1} the largest
// magnitude is 65534, so c = 32767 / 65534 = 0.5 and entry 1 becomes 0.5 plus its dither. Floor
// gives 1 exactly when that dither is at least 0.5. For example, hash 0 gives a dither of about
// 0.618, so the code is 1.
TEST(Acc16, DitherIsUnbiasedAndHalfwayDependsOnHash) {
  // A value halfway between two codes rounds up exactly when its dither is >= 0.5.
  const std::vector<float> values = {65534.0f, 1.0f};  // c = 0.5: 1.0 encodes to 0.5
  for (uint32_t hash : {0u, 0x80000000u, 0x7FFFFFFFu, 0x12345678u}) {
    std::vector<int16_t> codes(2);
    encode_acc16(codes, values, hash + 0u);
    // Entry 1's dither comes from the second step of the hash sequence (hash plus one increment,
    // wrapping mod 2^32). Its top 24 bits are scaled into [0, 1).
    const uint32_t w1 = hash + 0x9E3779B9u;
    const float u1 = static_cast<float>(w1 >> 8) * 0x1p-24f;
    EXPECT_EQ(codes[1], u1 >= 0.5f ? 1 : 0) << hash;
  }
  // Averaged over many hashes the decoded value approaches the encoded one.
  const std::vector<float> row = {1000.0f, 0.3f};
  double sum = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::vector<int16_t> codes(2);
    // Each i gives a different row hash, so the dither spreads evenly. Here the scale is 1000 /
    // 32767, about 0.0305 per code. So 0.3 sits near 9.83 codes, and floor(9.83 + u) averages to
    // 9.83.
    const float s = encode_acc16(codes, row, acc16_row_hash(i, 5, AccMatrix::Regrets));
    sum += decode_acc16(codes, s)[1];
  }
  // The tolerance 0.01 is about a third of one code step.
  EXPECT_NEAR(sum / n, 0.3, 0.01);
}

// The encoder and decoder, written entry by entry: rows of every length from 0 to 40
// (vector blocks and tails) with NaN, infinities left out of the scale, signed
// zeros, values that clamp, and dithers from hashes that wrap.
float reference_encode(std::vector<int16_t>& codes, const std::vector<float>& values, uint32_t hash) {
  // NaN entries are skipped, so the scale rests only on the other entries. An infinite entry makes
  // m infinite.
  float m = 0.0f;
  for (float x : values)
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  // A zero or infinite maximum writes zeros over the whole row and returns scale 0. This covers
  // the cases of all zeros, only NaN, and an infinite entry.
  if (m == 0.0f || std::isinf(m)) {
    std::fill(codes.begin(), codes.end(), int16_t{0});
    return 0.0f;
  }
  // c maps the largest magnitude to 32767.
  const float c = 32767.0f / m;
  uint32_t w = hash;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Entry i adds the dither (hash + i * 0x9E3779B9 mod 2^32) >> 8, times 2^-24, before the
    // floor. Unsigned wraparound is defined, so hashes near 2^32 are allowed.
    const float y = c * values[i] + static_cast<float>(w >> 8) * 0x1p-24f;
    w += 0x9E3779B9u;
    const float f = std::floor(y);
    // A NaN sum gives code 0. Floors outside the int16 range saturate at -32768 or 32767.
    codes[i] = std::isnan(y)    ? int16_t{0}
               : f <= -32768.0f ? int16_t{-32768}
               : f >= 32767.0f  ? int16_t{32767}
                                : static_cast<int16_t>(f);
  }
  // Decoding multiplies each code by this scale, so a code of 32767 decodes back to about m.
  return m / 32767.0f;
}

TEST(Acc16, EveryRowLengthEncodesAndDecodesAsEntryByEntry) {
  uint32_t x = 777;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x;
  };
  const std::vector<float> specials = {NaNf, -0.0f, 0.0f, 1e-30f, -1e-30f, 3e38f, -3e38f};
  for (std::size_t len = 0; len <= 40; ++len)
    for (int round = 0; round < 6; ++round) {
      std::vector<float> v(len);
      for (float& e : v) {
        const uint32_t r = next();
        // About one entry in five, on average, is a special value. The rest are multiples of 1/3
        // in [-3333.33, 3333.33], because (r >> 8) % 20001 - 10000 lies in [-10000, 10000].
        e = r % 5 == 0 ? specials[(r >> 8) % specials.size()]
                       : static_cast<float>(static_cast<int32_t>(r >> 8) % 20001 - 10000) / 3.0f;
      }
      // In round 5 a single -infinity makes m infinite, so the encoder must zero every entry.
      if (round == 5 && len > 0) v[next() % len] = -INFf;  // a whole row of zeros
      // Round 0 starts at 0xFFFFFFF0, so the dither sequence wraps past 2^32 by its second entry.
      const uint32_t hash = round == 0 ? 0xFFFFFFF0u : next();
      std::vector<int16_t> want(len, 7), got(len, 7);
      const float ws = reference_encode(want, v, hash);
      const float gs = encode_acc16(got, v, hash);
      ASSERT_EQ(std::bit_cast<uint32_t>(gs), std::bit_cast<uint32_t>(ws)) << len << " " << round;
      ASSERT_EQ(got, want) << len << " " << round;
      // Decoding must match scale * code computed in float, bit for bit.
      const std::vector<float> dec = decode_acc16(got, gs);
      for (std::size_t i = 0; i < len; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(dec[i]), std::bit_cast<uint32_t>(gs * static_cast<float>(got[i])));
    }
}

TEST(Acc16, RowHashesDifferPerMatrixAndRepeat) {
  // The hash is a pure function of its three arguments. Changing the matrix or the first argument
  // changes it.
  EXPECT_EQ(acc16_row_hash(3, 17, AccMatrix::Regrets), acc16_row_hash(3, 17, AccMatrix::Regrets));
  EXPECT_NE(acc16_row_hash(3, 17, AccMatrix::Regrets), acc16_row_hash(3, 17, AccMatrix::Sums));
  EXPECT_NE(acc16_row_hash(3, 17, AccMatrix::Regrets), acc16_row_hash(4, 17, AccMatrix::Regrets));
  // fmix32 of 0 is 0: iteration 0 at node 0.
  EXPECT_EQ(acc16_row_hash(0, 0, AccMatrix::Regrets), 0u);
}

TEST(Acc16, KeepPositiveCodes) {
  // Three actions, two hands; hand 0's sums are tiny against the row's largest entry.
  struct Case {
    const char* name;
    std::vector<float> sums;  // action-major, 3 x 2
    std::vector<int16_t> want;
  };
  const std::vector<Case> cases = {
      {"one largest action", {1e-9f, 1000, 0, 0, 0, 0}, {1, 32767, 0, 0, 0, 0}},
      {"tied largest actions", {1e-9f, 1000, 1e-9f, 0, 0, 0}, {1, 32767, 1, 0, 0, 0}},
      {"largest sum not positive", {0, 1000, -1e-9f, 0, 0, 0}, {0, 32767, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> codes(6);
    encode_acc16(codes, c.sums, 0);
    keep_positive_codes(codes, c.sums, 3);
    EXPECT_EQ(codes, c.want);
  }
  // A hand with a non-zero code is left alone, and r77 (no pass) keeps the zeros.
  std::vector<int16_t> codes = {0, 5, 0, 0, 0, 0};
  keep_positive_codes(codes, std::vector<float>{1e-9f, 1, 0, 0, 0, 0}, 3);
  EXPECT_EQ(codes, (std::vector<int16_t>{1, 5, 0, 0, 0, 0}));
  codes = {3, 0, 0, 0, 0, 0};
  // Hand 0 holds 3 and is left alone. Hand 1 (indices 1, 3, 5) has sums 1e-9, 2e-9 and 0, so
  // action 1, at index 3, gets 1.
  keep_positive_codes(codes, std::vector<float>{1, 1e-9f, 0, 2e-9f, 0, 0}, 3);
  EXPECT_EQ(codes, (std::vector<int16_t>{3, 0, 0, 1, 0, 0}));
  // More than 64 hands: blocks of 64 cover them all.
  std::vector<float> big(2 * 130, 0.0f);
  big[0] = 1000;
  // This is action 1 of hand 129, which lies in the third block of 64 hands (hands 128 and 129).
  big[130 + 129] = 1e-9f;
  std::vector<int16_t> bc(big.size());
  encode_acc16(bc, big, 0);
  keep_positive_codes(bc, big, 2);
  EXPECT_EQ(bc[130 + 129], 1);
}

TEST(Acc16, RowPermutations) {
  const std::vector<float> src = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint64_t> map = {2, 0, 1};
  // Each full group of three takes src[group + map[j]], giving {3,1,2} and {6,4,5}. The seventh
  // entry lies past the last full group and comes out 0.
  EXPECT_EQ(gather_row_entries<float>(src, map), (std::vector<float>{3, 1, 2, 6, 4, 5, 0}));
  std::vector<int16_t> m = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint32_t> reps = {0, 0, 2};
  // Within each group of three, entry j copies the entry at reps[j], so {1,2,3} becomes {1,1,3}.
  // The leftover seventh entry is untouched.
  fill_from_representatives<int16_t>(m, reps);
  EXPECT_EQ(m, (std::vector<int16_t>{1, 1, 3, 4, 4, 6, 7}));
  const std::vector<uint32_t> identity = {0, 1, 2};
  fill_from_representatives<int16_t>(m, identity);
  EXPECT_EQ(m, (std::vector<int16_t>{1, 1, 3, 4, 4, 6, 7}));
  // The list {0, 3, 1} makes the call throw InternalError, because the fixtures switch internal
  // errors to throwing.
  EXPECT_THROW(fill_from_representatives<int16_t>(m, std::vector<uint32_t>{0, 3, 1}), InternalError);
}

std::vector<double> normalize(StrategyKind kind, bool fast, uint64_t a, std::vector<float> m) {
  // The row holds a actions times w hands, so w is the number of hands.
  const uint64_t w = m.size() / a;
  std::vector<double> out(m.size());
  normalize_strategy_rows(kind, fast, a, m, w, out);
  return out;
}

TEST(StrategyKernels, RegretMatchingAndAverages) {
  struct Case {
    const char* name;
    StrategyKind kind;
    uint64_t actions;
    std::vector<float> m;
    std::vector<double> want;
  };
  const double third = 1.0 / 3.0;
  // For Current, positive regrets are divided by their sum: (3, -1, 1) becomes 3/4, 0, 1/4. If no
  // regret is positive, the row is uniform. For Average, sums are divided by their total without
  // clipping: (3, -1) becomes 1.5, -0.5. A total at or below zero gives a uniform row.
  const std::vector<Case> cases = {
      {"regrets (3, -1, 1)", StrategyKind::Current, 3, {3, -1, 1}, {0.75, 0, 0.25}},
      {"no positive regret", StrategyKind::Current, 3, {0, -1, -2}, {third, third, third}},
      {"NaN regret gets 0", StrategyKind::Current, 3, {NaNf, 1, 3}, {0, 0.25, 0.75}},
      {"one action", StrategyKind::Current, 1, {-5}, {1}},
      {"one action NaN", StrategyKind::Current, 1, {NaNf}, {1}},
      {"sums all zero", StrategyKind::Average, 2, {0, 0}, {0.5, 0.5}},
      {"sums not clipped", StrategyKind::Average, 2, {3, -1}, {1.5, -0.5}},
      {"negative sum total", StrategyKind::Average, 2, {-3, 1}, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the fast and the column form must produce these exact doubles.
    for (bool fast : {false, true}) EXPECT_EQ(normalize(c.kind, fast, c.actions, c.m), c.want);
  }
}

TEST(StrategyKernels, FastAndColumnFormsAgreeOnSpecialEntries) {
  // NaN, signed zeros, infinities and columns that sum to 0, NaN or below 0, in rows
  // of every width from 1 to 19 (four-hand blocks and their tails).
  const std::vector<float> pool = {NaNf, -0.0f, 0.0f, INFf, -INFf, 1.0f, -1.0f, 2.5f, 1e-40f, -3.0f};
  uint32_t x = 4242;
  // Widths 1 to 19 cover full blocks of four hands and every tail length from 1 to 3.
  for (uint64_t w = 1; w <= 19; ++w)
    for (uint64_t a = 1; a <= 4; ++a) {
      std::vector<float> m(a * w);
      for (float& v : m) {
        x = x * 1664525u + 1013904223u;
        v = pool[(x >> 8) % pool.size()];
      }
      for (StrategyKind kind : {StrategyKind::Current, StrategyKind::Average}) {
        const auto slow = normalize(kind, false, a, m), fast = normalize(kind, true, a, m);
        for (std::size_t i = 0; i < slow.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint64_t>(fast[i]), std::bit_cast<uint64_t>(slow[i])) << w << " " << a << " " << i;
      }
    }
}

TEST(StrategyKernels, FastAndColumnFormsAgreeBitForBit) {
  std::vector<float> m(4 * 37);
  uint32_t x = 12345;
  for (float& v : m) {
    x = x * 1664525u + 1013904223u;
    // The values are multiples of 1/7 in about [-142.9, 142.9], so many of them are negative.
    v = static_cast<float>(static_cast<int32_t>(x >> 8) % 2001 - 1000) / 7.0f;
  }
  for (StrategyKind kind : {StrategyKind::Current, StrategyKind::Average}) {
    const auto a = normalize(kind, false, 4, m), b = normalize(kind, true, 4, m);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::bit_cast<uint64_t>(a[i]), std::bit_cast<uint64_t>(b[i]));
  }
}

}  // namespace
}  // namespace kv

#include "headsup/depth/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace kv {
namespace {

struct StochasticCase {
  std::vector<float> values;
  uint32_t node, iteration;
  bool strategy_row;
  std::vector<int16_t> codes;
};

// Codes worked out by hand from the encoder's definition. Node 0 at iteration 0 has
// seed 0 and regret hash fmix32(0) = 0, so the dither of position i is
// ((i * 0x9E3779B9 mod 2^32) >> 8) / 2^24: 0, 0.618034, 0.236068, 0.854102, 0.472136.
// For [2, 1, 1, 1, -2], k = 16383.5 and the scaled values are 32767, 16383.5 (x3),
// -32767; adding the dither and flooring gives 32767, 16384, 16383, 16384, -32767.
TEST(Rows, StochasticEncoderReproducesHandComputedCodes) {
  const std::vector<StochasticCase> cases = {
      {{1.0f, 0.5f, -0.25f, 0.0f}, 0, 0, false, {32767, 16384, -8192, 0}},
      {{1.0f, 0.5f, -0.25f, 0.0f}, 0, 0, true, {32767, 16383, -8192, 0}},
      {{1.0f, 0.5f, -0.25f, 0.0f}, 7, 3, false, {32767, 16383, -8191, 0}},
      {{2.0f, 1.0f, 1.0f, 1.0f, -2.0f}, 0, 0, false, {32767, 16384, 16383, 16384, -32767}},
      // Seventeen positions (two blocks of eight and one more): 1.0 then 0.5 x 16. Each
      // 0.5 scales to 16383.5 and rounds up exactly where the dither, the fractional
      // part of i x 0.6180339887, is at least one half.
      {{1.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
       0,
       0,
       false,
       {32767, 16384, 16383, 16384, 16383, 16383, 16384, 16383, 16384, 16384, 16383, 16384, 16383, 16383, 16384, 16383,
        16384}},
  };
  for (const auto& c : cases) {
    std::vector<float> zeros(c.values.size(), 0.0f);
    std::vector<int16_t> regret(c.values.size(), 99), sums(c.values.size(), 99);
    std::array<float, 2> scales{-1.0f, -1.0f};
    if (c.strategy_row) {
      quantise_rows(zeros, c.values, regret, sums, scales, c.node, c.iteration);
      EXPECT_EQ(sums, c.codes);
      EXPECT_EQ(regret, std::vector<int16_t>(c.values.size(), 0));
      EXPECT_EQ(scales[0], 0.0f);
    } else {
      quantise_rows(c.values, zeros, regret, sums, scales, c.node, c.iteration);
      EXPECT_EQ(regret, c.codes);
      EXPECT_EQ(sums, std::vector<int16_t>(c.values.size(), 0));
      EXPECT_EQ(scales[1], 0.0f);
    }
    const float m = std::fabs(c.values[0]) >= std::fabs(c.values.back()) ? std::fabs(c.values[0]) : 0.0f;
    EXPECT_EQ(scales[c.strategy_row ? 1 : 0], m / 32767.0f);
  }
  EXPECT_EQ(1.0f / 32767.0f, 3.0518509e-5f);
}

TEST(Rows, NearestEncoderRoundsHalvesAwayFromZero) {
  struct Case {
    std::vector<float> values;
    std::vector<int16_t> codes;
    float scale;
  };
  const std::vector<Case> cases = {
      {{2.0f, 1.0f, -1.0f, 0.0f}, {32767, 16384, -16384, 0}, 2.0f / 32767.0f},  // 16383.5 -> 16384
      {{3.0f, 1.0f}, {32767, 10922}, 3.0f / 32767.0f},                          // 10922.33
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {{}, {}, 0.0f},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> codes(c.values.size(), 7);
    EXPECT_EQ(encode_row_nearest(c.values, codes), c.scale);
    EXPECT_EQ(codes, c.codes);
    const auto decoded = decode_row(codes, c.scale);
    ASSERT_EQ(decoded.size(), c.values.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i], static_cast<float>(codes[i]) * c.scale);
  }
  // A zero row decodes to zeros with either encoder.
  std::vector<int16_t> codes(3, 5);
  std::array<float, 2> scales{1, 1};
  const std::vector<float> zeros(3, 0.0f);
  quantise_rows(zeros, zeros, codes, codes, scales, 3, 9);
  EXPECT_EQ(scales, (std::array<float, 2>{0.0f, 0.0f}));
  for (float v : decode_row(codes, scales[0])) EXPECT_EQ(v, 0.0f);
}

// Non-finite values never come out of a sound walk; if one does, it must not turn a
// whole row into garbage or reach an undefined float-to-integer conversion.
TEST(Rows, EncodersGuardNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{nan, 2.0f, -inf, 1.0f, inf};
  std::vector<int16_t> codes(values.size());
  const float scale = encode_row_nearest(values, codes);
  EXPECT_EQ(scale, 2.0f / 32767.0f);
  EXPECT_EQ(codes, (std::vector<int16_t>{0, 32767, -32768, 16384, 32767}));
  std::vector<int16_t> r(values.size()), st(values.size());
  std::array<float, 2> scales{};
  quantise_rows(values, values, r, st, scales, 1, 1);
  EXPECT_EQ(scales[0], 2.0f / 32767.0f);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 32767);
  EXPECT_EQ(r[2], -32768);
  EXPECT_EQ(r[4], 32767);
  const std::vector<float> all_bad{nan, inf};
  std::vector<int16_t> c2(2, 9);
  EXPECT_EQ(encode_row_nearest(all_bad, c2), 0.0f);
  EXPECT_EQ(c2, (std::vector<int16_t>{0, 0}));
}

// Random rows: the nearest encoder is off by at most half a code step, the
// stochastic one by less than one step, and the stochastic rounding is unbiased
// over iterations (the dither changes with the iteration).
TEST(Rows, RoundTripErrorBounds) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> mag(-1.0f, 1.0f);
  std::uniform_real_distribution<float> expo(-20.0f, 20.0f);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + rng() % 300;
    const float big = std::exp2(expo(rng));
    std::vector<float> x(n);
    for (auto& v : x) v = mag(rng) * big;
    std::vector<int16_t> near(n), reg(n), sum(n);
    const float s = encode_row_nearest(x, near);
    std::array<float, 2> scales{};
    quantise_rows(x, x, reg, sum, scales, static_cast<uint32_t>(trial), static_cast<uint32_t>(trial * 7));
    ASSERT_EQ(scales[0], s);
    const auto dn = decode_row(near, s), dr = decode_row(reg, scales[0]), ds = decode_row(sum, scales[1]);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LE(std::fabs(dn[i] - x[i]), 0.505f * s) << trial << " " << i;
      EXPECT_LT(std::fabs(dr[i] - x[i]), 1.005f * s);
      EXPECT_LT(std::fabs(ds[i] - x[i]), 1.005f * s);
    }
    // (Float rounding of k * x adds a few thousandths of a step.)
    // The largest magnitude lands on +-32767 (or the code next to it, stochastic).
    int16_t top = 0;
    for (auto c : reg) top = std::max<int16_t>(top, static_cast<int16_t>(std::abs(c)));
    EXPECT_GE(top, 32766);
  }
  const std::vector<float> x{1.0f, 0.123456f, -0.654321f, 0.5f + 1e-5f};
  std::vector<double> mean(x.size(), 0.0);
  const int iters = 4000;
  for (int t = 0; t < iters; ++t) {
    std::vector<int16_t> r(x.size()), st(x.size());
    std::array<float, 2> scales{};
    quantise_rows(x, x, r, st, scales, 42, static_cast<uint32_t>(t));
    for (std::size_t i = 0; i < x.size(); ++i) mean[i] += static_cast<double>(r[i]) * scales[0] / iters;
  }
  const double step = 1.0 / 32767.0;
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(mean[i], x[i], 0.05 * step) << i;
}

// The straightforward one-position-at-a-time form of both codecs; the library's
// blocked loops must give the same codes and values bit for bit.
std::vector<int16_t> reference_stochastic(const std::vector<float>& x, uint32_t hash, float& scale) {
  float m = 0.0f;
  for (float v : x) {
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  }
  std::vector<int16_t> out(x.size(), 0);
  scale = m / 32767.0f;
  if (m == 0.0f) return out;
  const float k = 32767.0f / m;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const uint32_t u = hash + static_cast<uint32_t>(i) * 0x9E3779B9u;
    volatile float p = k * x[i];
    volatile float s = p + static_cast<float>(u >> 8) / 16777216.0f;
    const float f = std::floor(s);
    out[i] = std::isnan(f) ? 0 : static_cast<int16_t>(std::clamp(f, -32768.0f, 32767.0f));
  }
  return out;
}

TEST(Rows, BlockedCodecsMatchThePositionwiseForm) {
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> val(-5.0f, 5.0f);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<float> x(n);
    for (auto& v : x) v = val(rng);
    if (n > 10) {
      x[n / 2] = std::numeric_limits<float>::quiet_NaN();
      x[n / 3] = std::numeric_limits<float>::infinity();
    }
    const uint32_t node = static_cast<uint32_t>(rng()), iter = static_cast<uint32_t>(rng());
    std::vector<int16_t> r(n), st(n);
    std::array<float, 2> scales{};
    quantise_rows(x, x, r, st, scales, node, iter);
    const uint32_t seed = node ^ (iter * 0x9E3779B9u);
    float s0 = 0, s1 = 0;
    EXPECT_EQ(r, reference_stochastic(x, fmix32(seed), s0)) << n;
    EXPECT_EQ(st, reference_stochastic(x, fmix32(seed ^ 0x85EBCA6Bu), s1)) << n;
    EXPECT_EQ(scales[0], s0);
    EXPECT_EQ(scales[1], s1);
    float m = 0.0f;
    for (float v : x) {
      if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    }
    EXPECT_EQ(largest_magnitude(x), m);
    const auto decoded = decode_row(r, scales[0]);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(decoded[i], static_cast<float>(r[i]) * scales[0]);
  }
}

TEST(Rows, StochasticEncoderWritesOnlyTheCommonLength) {
  const std::vector<float> x{1.0f, 1.0f, 1.0f};
  std::vector<int16_t> codes(5, 77), other(2, 77);
  std::array<float, 2> scales{};
  quantise_rows(x, x, codes, other, scales, 0, 0);
  EXPECT_EQ(codes[3], 77);
  EXPECT_EQ(codes[4], 77);
  EXPECT_EQ(codes[0], 32767);
  EXPECT_EQ(other.size(), 2u);
}

TEST(Rows, BufferPoolIsLastInFirstOut) {
  const std::vector<int16_t> a{1, 2, 3}, b{4, 5};
  RowScratch first = dequantise_rows(a, b, {0.5f, 2.0f});
  EXPECT_EQ(first.regrets, (std::vector<float>{0.5f, 1.0f, 1.5f}));
  EXPECT_EQ(first.sums, (std::vector<float>{8.0f, 10.0f}));
  const std::size_t base = row_buffer_pool_size();
  first.regrets.reserve(1000);
  first.sums.reserve(2000);
  const float* regret_data = first.regrets.data();
  const float* sum_data = first.sums.data();
  return_row_buffers(std::move(first));
  EXPECT_TRUE(first.regrets.empty());
  EXPECT_EQ(row_buffer_pool_size(), base + 2);
  // The former strategy-sum buffer comes back first, keeping its capacity.
  RowScratch next = dequantise_rows(b, a, {1.0f, 1.0f});
  EXPECT_EQ(next.regrets.data(), sum_data);
  EXPECT_GE(next.regrets.capacity(), 2000u);
  EXPECT_EQ(next.sums.data(), regret_data);
  EXPECT_EQ(next.regrets, (std::vector<float>{4.0f, 5.0f}));
  EXPECT_EQ(row_buffer_pool_size(), base);
  return_row_buffers(std::move(next));
  // Another thread has a pool of its own.
  std::size_t other = 99;
  std::thread([&] { other = row_buffer_pool_size(); }).join();
  EXPECT_EQ(other, 0u);
}

// Slots and code blocks handed out to many threads at once never overlap.
TEST(Rows, RowStoreAllocatesDisjointSlotsAcrossThreads) {
  RowStore store;
  constexpr int threads = 4, per_thread = 20000;
  std::vector<std::vector<uint32_t>> slots(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const uint32_t s = store.new_slot();
        RowSlot& sl = store.slot(s);
        const std::size_t n = 1 + (i * 7 + t) % 40;
        sl.regret = store.allocate_codes(n);
        sl.regret_len = static_cast<uint32_t>(n);
        for (std::size_t k = 0; k < n; ++k) sl.regret[k] = static_cast<int16_t>(s & 0x7FFF);
        slots[t].push_back(s);
      }
    });
  }
  for (auto& th : pool) th.join();
  std::set<uint32_t> all;
  for (auto& v : slots) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(store.slot_count(), static_cast<uint64_t>(threads * per_thread));
  for (const uint32_t s : all) {
    const RowSlot& sl = store.slot(s);
    for (int16_t c : sl.regret_row()) ASSERT_EQ(c, static_cast<int16_t>(s & 0x7FFF)) << s;
    EXPECT_TRUE(sl.strategy_row().empty());
  }
  // A row larger than a chunk gets a block of its own.
  int16_t* big = store.allocate_codes(3u << 20);
  ASSERT_NE(big, nullptr);
  big[(3u << 20) - 1] = 1;
  EXPECT_EQ(store.allocate_codes(0), nullptr);
}

// Every code chunk (the shared ones and a large row's own) starts on a 2 MiB boundary,
// where huge pages can back it whole; rows inside a chunk follow one another on 16-code
// boundaries, and a row that does not fit opens the next chunk.
TEST(Rows, RowStoreChunksStartOnHugePageBoundaries) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
  constexpr std::size_t CHUNK = std::size_t{1} << 20;  // codes in a shared chunk
  const auto at = [](const int16_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
  RowStore store;
  int16_t* first = store.allocate_codes(5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(at(first) % HUGE_PAGE, 0u);
  int16_t* second = store.allocate_codes(17);
  EXPECT_EQ(second, first + 16);
  int16_t* third = store.allocate_codes(CHUNK - 16 - 32);
  EXPECT_EQ(third, first + 48);
  // 16 codes were left: a row of 17 opens the next chunk.
  int16_t* next = store.allocate_codes(17);
  EXPECT_EQ(at(next) % HUGE_PAGE, 0u);
  EXPECT_TRUE(next < first || next >= first + CHUNK);
  for (const std::size_t big : {CHUNK + 1, 3 * CHUNK + 7}) {
    int16_t* own = store.allocate_codes(big);
    EXPECT_EQ(at(own) % HUGE_PAGE, 0u) << big;
    own[0] = 1;
    own[big - 1] = 2;
  }
  // The open chunk stays open after a large row.
  EXPECT_EQ(store.allocate_codes(1), next + 32);
  EXPECT_GE(store.bytes_reserved(), (2 * CHUNK + CHUNK + 1 + 3 * CHUNK + 7) * sizeof(int16_t));
}

}  // namespace
}  // namespace kv

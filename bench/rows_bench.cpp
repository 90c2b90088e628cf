// 16-bit accumulator rows: decoding a node's two rows before an update and
// re-encoding them after it (stochastic rounding), and the nearest-code encoder of
// locks and saves. Arguments: actions x hands of the row.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "headsup/depth/row_kernels.h"
#include "headsup/depth/rows.h"

namespace {

using namespace kv;

std::vector<float> random_values(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 50.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

std::size_t cells(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0) * state.range(1)); }

void set_counters(benchmark::State& state, std::size_t n, int rows) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n) * rows);
  // Bytes of codes read or written: two per cell and row.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * rows * 2);
}

void BM_QuantiseRows(benchmark::State& state) {
  const std::size_t n = cells(state);
  const auto regrets = random_values(n, 1), sums = random_values(n, 2);
  std::vector<int16_t> rc(n), sc(n);
  std::array<float, 2> scales{};
  uint32_t iteration = 0;
  for (auto _ : state) {
    quantise_rows(regrets, sums, rc, sc, scales, 12345u, ++iteration);
    benchmark::ClobberMemory();
  }
  set_counters(state, n, 2);
}

void BM_DequantiseRows(benchmark::State& state) {
  const std::size_t n = cells(state);
  std::vector<int16_t> rc(n), sc(n);
  std::array<float, 2> scales{};
  quantise_rows(random_values(n, 1), random_values(n, 2), rc, sc, scales, 7u, 1u);
  for (auto _ : state) {
    RowScratch s = dequantise_rows(rc, sc, scales);
    benchmark::DoNotOptimize(s.regrets.data());
    return_row_buffers(std::move(s));
  }
  set_counters(state, n, 2);
}

void BM_EncodeRowNearest(benchmark::State& state) {
  const std::size_t n = cells(state);
  const auto values = random_values(n, 3);
  std::vector<int16_t> codes(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_row_nearest(values, codes));
    benchmark::ClobberMemory();
  }
  set_counters(state, n, 1);
}

void BM_DecodeRowInto(benchmark::State& state) {
  const std::size_t n = cells(state);
  std::vector<int16_t> codes(n);
  const float scale = encode_row_nearest(random_values(n, 4), codes);
  std::vector<float> out;
  for (auto _ : state) {
    decode_row_into(codes, scale, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, n, 1);
}

// A river node of a narrow range, a typical node, and a wide flop node.
void row_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"actions", "hands"})->Args({2, 150})->Args({3, 540})->Args({4, 1081});
}
// Regret matching over a row of codes: the entry the walks call (sixteen hands at a
// time where the processor has AVX-512) and the eight-hand loop alone.
template <bool Wide>
void BM_RegretMatch(benchmark::State& state) {
  const std::size_t A = static_cast<std::size_t>(state.range(0)), H = static_cast<std::size_t>(state.range(1));
  std::mt19937 rng(3);
  std::vector<int16_t> codes(A * H);
  for (int16_t& c : codes) c = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
  std::vector<float> sigma(A * H), totals(H);
  const float uniform = 1.0f / static_cast<float>(A);
  for (auto _ : state) {
    if (Wide) {
      rowk::regret_match(codes.data(), A, H, 0, uniform, sigma.data(), totals.data());
    } else {
      rowk::regret_match_from(0, codes.data(), A, H, 0, uniform, sigma.data(), totals.data());
    }
    benchmark::DoNotOptimize(sigma.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(A * H));
}

BENCHMARK(BM_QuantiseRows)->Apply(row_shapes);
BENCHMARK(BM_DequantiseRows)->Apply(row_shapes);
BENCHMARK(BM_EncodeRowNearest)->Apply(row_shapes);
BENCHMARK(BM_DecodeRowInto)->Apply(row_shapes);
BENCHMARK(BM_RegretMatch<true>)->Apply(row_shapes);
BENCHMARK(BM_RegretMatch<false>)->Apply(row_shapes);

}  // namespace

BENCHMARK_MAIN();

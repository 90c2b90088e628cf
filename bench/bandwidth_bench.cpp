// Memory bandwidth: a plain copy loop over buffers far larger than the caches, on
// one thread and on every hardware thread (each copying its own slice). The figure
// bench/solve_bench.py compares with the engine is the copy rate: bytes copied per
// second, each byte read once and written once, so copying N bytes costs what
// reading and rewriting N bytes of accumulator rows costs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

constexpr std::size_t BUFFER_BYTES = std::size_t{512} << 20;  // per buffer
constexpr std::size_t WORDS = BUFFER_BYTES / sizeof(uint64_t);

struct Buffers {
  std::unique_ptr<uint64_t[]> src{new uint64_t[WORDS]};
  std::unique_ptr<uint64_t[]> dst{new uint64_t[WORDS]};
  Buffers() {
    // Touch every page so the first timed pass does not pay for page faults.
    for (std::size_t i = 0; i < WORDS; ++i) {
      src[i] = i * 0x9E3779B97F4A7C15u;
      dst[i] = 0;
    }
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void copy_words(const uint64_t* __restrict src, uint64_t* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

void BM_CopyBandwidth(benchmark::State& state) {
  Buffers& b = buffers();
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  const std::size_t slice = WORDS / threads;
  const std::size_t first = slice * static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    copy_words(b.src.get() + first, b.dst.get() + first, slice);
    benchmark::ClobberMemory();
  }
  const int64_t bytes = static_cast<int64_t>(slice * sizeof(uint64_t));
  state.SetBytesProcessed(state.iterations() * bytes);
}

unsigned hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

const int registered = [] {
  auto* b = benchmark::RegisterBenchmark("BM_CopyBandwidth", BM_CopyBandwidth);
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Threads(1);
  if (hardware_threads() > 2) b->Threads(static_cast<int>(hardware_threads() / 2));
  if (hardware_threads() > 1) b->Threads(static_cast<int>(hardware_threads()));
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();

#include "headsup/depth/rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "common/fatal.h"
#include "common/platform.h"
#include "common/scratch.h"

namespace kv {

namespace {

// Float to code: NaN gives 0, everything else is clamped to the code range first,
// so the conversion is always defined.
inline int16_t clamp_code(float f) {
  if (!(f == f)) return 0;
  f = f < -32768.0f ? -32768.0f : f;
  f = f > 32767.0f ? 32767.0f : f;
  return static_cast<int16_t>(static_cast<int32_t>(f));
}

struct RowBufferPoolTag {};
using RowBufferPool = ThreadScratch<std::vector<std::vector<float>>, RowBufferPoolTag>;

std::vector<float> take_buffer(std::vector<std::vector<float>>& pool) {
  if (pool.empty()) return {};
  std::vector<float> b = std::move(pool.back());
  pool.pop_back();
  return b;
}

}  // namespace

float largest_magnitude(std::span<const float> values) {
  const float* x = values.data();
  const std::size_t n = values.size();
  std::size_t i = 0;
  float m = 0.0f;
#if defined(__AVX2__)
  if (n >= 8) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 fmax = _mm256_set1_ps(3.40282347e38f);
    __m256 acc = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask);
      // NaN and infinities fail the comparison and count as 0.
      const __m256 finite = _mm256_cmp_ps(a, fmax, _CMP_LE_OQ);
      acc = _mm256_max_ps(acc, _mm256_and_ps(a, finite));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    for (float v : lanes) m = v > m ? v : m;
  }
#endif
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    // a <= FLT_MAX is false for NaN and infinities.
    if (a <= 3.40282347e38f && a > m) m = a;
  }
  return m;
}

float encode_row_stochastic(std::span<const float> values, std::span<int16_t> codes, uint32_t hash) {
  return encode_row_stochastic(values, codes, hash, largest_magnitude(values));
}

float encode_row_stochastic(std::span<const float> values, std::span<int16_t> codes, uint32_t hash, float m) {
  const std::size_t n = std::min(values.size(), codes.size());
  if (m == 0.0f) {
    std::fill(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n), int16_t{0});
    return 0.0f;
  }
  const float k = ROW_CODE_MAX / m;
  const float* x = values.data();
  int16_t* out = codes.data();
  std::size_t i = 0;
#if defined(__AVX2__)
  // Eight positions at a time with the same operations in the same order (a product
  // and a separate sum, floor, NaN to 0, clamp), so the codes equal the scalar ones.
  {
    // u = hash + i * DITHER_STEP (mod 2^32), carried from one group of eight to the
    // next by adding 8 * DITHER_STEP.
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step8 = _mm256_set1_epi32(static_cast<int32_t>(8u * DITHER_STEP));
    __m256i u = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(hash)),
                                 _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<int32_t>(DITHER_STEP))));
    const __m256 unit = _mm256_set1_ps(0x1p-24f);
    const __m256 kv = _mm256_set1_ps(k);
    const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    for (; i + 8 <= n; i += 8) {
      const __m256 d = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(u, 8)), unit);
      const __m256 p = _mm256_mul_ps(kv, _mm256_loadu_ps(x + i));
      __m256 f = _mm256_floor_ps(_mm256_add_ps(p, d));
      f = _mm256_and_ps(f, _mm256_cmp_ps(f, f, _CMP_ORD_Q));
      f = _mm256_min_ps(_mm256_max_ps(f, lo), hi);
      const __m256i c = _mm256_cvttps_epi32(f);
      const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
      u = _mm256_add_epi32(u, step8);
    }
  }
#endif
  for (; i < n; ++i) {
    const uint32_t u = hash + static_cast<uint32_t>(i) * DITHER_STEP;
    const float d = static_cast<float>(u >> 8) * 0x1p-24f;
    const float p = k * x[i];
    const float s = p + d;
    out[i] = clamp_code(std::floor(s));
  }
  return m / ROW_CODE_MAX;
}

void quantise_rows(std::span<const float> regrets, std::span<const float> sums, std::span<int16_t> regret_codes,
                   std::span<int16_t> sum_codes, std::array<float, 2>& scales, uint32_t node, uint32_t iteration) {
  const uint32_t seed = node ^ (iteration * DITHER_STEP);
  scales[0] = encode_row_stochastic(regrets, regret_codes, fmix32(seed));
  scales[1] = encode_row_stochastic(sums, sum_codes, fmix32(seed ^ STRATEGY_ROW_SALT));
}

float encode_row_nearest(std::span<const float> values, std::span<int16_t> codes) {
  if (codes.size() != values.size()) internal_error("row encoder: code and value lengths differ");
  const float m = largest_magnitude(values);
  if (m == 0.0f) {
    std::fill(codes.begin(), codes.end(), int16_t{0});
    return 0.0f;
  }
  const float k = ROW_CODE_MAX / m;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float p = k * values[i];
    const float q = p + (p >= 0.0f ? NEAREST_HALF : -NEAREST_HALF);
    codes[i] = clamp_code(std::trunc(q));
  }
  return m / ROW_CODE_MAX;
}

void decode_row_into(std::span<const int16_t> codes, float scale, std::vector<float>& out) {
  const std::size_t n = codes.size();
  out.resize(n);
  const int16_t* c = codes.data();
  float* o = out.data();
  std::size_t i = 0;
#if defined(__AVX2__)
  const __m256 sv = _mm256_set1_ps(scale);
  for (; i + 8 <= n; i += 8) {
    const __m256i w = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    _mm256_storeu_ps(o + i, _mm256_mul_ps(_mm256_cvtepi32_ps(w), sv));
  }
#endif
  for (; i < n; ++i) o[i] = static_cast<float>(c[i]) * scale;
}

std::vector<float> decode_row(std::span<const int16_t> codes, float scale) {
  std::vector<float> out;
  decode_row_into(codes, scale, out);
  return out;
}

void quantise_rows(std::span<const float> regrets, std::span<const float> sums, std::span<int16_t> regret_codes,
                   std::span<int16_t> sum_codes, std::array<float, 2>& scales, uint32_t node, uint32_t iteration,
                   const std::array<float, 2>& largest) {
  const uint32_t seed = node ^ (iteration * DITHER_STEP);
  scales[0] = encode_row_stochastic(regrets, regret_codes, fmix32(seed), largest[0]);
  scales[1] = encode_row_stochastic(sums, sum_codes, fmix32(seed ^ STRATEGY_ROW_SALT), largest[1]);
}

RowScratch borrow_row_buffers(std::size_t regrets, std::size_t sums) {
  RowScratch rs;
  {
    auto pool = RowBufferPool::borrow("row-buffer pool");
    rs.regrets = take_buffer(*pool);
    rs.sums = take_buffer(*pool);
  }
  rs.regrets.resize(regrets);
  rs.sums.resize(sums);
  return rs;
}

RowScratch dequantise_rows(std::span<const int16_t> regret_codes, std::span<const int16_t> sum_codes,
                           const std::array<float, 2>& scales) {
  RowScratch rs;
  {
    auto pool = RowBufferPool::borrow("row-buffer pool");
    rs.regrets = take_buffer(*pool);
    rs.sums = take_buffer(*pool);
  }
  decode_row_into(regret_codes, scales[0], rs.regrets);
  decode_row_into(sum_codes, scales[1], rs.sums);
  return rs;
}

void return_row_buffers(RowScratch&& scratch) {
  auto pool = RowBufferPool::borrow("row-buffer pool");
  pool->push_back(std::move(scratch.regrets));
  scratch.regrets = {};
  pool->push_back(std::move(scratch.sums));
  scratch.sums = {};
}

std::size_t row_buffer_pool_size() {
  auto pool = RowBufferPool::borrow("row-buffer pool");
  return pool->size();
}

// ---------------------------------------------------------------------------------
// RowStore

namespace {

// Code chunks start on 2 MiB boundaries and ask for huge pages.
// A flop's rows are some 200 MB made in the first iterations, each page touched first
// by the walk that zeroes a new subtree's rows: in 4 KiB pages that is some 50,000 page
// faults, which the kernel serialises on the process's page tables while every thread
// of the pool takes them at once; in 2 MiB pages it is some 100.
constexpr std::size_t CHUNK_ALIGN = std::size_t{1} << 21;

int16_t* new_chunk(std::size_t codes) {
  const std::size_t bytes = codes * sizeof(int16_t);
  auto* p = static_cast<int16_t*>(::operator new (bytes, std::align_val_t{CHUNK_ALIGN}));
  platform::advise_huge_pages(p, bytes);
  return p;
}

}  // namespace

void RowStore::ChunkFree::operator()(int16_t* p) const { ::operator delete (p, std::align_val_t{CHUNK_ALIGN}); }

RowStore::RowStore() = default;

RowStore::~RowStore() {
  // Slots are trivially destructible: only the storage goes back.
  for (std::atomic<Directory*>& d : directories_) {
    Directory* dir = d.load(std::memory_order_relaxed);
    if (dir == nullptr) continue;
    for (std::atomic<RowSlot*>& seg : *dir) ::operator delete(seg.load(std::memory_order_relaxed));
    delete dir;
  }
}

RowSlot* RowStore::segment(uint32_t s) const {
  const std::size_t index = s >> SEGMENT_BITS;
  const Directory* dir = directories_[index >> DIRECTORY_BITS].load(std::memory_order_acquire);
  RowSlot* seg = dir != nullptr ? (*dir)[index & (DIRECTORY_SIZE - 1)].load(std::memory_order_acquire) : nullptr;
  if (seg == nullptr) internal_error("row slot outside the store");
  return seg;
}

uint32_t RowStore::new_slot() {
  const uint32_t s = next_slot_.fetch_add(1, std::memory_order_relaxed);
  if (s == NO_ROW_SLOT) internal_error("row store is full");
  const std::size_t index = s >> SEGMENT_BITS;
  std::atomic<Directory*>& d = directories_[index >> DIRECTORY_BITS];
  Directory* dir = d.load(std::memory_order_acquire);
  RowSlot* p = dir != nullptr ? (*dir)[index & (DIRECTORY_SIZE - 1)].load(std::memory_order_acquire) : nullptr;
  if (p == nullptr) {
    std::lock_guard lock(mutex_);
    dir = d.load(std::memory_order_acquire);
    if (dir == nullptr) {
      dir = new Directory{};
      d.store(dir, std::memory_order_release);
      ++directory_count_;
    }
    std::atomic<RowSlot*>& seg = (*dir)[index & (DIRECTORY_SIZE - 1)];
    p = seg.load(std::memory_order_acquire);
    if (p == nullptr) {
      // Raw storage: a slot is constructed when it is handed out, so the pages of
      // slots never used (most of a small tree's only segment) are never touched.
      p = static_cast<RowSlot*>(::operator new(SEGMENT_SLOTS * sizeof(RowSlot)));
      seg.store(p, std::memory_order_release);
      ++segment_count_;
    }
  }
  new (p + (s & (SEGMENT_SLOTS - 1))) RowSlot{};
  return s;
}

RowSlot& RowStore::slot(uint32_t s) { return segment(s)[s & (SEGMENT_SLOTS - 1)]; }
const RowSlot& RowStore::slot(uint32_t s) const { return segment(s)[s & (SEGMENT_SLOTS - 1)]; }

int16_t* RowStore::allocate_codes(std::size_t n) {
  if (n == 0) return nullptr;
  // Rows start on 16-code boundaries within a chunk.
  const std::size_t rounded = (n + 15) & ~std::size_t{15};
  std::lock_guard lock(mutex_);
  if (rounded > left_) {
    const std::size_t size = std::max(rounded, CHUNK_CODES);
    chunks_.emplace_back(new_chunk(size));
    code_bytes_ += size * sizeof(int16_t);
    if (size > CHUNK_CODES) {
      // A row larger than a chunk gets its own; the open chunk stays open.
      return chunks_.back().get();
    }
    bump_ = chunks_.back().get();
    left_ = size;
  }
  int16_t* p = bump_;
  bump_ += rounded;
  left_ -= rounded;
  return p;
}

uint64_t RowStore::bytes_reserved() const {
  std::lock_guard lock(mutex_);
  return code_bytes_ + segment_count_ * SEGMENT_SLOTS * sizeof(RowSlot) + directory_count_ * sizeof(Directory) +
         sizeof(directories_);
}

}  // namespace kv

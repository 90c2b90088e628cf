#include "multiway/solver/acc16.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/fatal.h"
#include "common/platform.h"

namespace kv {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen entries at a time for processors with AVX-512 (the build targets AVX2; these
// functions alone are compiled for AVX-512 and run only where the processor has it).
// Each lane does the eight-entry loop's operations on its entry; both return the entries
// done, a multiple of sixteen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The largest magnitude of the first entries, NaN skipped (max keeps m when x is NaN).
__attribute__((target("avx512f"))) std::size_t max_magnitude_16(const float* v, std::size_t n, float& m) {
  __m512 mv = _mm512_setzero_ps();
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    mv = _mm512_max_ps(_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(v + i)), magnitude)),
                       mv);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, mv);
  for (float x : lanes) m = std::max(m, x);
  return i;
}

// y = c x value + dither, floored and clamped to the code range, 0 for NaN; the dither
// of entry k is w + k x step, and w advances by one step per entry.
__attribute__((target("avx512f"))) std::size_t encode_16(const float* v, int16_t* codes, std::size_t n, float c,
                                                         uint32_t& w) {
  const __m512i steps = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(static_cast<int>(0x9E3779B9u)));
  const __m512 c16 = _mm512_set1_ps(c), unit = _mm512_set1_ps(0x1p-24f);
  const __m512 lo = _mm512_set1_ps(-32768.0f), hi = _mm512_set1_ps(32767.0f);
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m512i wv = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(w)), steps);
    const __m512 u = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(wv, 8)), unit);
    w += 16u * 0x9E3779B9u;
    const __m512 y = _mm512_add_ps(_mm512_mul_ps(c16, _mm512_loadu_ps(v + k)), u);
    const __m512 f =
        _mm512_min_ps(_mm512_max_ps(_mm512_roundscale_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), lo), hi);
    const __mmask16 ordered = _mm512_cmp_ps_mask(y, y, _CMP_ORD_Q);
    const __m512i q = _mm512_maskz_mov_epi32(ordered, _mm512_cvttps_epi32(f));
    // Every code is within the int16 range, so narrowing keeps it.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + k), _mm512_cvtepi32_epi16(q));
  }
  return k;
}

// scale x code per entry, each code widened exactly to f32 and multiplied once.
__attribute__((target("avx512f"))) std::size_t decode_16(const int16_t* codes, float scale, float* out, std::size_t n) {
  const __m512 s16 = _mm512_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(s16, _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(c))));
  }
  return i;
}
#pragma GCC diagnostic pop
#endif

}  // namespace

float encode_acc16(std::span<int16_t> codes, std::span<const float> values, uint32_t hash) {
  // The largest magnitude, NaN skipped: max(|x|, m) keeps m when x is NaN, and the
  // order of a maximum does not matter.
  const std::size_t nv = values.size();
  std::size_t i = 0;
  float m = 0.0f;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_has_avx512f()) i = max_magnitude_16(values.data(), nv, m);
#endif
  __m256 mv = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (; i + 8 <= nv; i += 8) mv = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(values.data() + i), magnitude), mv);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, mv);
  for (float x : lanes) m = std::max(m, x);
  for (; i < nv; ++i) {
    const float x = values[i];
    if (std::isnan(x)) continue;
    m = std::max(m, std::fabs(x));
  }
  if (m == 0.0f || std::isinf(m)) {
    std::fill(codes.begin(), codes.end(), int16_t{0});
    return 0.0f;
  }
  const float c = 32767.0f / m;
  const std::size_t n = std::min(values.size(), codes.size());
  uint32_t w = hash;
  // Eight entries at a time, each lane the loop below: its dither from w + lane x step,
  // y = c x value + dither, floored and clamped to the code range, 0 for NaN.
  const __m256i steps = _mm256_setr_epi32(0, static_cast<int>(0x9E3779B9u), static_cast<int>(0x9E3779B9u * 2),
                                          static_cast<int>(0x9E3779B9u * 3), static_cast<int>(0x9E3779B9u * 4),
                                          static_cast<int>(0x9E3779B9u * 5), static_cast<int>(0x9E3779B9u * 6),
                                          static_cast<int>(0x9E3779B9u * 7));
  const __m256 c8 = _mm256_set1_ps(c), unit = _mm256_set1_ps(0x1p-24f);
  const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
  std::size_t k = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_has_avx512f()) k = encode_16(values.data(), codes.data(), n, c, w);
#endif
  for (; k + 8 <= n; k += 8) {
    const __m256i wv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(w)), steps);
    const __m256 u = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(wv, 8)), unit);
    w += 8u * 0x9E3779B9u;
    const __m256 y = _mm256_add_ps(_mm256_mul_ps(c8, _mm256_loadu_ps(values.data() + k)), u);
    const __m256 f = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(y), lo), hi);
    const __m256i q = _mm256_and_si256(_mm256_cvttps_epi32(f), _mm256_castps_si256(_mm256_cmp_ps(y, y, _CMP_ORD_Q)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes.data() + k),
                     _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
  }
  for (; k < n; ++k) {
    const float u = static_cast<float>(w >> 8) * 0x1p-24f;
    w += 0x9E3779B9u;
    float y = c * values[k];
    y = y + u;
    int16_t q = 0;
    if (!std::isnan(y)) {
      const float f = std::floor(y);
      q = f <= -32768.0f ? int16_t{-32768} : f >= 32767.0f ? int16_t{32767} : static_cast<int16_t>(f);
    }
    codes[k] = q;
  }
  return m / 32767.0f;
}

void decode_acc16_into(std::span<const int16_t> codes, float scale, std::span<float> out) {
  const std::size_t n = std::min(codes.size(), out.size());
  // Eight codes at a time: each widened exactly to f32 and multiplied once, as below.
  const __m256 s8 = _mm256_set1_ps(scale);
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_has_avx512f()) i = decode_16(codes.data(), scale, out.data(), n);
#endif
  for (; i + 8 <= n; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.data() + i));
    _mm256_storeu_ps(out.data() + i, _mm256_mul_ps(s8, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(c))));
  }
  for (; i < n; ++i) out[i] = scale * static_cast<float>(codes[i]);
}

std::vector<float> decode_acc16(std::span<const int16_t> codes, float scale) {
  std::vector<float> out(codes.size());
  decode_acc16_into(codes, scale, out);
  return out;
}

namespace {

// The entry-by-entry rule for hands [from, to): a hand whose codes are all 0 and whose
// largest sum (NaN skipped) is above 0 gets code 1 at every action with that sum.
void keep_positive_hands(int16_t* codes, const float* sums, std::size_t a_count, std::size_t h_count, std::size_t from,
                         std::size_t to) {
  for (std::size_t h = from; h < to; ++h) {
    uint32_t any = 0;
    float mx = 0.0f;
    for (std::size_t a = 0; a < a_count; ++a) {
      any |= static_cast<uint16_t>(codes[a * h_count + h]);
      const float s = sums[a * h_count + h];
      if (!std::isnan(s) && s > mx) mx = s;
    }
    if (any != 0 || !(mx > 0.0f)) continue;
    for (std::size_t a = 0; a < a_count; ++a)
      if (sums[a * h_count + h] == mx) codes[a * h_count + h] = 1;
  }
}

}  // namespace

void keep_positive_codes(std::span<int16_t> codes, std::span<const float> sums, uint64_t actions) {
  if (sums.empty() || actions == 0 || sums.size() < actions) return;
  const std::size_t a_count = actions;
  const std::size_t h_count = sums.size() / a_count;
  if (codes.size() < a_count * h_count) internal_error("keep_positive_codes: codes shorter than the sums");
  // Sixteen hands at a time: the rule only touches a hand whose codes are all 0, so a
  // block where every hand has a non-zero code is left as it is, and a block with such
  // a hand takes the entry-by-entry rule (each hand's outcome depends on its own column
  // alone, so the blocks' order does not matter).
  // Where some hand's codes are all 0, the block's largest sums decide: a hand whose
  // largest sum is not above 0 is left as well (the lanes take the rule's maximum:
  // m = s where s > m, so NaN and -0 never replace it).
  std::size_t h = 0;
  const __m256i zero = _mm256_setzero_si256();
  const __m256 zero_ps = _mm256_setzero_ps();
  for (; h + 16 <= h_count; h += 16) {
    __m256i any = zero;
    for (std::size_t a = 0; a < a_count; ++a)
      any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes.data() + a * h_count + h)));
    const __m256i unset = _mm256_cmpeq_epi16(any, zero);
    if (_mm256_movemask_epi8(unset) == 0) continue;
    __m256 lo = zero_ps, hi = zero_ps;
    for (std::size_t a = 0; a < a_count; ++a) {
      const float* row = sums.data() + a * h_count + h;
      const __m256 s0 = _mm256_loadu_ps(row), s1 = _mm256_loadu_ps(row + 8);
      lo = _mm256_blendv_ps(lo, s0, _mm256_cmp_ps(s0, lo, _CMP_GT_OQ));
      hi = _mm256_blendv_ps(hi, s1, _mm256_cmp_ps(s1, hi, _CMP_GT_OQ));
    }
    // Per hand: 0xFFFF where its largest sum is above 0, as sixteen 16-bit lanes.
    const __m256i pos_lo = _mm256_castps_si256(_mm256_cmp_ps(lo, zero_ps, _CMP_GT_OQ));
    const __m256i pos_hi = _mm256_castps_si256(_mm256_cmp_ps(hi, zero_ps, _CMP_GT_OQ));
    const __m256i positive = _mm256_permute4x64_epi64(_mm256_packs_epi32(pos_lo, pos_hi), 0xD8);
    const __m256i fix = _mm256_and_si256(unset, positive);
    if (_mm256_movemask_epi8(fix) == 0) continue;
    // The rule in the lanes: each hand to fix (all codes 0, largest sum above 0) gets
    // code 1 at every action whose sum equals its largest (lo and hi hold the rule's
    // maxima); the other hands keep their codes.
    const __m256i one = _mm256_set1_epi16(1);
    for (std::size_t a = 0; a < a_count; ++a) {
      const float* row = sums.data() + a * h_count + h;
      const __m256i eq_lo = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(row), lo, _CMP_EQ_OQ));
      const __m256i eq_hi = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(row + 8), hi, _CMP_EQ_OQ));
      const __m256i set = _mm256_and_si256(fix, _mm256_permute4x64_epi64(_mm256_packs_epi32(eq_lo, eq_hi), 0xD8));
      auto* at = reinterpret_cast<__m256i*>(codes.data() + a * h_count + h);
      _mm256_storeu_si256(at, _mm256_blendv_epi8(_mm256_loadu_si256(at), one, set));
    }
  }
  keep_positive_hands(codes.data(), sums.data(), a_count, h_count, h, h_count);
}

uint32_t acc16_row_hash(uint64_t iteration, uint64_t node, AccMatrix matrix) {
  uint32_t h = (static_cast<uint32_t>(iteration) * 0x9E3779B9u) ^ static_cast<uint32_t>(node);
  if (matrix == AccMatrix::Sums) h ^= 0x85EBCA6Bu;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

template <class T>
std::vector<T> gather_row_entries(std::span<const T> src, std::span<const uint64_t> map) {
  const std::size_t w = map.size();
  if (w == 0) internal_error("gather_row_entries: empty map");
  std::vector<T> out(src.size(), T{});
  const std::size_t rows = src.size() / w;
  for (std::size_t j = 0; j < w; ++j)
    if (map[j] >= w)
      internal_error("gather_row_entries: map entry " + std::to_string(map[j]) + " not below " + std::to_string(w));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < w; ++j) out[r * w + j] = src[r * w + map[j]];
  return out;
}

template <class T>
void fill_from_representatives(std::span<T> m, std::span<const uint32_t> map) {
  const std::size_t w = map.size();
  if (w == 0) internal_error("fill_from_representatives: empty map");
  for (std::size_t j = 0; j < w; ++j)
    if (map[j] >= w)
      internal_error("fill_from_representatives: map entry " + std::to_string(map[j]) + " not below " +
                     std::to_string(w));
  const std::size_t rows = m.size() / w;
  for (std::size_t r = 0; r < rows; ++r) {
    T* row = m.data() + r * w;
    for (std::size_t j = 0; j < w; ++j)
      if (map[j] != j) row[j] = row[map[j]];
  }
}

template std::vector<float> gather_row_entries<float>(std::span<const float>, std::span<const uint64_t>);
template std::vector<int16_t> gather_row_entries<int16_t>(std::span<const int16_t>, std::span<const uint64_t>);
template void fill_from_representatives<float>(std::span<float>, std::span<const uint32_t>);
template void fill_from_representatives<int16_t>(std::span<int16_t>, std::span<const uint32_t>);

}  // namespace kv

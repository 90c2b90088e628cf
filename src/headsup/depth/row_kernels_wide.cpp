// Row kernels sixteen hands at a time for processors with AVX-512. The build targets
// AVX2; these functions alone are compiled for AVX-512 and run only after the
// processor (and the operating system's saving of its registers) has been checked,
// so one build runs on any AVX2 machine. Each hand goes through the operations of
// the eight-hand loop in row_kernels.h, so the results are the same bits.
#include <immintrin.h>

// GCC 12's AVX-512 headers start some conversions from a deliberately undefined
// register and warn about it where they are inlined; nothing here reads one.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "headsup/depth/row_kernels.h"

namespace kv::rowk {
namespace {

bool has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
#else
  return false;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
// The positive part of sixteen codes, widened to 32 bits.
__attribute__((target("avx512f"))) inline __m512i positive_codes(const int16_t* at) {
  const __m512i c = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
  return _mm512_max_epi32(c, _mm512_setzero_si512());
}

__attribute__((target("avx512f"))) std::size_t regret_match_16(const int16_t* codes, std::size_t A, std::size_t H,
                                                               uint32_t excluded, float uniform, float* sigma,
                                                               float* totals) {
  const __m512i zero_i = _mm512_setzero_si512();
  const __m512 zero = _mm512_setzero_ps();
  const __m512 uni = _mm512_set1_ps(uniform);
  std::size_t h = 0;
  for (; h + 16 <= H; h += 16) {
    __m512i t = zero_i;
    for (std::size_t a = 0; a < A; ++a) {
      if ((excluded >> a) & 1u) continue;
      t = _mm512_add_epi32(t, positive_codes(codes + a * H + h));
    }
    const __m512 tf = _mm512_cvtepi32_ps(t);
    _mm512_storeu_ps(totals + h, tf);
    const __mmask16 has = _mm512_cmp_ps_mask(tf, zero, _CMP_GT_OQ);
    for (std::size_t a = 0; a < A; ++a) {
      if ((excluded >> a) & 1u) {
        _mm512_storeu_ps(sigma + a * H + h, zero);
        continue;
      }
      // The code over the total where the total is positive, else the uniform share.
      _mm512_storeu_ps(sigma + a * H + h,
                       _mm512_mask_div_ps(uni, has, _mm512_cvtepi32_ps(positive_codes(codes + a * H + h)), tf));
    }
  }
  return h;
}
#endif

}  // namespace

std::size_t regret_match_wide(const int16_t* codes, std::size_t A, std::size_t H, uint32_t excluded, float uniform,
                              float* sigma, float* totals) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return regret_match_16(codes, A, H, excluded, uniform, sigma, totals);
#endif
  (void)codes, (void)A, (void)H, (void)excluded, (void)uniform, (void)sigma, (void)totals;
  return 0;
}

}  // namespace kv::rowk

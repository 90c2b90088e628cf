// Row kernels sixteen hands at a time for processors with AVX-512. The build targets
// AVX2; these functions alone are compiled for AVX-512 and run only after the
// processor (and the operating system's saving of its registers) has been checked,
// so one build runs on any AVX2 machine. Each hand goes through the operations of
// the eight-hand loop in row_kernels.h, so the results are the same bits.
#include <immintrin.h>

// GCC 12's AVX-512 headers start some conversions from a deliberately undefined
// register and warn about it where they are inlined; nothing here reads one.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/platform.h"
#include "headsup/depth/row_kernels.h"

namespace kv::rowk {
namespace {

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

// The largest finite |x| of sixteen lanes folded into m (NaN and infinities count as 0).
__attribute__((target("avx512f"))) inline __m512 fold_magnitude(__m512 m, __m512 x) {
  const __m512 a = _mm512_abs_ps(x);
  const __mmask16 finite = _mm512_cmp_ps_mask(a, _mm512_set1_ps(3.40282347e38f), _CMP_LE_OQ);
  return _mm512_mask_max_ps(m, finite, m, a);
}

// The largest of sixteen lanes (none is NaN).
__attribute__((target("avx512f"))) inline float lane_max(__m512 m) {
  alignas(64) float l[16];
  _mm512_store_ps(l, m);
  float x = 0.0f;
  for (const float v : l) x = v > x ? v : x;
  return x;
}

// A regret brought forward, sixteen at a time: positive regrets by pos, the others by neg.
__attribute__((target("avx512f"))) inline __m512 discounted16(__m512 r, const Discounts& f) {
  const __mmask16 pos = _mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_GT_OQ);
  return _mm512_mul_ps(r, _mm512_mask_blend_ps(pos, _mm512_set1_ps(f.neg), _mm512_set1_ps(f.pos)));
}

__attribute__((target("avx512f"))) inline __m512 codes16(const int16_t* at, __m512 scale) {
  const __m512i c = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
  return _mm512_mul_ps(_mm512_cvtepi32_ps(c), scale);
}

__attribute__((target("avx512f"))) std::size_t update_action_codes_16(float* R, float* S, const int16_t* rc,
                                                                      float rscale, const int16_t* sc, float sscale,
                                                                      const float* child, const float* node,
                                                                      const float* reach, const float* sigma,
                                                                      const Discounts& f, bool grow, std::size_t n,
                                                                      float& rlargest, float& slargest) {
  const bool walked = child != nullptr;
  const bool add_reach = walked ? grow : reach != nullptr;
  const bool keep_sums = walked && !grow;
  const __m512 fs = _mm512_set1_ps(f.sum);
  const __m512 rsv = _mm512_set1_ps(rscale);
  const __m512 ssv = _mm512_set1_ps(sscale);
  __m512 rm = _mm512_setzero_ps(), sm = _mm512_setzero_ps();
  std::size_t h = 0;
  for (; h + 16 <= n; h += 16) {
    __m512 rn = discounted16(codes16(rc + h, rsv), f);
    if (walked) rn = _mm512_add_ps(_mm512_sub_ps(_mm512_loadu_ps(child + h), _mm512_loadu_ps(node + h)), rn);
    _mm512_storeu_ps(R + h, rn);
    rm = fold_magnitude(rm, rn);
    __m512 sn = codes16(sc + h, ssv);
    if (!keep_sums) {
      sn = _mm512_mul_ps(fs, sn);
      if (add_reach) sn = _mm512_add_ps(sn, _mm512_mul_ps(_mm512_loadu_ps(reach + h), _mm512_loadu_ps(sigma + h)));
    }
    _mm512_storeu_ps(S + h, sn);
    sm = fold_magnitude(sm, sn);
  }
  rlargest = lane_max(rm);
  slargest = lane_max(sm);
  return h;
}

__attribute__((target("avx512f"))) std::size_t encode_codes_16(const float* x, int16_t* out, std::size_t n, float k,
                                                               uint32_t hash, uint32_t step) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step16 = _mm512_set1_epi32(static_cast<int32_t>(16u * step));
  __m512i u = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(hash)),
                               _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(step))));
  const __m512 unit = _mm512_set1_ps(0x1p-24f);
  const __m512 kv = _mm512_set1_ps(k);
  const __m512 lo = _mm512_set1_ps(-32768.0f), hi = _mm512_set1_ps(32767.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(u, 8)), unit);
    const __m512 p = _mm512_mul_ps(kv, _mm512_loadu_ps(x + i));
    __m512 fl = _mm512_roundscale_ps(_mm512_add_ps(p, d), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    fl = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(fl, fl, _CMP_ORD_Q), fl);
    fl = _mm512_min_ps(_mm512_max_ps(fl, lo), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtsepi32_epi16(_mm512_cvttps_epi32(fl)));
    u = _mm512_add_epi32(u, step16);
  }
  return i;
}
#endif

}  // namespace

std::size_t update_action_codes_wide(float* R, float* S, const int16_t* rc, float rscale, const int16_t* sc,
                                     float sscale, const float* child, const float* node, const float* reach,
                                     const float* sigma, const Discounts& f, bool grow, std::size_t n,
                                     LargestMagnitude& rmax, LargestMagnitude& smax) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n >= 16 && platform::cpu_has_avx512f()) {
    float rl = 0.0f, sl = 0.0f;
    const std::size_t h =
        update_action_codes_16(R, S, rc, rscale, sc, sscale, child, node, reach, sigma, f, grow, n, rl, sl);
    rmax.fold(rl);
    smax.fold(sl);
    return h;
  }
#endif
  (void)R, (void)S, (void)rc, (void)rscale, (void)sc, (void)sscale, (void)child, (void)node, (void)reach, (void)sigma;
  (void)f, (void)grow, (void)n, (void)rmax, (void)smax;
  return 0;
}

std::size_t encode_codes_wide(const float* x, int16_t* out, std::size_t n, float k, uint32_t hash, uint32_t step) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n >= 16 && platform::cpu_has_avx512f()) return encode_codes_16(x, out, n, k, hash, step);
#endif
  (void)x, (void)out, (void)n, (void)k, (void)hash, (void)step;
  return 0;
}

std::size_t regret_match_wide(const int16_t* codes, std::size_t A, std::size_t H, uint32_t excluded, float uniform,
                              float* sigma, float* totals) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_has_avx512f()) return regret_match_16(codes, A, H, excluded, uniform, sigma, totals);
#endif
  (void)codes, (void)A, (void)H, (void)excluded, (void)uniform, (void)sigma, (void)totals;
  return 0;
}

}  // namespace kv::rowk

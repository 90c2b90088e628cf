// Loops over hand rows that the walks run at every node: products of reach and
// strategy, sums of child values, regret matching and the regret / strategy-sum
// update. Eight hands at a time with AVX2, the rest one at a time; regret matching,
// the regret / strategy-sum update and the row encoder's rounding also sixteen at a
// time where the processor has AVX-512.
//
// Every element goes through exactly the operations of the plain loop, in the same
// order (a product and a separate sum, never fused), so a vector pass and a plain
// pass give the same bits and a solve does not depend on which one ran. None of
// these loops sums across hands.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace kv::rowk {

// out[h] = a[h] * b[h]. out may be a or b.
inline void mul(float* out, const float* a, const float* b, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 8 <= n; h += 8) _mm256_storeu_ps(out + h, _mm256_mul_ps(_mm256_loadu_ps(a + h), _mm256_loadu_ps(b + h)));
#endif
  for (; h < n; ++h) out[h] = a[h] * b[h];
}

// out[h] += a[h].
inline void add(float* out, const float* a, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 8 <= n; h += 8) _mm256_storeu_ps(out + h, _mm256_add_ps(_mm256_loadu_ps(out + h), _mm256_loadu_ps(a + h)));
#endif
  for (; h < n; ++h) out[h] += a[h];
}

// out[h] = a[h] * b[h] (first) or out[h] += a[h] * b[h]: a strategy-weighted sum of
// child values, started by its first term.
inline void mul_add(float* out, const float* a, const float* b, std::size_t n, bool first) {
  if (first) {
    mul(out, a, b, n);
    return;
  }
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 8 <= n; h += 8) {
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(a + h), _mm256_loadu_ps(b + h));
    _mm256_storeu_ps(out + h, _mm256_add_ps(_mm256_loadu_ps(out + h), p));
  }
#endif
  for (; h < n; ++h) out[h] += a[h] * b[h];
}

// out[h] = f * out[h].
inline void scale(float* out, float f, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  const __m256 fv = _mm256_set1_ps(f);
  for (; h + 8 <= n; h += 8) _mm256_storeu_ps(out + h, _mm256_mul_ps(fv, _mm256_loadu_ps(out + h)));
#endif
  for (; h < n; ++h) out[h] = f * out[h];
}

// Whether some entry is not zero (NaN counts as not zero). For entries that are all
// zero or positive this is exactly whether their sum, in any order, is not zero: a
// sum of non-negative singles is at least its largest term.
inline bool any_nonzero(const float* v, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  const __m256 zero = _mm256_setzero_ps();
  for (; h + 8 <= n; h += 8) {
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + h), zero, _CMP_NEQ_UQ)) != 0) return true;
  }
#endif
  for (; h < n; ++h) {
    if (!(v[h] == 0.0f)) return true;
  }
  return false;
}

// Whether some entry is above zero.
inline bool any_positive(const float* v, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  const __m256 zero = _mm256_setzero_ps();
  for (; h + 8 <= n; h += 8) {
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + h), zero, _CMP_GT_OQ)) != 0) return true;
  }
#endif
  for (; h < n; ++h) {
    if (v[h] > 0.0f) return true;
  }
  return false;
}

// Asks for the cache lines of n bytes from p: a row of a few hundred hands is too
// short a stream for the hardware prefetcher to catch up with, so a kernel that is
// about to read a row from memory asks for all of it first.
inline void prefetch_bytes(const void* p, std::size_t n) {
#if defined(__AVX2__)
  const char* c = static_cast<const char*>(p);
  for (std::size_t i = 0; i < n; i += 64) _mm_prefetch(c + i, _MM_HINT_T0);
#else
  (void)p;
  (void)n;
#endif
}

// Regret matching over 16-bit regret codes (A rows of H, action-major). Action a is
// excluded when bit a of `excluded` is set (A <= 16): its row is 0. totals[h]
// receives the sum of the positive codes of the other actions (an integer, exact in
// single precision); sigma[a * H + h] the code over that total, or `uniform` for a
// hand whose total is 0. On a processor with AVX-512 (checked once at run time) the
// first hands go sixteen at a time, with the same operations per hand: the result
// does not depend on which width ran.
//
// regret_match_wide (row_kernels_wide.cpp) does hands [0, 16k) sixteen at a time and
// returns 16k, the most that fit in H; it does nothing and returns 0 on a processor
// without AVX-512.
std::size_t regret_match_wide(const int16_t* codes, std::size_t A, std::size_t H, uint32_t excluded, float uniform,
                              float* sigma, float* totals);

// regret_match from hand h0 on, eight hands at a time with AVX2, then one at a time.
inline void regret_match_from(std::size_t h0, const int16_t* codes, std::size_t A, std::size_t H, uint32_t excluded,
                              float uniform, float* sigma, float* totals) {
  std::size_t h = h0;
#if defined(__AVX2__)
  const __m256i zero_i = _mm256_setzero_si256();
  const __m256 zero = _mm256_setzero_ps();
  const __m256 uni = _mm256_set1_ps(uniform);
  for (; h + 8 <= H; h += 8) {
    __m256i t = zero_i;
    for (std::size_t a = 0; a < A; ++a) {
      if ((excluded >> a) & 1u) continue;
      const __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + a * H + h)));
      t = _mm256_add_epi32(t, _mm256_max_epi32(c, zero_i));
    }
    const __m256 tf = _mm256_cvtepi32_ps(t);
    _mm256_storeu_ps(totals + h, tf);
    const __m256 has = _mm256_cmp_ps(tf, zero, _CMP_GT_OQ);
    for (std::size_t a = 0; a < A; ++a) {
      if ((excluded >> a) & 1u) {
        _mm256_storeu_ps(sigma + a * H + h, zero);
        continue;
      }
      const __m256i c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + a * H + h)));
      const __m256 r = _mm256_cvtepi32_ps(_mm256_max_epi32(c, zero_i));
      _mm256_storeu_ps(sigma + a * H + h, _mm256_blendv_ps(uni, _mm256_div_ps(r, tf), has));
    }
  }
#endif
  for (; h < H; ++h) {
    int32_t t = 0;
    for (std::size_t a = 0; a < A; ++a) {
      if (((excluded >> a) & 1u) == 0 && codes[a * H + h] > 0) t += codes[a * H + h];
    }
    const float tf = static_cast<float>(t);
    totals[h] = tf;
    for (std::size_t a = 0; a < A; ++a) {
      float x = 0.0f;
      if (((excluded >> a) & 1u) == 0) {
        x = tf > 0.0f ? static_cast<float>(codes[a * H + h] > 0 ? codes[a * H + h] : 0) / tf : uniform;
      }
      sigma[a * H + h] = x;
    }
  }
}

inline void regret_match(const int16_t* codes, std::size_t A, std::size_t H, uint32_t excluded, float uniform,
                         float* sigma, float* totals) {
  prefetch_bytes(codes, A * H * sizeof(int16_t));
  const std::size_t h = H >= 16 ? regret_match_wide(codes, A, H, excluded, uniform, sigma, totals) : 0;
  regret_match_from(h, codes, A, H, excluded, uniform, sigma, totals);
}

// The factors of one regret update: positive regrets are carried by pos, the others
// by neg; strategy sums by sum.
struct Discounts {
  float pos;
  float neg;
  float sum;
};

#if defined(__AVX2__)
inline __m256 discounted(__m256 r, const Discounts& f) {
  const __m256 pos = _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_mul_ps(r, _mm256_blendv_ps(_mm256_set1_ps(f.neg), _mm256_set1_ps(f.pos), pos));
}
#endif
inline float discounted(float r, const Discounts& f) { return r * (r > 0.0f ? f.pos : f.neg); }

// One action's rows after a visit: R[h] = (child[h] - node[h]) + discounted R[h]; and,
// when grow, S[h] = sum * S[h] + reach[h], where reach[h] is the action's reach, or
// reach[h] * sigma[h] when sigma is given.
inline void update_action(float* R, float* S, const float* child, const float* node, const float* reach,
                          const float* sigma, const Discounts& f, bool grow, std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  const __m256 fs = _mm256_set1_ps(f.sum);
  for (; h + 8 <= n; h += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(child + h), _mm256_loadu_ps(node + h));
    _mm256_storeu_ps(R + h, _mm256_add_ps(d, discounted(_mm256_loadu_ps(R + h), f)));
    if (grow) {
      __m256 q = _mm256_loadu_ps(reach + h);
      if (sigma != nullptr) q = _mm256_mul_ps(q, _mm256_loadu_ps(sigma + h));
      _mm256_storeu_ps(S + h, _mm256_add_ps(_mm256_mul_ps(fs, _mm256_loadu_ps(S + h)), q));
    }
  }
#endif
  for (; h < n; ++h) {
    R[h] = (child[h] - node[h]) + discounted(R[h], f);
    if (grow) S[h] = f.sum * S[h] + (sigma != nullptr ? reach[h] * sigma[h] : reach[h]);
  }
}

// One action's rows with no new regret: R[h] discounted; S[h] = sum * S[h], plus
// reach[h] * sigma[h] when reach is given.
inline void discount_action(float* R, float* S, const float* reach, const float* sigma, const Discounts& f,
                            std::size_t n) {
  std::size_t h = 0;
#if defined(__AVX2__)
  const __m256 fs = _mm256_set1_ps(f.sum);
  for (; h + 8 <= n; h += 8) {
    _mm256_storeu_ps(R + h, discounted(_mm256_loadu_ps(R + h), f));
    __m256 s = _mm256_mul_ps(fs, _mm256_loadu_ps(S + h));
    if (reach != nullptr) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(reach + h), _mm256_loadu_ps(sigma + h)));
    _mm256_storeu_ps(S + h, s);
  }
#endif
  for (; h < n; ++h) {
    R[h] = discounted(R[h], f);
    S[h] = reach != nullptr ? f.sum * S[h] + reach[h] * sigma[h] : f.sum * S[h];
  }
}

// The largest finite |x| over the values folded in (0 when none), as largest_magnitude
// gives it for the whole row: eight lanes and a scalar, combined at the end. A maximum
// does not depend on the order of its terms.
struct LargestMagnitude {
#if defined(__AVX2__)
  __m256 lanes = _mm256_setzero_ps();
  void fold(__m256 x) {
    const __m256 a = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
    // NaN and infinities fail the comparison and count as 0.
    const __m256 finite = _mm256_cmp_ps(a, _mm256_set1_ps(3.40282347e38f), _CMP_LE_OQ);
    lanes = _mm256_max_ps(lanes, _mm256_and_ps(a, finite));
  }
#endif
  float scalar = 0.0f;
  void fold(float x) {
    const float a = x < 0.0f ? -x : x;
    if (a <= 3.40282347e38f && a > scalar) scalar = a;
  }
  float value() const {
    float m = scalar;
#if defined(__AVX2__)
    alignas(32) float l[8];
    _mm256_store_ps(l, lanes);
    for (const float v : l) m = v > m ? v : m;
#endif
    return m;
  }
};

// update_action_codes_wide (row_kernels_wide.cpp) does entries [0, 16k) of
// update_action_codes sixteen at a time, with the same operations per entry, folds
// their magnitudes into rmax and smax and returns 16k, the most that fit in n; it does
// nothing and returns 0 on a processor without AVX-512 or for n < 16.
std::size_t update_action_codes_wide(float* R, float* S, const int16_t* rc, float rscale, const int16_t* sc,
                                     float sscale, const float* child, const float* node, const float* reach,
                                     const float* sigma, const Discounts& f, bool grow, std::size_t n,
                                     LargestMagnitude& rmax, LargestMagnitude& smax);

// The stochastic rounding of the row encoder for entries [0, 16k), sixteen at a time:
// out[i] = the code of floor(k x[i] + dither(hash + i step)), NaN to 0, clamped to the
// 16-bit range, with the encoder's operations per entry. Returns 16k, the most that
// fit in n; does nothing and returns 0 without AVX-512 or for n < 16.
std::size_t encode_codes_wide(const float* x, int16_t* out, std::size_t n, float k, uint32_t hash, uint32_t step);

// One action's rows read from their 16-bit codes (value = code * scale), updated and
// written as singles to R and S, their magnitudes folded into rmax and smax: one pass
// where decoding, updating and measuring the row would take three. With child values
// (a walked action) R = (child - node) + discounted R and, when grow, S = sum * S +
// reach * sigma; without (child = nullptr) R = discounted R and S = sum * S, plus
// reach * sigma when reach is given. The operations per element are those of
// decode_row_into, update_action and discount_action.
inline void update_action_codes(float* R, float* S, const int16_t* rc, float rscale, const int16_t* sc, float sscale,
                                const float* child, const float* node, const float* reach, const float* sigma,
                                const Discounts& f, bool grow, std::size_t n, LargestMagnitude& rmax,
                                LargestMagnitude& smax) {
  const bool walked = child != nullptr;
  const bool add_reach = walked ? grow : reach != nullptr;
  const bool keep_sums = walked && !grow;
  std::size_t h =
      update_action_codes_wide(R, S, rc, rscale, sc, sscale, child, node, reach, sigma, f, grow, n, rmax, smax);
#if defined(__AVX2__)
  const __m256 fs = _mm256_set1_ps(f.sum);
  const __m256 rsv = _mm256_set1_ps(rscale);
  const __m256 ssv = _mm256_set1_ps(sscale);
  for (; h + 8 <= n; h += 8) {
    const __m256 r = _mm256_mul_ps(
        _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rc + h)))), rsv);
    __m256 rn = discounted(r, f);
    if (walked) rn = _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(child + h), _mm256_loadu_ps(node + h)), rn);
    _mm256_storeu_ps(R + h, rn);
    rmax.fold(rn);
    __m256 sn = _mm256_mul_ps(
        _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + h)))), ssv);
    if (!keep_sums) {
      sn = _mm256_mul_ps(fs, sn);
      if (add_reach) sn = _mm256_add_ps(sn, _mm256_mul_ps(_mm256_loadu_ps(reach + h), _mm256_loadu_ps(sigma + h)));
    }
    _mm256_storeu_ps(S + h, sn);
    smax.fold(sn);
  }
#endif
  for (; h < n; ++h) {
    const float r = static_cast<float>(rc[h]) * rscale;
    const float rn = walked ? (child[h] - node[h]) + discounted(r, f) : discounted(r, f);
    R[h] = rn;
    rmax.fold(rn);
    float sn = static_cast<float>(sc[h]) * sscale;
    if (!keep_sums) sn = add_reach ? f.sum * sn + reach[h] * sigma[h] : f.sum * sn;
    S[h] = sn;
    smax.fold(sn);
  }
}

}  // namespace kv::rowk

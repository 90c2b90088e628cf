// Rounding to single precision for the single-precision training walk: values stay
// in double-precision vectors, but each is rounded to the nearest f32 (ties to even,
// beyond the f32 range an infinity, NaN stays NaN) the moment it is formed.
//
// Every operation below is one correctly rounded single-precision operation on
// single-precision operands: the double-precision result of a sum, difference or
// product of two f32 values, or of a quotient, rounded once to f32, is the f32 result
// (the double has more than twice the f32 significand bits), so the loops compute in
// double and round, four doubles at a time through four f32 lanes.
#pragma once
#include <immintrin.h>

#include <cstddef>

namespace kv::r32 {

// x rounded to f32 and widened back (through the instruction, which a plain C++
// cast of an out-of-range value does not promise).
inline double round(double x) {
  return static_cast<double>(_mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(x))));
}
inline float narrow(double x) { return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(x))); }

inline __m256d round4(__m256d x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }

// v[h] = r(v[h] + c[h])
inline void add_into(double* v, const double* c, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4)
    _mm256_storeu_pd(v + h, round4(_mm256_add_pd(_mm256_loadu_pd(v + h), _mm256_loadu_pd(c + h))));
  for (; h < n; ++h) v[h] = round(v[h] + c[h]);
}

// v[h] = r(r(s[h] * c[h]) + v[h])
inline void add_product_into(double* v, const double* s, const double* c, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) {
    const __m256d p = round4(_mm256_mul_pd(_mm256_loadu_pd(s + h), _mm256_loadu_pd(c + h)));
    _mm256_storeu_pd(v + h, round4(_mm256_add_pd(p, _mm256_loadu_pd(v + h))));
  }
  for (; h < n; ++h) v[h] = round(round(s[h] * c[h]) + v[h]);
}

// v[h] = r(v[h] * s[h])
inline void scale_by(double* v, const double* s, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4)
    _mm256_storeu_pd(v + h, round4(_mm256_mul_pd(_mm256_loadu_pd(v + h), _mm256_loadu_pd(s + h))));
  for (; h < n; ++h) v[h] = round(v[h] * s[h]);
}

// v[h] = r(v[h])
inline void round_all(double* v, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) _mm256_storeu_pd(v + h, round4(_mm256_loadu_pd(v + h)));
  for (; h < n; ++h) v[h] = round(v[h]);
}

// v[h] = r(-c * r(u[h])) for c an f32 value
inline void negated_product(double* v, double c, const double* u, std::size_t n) {
  const __m256d mc = _mm256_set1_pd(-c);
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) _mm256_storeu_pd(v + h, round4(_mm256_mul_pd(mc, round4(_mm256_loadu_pd(u + h)))));
  for (; h < n; ++h) v[h] = round(-c * round(u[h]));
}

// v[h] = r(r(m * r(p[h])) + v[h]) for m an f32 value
inline void add_scaled(double* v, double m, const double* p, std::size_t n) {
  const __m256d mm = _mm256_set1_pd(m);
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) {
    const __m256d x = round4(_mm256_mul_pd(mm, round4(_mm256_loadu_pd(p + h))));
    _mm256_storeu_pd(v + h, round4(_mm256_add_pd(x, _mm256_loadu_pd(v + h))));
  }
  for (; h < n; ++h) v[h] = round(round(m * round(p[h])) + v[h]);
}

}  // namespace kv::r32

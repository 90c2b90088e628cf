// Double-precision row operations of the walk and its terminals, four entries at a time;
// each lane does the scalar loop's one operation on its entry, so the results are the
// scalar loop's bit for bit.
#pragma once
#include <immintrin.h>

#include <cstddef>

namespace kv::rows64 {

// v[h] = -c * u[h]
inline void negated_product(double* v, double c, const double* u, std::size_t n) {
  const __m256d mc = _mm256_set1_pd(-c);
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) _mm256_storeu_pd(v + h, _mm256_mul_pd(mc, _mm256_loadu_pd(u + h)));
  for (; h < n; ++h) v[h] = -c * u[h];
}

// v[h] = v[h] + m * p[h]
inline void add_scaled(double* v, double m, const double* p, std::size_t n) {
  const __m256d mm = _mm256_set1_pd(m);
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4)
    _mm256_storeu_pd(v + h, _mm256_add_pd(_mm256_loadu_pd(v + h), _mm256_mul_pd(mm, _mm256_loadu_pd(p + h))));
  for (; h < n; ++h) v[h] += m * p[h];
}

// v[h] = v[h] * s[h]
inline void scale_by(double* v, const double* s, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) _mm256_storeu_pd(v + h, _mm256_mul_pd(_mm256_loadu_pd(v + h), _mm256_loadu_pd(s + h)));
  for (; h < n; ++h) v[h] = v[h] * s[h];
}

// v[h] = a[h] * s[h]
inline void product(double* v, const double* a, const double* s, std::size_t n) {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) _mm256_storeu_pd(v + h, _mm256_mul_pd(_mm256_loadu_pd(a + h), _mm256_loadu_pd(s + h)));
  for (; h < n; ++h) v[h] = a[h] * s[h];
}

}  // namespace kv::rows64

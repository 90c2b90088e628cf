// Precision conversions of the reduced-precision showdown. Narrowing goes through the
// processor's conversion instructions (round to nearest even, an infinity beyond the
// f32 range), which a plain C++ cast of an out-of-range value does not promise.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <span>
#include <type_traits>

#include "multiway/showdown/showdown_checks.h"

namespace kv::prec_detail {

// r[h] of an f32 reach; an index beyond it is an internal error.
inline float reach_f(std::span<const float> reach, std::size_t h) {
  if (h >= reach.size()) [[unlikely]]
    showdown_detail::beyond_reach(h, reach.size());
  return reach[h];
}

// Entries [c][d] and [d][c] of a 52x52 f32 pair matrix.
inline void add_pair(float* m, const showdown_detail::ComboCards& c, float x) {
  m[c[0] * NUM_CARDS + c[1]] += x;
  m[c[1] * NUM_CARDS + c[0]] += x;
}
inline void clear_pair(float* m, const showdown_detail::ComboCards& c) {
  m[c[0] * NUM_CARDS + c[1]] = 0.0f;
  m[c[1] * NUM_CARDS + c[0]] = 0.0f;
}

inline float to_f32(double x) { return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(x))); }

// A value of one stage carried into a stage of precision T.
template <class T>
inline T as(double x) {
  if constexpr (std::is_same_v<T, float>) {
    return to_f32(x);
  } else {
    return x;
  }
}
template <class T>
inline T as(float x) {
  return static_cast<T>(x);  // widening is exact; float to float is the identity
}

}  // namespace kv::prec_detail

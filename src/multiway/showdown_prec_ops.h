// Precision conversions of the reduced-precision showdown. Narrowing goes through the
// processor's conversion instructions (round to nearest even, an infinity beyond the
// f32 range), which a plain C++ cast of an out-of-range value does not promise.
#pragma once
#include <immintrin.h>

#include <type_traits>

namespace kv::prec_detail {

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

// Number text: the one place that writes numbers for the protocols and files.
#pragma once
#include <string>

namespace kv {

// "{}" of an f64: shortest decimal that reads back as the same value, never in
// exponent form, no ".0" on whole numbers: 3, 2.5, 0.0001, -0, NaN, inf, -inf.
std::string fmt_f64(double v);
// "{}" of an f32: the shortest decimal that reads back as the same f32, same rules.
std::string fmt_f32(float v);
// "{:.N}": fixed point with n digits after the point, correctly rounded; NaN prints NaN.
std::string fmt_fixed(double v, int n);
// The exact form of per-combination lines: shortest scientific form with a bare
// exponent: 5e-1, 1e0, 1.2345e3, -1e-3, 0 for zero (-0 for negative zero), nan, inf, -inf.
std::string fmt_exact(double v);
std::string fmt_exact_f32(float v);
// Integers.
std::string fmt_u64(unsigned long long v);
std::string fmt_i64(long long v);

}  // namespace kv

// Strict number parsing with the fixed error texts that the protocols show.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char* ERR_INVALID_FLOAT = "invalid float literal";
inline constexpr const char* ERR_EMPTY_FLOAT = "cannot parse float from empty string";
inline constexpr const char* ERR_EMPTY_INT = "cannot parse integer from empty string";
inline constexpr const char* ERR_INVALID_DIGIT = "invalid digit found in string";
inline constexpr const char* ERR_INT_OVERFLOW = "number too large to fit in target type";
inline constexpr const char* ERR_INT_UNDERFLOW = "number too small to fit in target type";

// Unsigned integers: an optional single '+', then ASCII digits, nothing else.
// "-5" and a lone "+" are invalid digits; overflow is reported as soon as it
// happens, scanning left to right.
std::expected<uint64_t, std::string> parse_u64(std::string_view s);
std::expected<uint32_t, std::string> parse_u32(std::string_view s);
std::expected<uint16_t, std::string> parse_u16(std::string_view s);
std::expected<uint8_t, std::string> parse_u8(std::string_view s);
// Signed integers: an optional '+' or '-', then ASCII digits.
std::expected<int64_t, std::string> parse_i64(std::string_view s);
std::expected<int32_t, std::string> parse_i32(std::string_view s);

// Floats: optional sign, digits with an optional point (not both sides empty),
// optional exponent ("e"/"E", optional sign, digits), or inf/infinity/nan in any
// case. No blanks, no hex. Overflow gives +-inf, underflow +-0. Correctly rounded.
std::expected<double, std::string> parse_f64(std::string_view s);
// Parsed directly as f32 (no double rounding).
std::expected<float, std::string> parse_f32(std::string_view s);

// Saturating float-to-integer casts: NaN gives 0, out-of-range values clamp.
int64_t saturating_i64(double v);
uint64_t saturating_u64(double v);
uint32_t saturating_u32(double v);
int32_t saturating_i32(double v);

// The largest pot, stack, blind or rake cap in chips, either way, in both programs.
// Payoffs are summed over every pair of hands (weights at most MAX_RANGE_WEIGHT each)
// and over the iterations of a solve in single precision; chip figures up to this
// bound keep every such sum finite.
inline constexpr double MAX_CHIP_FIGURE = 1e18;

// A chip figure the solvers can work with: finite and within MAX_CHIP_FIGURE.
bool usable_chip_figure(double v);

}  // namespace kv

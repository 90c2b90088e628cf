// Strict number parsing. The grammar is checked here; the conversion of a valid
// float literal is left to std::from_chars (correctly rounded), with strtod/strtof
// under the C locale for the literals whose result is out of from_chars' range.
#include "common/parse.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

namespace kv {
namespace {

template <class U>
std::expected<U, std::string> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string(ERR_EMPTY_INT));
  size_t i = 0;
  if (s[0] == '+') {
    i = 1;
    if (s.size() == 1) return std::unexpected(std::string(ERR_INVALID_DIGIT));
  }
  U v = 0;
  constexpr U MAX = std::numeric_limits<U>::max();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::unexpected(std::string(ERR_INVALID_DIGIT));
    const U d = static_cast<U>(c - '0');
    if (v > MAX / 10 || (v == MAX / 10 && d > MAX % 10)) return std::unexpected(std::string(ERR_INT_OVERFLOW));
    v = static_cast<U>(v * 10 + d);
  }
  return v;
}

template <class I>
std::expected<I, std::string> parse_signed(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string(ERR_EMPTY_INT));
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::unexpected(std::string(ERR_INVALID_DIGIT));
  }
  I v = 0;
  constexpr I MAX = std::numeric_limits<I>::max();
  constexpr I MIN = std::numeric_limits<I>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::unexpected(std::string(ERR_INVALID_DIGIT));
    const I d = static_cast<I>(c - '0');
    if (!neg) {
      if (v > MAX / 10 || (v == MAX / 10 && d > MAX % 10)) return std::unexpected(std::string(ERR_INT_OVERFLOW));
      v = static_cast<I>(v * 10 + d);
    } else {
      // Accumulate negatively so that MIN is reachable.
      if (v < MIN / 10 || (v == MIN / 10 && d > -(MIN % 10))) return std::unexpected(std::string(ERR_INT_UNDERFLOW));
      v = static_cast<I>(v * 10 - d);
    }
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// True when s (without its sign) is a decimal literal: digits with an optional
// point (not both sides empty), then an optional exponent with at least one digit.
bool is_decimal_literal(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The C locale, so that the decimal point is '.' whatever the process locale;
// null when it cannot be made (then the process locale, "C" unless changed).
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

template <class F>
std::expected<F, std::string> parse_float(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string(ERR_EMPTY_FLOAT));
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (equals_nocase(body, "nan")) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    return neg ? -nan : nan;
  }
  if (!is_decimal_literal(body)) return std::unexpected(std::string(ERR_INVALID_FLOAT));

  F v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return neg ? -v : v;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod/strtof give the correctly rounded result,
    // +-inf above the range, +-0 (or the nearest subnormal) below it.
    std::string copy(body);
    F w;
    const locale_t loc = c_locale();
    if constexpr (std::is_same_v<F, float>) {
      w = loc ? strtof_l(copy.c_str(), nullptr, loc) : std::strtof(copy.c_str(), nullptr);
    } else {
      w = loc ? strtod_l(copy.c_str(), nullptr, loc) : std::strtod(copy.c_str(), nullptr);
    }
    return neg ? -w : w;
  }
  // Not reached for a literal that passed the grammar check.
  return std::unexpected(std::string(ERR_INVALID_FLOAT));
}

template <class I>
I saturating_cast(double v) {
  if (std::isnan(v)) return 0;
  // The bounds as doubles: MIN is a power of two (exact); MAX + 1 is too.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(v);  // truncates toward zero; in range here
}

}  // namespace

std::expected<uint64_t, std::string> parse_u64(std::string_view s) { return parse_unsigned<uint64_t>(s); }
std::expected<uint32_t, std::string> parse_u32(std::string_view s) { return parse_unsigned<uint32_t>(s); }
std::expected<uint16_t, std::string> parse_u16(std::string_view s) { return parse_unsigned<uint16_t>(s); }
std::expected<uint8_t, std::string> parse_u8(std::string_view s) { return parse_unsigned<uint8_t>(s); }
std::expected<int64_t, std::string> parse_i64(std::string_view s) { return parse_signed<int64_t>(s); }
std::expected<int32_t, std::string> parse_i32(std::string_view s) { return parse_signed<int32_t>(s); }

std::expected<double, std::string> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::expected<float, std::string> parse_f32(std::string_view s) { return parse_float<float>(s); }

int64_t saturating_i64(double v) { return saturating_cast<int64_t>(v); }
uint64_t saturating_u64(double v) { return saturating_cast<uint64_t>(v); }
uint32_t saturating_u32(double v) { return saturating_cast<uint32_t>(v); }
int32_t saturating_i32(double v) { return saturating_cast<int32_t>(v); }

bool usable_chip_figure(double v) { return std::isfinite(v) && std::fabs(v) <= MAX_CHIP_FIGURE; }

}  // namespace kv

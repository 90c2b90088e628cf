// Number text. Floats go through std::to_chars (shortest round-trip digits or
// exact fixed digits) and are then laid out in the project's forms.
#include "common/numtext.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace kv {
namespace {

// Shortest round-trip digits of v (finite, non-zero magnitude or zero) with the
// decimal exponent of the first digit: v = d1.d2d3... * 10^exp.
struct Digits {
  char buf[64];
  char digit_buf[32];
  std::string_view digits;  // no point, no sign
  int exp = 0;
  bool negative = false;
};

template <class F>
void shortest_digits(F v, Digits& out) {
  char* first = out.buf;
  // Cannot fail: the buffer holds any shortest scientific form of a float or double.
  auto r = std::to_chars(first, first + sizeof(out.buf), v, std::chars_format::scientific);
  std::string_view s(first, static_cast<size_t>(r.ptr - first));
  out.negative = !s.empty() && s[0] == '-';
  if (out.negative) s.remove_prefix(1);
  const size_t epos = s.find('e');
  size_t n = 0;
  for (char c : s.substr(0, epos))  // "d" or "d.ddd"
    if (c != '.') out.digit_buf[n++] = c;
  out.digits = std::string_view(out.digit_buf, n);
  const std::string_view ex = s.substr(epos + 1);  // "+dd" or "-ddd"
  int e = 0;
  for (size_t i = 1; i < ex.size(); ++i) e = e * 10 + (ex[i] - '0');
  out.exp = ex[0] == '-' ? -e : e;
}

template <class F>
std::string fmt_plain(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Digits d;
  shortest_digits(v, d);
  std::string out;
  if (d.negative) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  const std::string_view dig = d.digits;
  if (d.exp >= 0) {
    const size_t int_len = static_cast<size_t>(d.exp) + 1;
    if (dig.size() <= int_len) {
      out.append(dig);
      out.append(int_len - dig.size(), '0');
    } else {
      out.append(dig.substr(0, int_len));
      out.push_back('.');
      out.append(dig.substr(int_len));
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(dig);
  }
  return out;
}

template <class F>
std::string fmt_sci(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d;
  shortest_digits(v, d);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits.substr(1));
  }
  out.push_back('e');
  out.append(fmt_i64(d.exp));
  return out;
}

}  // namespace

std::string fmt_f64(double v) { return fmt_plain(v); }
std::string fmt_f32(float v) { return fmt_plain(v); }
std::string fmt_exact(double v) { return fmt_sci(v); }
std::string fmt_exact_f32(float v) { return fmt_sci(v); }

std::string fmt_fixed(double v, int n) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (n < 0) n = 0;
  // The exact expansion of a double has at most 309 integer digits; the
  // fraction is n digits (exact digits, then zeros).
  std::string out(static_cast<size_t>(n) + 330, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, n);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

std::string fmt_u64(unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

std::string fmt_i64(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

}  // namespace kv

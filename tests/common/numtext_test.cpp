/*
 * Checks the number-to-text functions: shortest plain decimals with no exponent for f64 and f32,
 * fixed digit counts rounded from the exact binary value, a mantissa-and-exponent "exact" form,
 * and 64-bit integers. Most cases are fixed tables. One randomized test compares fmt_f64 against
 * an independent printf/strtod oracle for exact read-back and for the shortest significant digit
 * count.
 */
#include "common/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// One double with its expected text, shared by the plain and exact-form tables.
struct F64Case {
  double v;
  std::string want;
};

// Plain output pads the shortest digits with zeros instead of using an exponent, whether the value
// is huge or tiny. The sign of zero is kept, the sign of NaN is dropped, and NaN prints as "NaN".
TEST(NumText, PlainF64Table) {
  const F64Case cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {NAN_, "NaN"},
      {-NAN_, "NaN"},
      {INF, "inf"},
      {-INF, "-inf"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},  // 17 significant digits
      {1.0 / 3.0, "0.3333333333333333"},
      {-1234.5, "-1234.5"},
      {1e21, "1000000000000000000000"},
      // The exact binary value of 1e23 is 99999999999999991611392: the shortest
      // digits are "1", padded with zeros, not the exact expansion.
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {9007199254740992.0, "9007199254740992"},
      {123456789012345680.0, "123456789012345680"},
      {2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072014"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::fmt_f64(c.v), c.want) << c.want;
}

// Floats get their own shortest digits, so 1/3f prints 8 digits, and the largest float pads
// "34028235" with 31 zeros.
TEST(NumText, PlainF32Table) {
  const struct {
    float v;
    std::string want;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {-2.5f, "-2.5"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::max(), "34028235" + std::string(31, '0')},
      {1e-45f, "0." + std::string(44, '0') + "1"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::fmt_f32(c.v), c.want) << c.want;
}

// Independent oracle: the shortest round-trip digit count found by trying
// printf's %.Ne with growing precision; our text must read back exactly and carry
// that many significant digits.
int shortest_sig_digits(double v) {
  // "%.*e" with precision p prints p+1 significant digits, so the first p that strtod reads back
  // to v gives the shortest count. For 0.1, p=0 prints "1e-01", which reads back, so the result is
  // 1. 17 digits suffice for any double.
  char buf[64];
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof(buf), "%.*e", p, v);
    if (std::strtod(buf, nullptr) == v) return p + 1;
  }
  return 17;
}

// Counts the significant digits: all leading and trailing zeros are dropped, and zero counts as 1.
// "0.0001" gives 1, "1000" gives 1, "2.5" gives 2.
int sig_digits_of_plain(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  const size_t first = d.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  d = d.substr(first);
  // Trailing zeros of the integer part are padding, not digits.
  const size_t last = d.find_last_not_of('0');
  return static_cast<int>(last + 1);
}

// The fixed seed makes failures repeatable. The iteration count is cut under AddressSanitizer to
// keep run time down.
TEST(NumText, PlainF64RoundTripsWithShortestDigits) {
  std::mt19937_64 rng(12345);
#ifdef __SANITIZE_ADDRESS__
  const int n = 3000;
#else
  const int n = 30000;
#endif
  for (int i = 0; i < n; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    // NaN and infinities are skipped, since their text cannot read back by bit pattern.
    if (!std::isfinite(v)) continue;
    // Mix in values of ordinary magnitude too.
    if (i % 2 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
    const std::string s = kv::fmt_f64(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    const double back = std::strtod(s.c_str(), nullptr);
    // Compares the bytes, so that -0 reading back as +0 would fail.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << s;
    ASSERT_EQ(sig_digits_of_plain(s), shortest_sig_digits(v)) << s;
    if (s.find('.') != std::string::npos) {
      // A fractional text must not end in a zero, which the digit count alone would not catch.
      ASSERT_NE(s.back(), '0') << s;
    }
  }
}

// Rounds the exact binary value half to even. 2.675 sits below the tie, so it gives "2.67", and
// 1e23 with no decimals expands to its exact binary integer. Tiny negatives keep the minus sign,
// so -1e-7 gives "-0.000".
TEST(NumText, FixedTable) {
  const struct {
    double v;
    int n;
    std::string want;
  } cases[] = {
      {0.125, 2, "0.12"},  // an exact tie: half to even
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},  // 2.67499999... in binary
      {1.005, 2, "1.00"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {123.456, 0, "123"},
      {-0.0, 2, "-0.00"},
      {-1e-7, 3, "-0.000"},
      {1e-7, 3, "0.000"},
      {0.1, 20, "0.10000000000000000555"},
      {1e21, 1, "1000000000000000000000.0"},
      {1e23, 0, "99999999999999991611392"},
      {7.0, 3, "7.000"},
      {NAN_, 3, "NaN"},
      {INF, 2, "inf"},
      {-INF, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::fmt_fixed(c.v, c.n), c.want) << c.want;
  // The largest double in full.
  const std::string big = kv::fmt_fixed(std::numeric_limits<double>::max(), 2);
  // The largest double has 309 integer digits, followed here by ".00".
  EXPECT_EQ(big.size(), 309u + 3u);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
  EXPECT_EQ(big.substr(309), ".00");
}

// Shortest digits with one digit before the point and a bare "e<exp>" with no plus sign. Zero
// stays "0" or "-0", and NaN here is lowercase "nan", unlike the plain form.
TEST(NumText, ExactFormTable) {
  const F64Case cases[] = {
      {0.5, "5e-1"},        {1.0, "1e0"},
      {1234.5, "1.2345e3"}, {-0.001, "-1e-3"},
      {0.0, "0"},           {-0.0, "-0"},
      {NAN_, "nan"},        {INF, "inf"},
      {-INF, "-inf"},       {1e21, "1e21"},
      {1e23, "1e23"},       {0.1 + 0.2, "3.0000000000000004e-1"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {-12.0, "-1.2e1"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::fmt_exact(c.v), c.want) << c.want;
  EXPECT_EQ(kv::fmt_exact_f32(0.1f), "1e-1");
  EXPECT_EQ(kv::fmt_exact_f32(1.0f / 3.0f), "3.3333334e-1");
  EXPECT_EQ(kv::fmt_exact_f32(0.0f), "0");
  EXPECT_EQ(kv::fmt_exact_f32(std::numeric_limits<float>::quiet_NaN()), "nan");
}

// Limits of both integer formatters, including INT64_MIN, whose magnitude has no positive i64.
TEST(NumText, Integers) {
  EXPECT_EQ(kv::fmt_u64(0), "0");
  EXPECT_EQ(kv::fmt_u64(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
  EXPECT_EQ(kv::fmt_i64(-1), "-1");
  EXPECT_EQ(kv::fmt_i64(std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(kv::fmt_i64(std::numeric_limits<long long>::max()), "9223372036854775807");
}

}  // namespace

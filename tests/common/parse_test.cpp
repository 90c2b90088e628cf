/*
 * Checks text-to-number parsing for unsigned and signed integers of several widths and for f64 and
 * f32, each returning a value or one of a fixed set of error texts. Tables pin the accepted
 * syntax, overflow and underflow order, and float rounding at the extremes. A randomized test
 * requires bit-for-bit agreement with strtod. The saturating casts from double to integers are
 * checked at NaN, infinities and range edges.
 */
#include "common/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using kv::ERR_EMPTY_FLOAT;
using kv::ERR_EMPTY_INT;
using kv::ERR_INT_OVERFLOW;
using kv::ERR_INT_UNDERFLOW;
using kv::ERR_INVALID_DIGIT;
using kv::ERR_INVALID_FLOAT;

// Maps success to "<ok>", so a wrong success compares unequal to the expected error text and
// prints readably.
template <class R>
std::string err_of(const R& r) {
  return r ? std::string("<ok>") : r.error();
}

// Pins the exact wording of each error constant that the other tests compare against.
TEST(Parse, ErrorTextsAreTheFixedOnes) {
  EXPECT_STREQ(ERR_INVALID_FLOAT, "invalid float literal");
  EXPECT_STREQ(ERR_EMPTY_FLOAT, "cannot parse float from empty string");
  EXPECT_STREQ(ERR_EMPTY_INT, "cannot parse integer from empty string");
  EXPECT_STREQ(ERR_INVALID_DIGIT, "invalid digit found in string");
  EXPECT_STREQ(ERR_INT_OVERFLOW, "number too large to fit in target type");
}

// Only ASCII digits with an optional leading '+' are accepted, and leading zeros are fine. Any
// '-', even "-0", is an invalid digit, as are blanks and separators. Overflow is reported as soon
// as the value passes the limit, so a bad character further on is never reached.
TEST(Parse, UnsignedTable) {
  const struct {
    const char* s;
    uint64_t v;
    const char* err;
  } cases[] = {
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", 0, ERR_INT_OVERFLOW},
      {"99999999999999999999x", 0, ERR_INT_OVERFLOW},  // overflow comes before the x
      {"1x", 0, ERR_INVALID_DIGIT},
      {"x99999999999999999999", 0, ERR_INVALID_DIGIT},
      {"", 0, ERR_EMPTY_INT},
      {"+", 0, ERR_INVALID_DIGIT},
      {"-5", 0, ERR_INVALID_DIGIT},
      {"-0", 0, ERR_INVALID_DIGIT},
      {"++5", 0, ERR_INVALID_DIGIT},
      {" 5", 0, ERR_INVALID_DIGIT},
      {"5 ", 0, ERR_INVALID_DIGIT},
      {"1_000", 0, ERR_INVALID_DIGIT},
      {"\xd9\xa3", 0, ERR_INVALID_DIGIT},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) {
    auto r = kv::parse_u64(c.s);
    if (c.err) {
      EXPECT_EQ(err_of(r), c.err) << c.s;
    } else {
      ASSERT_TRUE(r.has_value()) << c.s;
      EXPECT_EQ(*r, c.v) << c.s;
    }
  }
}

// The limit is the target width's, and leading zeros never count toward it. "2560x" overflows u8
// at its fourth digit before the x, while "25x0" hits the x first.
TEST(Parse, NarrowUnsignedLimits) {
  EXPECT_EQ(*kv::parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(err_of(kv::parse_u32("4294967296")), ERR_INT_OVERFLOW);
  EXPECT_EQ(*kv::parse_u16("65535"), 65535u);
  EXPECT_EQ(err_of(kv::parse_u16("65536")), ERR_INT_OVERFLOW);
  EXPECT_EQ(*kv::parse_u8("255"), 255u);
  EXPECT_EQ(err_of(kv::parse_u8("256")), ERR_INT_OVERFLOW);
  EXPECT_EQ(err_of(kv::parse_u8("2560x")), ERR_INT_OVERFLOW);
  EXPECT_EQ(err_of(kv::parse_u8("25x0")), ERR_INVALID_DIGIT);
  EXPECT_EQ(*kv::parse_u8("0000000000000000000000255"), 255u);
}

// Below the minimum is a separate underflow error. It is found while scanning, so "-99999999999x"
// reports underflow before reaching the x.
TEST(Parse, SignedTable) {
  EXPECT_EQ(*kv::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*kv::parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*kv::parse_i64("+12"), 12);
  EXPECT_EQ(*kv::parse_i64("-0"), 0);
  EXPECT_EQ(err_of(kv::parse_i64("9223372036854775808")), ERR_INT_OVERFLOW);
  EXPECT_EQ(err_of(kv::parse_i64("-9223372036854775809")), ERR_INT_UNDERFLOW);
  EXPECT_EQ(err_of(kv::parse_i64("-")), ERR_INVALID_DIGIT);
  EXPECT_EQ(err_of(kv::parse_i64("+")), ERR_INVALID_DIGIT);
  EXPECT_EQ(err_of(kv::parse_i64("--1")), ERR_INVALID_DIGIT);
  EXPECT_EQ(err_of(kv::parse_i64("")), ERR_EMPTY_INT);
  EXPECT_EQ(*kv::parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(err_of(kv::parse_i32("2147483648")), ERR_INT_OVERFLOW);
  EXPECT_EQ(err_of(kv::parse_i32("-2147483649")), ERR_INT_UNDERFLOW);
  EXPECT_EQ(err_of(kv::parse_i32("-99999999999x")), ERR_INT_UNDERFLOW);
}

// Bit patterns tell -0.0 from 0.0, which compare equal as doubles.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// Accepts an optional sign, digits on either side of the point and an e/E exponent with an
// optional sign, plus inf or infinity in any case. Out-of-range values become a signed infinity or
// a signed zero, even with twenty-digit exponents. "3e-324" rounds up to the smallest subnormal,
// while "2e-324" is below half of it and gives zero.
TEST(Parse, FloatTable) {
  const double INF = std::numeric_limits<double>::infinity();
  const struct {
    const char* s;
    double v;
  } ok[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e1", -5.0},
      {"1e5", 1e5},
      {"1E+5", 1e5},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.1 + 0.2},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", INF},  // rounds past the largest double
      {"1e309", INF},
      {"-1e400", -INF},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"5e-324", 5e-324},
      {"3e-324", 5e-324},  // nearest subnormal
      {"2e-324", 0.0},     // below half the smallest subnormal
      {"2.4703282292062328e-324", 5e-324},
      {"1e99999999999999999999", INF},
      {"0e99999999999999999999", 0.0},
      {"inf", INF},
      {"-Infinity", -INF},
      {"+INF", INF},
      {"iNfInItY", INF},
      // A long literal must be correctly rounded, not truncated: this is exactly
      // halfway between 1 and the next double, plus a tiny bit.
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
  };
  for (const auto& c : ok) {
    auto r = kv::parse_f64(c.s);
    ASSERT_TRUE(r.has_value()) << c.s;
    EXPECT_EQ(bits(*r), bits(c.v)) << c.s;
  }
  // NaN spellings in any case and with any sign are accepted. Only isnan is checked, since NaN has
  // no single bit pattern to compare.
  for (const char* s : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = kv::parse_f64(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_TRUE(std::isnan(*r)) << s;
  }
  // Rejected forms include surrounding whitespace, hex, suffixes, partial or extended words, NaN
  // with a payload, doubled signs, commas, underscores and a non-ASCII digit. All get the single
  // invalid-float text.
  const char* bad[] = {"+",    "-",   ".",    "e5",   "1e",   "1e+",    "1.2.3", " 1",  "1 ",
                       "0x10", "1f",  "in",   "infi", "nanx", "--1",    "+-1",   "1,5", "1e5.0",
                       "..5",  "1_0", "inff", "\t1",  "1e 5", "nan(1)", "١"};
  for (const char* s : bad) EXPECT_EQ(err_of(kv::parse_f64(s)), ERR_INVALID_FLOAT) << s;
  // Empty input has its own error for both widths.
  EXPECT_EQ(err_of(kv::parse_f64("")), ERR_EMPTY_FLOAT);
  EXPECT_EQ(err_of(kv::parse_f32("")), ERR_EMPTY_FLOAT);
  EXPECT_EQ(err_of(kv::parse_f32("1e")), ERR_INVALID_FLOAT);
}

TEST(Parse, F32IsParsedDirectly) {
  // 1.00000005960464477539062500001 is just above the midpoint between 1 and the
  // next float; through a double it would first round to the midpoint and then
  // (ties to even) down to 1.
  auto r = kv::parse_f32("1.00000005960464477539062500001");
  ASSERT_TRUE(r.has_value());
  // The next float above 1, which a detour through double would miss.
  EXPECT_EQ(*r, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(*kv::parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
  // 3.5e38 lies past the largest float, so the result is infinity.
  EXPECT_EQ(*kv::parse_f32("3.5e38"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*kv::parse_f32("-1e-50"), 0.0f);
  // -0.0f equals 0.0f, so only signbit shows that the sign survived.
  EXPECT_TRUE(std::signbit(*kv::parse_f32("-1e-50")));
  EXPECT_EQ(*kv::parse_f32("1e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(*kv::parse_f32("0.1"), 0.1f);
}

// Each random finite double is printed with 0 to 19 digits after the point, and parse_f64 must
// match strtod bit for bit on that text.
TEST(Parse, F64AgreesWithStrtodOnRandomLiterals) {
  std::mt19937_64 rng(7);
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = rng();
    double v;
    std::memcpy(&v, &b, sizeof(v));
    if (!std::isfinite(v)) continue;
    std::snprintf(buf, sizeof(buf), "%.*e", static_cast<int>(rng() % 20), v);
    auto r = kv::parse_f64(buf);
    ASSERT_TRUE(r.has_value()) << buf;
    ASSERT_EQ(bits(*r), bits(std::strtod(buf, nullptr))) << buf;
  }
}

// NaN maps to 0, fractions truncate toward zero, and anything beyond the target range clamps to
// its nearest limit.
TEST(Parse, SaturatingCasts) {
  const double INF = std::numeric_limits<double>::infinity();
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(kv::saturating_i64(NaN), 0);
  EXPECT_EQ(kv::saturating_i64(INF), INT64_MAX);
  EXPECT_EQ(kv::saturating_i64(-INF), INT64_MIN);
  // The literal is 2^63, one past INT64_MAX, so it clamps.
  EXPECT_EQ(kv::saturating_i64(9.2233720368547758e18), INT64_MAX);  // 2^63
  EXPECT_EQ(kv::saturating_i64(-9.2233720368547758e18), INT64_MIN);
  EXPECT_EQ(kv::saturating_i64(-2.9), -2);
  EXPECT_EQ(kv::saturating_i64(2.9), 2);
  EXPECT_EQ(kv::saturating_u64(NaN), 0u);
  EXPECT_EQ(kv::saturating_u64(-1.0), 0u);
  EXPECT_EQ(kv::saturating_u64(-0.5), 0u);
  EXPECT_EQ(kv::saturating_u64(1.8446744073709552e19), UINT64_MAX);
  // This literal rounds to the largest double below 2^64, which is 2^64 - 2048 =
  // 18446744073709549568, and so it converts exactly.
  EXPECT_EQ(kv::saturating_u64(1.8446744073709550e19), 18446744073709549568ull);
  // Truncation to 4294967295 lands exactly on the limit.
  EXPECT_EQ(kv::saturating_u32(4294967295.5), UINT32_MAX);
  EXPECT_EQ(kv::saturating_u32(1e10), UINT32_MAX);
  EXPECT_EQ(kv::saturating_u32(7.99), 7u);
  EXPECT_EQ(kv::saturating_i32(-1e10), INT32_MIN);
  EXPECT_EQ(kv::saturating_i32(2147483647.9), INT32_MAX);
  EXPECT_EQ(kv::saturating_i32(NaN), 0);
}

}  // namespace

// Little-endian encoding at every width: the bytes of hand-written cases (signed values,
// -0, NaN payloads and infinities as bit patterns), round trips through the byte list,
// the span reader and writer, and the shorthands.
#include "common/le_bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kv::FileErrorKind;
using kv::FileResult;
using Bytes = std::vector<uint8_t>;

// Bytes least significant first, from the value's bit pattern by shifts: the oracle.
template <class T>
Bytes by_shifts(T value) {
  using U = std::conditional_t<
      sizeof(T) == 1, uint8_t,
      std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // U is the unsigned type of T's width, and bit_cast keeps the exact pattern of floats, NaNs and
  // -0.
  const U u = std::bit_cast<U>(value);
  Bytes b;
  // u is widened to 64 bits before shifting, so shifts up to 56 stay defined at every width; e.g.
  // 0x1234 gives 0x34, then 0x12.
  for (std::size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<uint8_t>(uint64_t{u} >> (8 * i)));
  return b;
}

template <class T>
Bytes encoded(T value) {
  Bytes out;
  // put_le appends to out, which starts empty, so the result holds only this value's bytes.
  kv::put_le(out, value);
  return out;
}

template <class T>
bool same_bits(T a, T b) {
  // Compares bit patterns rather than values, so a NaN matches itself and -0 does not match +0.
  return by_shifts(a) == by_shifts(b);
}

TEST(LeBytes, HandWrittenCasesAtEveryWidth) {
  struct Case {
    std::string name;
    Bytes got;
    Bytes want;
  };
  // The expected bytes are written out by hand, independent of by_shifts; e.g. float 1.0 has bit
  // pattern 0x3F800000, stored as 00 00 80 3F.
  const Case cases[] = {
      {"u8", encoded<uint8_t>(0xAB), {0xAB}},
      {"i8 -2", encoded<int8_t>(-2), {0xFE}},
      {"u16", encoded<uint16_t>(0x1234), {0x34, 0x12}},
      {"i16 -2", encoded<int16_t>(-2), {0xFE, 0xFF}},
      {"i16 min", encoded<int16_t>(INT16_MIN), {0x00, 0x80}},
      {"u32", encoded<uint32_t>(0x01020304), {0x04, 0x03, 0x02, 0x01}},
      {"i32 -256", encoded<int32_t>(-256), {0x00, 0xFF, 0xFF, 0xFF}},
      {"u64", encoded<uint64_t>(0x0102030405060708ull), {8, 7, 6, 5, 4, 3, 2, 1}},
      {"i64 -1", encoded<int64_t>(-1), Bytes(8, 0xFF)},
      {"f32 1", encoded<float>(1.0f), {0x00, 0x00, 0x80, 0x3F}},
      {"f32 -0", encoded<float>(-0.0f), {0x00, 0x00, 0x00, 0x80}},
      {"f32 NaN payload", encoded<float>(std::bit_cast<float>(0x7FC00001u)), {0x01, 0x00, 0xC0, 0x7F}},
      {"f32 negative NaN", encoded<float>(std::bit_cast<float>(0xFFC00000u)), {0x00, 0x00, 0xC0, 0xFF}},
      {"f32 -inf", encoded<float>(-std::numeric_limits<float>::infinity()), {0x00, 0x00, 0x80, 0xFF}},
      {"f64 1", encoded<double>(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"f64 -0", encoded<double>(-0.0), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"f64 NaN payload",
       encoded<double>(std::bit_cast<double>(0x7FF8000000000123ull)),
       {0x23, 0x01, 0, 0, 0, 0, 0xF8, 0x7F}},
      {"f64 inf", encoded<double>(std::numeric_limits<double>::infinity()), {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}},
      {"f64 smallest subnormal", encoded<double>(std::numeric_limits<double>::denorm_min()), {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every value read back from its bytes has the same bit pattern, at every width.
template <class T>
void round_trip(std::mt19937_64& rng, std::vector<T> specials) {
  // Adds 2000 random bit patterns, each taken from the low bytes of one draw; for floats these can
  // include NaNs with arbitrary payloads and subnormals.
  for (int i = 0; i < 2000; ++i) {
    const uint64_t r = rng();
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    specials.push_back(std::bit_cast<T>(static_cast<U>(r)));
  }
  for (T v : specials) {
    const Bytes b = encoded(v);
    // Three paths must agree: put_le against the oracle, get_le back to the same bits, and the
    // fixed array from le_bytes.
    ASSERT_EQ(b, by_shifts(v)) << sizeof(T);
    ASSERT_TRUE(same_bits(kv::get_le<T>(b.data()), v)) << sizeof(T);
    const auto arr = kv::le_bytes(v);
    ASSERT_EQ(Bytes(arr.begin(), arr.end()), b);
  }
}

TEST(LeBytes, RoundTripsKeepTheBitPatternAtEveryWidth) {
  // The seed is fixed and shared by all widths in call order, so each run draws the same patterns;
  // reordering the calls changes which patterns each width sees.
  std::mt19937_64 rng(20261215);
  round_trip<uint8_t>(rng, {0, 0xFF});
  round_trip<int8_t>(rng, {INT8_MIN, -1});
  round_trip<uint16_t>(rng, {0, 0xFFFF, 0x8000});
  round_trip<int16_t>(rng, {INT16_MIN, INT16_MAX, -1});
  round_trip<uint32_t>(rng, {0, UINT32_MAX, 0x80000000u});
  round_trip<int32_t>(rng, {INT32_MIN, INT32_MAX, -1});
  round_trip<uint64_t>(rng, {0, UINT64_MAX, 1ull << 63});
  round_trip<int64_t>(rng, {INT64_MIN, INT64_MAX, -1});
  round_trip<float>(rng, {-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7F800001u),
                          std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()});
  round_trip<double>(rng,
                     {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(0xFFF0000000000001ull),
                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()});
}

TEST(LeBytes, ShorthandsWriteAndReadTheirWidth) {
  Bytes out;
  kv::put_u8(out, 0x11);
  kv::put_u16(out, 0x2233);
  kv::put_u32(out, 0x44556677u);
  kv::put_u64(out, 0x8899AABBCCDDEEFFull);
  kv::put_f32(out, -0.0f);
  kv::put_f64(out, std::bit_cast<double>(0x7FF4000000000001ull));
  // Each field follows the last with no padding, at offsets 0, 1, 3, 7, 15 and 19, for 27 bytes in
  // all.
  const Bytes want = {0x11, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99,
                      0x88, 0,    0,    0,    0x80, 1,    0,    0,    0,    0,    0,    0xF4, 0x7F};
  ASSERT_EQ(out, want);
  const uint8_t* p = out.data();
  EXPECT_EQ(kv::get_u16(p + 1), 0x2233);
  EXPECT_EQ(kv::get_u32(p + 3), 0x44556677u);
  EXPECT_EQ(kv::get_u64(p + 7), 0x8899AABBCCDDEEFFull);
  // Floats are compared by bit pattern because -0 equals +0 and a NaN equals nothing.
  EXPECT_EQ(std::bit_cast<uint32_t>(kv::get_f32(p + 15)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(kv::get_f64(p + 19)), 0x7FF4000000000001ull);
  // The high byte must not be sign-extended into the value.
  const uint8_t high[2] = {0x01, 0xFF};
  EXPECT_EQ(kv::get_u16(high), 0xFF01);
  const uint8_t high32[4] = {0x01, 0x00, 0x00, 0x80};
  EXPECT_EQ(kv::get_u32(high32), 0x80000001u);
}

// A reader and a writer of whole spans, as the file code has them.
struct SpanReader {
  Bytes bytes;
  std::size_t pos = 0;
  FileResult<void> read_exact(std::span<uint8_t> out) {
    // Fails without moving pos when fewer than out.size() bytes remain; pos never passes
    // bytes.size(), so the subtraction does not wrap.
    if (out.size() > bytes.size() - pos) return kv::file_error(FileErrorKind::UnexpectedEof, "short");
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
    pos += out.size();
    return {};
  }
};
struct SpanWriter {
  Bytes bytes;
  // When set, every write fails with a System error and appends nothing.
  bool fail = false;
  FileResult<void> write(std::span<const uint8_t> b) {
    if (fail) return kv::file_error(FileErrorKind::System, "disk full");
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

TEST(LeBytes, ReaderAndWriterOfSpans) {
  SpanWriter w;
  ASSERT_TRUE(kv::write_le<uint16_t>(w, 0xBEEF));
  ASSERT_TRUE(kv::write_le<int64_t>(w, -3));
  ASSERT_TRUE(kv::write_le<float>(w, -0.0f));
  ASSERT_TRUE(kv::write_le<double>(w, std::bit_cast<double>(0x7FF8000000000042ull)));
  Bytes want = {0xEF, 0xBE};
  // The expected tail comes from the oracle; the double's bytes are taken from its bit pattern as
  // a uint64_t, which yields the same bytes.
  for (Bytes b : {by_shifts<int64_t>(-3), by_shifts<float>(-0.0f), by_shifts<uint64_t>(0x7FF8000000000042ull)})
    want.insert(want.end(), b.begin(), b.end());
  ASSERT_EQ(w.bytes, want);

  // The reader starts at pos 0 over a copy of the written bytes and must read the values back in
  // write order.
  SpanReader r{w.bytes};
  EXPECT_EQ(kv::read_le<uint16_t>(r).value(), 0xBEEF);
  EXPECT_EQ(kv::read_le<int64_t>(r).value(), -3);
  EXPECT_EQ(std::bit_cast<uint32_t>(kv::read_le<float>(r).value()), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(kv::read_le<double>(r).value()), 0x7FF8000000000042ull);
  // Past the end the reader's own error comes back as it stands.
  auto past = kv::read_le<uint8_t>(r);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, FileErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().text, "short");

  SpanWriter failing{{}, true};
  // write_le must pass the writer's own error back unchanged.
  auto wr = kv::write_le<uint32_t>(failing, 7);
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().kind, FileErrorKind::System);
  EXPECT_EQ(wr.error().text, "disk full");
}

}  // namespace

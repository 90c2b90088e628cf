// The zstd wrappers: round trips through the streaming encoder and decoder (checked
// against zstd's one-shot calls), the end of the stream in both frame modes, cut
// frames, bytes that are no zstd at all, damaged checksums, errors of the source and
// the sink passed through, and the one-frame helpers.
#include "common/zstd_stream.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kv::FileErrorKind;
using kv::FileResult;
using kv::ZstdStreamDecoder;
using kv::ZstdStreamEncoder;
using Bytes = std::vector<uint8_t>;

Bytes sample(std::size_t n, uint64_t seed) {
  // Runs of repeated bytes among random ones: compressible, but not trivially.
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(rng()) : uint8_t(i / 64);
  return b;
}

// zstd's one-shot compressor: an oracle independent of the streaming encoder.
Bytes one_shot_frame(const Bytes& raw, bool checksum) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Encoded {
  Bytes bytes;
  std::size_t pushes = 0;
};

// Compresses `raw` in pieces of `chunk` bytes through the streaming encoder.
Encoded encode(const Bytes& raw, std::size_t chunk, ZstdStreamEncoder::Settings settings) {
  Encoded e;
  auto enc = ZstdStreamEncoder::open(settings, [&](std::span<const uint8_t> b) -> FileResult<void> {
    e.bytes.insert(e.bytes.end(), b.begin(), b.end());
    ++e.pushes;
    return {};
  });
  EXPECT_TRUE(enc) << enc.error().text;
  std::span<const uint8_t> rest(raw);
  while (!rest.empty()) {
    const std::size_t k = std::min(chunk, rest.size());
    EXPECT_TRUE((*enc)->compress(rest.first(k), false));
    rest = rest.subspan(k);
  }
  EXPECT_TRUE((*enc)->compress({}, true));
  return e;
}

struct Decoded {
  Bytes bytes;
  std::size_t pulled = 0;  // compressed bytes the decoder took from the source
  std::optional<kv::FileError> error;
};

// Decodes the compressed bytes, handed over at most `pull` bytes at a time.
Decoded decode(const Bytes& z, ZstdStreamDecoder::Settings settings, std::size_t pull = SIZE_MAX) {
  Decoded d;
  ZstdStreamDecoder dec(settings, [&](std::span<uint8_t> in) -> FileResult<std::size_t> {
    const std::size_t k = std::min({in.size(), z.size() - d.pulled, pull});
    std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(d.pulled), k, in.begin());
    d.pulled += k;
    return k;
  });
  EXPECT_TRUE(dec.ready());
  for (;;) {
    auto piece = dec.next();
    if (!piece) {
      d.error = piece.error();
      return d;
    }
    if (piece->empty()) return d;
    EXPECT_LE(piece->size(), settings.out_bytes);
    d.bytes.insert(d.bytes.end(), piece->begin(), piece->end());
  }
}

ZstdStreamDecoder::Settings several_frames() { return {.out_bytes = 1000}; }
ZstdStreamDecoder::Settings one_frame() {
  return {.in_bytes = 100,
          .out_bytes = 777,
          .one_frame = true,
          .incomplete_text = "incomplete frame",
          .error_kind = FileErrorKind::InvalidData};
}

TEST(ZstdStream, RoundTripsAgainstZstdsOneShotCalls) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    ZstdStreamEncoder::Settings enc;
  };
  const Case cases[] = {
      {0, 1, {}},
      {1, 1, {}},
      {5000, 7, {.stage_bytes = 16}},  // many small pieces of output
      {300000, 65536, {.level = 3, .checksum = false}},
      {300000, 300000, {.workers = 2, .workers_required = false, .stage_bytes = 32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.chunk));
    const Bytes raw = sample(c.size, c.size + 1);
    const Encoded e = encode(raw, c.chunk, c.enc);
    // The encoder's frame decodes with zstd's own one-shot decoder ...
    Bytes back(raw.size() + 1);
    const std::size_t n = ZSTD_decompress(back.data(), back.size(), e.bytes.data(), e.bytes.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    back.resize(n);
    EXPECT_EQ(back, raw);
    if (c.enc.stage_bytes == 16) {
      EXPECT_GT(e.pushes, 2u);
    }
    // ... and the checksum flag is in its header as asked.
    // (bit 2 of the frame header's descriptor, the byte after the 4-byte magic).
    ASSERT_GT(e.bytes.size(), 4u);
    EXPECT_EQ((e.bytes[4] & 0x04) != 0, c.enc.checksum);
    // zstd's one-shot frame decodes with the streaming decoder, fed a few bytes at a time.
    for (const auto& settings : {several_frames(), one_frame()}) {
      const Decoded d = decode(one_shot_frame(raw, true), settings, 3);
      ASSERT_FALSE(d.error) << d.error->text;
      EXPECT_EQ(d.bytes, raw);
    }
  }
}

TEST(ZstdStream, FramesInARowAndBytesAfterTheFrame) {
  const Bytes a = sample(4000, 1), b = sample(2500, 2);
  Bytes z = one_shot_frame(a, true);
  const std::size_t first = z.size();
  const Bytes zb = one_shot_frame(b, true);
  z.insert(z.end(), zb.begin(), zb.end());
  // Several frames: both are decoded, one after the other.
  Decoded all = decode(z, several_frames());
  ASSERT_FALSE(all.error) << all.error->text;
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(all.bytes, ab);
  // One frame: the stream ends with the first, and what follows is never read, even
  // when it is no zstd at all.
  Bytes trailing(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(first));
  trailing.insert(trailing.end(), 5000, 0xEE);
  Decoded only = decode(trailing, one_frame(), 1);
  ASSERT_FALSE(only.error) << only.error->text;
  EXPECT_EQ(only.bytes, a);
  EXPECT_EQ(only.pulled, first);
}

TEST(ZstdStream, EmptyCutAndGarbageInputGiveTheirKinds) {
  const Bytes raw = sample(20000, 3);
  const Bytes z = one_shot_frame(raw, true);
  const Bytes cut(z.begin(), z.end() - 10);
  const Bytes garbage = {'t', 'h', 'i', 's', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  Bytes bad_sum = z;
  bad_sum.back() ^= 0x01;  // the frame's checksum
  struct Case {
    std::string name;
    Bytes input;
    ZstdStreamDecoder::Settings settings;
    std::optional<FileErrorKind> kind;  // nothing: the stream ends cleanly
    std::string text;
  };
  const std::string unknown = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
  const std::string wrong_sum = ZSTD_getErrorString(ZSTD_error_checksum_wrong);
  const Case cases[] = {
      {"empty, several frames", {}, several_frames(), std::nullopt, ""},
      {"empty, one frame", {}, one_frame(), FileErrorKind::UnexpectedEof, "incomplete frame"},
      {"cut, several frames", cut, several_frames(), FileErrorKind::UnexpectedEof, "incomplete zstd frame"},
      {"cut, one frame", cut, one_frame(), FileErrorKind::UnexpectedEof, "incomplete frame"},
      {"garbage, several frames", garbage, several_frames(), FileErrorKind::Other, unknown},
      {"garbage, one frame", garbage, one_frame(), FileErrorKind::InvalidData, unknown},
      {"bad checksum, several frames", bad_sum, several_frames(), FileErrorKind::Other, wrong_sum},
      {"bad checksum, one frame", bad_sum, one_frame(), FileErrorKind::InvalidData, wrong_sum},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.input, c.settings);
    if (!c.kind) {
      EXPECT_FALSE(d.error) << c.name << ": " << d.error->text;
      EXPECT_TRUE(d.bytes.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(d.error->kind, *c.kind) << c.name;
    EXPECT_EQ(d.error->text, c.text) << c.name;
  }
}

TEST(ZstdStream, ErrorsOfTheSourceAndTheSinkPassThrough) {
  ZstdStreamDecoder dec(one_frame(), [](std::span<uint8_t>) -> FileResult<std::size_t> {
    return kv::file_error(FileErrorKind::System, "Input/output error");
  });
  auto piece = dec.next();
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind, FileErrorKind::System);
  EXPECT_EQ(piece.error().text, "Input/output error");

  auto enc = ZstdStreamEncoder::open({}, [](std::span<const uint8_t>) -> FileResult<void> {
    return kv::file_error(FileErrorKind::System, "No space left on device");
  });
  ASSERT_TRUE(enc);
  const Bytes raw = sample(1000, 4);
  auto r = (*enc)->compress(raw, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileErrorKind::System);
  EXPECT_EQ(r.error().text, "No space left on device");
}

TEST(ZstdStream, OneFrameHelpers) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    const Bytes raw = sample(size, size);
    auto z = kv::zstd_compress_frame(raw, 19, "oom");
    ASSERT_TRUE(z) << z.error().text;
    // zstd's own decoder agrees.
    Bytes check(raw.size() + 1);
    const std::size_t n = ZSTD_decompress(check.data(), check.size(), z->data(), z->size());
    ASSERT_FALSE(ZSTD_isError(n));
    check.resize(n);
    EXPECT_EQ(check, raw);
    Bytes out(raw.size());
    auto m = kv::zstd_decompress_frame(*z, out, "oom");
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(*m, raw.size());
    EXPECT_EQ(out, raw);
    if (size > 0) {
      // Too little room for the frame's content.
      Bytes small(raw.size() - 1);
      auto s = kv::zstd_decompress_frame(*z, small, "oom");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, FileErrorKind::Other);
      EXPECT_EQ(s.error().text, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    }
  }
  const Bytes garbage(40, 0x5A);
  Bytes out(100);
  auto g = kv::zstd_decompress_frame(garbage, out, "oom");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, FileErrorKind::Other);
  EXPECT_EQ(g.error().text, ZSTD_getErrorString(ZSTD_error_prefix_unknown));
}

}  // namespace

// The heads-up save reader over files put together byte by byte: the header checks,
// every counted read against the bytes left, the layouts of the old versions, the
// boundary and off-tree sections, zstd bodies and their bound, and the encodings and
// version rule that writer and reader share.
#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "headsup/save/save_header.h"
#include "headsup/save/save_reader.h"
#include "headsup/save/save_writer.h"
#include "headsup/save_bytes.h"

namespace kv {
namespace {

using test::Bytes;
using test::lines_and_ranges;
using test::save_header_bytes;

constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();

SaveResult<LoadedSave> read(const Bytes& b, uint64_t limit = NO_LIMIT) { return open_save_bytes(b.b, limit); }

std::string error_of(const Bytes& b, uint64_t limit = NO_LIMIT) {
  auto r = read(b, limit);
  return r ? std::string("(loaded)") : r.error().text;
}

const std::string SHORT =
    "the save is truncated -- it ends before the contents it declares (failed to fill whole buffer)";

TEST(SaveReader, HeaderRefusals) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  Bytes three_way;
  three_way.text("KV3WAY").put<uint16_t>(0).put<uint32_t>(1);
  Bytes nonzero_eighth;
  nonzero_eighth.text("KVSOLVE").put<uint8_t>(1);
  Bytes text;
  text.text("build_tree\nadd_line 0 0\n");
  Bytes cut = save_header_bytes(3, 0);
  cut.b.resize(30);
  const Case cases[] = {
      {"empty", Bytes{}, SHORT},
      {"ends inside the header", cut, SHORT},
      {"text file", text, "not a kestrivane save (bad magic)"},
      {"eighth magic byte", nonzero_eighth, "not a kestrivane save (bad magic)"},
      {"three-way save", three_way,
       "this is a 3-way save (kestrivane-mw); kestrivane-upi solves heads-up only -- open it with kestrivane-mw"},
      {"version 0", save_header_bytes(0, 0), "save is version 0, this build reads 1..=7"},
      {"version 8", save_header_bytes(8, 0), "save is version 8, this build reads 1..=7"},
      {"iterations", save_header_bytes(3, 0, 10'000'001),
       "the save declares 10000001 iterations; no solve runs more than 10000000, so the file is corrupt"},
      {"board count", save_header_bytes(3, 0, 5, {0, 1, 2, 3, 4, 6}), "board has 6 cards"},
      {"card", save_header_bytes(3, 0, 5, {0, 52, 1}), "board has card index 52; cards are 0..=51"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.what;
  // The largest count passes the header and then runs out of body.
  EXPECT_EQ(error_of(save_header_bytes(3, 0, 10'000'000)), SHORT);
  auto kind = read(Bytes{});
  EXPECT_EQ(kind.error().kind, SaveErrorKind::UnexpectedEof);
  EXPECT_EQ(read(text).error().kind, SaveErrorKind::InvalidData);
}

TEST(SaveReader, CountsAreCheckedAgainstTheBytesLeft) {
  // A line count of 1,000,000 with 100 bytes after it.
  Bytes lines = save_header_bytes(3, 0);
  lines.put<uint32_t>(1'000'000).floats(25, 0.0f);
  EXPECT_EQ(error_of(lines),
            "betting lines: the save declares 1000000, which needs 4000000 bytes, but only 100 are left in the file "
            "-- truncated or corrupt");
  // A strategy entry of 1,000 f32 values with 3,000 bytes after its count.
  Bytes entry = save_header_bytes(3, 0);
  entry.append(lines_and_ranges()).put<uint32_t>(1).put<uint32_t>(7).put<uint32_t>(1000).floats(750, 0.0f);
  EXPECT_EQ(error_of(entry),
            "strategies: the save declares 1000, which needs 4000 bytes, but only 3000 are left in the file -- "
            "truncated or corrupt");
  // The entry count itself: 8 bytes per entry at least.
  Bytes entries = save_header_bytes(3, 0);
  entries.append(lines_and_ranges()).put<uint32_t>(0xFFFFFFFFu).put<uint32_t>(0);
  EXPECT_EQ(error_of(entries),
            "strategies: the save declares 4294967295, which needs 34359738360 bytes, but only 4 are left in the "
            "file -- truncated or corrupt");
  // Regrets repeat the strategies' count and are checked on their own.
  Bytes regrets = save_header_bytes(3, FLAG_WITH_REGRETS);
  regrets.append(lines_and_ranges()).put<uint32_t>(2);
  for (uint32_t n : {1u, 2u}) regrets.put(n).put<uint32_t>(1).put(0.5f);
  EXPECT_EQ(error_of(regrets),
            "regrets: the save declares 2, which needs 16 bytes, but only 0 are left in the file -- truncated or "
            "corrupt");
  Bytes locked = save_header_bytes(3, 0);
  locked.append(lines_and_ranges()).put<uint32_t>(0).put<uint32_t>(3).put<uint32_t>(1);
  EXPECT_EQ(error_of(locked),
            "locked nodes: the save declares 3, which needs 12 bytes, but only 4 are left in the file -- truncated "
            "or corrupt");
}

TEST(SaveReader, OldVersionsAndTheirLayouts) {
  // Version 1: no rake pair, no locked-nodes section.
  Bytes v1 = save_header_bytes(1, FLAG_WITH_REGRETS, 42, {51, 0, 13, 26});
  v1.append(lines_and_ranges()).put<uint32_t>(1).put<uint32_t>(9).put<uint32_t>(2).put(1.5f).put(-2.0f);
  v1.put<uint32_t>(9).put<uint32_t>(2).put(0.25f).put(0.0f);
  auto s1 = read(v1);
  ASSERT_TRUE(s1) << s1.error().text;
  EXPECT_EQ(s1->header.version, 1u);
  EXPECT_EQ(s1->header.iterations, 42u);
  EXPECT_EQ(s1->header.rake_fraction, 0.0);
  EXPECT_EQ(s1->header.rake_cap, 0.0);
  EXPECT_EQ(s1->header.board, (std::vector<Card>{51, 0, 13, 26}));
  ASSERT_EQ(s1->strategies.size(), 1u);
  EXPECT_EQ(s1->strategies[0].node, 9u);
  EXPECT_EQ(s1->strategies[0].values, (std::vector<float>{1.5f, -2.0f}));
  ASSERT_EQ(s1->regrets.size(), 1u);
  EXPECT_EQ(s1->regrets[0].values, (std::vector<float>{0.25f, 0.0f}));
  EXPECT_TRUE(s1->locked.empty());
  EXPECT_EQ(s1->lines, (std::vector<std::vector<int64_t>>{{0, 0}}));
  EXPECT_EQ(s1->ranges[1][1325], 1.0);

  // Version 2: the rake pair, and the bytes after the strategies are the boundary
  // values (no locked-nodes section).
  Bytes v2 = save_header_bytes(2, FLAG_NO_RIVERS | FLAG_BOUNDARY_EV);
  v2.append(lines_and_ranges()).put<uint32_t>(0);
  v2.put<uint32_t>(1).put<uint32_t>(1).put<uint32_t>(2).put<uint32_t>(4).put(1.0f).put(2.0f).put(3.0f);
  auto s2 = read(v2);
  ASSERT_TRUE(s2) << s2.error().text;
  EXPECT_EQ(s2->header.rake_fraction, 0.05);
  EXPECT_EQ(s2->header.rake_cap, 3.0);
  ASSERT_EQ(s2->boundary.size(), 1u);
  EXPECT_EQ(s2->boundary[0].node, 4u);
  EXPECT_EQ(s2->boundary[0].oop, (std::vector<float>{1.0f}));
  EXPECT_EQ(s2->boundary[0].ip, (std::vector<float>{2.0f, 3.0f}));

  // Version 3 with bf16 values: the upper halves of the f32 patterns.
  Bytes v3 = save_header_bytes(3, FLAG_BF16);
  v3.append(lines_and_ranges()).put<uint32_t>(1).put<uint32_t>(0).put<uint32_t>(2);
  v3.put<uint16_t>(0x3F80).put<uint16_t>(0xC040).put<uint32_t>(2).put<uint32_t>(40).put<uint32_t>(7);
  auto s3 = read(v3);
  ASSERT_TRUE(s3) << s3.error().text;
  EXPECT_EQ(s3->strategies[0].values, (std::vector<float>{1.0f, -3.0f}));
  EXPECT_EQ(s3->locked, (std::vector<uint32_t>{40, 7}));
}

// A version-6/7 body with one line record.
Bytes with_line(uint32_t version, std::vector<int64_t> line) {
  Bytes b = save_header_bytes(version, 0);
  b.put<uint32_t>(1).put<uint32_t>(static_cast<uint32_t>(line.size()));
  for (int64_t a : line) b.put(a);
  b.floats(2 * 1326, 1.0f).put<uint32_t>(0).put<uint32_t>(0);
  return b;
}

TEST(SaveReader, RemoveLineRecordsMustMatchTheVersion) {
  EXPECT_EQ(error_of(with_line(6, {-1, 0, 10, 10})), "a v6 save with remove_line records: nothing here wrote it");
  EXPECT_EQ(error_of(with_line(3, {-1, 0, 10})), "a v3 save with remove_line records: nothing here wrote it");
  EXPECT_EQ(error_of(with_line(7, {-1, 0, 10})), "a v7 save with remove_line records: nothing here wrote it");
  EXPECT_TRUE(read(with_line(7, {-1, 0, 10, 10})));
  EXPECT_TRUE(read(with_line(6, {-1, 0, 10})));
  EXPECT_TRUE(read(with_line(6, {0, 10, 10})));
  EXPECT_TRUE(read(with_line(7, {0, 0})));
}

TEST(SaveWriterRules, VersionFromRemoveLineRecords) {
  struct Case {
    std::vector<std::vector<int64_t>> lines;
    uint32_t flags;
    uint32_t version;
  };
  const Case cases[] = {
      {{{0, 0}}, 0, 3},
      {{{0, 0}}, FLAG_ZSTD, 4},
      {{{0, 0}}, FLAG_BF16, 4},
      {{{-1, 0, 10, 10}}, 0, 7},          // check, bet, call
      {{{-1, 0, 10}}, FLAG_ZSTD, 6},      // check, bet
      {{{-1}}, 0, 6},                     // the marker alone
      {{{-1, 10, 30, 30}}, 0, 7},         // bet, raise, call
      {{{-1, 10, 10}}, 0, 7},             // bet, call
      {{{-1, 10, 5, 10}}, 0, 6},          // an amount below the bet stops the scan
      {{{-1, 10, 0}}, 0, 6},              // a fold stops the scan
      {{{-1, 0, 10, 10, 10, 30}}, 0, 6},  // check, bet, call; then check, bet
      {{{-1, 0, 10}, {-1, 0, 0}}, 0, 6},  // check, check: no call
      {{{-1, 0, 10}, {-1, 5, 5}}, 0, 7},  // the second record ends in a call
  };
  for (const Case& c : cases) EXPECT_EQ(save_version_for(c.lines, c.flags), c.version) << c.lines[0].size();
}

TEST(SaveWriterRules, Encodings) {
  EXPECT_EQ(to_bf16(1.0f), 0x3F80);
  EXPECT_EQ(to_bf16(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // truncation, not rounding
  EXPECT_EQ(from_bf16(0xC040), -3.0f);
  EXPECT_EQ(encode_i16(5.0f, 5.0f), 32767);
  EXPECT_EQ(encode_i16(-5.0f, 5.0f), -32767);
  EXPECT_EQ(encode_i16(2.5f, 5.0f), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(encode_i16(-2.5f, 5.0f), -16384);
  EXPECT_EQ(encode_i16(1.0f, 0.0f), 0);
  EXPECT_EQ(encode_i16(1.0f, std::nanf("")), 0);
  EXPECT_EQ(encode_i16(std::nanf(""), 1.0f), 0);
  EXPECT_EQ(encode_i16(std::numeric_limits<float>::infinity(), 1.0f), 32767);
  EXPECT_EQ(max_abs(std::vector<float>{1.0f, std::nanf(""), -3.0f}), 3.0f);
  EXPECT_EQ(max_abs(std::vector<float>{std::nanf("")}), 0.0f);
  EXPECT_EQ(check_iteration_count(10'000'000).value(), 10'000'000u);
  EXPECT_FALSE(check_iteration_count(10'000'001));
}

// A boundary section of one node with S / U hands.
Bytes boundary_file(uint32_t flags, uint32_t s, uint32_t u, float scale_oop, float scale_ip) {
  Bytes b = save_header_bytes(3, FLAG_NO_RIVERS | flags);
  b.append(lines_and_ranges()).put<uint32_t>(0).put<uint32_t>(0);
  b.put<uint32_t>(1).put(s).put(u).put<uint32_t>(7);
  if ((flags & FLAG_BOUNDARY_PLAYER_SCALES) != 0) {
    b.put(scale_oop).put(scale_ip);
    for (uint32_t i = 0; i < s + u; ++i) b.put<int16_t>(i % 2 == 0 ? 32767 : -16384);
  } else if ((flags & FLAG_BF16) != 0) {
    b.put(scale_oop);
    for (uint32_t i = 0; i < s + u; ++i) b.put<int16_t>(i % 2 == 0 ? 32767 : -16384);
  } else {
    b.floats(s + u, 0.5f);
  }
  return b;
}

TEST(SaveReader, BoundarySections) {
  const uint32_t scales = FLAG_BF16 | FLAG_BOUNDARY_PLAYER_SCALES;
  const uint32_t ev16 = FLAG_BF16 | FLAG_BOUNDARY_EV;
  EXPECT_TRUE(read(boundary_file(FLAG_BOUNDARY_EV, 1326, 1326, 0, 0)));
  EXPECT_EQ(error_of(boundary_file(FLAG_BOUNDARY_EV, 1327, 3, 0, 0)),
            "boundary values: the save declares 1327 / 3 hands, and there are only 1326 combos");
  EXPECT_EQ(error_of(boundary_file(scales, 2, 1327, 1, 1)),
            "boundary values: the save declares 2 / 1327 hands, and there are only 1326 combos");
  EXPECT_EQ(error_of(boundary_file(FLAG_BOUNDARY_EV | FLAG_BOUNDARY_PLAYER_SCALES, 1, 1, 0, 0)),
            "the save declares both boundary encodings (FLAG_BOUNDARY_EV and FLAG_BOUNDARY_PLAYER_SCALES)");
  EXPECT_EQ(error_of(boundary_file(scales, 2, 2, 1.0f, -1.0f)), "boundary values: node 7 declares a scale of -1");
  EXPECT_EQ(error_of(boundary_file(scales, 2, 2, std::nanf(""), 1.0f)),
            "boundary values: node 7 declares a scale of NaN");
  EXPECT_EQ(error_of(boundary_file(scales, 2, 2, std::numeric_limits<float>::infinity(), 1.0f)),
            "boundary values: node 7 declares a scale of inf");
  // A scale of -0.0 loads: its player's values are all zero.
  auto zero = read(boundary_file(scales, 2, 2, -0.0f, 3.0f));
  ASSERT_TRUE(zero) << zero.error().text;
  EXPECT_EQ(zero->boundary[0].oop[0], 0.0f);
  EXPECT_EQ(zero->boundary[0].ip, (std::vector<float>{3.0f, (3.0f / 32767.0f) * -16384.0f}));
  // One scale for both players; it is not checked.
  auto one = read(boundary_file(ev16, 1, 2, -2.0f, 0));
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->boundary[0].oop, (std::vector<float>{-2.0f}));
  EXPECT_EQ(one->boundary[0].ip[0], (-2.0f / 32767.0f) * -16384.0f);
  // Counted against the bytes left: a second record that is missing.
  Bytes two = boundary_file(FLAG_BOUNDARY_EV, 1, 1, 0, 0);
  two.b[two.b.size() - 24] = 2;  // R
  EXPECT_EQ(error_of(two),
            "boundary values: the save declares 2, which needs 24 bytes, but only 12 are left in the file -- "
            "truncated or corrupt");
}

// An off-tree section of one record with k entries (values v).
Bytes off_tree_file(uint32_t k, float v, uint32_t flags = FLAG_BOUNDARY_EV) {
  Bytes b = save_header_bytes(3, FLAG_NO_RIVERS | FLAG_OFF_TREE_BR | flags);
  b.append(lines_and_ranges()).put<uint32_t>(0).put<uint32_t>(0);
  if (flags != 0) b.put<uint32_t>(0).put<uint32_t>(1).put<uint32_t>(1);
  b.put<uint32_t>(1).put<uint32_t>(3).put<uint32_t>(1).put(k);
  for (uint32_t i = 0; i < k; ++i) b.put<uint16_t>(static_cast<uint16_t>(i));
  b.floats(k, v);
  return b;
}

TEST(SaveReader, OffTreeSection) {
  auto full = read(off_tree_file(1326, 2.5f));
  ASSERT_TRUE(full) << full.error().text;
  ASSERT_EQ(full->off_tree.size(), 1u);
  EXPECT_EQ(full->off_tree[0].node, 3u);
  EXPECT_EQ(full->off_tree[0].action, 1u);
  EXPECT_EQ(full->off_tree[0].values[1325], (std::pair<uint16_t, float>{1325, 2.5f}));
  // 1327 entries are refused before they are read (the file holds none of them).
  Bytes over = save_header_bytes(3, FLAG_NO_RIVERS | FLAG_OFF_TREE_BR | FLAG_BOUNDARY_EV);
  over.append(lines_and_ranges()).put<uint32_t>(0).put<uint32_t>(0).put<uint32_t>(0).put<uint32_t>(1).put<uint32_t>(1);
  over.put<uint32_t>(1).put<uint32_t>(3).put<uint32_t>(1).put<uint32_t>(1327).floats(1327 * 6 / 4 + 1, 0.0f);
  EXPECT_EQ(error_of(over), "off-tree best responses: node 3 declares 1327 hands");
  EXPECT_EQ(error_of(off_tree_file(2, std::nanf(""))), "off-tree best responses: node 3 holds a value of NaN");
  EXPECT_EQ(error_of(off_tree_file(2, -std::numeric_limits<float>::infinity())),
            "off-tree best responses: node 3 holds a value of -inf");
  // Without a boundary flag the section is still read (the installer refuses it).
  EXPECT_TRUE(read(off_tree_file(1, 1.0f, 0)));
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(ZSTD_compressBound(body.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
  out.resize(n);
  return out;
}

TEST(SaveReader, ZstdBodies) {
  Bytes body = lines_and_ranges();
  body.put<uint32_t>(1).put<uint32_t>(3).put<uint32_t>(2).put(1.0f).put(2.0f).put<uint32_t>(1).put<uint32_t>(3);
  Bytes file = save_header_bytes(4, FLAG_ZSTD);
  const std::vector<uint8_t> zbody = compress(body.b);
  file.b.insert(file.b.end(), zbody.begin(), zbody.end());
  auto ok = read(file);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->strategies[0].values, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(ok->locked, (std::vector<uint32_t>{3}));

  // The stream cut short: a truncation, whatever the decoder's own words.
  Bytes cut = file;
  cut.b.resize(cut.b.size() - 5);
  auto c = read(cut);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, SaveErrorKind::UnexpectedEof) << c.error().text;
  EXPECT_TRUE(c.error().text.starts_with("the save is truncated -- it ends before the contents it declares ("))
      << c.error().text;

  // The line count damaged inside the stream: no bytes-left message (the size is
  // unknown); the stream runs out.
  Bytes damaged_body = body;
  damaged_body.b[0] = 0x40;
  damaged_body.b[1] = 0x42;
  damaged_body.b[2] = 0x0F;  // 1,000,000 lines
  Bytes damaged = save_header_bytes(4, FLAG_ZSTD);
  const std::vector<uint8_t> z = compress(damaged_body.b);
  damaged.b.insert(damaged.b.end(), z.begin(), z.end());
  auto d = read(damaged);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, SaveErrorKind::UnexpectedEof) << d.error().text;

  // A small stream that expands past the bound: out of memory, before the bytes exist.
  Bytes bomb_body = lines_and_ranges();
  bomb_body.put<uint32_t>(1).put<uint32_t>(0).put<uint32_t>(0xFFFFFFFFu);
  bomb_body.b.resize(bomb_body.b.size() + (std::size_t{16} << 20), 0);
  Bytes bomb = save_header_bytes(4, FLAG_ZSTD);
  const std::vector<uint8_t> zb = compress(bomb_body.b);
  ASSERT_LT(zb.size(), std::size_t{1} << 20);
  bomb.b.insert(bomb.b.end(), zb.begin(), zb.end());
  auto m = read(bomb, std::size_t{4} << 20);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, SaveErrorKind::OutOfMemory);
  EXPECT_EQ(m.error().text, SAVE_OUT_OF_MEMORY_TEXT);
  // Every byte belongs to a section: one more inside the frame, or after it, is refused.
  Bytes longer_body = body;
  longer_body.put<uint8_t>(0);
  Bytes longer = save_header_bytes(4, FLAG_ZSTD);
  const std::vector<uint8_t> zl = compress(longer_body.b);
  longer.b.insert(longer.b.end(), zl.begin(), zl.end());
  EXPECT_EQ(error_of(longer), "the compressed body holds 1 byte past its last section -- the file is damaged");
  Bytes after = file;
  after.put<uint8_t>(0);
  EXPECT_EQ(error_of(after), "the file goes on past the end of its compressed body -- the file is damaged");
  Bytes second_frame = file;
  second_frame.b.insert(second_frame.b.end(), zbody.begin(), zbody.end());
  EXPECT_EQ(error_of(second_frame), "the file goes on past the end of its compressed body -- the file is damaged");
  Bytes plain = save_header_bytes(4, 0);
  plain.append(body);
  ASSERT_TRUE(read(plain));
  plain.put<uint32_t>(0);
  EXPECT_EQ(error_of(plain), "the save holds 4 bytes past its last section -- the file is damaged");

  // Bytes that are no zstd stream at all: zstd's own error.
  Bytes junk = save_header_bytes(4, FLAG_ZSTD);
  junk.text("this is not zstd at all");
  auto j = read(junk);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind, SaveErrorKind::Other);
}

}  // namespace
}  // namespace kv

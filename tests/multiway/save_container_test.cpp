// The KV3WAY container: the opener's refusals on hand-made files, header lines, the
// part-file write procedure, and damaged bodies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "multiway/save/container.h"
#include "multiway/save/strategies.h"

namespace kv::mw {
namespace {

namespace fs = std::filesystem;

// The four bytes of v in host order, used to build the numeric fields of a hand-made fixed header.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
// The eight magic bytes, two NULs included; built with an explicit length because a plain literal
// would stop at the first NUL.
std::string magic() { return std::string("KV3WAY\0\0", 8); }

// Reduces the opener's result to one comparable string, "opened" on success or else the error
// text, so each case checks only the wording of the refusal.
std::string open_error(const std::string& bytes) {
  auto r = open_3way_bytes(bytes);
  return r ? std::string("opened") : r.error().text;
}

// Each case adds one field to the one before, so a refusal shows which check runs first: length,
// heads-up magic, 3-way magic, version (1 to 2), kind, header length (16777216 passes the size
// check, 16777217 does not), header bytes present, then header text. The second case goes through
// const char* and so stops at its NUL, leaving six bytes, which is still too short.
TEST(SaveContainer, OpenerRefusesInCheckOrder) {
  const std::string hu("KVSOLVE\0", 8);
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"", "not a kestrivane save (too short for a header)"},
      {"KV3WAY\0", "not a kestrivane save (too short for a header)"},
      {hu + le32(1), "this is a heads-up save (kestrivane-upi's .kvs format); kestrivane-mw opens 3-way saves only"},
      {std::string("KV3WAY\0\1", 8), "not a kestrivane-mw save (bad magic)"},
      {magic(), "failed to fill whole buffer"},
      {magic() + le32(0), "3-way save is version 0, this build reads 1..=2"},
      {magic() + le32(3) + le32(1), "3-way save is version 3, this build reads 1..=2"},
      {magic() + le32(2), "failed to fill whole buffer"},
      {magic() + le32(2) + le32(3), "unknown 3-way save kind 3"},
      {magic() + le32(1) + le32(1) + le32(16777217), "header of 16777217 bytes: not a 3-way save"},
      {magic() + le32(1) + le32(1) + le32(16777216) + "abc", "the save is truncated inside its header"},
      {magic() + le32(1) + le32(2) + le32(5) + "ab", "the save is truncated inside its header"},
      {magic() + le32(1) + le32(2) + le32(2) + "\xff\n", "header is not text"},
  };
  // The expected text is streamed into the failure message so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), c.want) << c.want;
}

TEST(SaveContainer, HeaderLinesAndValues) {
  // The header length 28 counts "kind x\r\n" (8), "ev \n" (4), "\n" (1), "ev_nodes 3\n" (11) and
  // "last" (4); version 2 with kind 2 opens as a checkpoint.
  auto r = open_3way_bytes(magic() + le32(2) + le32(2) + le32(28) + "kind x\r\nev \n\nev_nodes 3\nlast");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->kind, ThreeWaySaveKind::Checkpoint);
  // Lines split on \n with a trailing \r dropped; the empty line is kept and the last line needs
  // no newline.
  EXPECT_EQ(r->lines, (std::vector<std::string>{"kind x", "ev ", "", "ev_nodes 3", "last"}));
  // A key matches only a whole first word followed by a space: "ev " gives an empty value, "kin"
  // does not match "kind x", and "last" with no space has no value.
  EXPECT_EQ(header_value(r->lines, "ev"), "");
  EXPECT_EQ(header_value(r->lines, "ev_nodes"), "3");
  EXPECT_EQ(header_value(r->lines, "kin"), std::nullopt);
  EXPECT_EQ(header_value(r->lines, "last"), std::nullopt);
  // The body reader of a file with no body stops inside the frame.
  uint8_t b[4];
  auto body = r->body->read_exact(b);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "incomplete frame");
  // quoted_tag shows a NUL as a \0 escape inside double quotes.
  EXPECT_EQ(quoted_tag(std::string_view("EVS\0", 4)), "\"EVS\\0\"");
}

TEST(SaveContainer, IterationWords) {
  // A leading + is accepted and ten million parses; the bad words cover empty, sign alone,
  // negative, two words, exponent form and a value past 64 bits.
  EXPECT_EQ(parse_iterations_word("+7"), 7u);
  EXPECT_EQ(parse_iterations_word("10000000"), 10000000u);
  for (const char* bad : {"", "+", "-1", "1 2", "1e3", "99999999999999999999"})
    EXPECT_EQ(parse_iterations_word(bad), std::nullopt) << bad;
}

class SaveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process id, removed first so leftovers of an earlier run with the same id
    // do not matter; it is not created here, so the first write below must make its parent
    // directories.
    dir = fs::temp_directory_path() / ("kv_save_c_" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(SaveFiles, WriteReplacesWholeFilesOnly) {
  const std::string path = (dir / "a" / "b.kvs").string();
  const std::vector<std::string> lines{"kind strategies", "x 1"};
  std::vector<uint8_t> payload(3'000'000);
  // Three million bytes that vary with i, so the round trip compares a large body byte for byte.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto size = write_3way_file(path, 1, ThreeWaySaveKind::Strategies, lines,
                              [&](ByteSink& sink) { return sink.write(payload); });
  ASSERT_TRUE(size) << size.error().text;
  // The returned size is the whole file on disk, fixed header and header text included, and the
  // .part temporary no longer exists once the write returns.
  EXPECT_EQ(*size, fs::file_size(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
  auto r = open_3way_save(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lines, lines);
  std::vector<uint8_t> back(payload.size());
  ASSERT_TRUE(r->body->read_exact(back));
  EXPECT_EQ(back, payload);
  // After all payload bytes are read, the frame must end exactly there.
  EXPECT_TRUE(r->body->check_frame_end());
  uint8_t one;
  // Reading past a finished frame gives a short read, not the "incomplete frame" of a file with no
  // body as in HeaderLinesAndValues.
  EXPECT_EQ(r->body->read_exact(std::span<uint8_t>(&one, 1)).error().text, "failed to fill whole buffer");
  // A body writer's refusal leaves the old file and no part file.
  auto failed = write_3way_file(path, 1, ThreeWaySaveKind::Strategies, lines,
                                [&](ByteSink&) -> IoResult<void> { return io_error(IoErrorKind::Other, "no"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no");
  // The earlier file keeps its size because the failing body writer's write never replaced it.
  EXPECT_EQ(fs::file_size(path), *size);
  EXPECT_FALSE(fs::exists(path + ".part"));
  // A stale part file is replaced.
  std::ofstream(path + ".part") << "stale";
  // A later write with version 2 and kind checkpoint succeeds over the stale text and again leaves
  // no .part; its body is the single u32 7.
  ASSERT_TRUE(
      write_3way_file(path, 2, ThreeWaySaveKind::Checkpoint, lines, [&](ByteSink& sink) { return sink.write_u32(7); }));
  EXPECT_FALSE(fs::exists(path + ".part"));
  // Every flipped byte of the compressed body is caught (checksum or decoder).
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // 20 fixed bytes (8 magic, then version, kind and header length), then "kind strategies\n" (16)
  // and "x 1\n" (4), which is 20 bytes of text, since the rewrite kept the same lines.
  const std::size_t body_at = 20 + 20;  // the fixed header, then "kind strategies\nx 1\n"
  for (std::size_t i = body_at; i < bytes.size(); ++i) {
    std::string bad = bytes;
    // Each flip XORs one bit (0x40). A refusal at open counts as caught; otherwise the body must
    // fail to read, fail its frame end, or yield something other than the little-endian 7.
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    auto o = open_3way_bytes(bad);
    if (!o) continue;
    uint8_t v[4];
    auto rd = o->body->read_exact(v);
    const bool ok = rd && o->body->check_frame_end() && std::memcmp(v, "\x07\0\0\0", 4) == 0;
    EXPECT_FALSE(ok) << "flipped byte " << i << " went unnoticed";
  }
}

// A FIFO with no writer reads as an empty file, and a FIFO under the temporary's name
// is neither opened nor removed: neither the reader nor the writer waits on it.
TEST_F(SaveFiles, FifosNeverBlock) {
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  // A FIFO with mode 0600 and no writer; opening it must not wait for a writer, and it reads as
  // zero bytes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = open_3way_save(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not a kestrivane save (too short for a header)");
  const std::string path = (dir / "s.kvs").string();
  // The temporary's name is taken by a FIFO: the writer refuses, leaves the FIFO in place and
  // creates no target file.
  ASSERT_EQ(::mkfifo((path + ".part").c_str(), 0600), 0);
  auto w = write_3way_file(path, 1, ThreeWaySaveKind::Strategies, std::vector<std::string>{"kind strategies"},
                           [](ByteSink& sink) { return sink.write_u32(1); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, path + ".part exists and is not a regular file");
  EXPECT_TRUE(fs::is_fifo(path + ".part"));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kv::mw

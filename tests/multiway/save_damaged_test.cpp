// Damaged three-way files built from real ones: header values no setting verb takes,
// a strategies section emptied, flipped bytes of the checksummed zstd frame, and a
// small frame that goes on far past its sections. Each is refused with its damage
// named, and the frame that goes on is refused without expanding it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "headsup/temp_dir.h"
#include "multiway/save_fixtures.h"

namespace kv::mw {
namespace {

using test::every;
using test::run;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Truncates any earlier content so each damaged copy fully replaces the last.
void write_file(const std::string& path, const std::string& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

// A file split into its fixed header, header text and decoded body.
struct Container {
  std::string fixed, text, body;
};

// Splits at the header length stored at offset 16: bytes 0..19 are the fixed header, the next len
// bytes the text, and the rest one zstd frame, decompressed in 64 KiB chunks until zstd reports
// the frame complete (rc 0) or an error.
Container split(const std::string& file) {
  Container c;
  uint32_t len = 0;
  std::memcpy(&len, file.data() + 16, 4);
  c.fixed = file.substr(0, 20);
  c.text = file.substr(20, len);
  const std::string z = file.substr(20 + len);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{z.data(), z.size(), 0};
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d, &o, &in);
    EXPECT_FALSE(ZSTD_isError(rc));
    c.body.append(chunk.data(), o.pos);
    if (rc == 0 || ZSTD_isError(rc)) break;
  }
  ZSTD_freeDCtx(d);
  return c;
}

// The container again, its body followed by `zeros` zero bytes in one checksummed
// frame (the zeros become RLE blocks of a few bytes each).
std::string join(const Container& c, std::size_t zeros = 0) {
  // The fixed header is reused as it is except for the length field at offset 16, which is
  // rewritten for the possibly changed text.
  std::string out = c.fixed;
  const uint32_t len = static_cast<uint32_t>(c.text.size());
  std::memcpy(out.data() + 16, &len, 4);
  out += c.text;
  ZSTD_CCtx* z = ZSTD_createCCtx();
  // The checksum flag makes the repacked frame carry a content checksum like the saved frames.
  ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
  std::vector<char> stage(ZSTD_CStreamOutSize());
  const std::string zero(1 << 20, '\0');
  // feed pushes one buffer through the stream, draining the staging buffer each turn. With
  // continue it returns once zstd has taken all the input, and with end once nothing is left to
  // flush (rc 0); it also returns after flagging an error.
  auto feed = [&](const char* data, std::size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer o{stage.data(), stage.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(z, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rc));
      out.append(stage.data(), o.pos);
      if (ZSTD_isError(rc) || (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size)) return;
    }
  };
  feed(c.body.data(), c.body.size(), ZSTD_e_continue);
  // Zeros go in 1 MiB pieces from one shared buffer, so 1<<30 zeros take 1024 feeds and no
  // gigabyte is ever held in memory.
  for (std::size_t left = zeros; left > 0; left -= std::min(left, zero.size()))
    feed(zero.data(), std::min(left, zero.size()), ZSTD_e_continue);
  feed(nullptr, 0, ZSTD_e_end);
  ZSTD_freeCCtx(z);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced; a missing pattern fails the test and returns the text
  // unchanged.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::vector<std::string>& spot() {
  // Built once and reused: three players, pot 20, stacks 30/60/90 on a four-card board, each range
  // weighting every 40th combination shifted by seat, and one bet size on each of two streets.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> l = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h"};
    for (int p = 0; p < 3; ++p) l.push_back("set_range P" + std::to_string(p) + " " + every(40, p));
    l.push_back("set_street 0 bet 0.5");
    l.push_back("set_street 1 bet 1");
    return l;
  }();
  return lines;
}

// The last reply line of loading the file with the verb in a fresh session.
std::string load(const std::string& verb, const std::string& path) {
  // A fresh session, so nothing held by the session that wrote the file can help the load.
  ThreeWaySession s = new_three_way_session();
  const Lines out = run(s, {verb + " " + path});
  // No reply at all yields an empty string, which fails both the ok and the ERROR checks.
  return out.empty() ? std::string() : out.back();
}

struct DamagedCase {
  const char* name;
  const char* file;
  std::function<std::string(const std::string&)> damage;
  const char* refusal;
};

TEST(ThreeWayDamaged, RefusedWithTheDamageNamed) {
  TempDir dir;
  ThreeWaySession s = new_three_way_session();
  run(s, spot());
  run(s, {"build_tree", "go 2 steps", "save_strategies " + (dir / "full.kvs") + " full",
          "save_checkpoint " + (dir / "c.kvc")});
  // Makes a damage function that edits one setting in the header text and repacks the unchanged
  // body, so only the named value is wrong.
  const auto header = [](std::string from, std::string to) {
    return [from, to](const std::string& f) {
      Container c = split(f);
      c.text = replaced(c.text, from, to);
      return join(c);
    };
  };
  const std::vector<DamagedCase> cases = {
      {"pot nan", "full.kvs", header("set_pot 20", "set_pot nan"), "the pot must be finite and >= 0, got NaN"},
      {"pot past 1e18", "c.kvc", header("set_pot 20", "set_pot 1e19"),
       "the pot must be at most 1000000000000000000 chips"},
      {"stack infinite", "full.kvs", header("set_stacks 30 60 90", "set_stacks 30 60 inf"),
       "a stack must be finite and >= 0, got inf"},
      {"stack past 1e18", "c.kvc", header("set_stacks 30 60 90", "set_stacks 30 60 1e300"),
       "a stack must be at most 1000000000000000000 chips"},
      // The gains it shows: a best response gains nothing below zero.
      {"gains -1 -1 1e308", "full.kvs",
       [](const std::string& f) {
         Container c = split(f);
         const std::size_t at = c.text.find("\ngains ");
         EXPECT_NE(at, std::string::npos);
         // Replaces the gains line from just after its newline up to the next newline, keeping the
         // rest of the text.
         if (at != std::string::npos) c.text.replace(at + 1, c.text.find('\n', at + 1) - at - 1, "gains -1 -1 1e308");
         return join(c);
       },
       "the header's gain of -1 is negative -- corrupt"},
      {"strategies section emptied", "full.kvs",
       [](const std::string& f) {
         Container c = split(f);
         // Finds the strategies section by its tag in the decoded body; the eight bytes right
         // after the tag are zeroed.
         const std::size_t at = c.body.find("STRT");
         EXPECT_NE(at, std::string::npos);
         std::memset(c.body.data() + at + 4, 0, 8);  // a node count of 0
         return join(c);
       },
       "the body is for a different tree than its header builds"},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = read_file(dir / c.file);
    const std::string verb = std::string(c.file).ends_with(".kvc") ? "load_checkpoint" : "load_strategies";
    // The file re-packed unharmed loads; the damaged one is refused.
    write_file(dir / "copy", join(split(original)));
    EXPECT_TRUE(load(verb, dir / "copy").ends_with(" ok!"));
    write_file(dir / "copy", c.damage(original));
    const std::string r = load(verb, dir / "copy");
    EXPECT_TRUE(r.starts_with("ERROR: ")) << r;
    EXPECT_NE(r.find(c.refusal), std::string::npos) << r;
  }
}

TEST(ThreeWayDamaged, FlippedBytesOfTheFrameAreCaught) {
  TempDir dir;
  ThreeWaySession s = new_three_way_session();
  run(s, spot());
  run(s, {"build_tree", "go 2 steps", "save_strategies " + (dir / "t.kvs")});
  const std::string whole = read_file(dir / "t.kvs");
  uint32_t len = 0;
  std::memcpy(&len, whole.data() + 16, 4);
  // The frame starts after the 20 fixed bytes and the header text; at least 64 frame bytes are
  // required so the flips have something to hit.
  const std::size_t frame = 20 + len;
  ASSERT_LT(frame + 64, whole.size());
  // The root strategy as the saving session shows it, which any flipped file that still loads must
  // reproduce.
  const std::string answer = run(s, {"show_strategy r:0"}).back();
  // Up to 400 positions spread over the frame.
  const std::size_t step = std::max<std::size_t>(1, (whole.size() - frame) / 400);
  int loaded = 0;
  for (std::size_t i = frame; i < whole.size(); i += step) {
    std::string copy = whole;
    copy[i] = static_cast<char>(copy[i] ^ 0x21);
    write_file(dir / "copy", copy);
    ThreeWaySession t = new_three_way_session();
    const Lines r = run(t, {"load_strategies " + (dir / "copy")});
    ASSERT_FALSE(r.empty());
    // A load that succeeds is checked against the reference; any other reply must be an ERROR
    // line.
    if (r.back().ends_with(" ok!")) {
      ++loaded;
      // Only a flip that leaves the decoded body whole may load.
      EXPECT_EQ(run(t, {"show_strategy r:0"}).back(), answer) << "byte " << i;
    } else {
      EXPECT_TRUE(r.back().starts_with("ERROR: ")) << r.back();
    }
  }
  // At most four flips may load at all; every other flip must be refused.
  EXPECT_LE(loaded, 4);
}

long peak_kib_of_child_load(const std::string& line, bool& refused) {
  // The load runs in a forked child so its peak resident size is measured apart from the test
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ThreeWaySession s = new_three_way_session();
    const Lines r = run(s, {line});
    ::_exit(!r.empty() && r.back().starts_with("ERROR: ") ? 3 : 0);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 returns the child's resource usage; ru_maxrss is its peak resident size, in kilobytes on
  // Linux.
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  // Exit status 3 means the child's last reply was an error; a crash or any other exit counts as
  // not refused.
  refused = WIFEXITED(status) && WEXITSTATUS(status) == 3;
  return usage.ru_maxrss;
}

TEST(ThreeWayDamaged, AFrameThatGoesOnPastItsSectionsIsRefusedUnexpanded) {
  TempDir dir;
  ThreeWaySession s = new_three_way_session();
  run(s, spot());
  run(s, {"build_tree", "go 2 steps", "save_checkpoint " + (dir / "c.kvc")});
  // 1 GiB of zeros after the last section: a file of a few hundred kilobytes.
  const std::string bomb = join(split(read_file(dir / "c.kvc")), std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  write_file(dir / "bomb.kvc", bomb);
  bool refused = false;
  const long honest = peak_kib_of_child_load("load_checkpoint " + (dir / "c.kvc"), refused);
  EXPECT_FALSE(refused);
  const long damaged = peak_kib_of_child_load("load_checkpoint " + (dir / "bomb.kvc"), refused);
  EXPECT_TRUE(refused);
  // Peak memory must stay under twice the honest load plus 64 MiB (65,536 KiB). With an honest
  // peak of 100,000 KiB the limit is 265,536 KiB, about a quarter of the 1,048,576 KiB the zeros
  // alone would take.
  EXPECT_LT(damaged, 2 * honest + 64 * 1024);
  // Loaded again in this process only to read the refusal's wording.
  const std::string r = load("load_checkpoint", dir / "bomb.kvc");
  EXPECT_NE(r.find("the frame holds more than its sections"), std::string::npos) << r;
}

}  // namespace
}  // namespace kv::mw

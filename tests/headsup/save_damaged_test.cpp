// Damaged saves that earlier loaded, or loaded at a great cost in memory: setup values
// no setting verb accepts, sections that hold no solve for the tree they describe, a
// node twice, flipped bytes of a checksummed zstd body, and a small zstd body that
// declares far more than its tree can hold. Each case is built from a real save.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "headsup/save/save_header.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"

namespace kv {
namespace {

using Bytes = std::string;

Lines run(HeadsUpSession& s, const std::string& line) { return handle_line(s, line); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

template <class T>
T get(const Bytes& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void put(Bytes& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
Bytes le(T v) {
  Bytes b(sizeof v, '\0');
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

void setup(HeadsUpSession& s, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const Lines r = run(s, line);
    ASSERT_TRUE(r.size() == 1 && r[0].ends_with(" ok!")) << line.substr(0, 40) << " -> " << r[0];
  }
}

// A solved turn spot on a board whose hearts and spades play alike (the isomorphism
// can fold them), with or without that isomorphism.
HeadsUpSession turn_spot(bool isomorphism) {
  HeadsUpSession s = new_session();
  setup(s, {"set_board Ad Kd 7c 2c", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0", "add_line 0 0 50 50",
            "add_line 50 50 0 0", "add_line 50 0", isomorphism ? "set_isomorphism 1" : "set_isomorphism 0",
            "build_tree", "go 2 step"});
  return s;
}

// The body offsets of an uncompressed save: where each section starts.
struct Layout {
  std::size_t body = 0;     // first byte after the header
  std::size_t entries = 0;  // the strategy entry count
  std::size_t first_entry = 0;
  std::size_t after_entries = 0;  // regrets, or the locked-node count
  std::size_t locked = 0;         // the locked-node count (version 3 on, no regrets)
  std::size_t boundary = 0;       // the boundary record count
};

Layout layout_of(const Bytes& b) {
  Layout l;
  const uint32_t flags = get<uint32_t>(b, 12);
  const uint32_t board = get<uint32_t>(b, 52);
  std::size_t at = 56 + board;
  l.body = at;
  const uint32_t lines = get<uint32_t>(b, at);
  at += 4;
  for (uint32_t i = 0; i < lines; ++i) at += 4 + 8 * std::size_t{get<uint32_t>(b, at)};
  at += 2 * 1326 * 4;
  l.entries = at;
  const uint32_t n = get<uint32_t>(b, at);
  at += 4;
  l.first_entry = at;
  const std::size_t width = (flags & FLAG_BF16) != 0 ? 2 : 4;
  for (uint32_t i = 0; i < n; ++i) at += 8 + width * get<uint32_t>(b, at + 4);
  l.after_entries = at;
  l.locked = at;
  l.boundary = at + 4 + 4 * std::size_t{get<uint32_t>(b, at)};
  return l;
}

// A copy with `bytes` replaced from `at` on by `with`.
Bytes spliced(const Bytes& b, std::size_t at, std::size_t bytes, const Bytes& with) {
  Bytes out = b.substr(0, at) + with;
  out += b.substr(at + bytes);
  return out;
}

HeadsUpSession river_spot();

struct DamagedCase {
  const char* name;
  const char* source;  // which save it starts from
  std::function<Bytes(const Bytes&)> damage;
  const char* refusal;  // a text the reply holds
};

TEST(SaveDamaged, RefusedWithTheDamageNamed) {
  TempDir dir;
  std::map<std::string, Bytes> saves;
  {
    HeadsUpSession s = turn_spot(false);
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"full", ""}, {"scales", "no_rivers bf16 player_scales"}, {"ev16", "no_turns bf16"}}) {
      ASSERT_EQ(run(s, "dump_tree " + (dir / name) + " " + options), Lines{"dump_tree ok!"}) << name;
      saves[name] = read_file(dir / name);
    }
  }
  {
    HeadsUpSession s = turn_spot(true);
    ASSERT_EQ(run(s, "dump_tree " + (dir / "iso")), Lines{"dump_tree ok!"});
    saves["iso"] = read_file(dir / "iso");
  }
  {
    HeadsUpSession s = turn_spot(false);
    ASSERT_EQ(run(s, "lock_node r:0"), Lines{"lock_node ok!"});
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"locked", ""}, {"regrets", "with_regrets"}, {"zregrets", "with_regrets zstd bf16"}}) {
      ASSERT_EQ(run(s, "dump_tree " + (dir / name) + " " + options), Lines{"dump_tree ok!"}) << name;
      saves[name] = read_file(dir / name);
    }
  }
  {
    // Its first line alone makes a tree of checks (no decision with a choice), and
    // the ranges end in weights of 0.
    HeadsUpSession s = river_spot();
    ASSERT_EQ(run(s, "dump_tree " + (dir / "river")), Lines{"dump_tree ok!"});
    saves["river"] = read_file(dir / "river");
  }
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const auto with_f64 = [](std::size_t at, double v) {
    return [at, v](const Bytes& b) {
      Bytes out = b;
      put<double>(out, at, v);
      return out;
    };
  };
  const std::vector<DamagedCase> cases = {
      {"pot nan", "full", with_f64(20, nan), ": the file's pot is nan, not a chip amount"},
      {"pot inf", "full", with_f64(20, inf), ": the file's pot is inf, not a chip amount"},
      {"pot past 1e18", "full", with_f64(20, 2e18), ": the file's pot is 2000000000000000000, not a chip amount"},
      {"stack negative", "full", with_f64(28, -1.0), ": the file's effective stack is -1, not a chip amount"},
      {"stack nan", "full", with_f64(28, nan), ": the file's effective stack is nan, not a chip amount"},
      {"rake fraction 1", "full", with_f64(36, 1.0), ": the file's rake fraction is 1, not a fraction from 0 up to 1"},
      {"rake fraction nan", "full", with_f64(36, nan),
       ": the file's rake fraction is nan, not a fraction from 0 up to 1"},
      {"rake cap negative", "full", with_f64(44, -5.0), ": the file's rake cap is -5, not a chip amount"},
      {"rake cap inf", "full", with_f64(44, inf), ": the file's rake cap is inf, not a chip amount"},
      {"no strategies in a full save", "full",
       [](const Bytes& b) {
         const Layout l = layout_of(b);
         return spliced(b, l.entries, l.after_entries - l.entries, le<uint32_t>(0));
       },
       "save has no strategy for node "},
      {"a node twice", "full",
       [](const Bytes& b) {
         const Layout l = layout_of(b);
         const std::size_t first = 8 + 4 * std::size_t{get<uint32_t>(b, l.first_entry + 4)};
         Bytes out = spliced(b, l.first_entry, 0, b.substr(l.first_entry, first));
         put<uint32_t>(out, l.entries, get<uint32_t>(b, l.entries) + 1);
         return out;
       },
       "save has a second strategy for node "},
      {"no boundary records where the flags promise them", "scales",
       [](const Bytes& b) {
         const Layout l = layout_of(b);
         return spliced(b, l.boundary, b.size() - l.boundary,
                        le<uint32_t>(0) + b.substr(l.boundary + 4, 8));  // R = 0, S and U kept
       },
       "save has no boundary values for cut node "},
      {"a boundary record twice", "scales",
       [](const Bytes& b) {
         const Layout l = layout_of(b);
         const std::size_t record =
             12 + 2 * (std::size_t{get<uint32_t>(b, l.boundary + 4)} + get<uint32_t>(b, l.boundary + 8));
         Bytes out = b;
         // The second record names the first's node.
         put<uint32_t>(out, l.boundary + 12 + record, get<uint32_t>(b, l.boundary + 12));
         return out;
       },
       " twice -- the file is damaged"},
      {"a nan boundary scale", "ev16",
       [](const Bytes& b) {
         const Layout l = layout_of(b);
         Bytes out = b;
         put<float>(out, l.boundary + 12 + 4, std::nanf(""));
         return out;
       },
       "declares a scale of NaN"},
      {"isomorphism flag set on a save written without it", "full",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, 12, get<uint32_t>(b, 12) | FLAG_ISOMORPHISM);
         return out;
       },
       "rebuilt tree wants 0"},
      {"isomorphism flag cleared on a save written with it", "iso",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, 12, get<uint32_t>(b, 12) & ~FLAG_ISOMORPHISM);
         return out;
       },
       "save has no strategy for node "},
      // Every byte of the file belongs to a section its header and counts declare.
      {"4,000 bytes appended", "full", [](const Bytes& b) { return b + Bytes(4000, '\0'); },
       ": the save holds 4000 bytes past its last section -- the file is damaged"},
      {"4,000 bytes after the zstd frame", "zregrets", [](const Bytes& b) { return b + Bytes(4000, '\7'); },
       ": the file goes on past the end of its compressed body -- the file is damaged"},
      {"the betting-line count cut from 3 to 1", "river",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, layout_of(b).body, 1);
         return out;
       },
       " bytes past its last section -- the file is damaged"},
      {"the locked count cut to 0", "locked",
       [](const Bytes& b) {
         Bytes out = b;
         const std::size_t at = layout_of(b).locked;
         EXPECT_EQ(get<uint32_t>(b, at), 1u);
         put<uint32_t>(out, at, 0);
         return out;
       },
       ": the save holds 4 bytes past its last section -- the file is damaged"},
      {"with_regrets cleared", "regrets",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, 12, get<uint32_t>(b, 12) & ~FLAG_WITH_REGRETS);
         return out;
       },
       " bytes past its last section -- the file is damaged"},
      {"with_regrets cleared on a zstd save", "zregrets",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, 12, get<uint32_t>(b, 12) & ~FLAG_WITH_REGRETS);
         return out;
       },
       ": the compressed body holds "},
      {"an infinite range weight", "full",
       [](const Bytes& b) {
         Bytes out = b;
         const std::size_t body = layout_of(b).body;
         std::size_t at = body + 4;
         for (uint32_t i = 0; i < get<uint32_t>(b, body); ++i) at += 4 + 8 * std::size_t{get<uint32_t>(b, at)};
         put<float>(out, at + 4 * 1326 + 4 * 7, std::numeric_limits<float>::infinity());  // IP, combo 7
         return out;
       },
       ": IP range: combo 7 has a weight of inf; weights are finite and at most 1000000 -- the file is damaged"},
      // Enough bytes after the count for the bytes-left check: the tree's own size
      // refuses it.
      {"more strategy entries than the tree has nodes", "full",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, layout_of(b).entries, 1'000'000u);
         out += Bytes(8'000'000, '\0');
         return out;
       },
       "strategies: the save declares 1000000, but the rebuilt tree has "},
      {"more locked nodes than the tree has", "full",
       [](const Bytes& b) {
         Bytes out = b;
         put<uint32_t>(out, layout_of(b).locked, 1'000'000u);
         out += Bytes(4'000'000, '\0');
         return out;
       },
       "locked nodes: the save declares 1000000, but the rebuilt tree has "},
  };
  HeadsUpSession s = new_session();
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each damaged copy is refused; the original loads.
    write_file(dir / "copy", saves.at(c.source));
    ASSERT_EQ(run(s, "load_tree " + (dir / "copy")), Lines{"load_tree ok!"});
    write_file(dir / "copy", c.damage(saves.at(c.source)));
    const Lines r = run(s, "load_tree " + (dir / "copy"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].starts_with("ERROR: ")) << r[0];
    EXPECT_NE(r[0].find(c.refusal), std::string::npos) << r[0];
  }
}

// A river spot small enough to flip every byte of its compressed save.
HeadsUpSession river_spot() {
  HeadsUpSession s = new_session();
  std::vector<double> w(1326, 0.0);
  auto range = [](const char* pos, std::initializer_list<const char*> hands) {
    std::vector<double> w(1326, 0.0);
    for (const char* h : hands) {
      const auto c = *parse_board(h);
      w[combo_index(c[0], c[1])] = 1.0;
    }
    std::string line = std::string("set_range ") + pos;
    for (double x : w) line += x == 1.0 ? " 1" : " 0";
    return line;
  };
  setup(s, {"set_board As Kd 7c 2h 3s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0", "add_line 50 50",
            "add_line 50 0", range("OOP", {"QhQc", "8d8c", "AhJh", "6d5d"}), range("IP", {"KhKc", "TdTc", "9h9c"}),
            "build_tree", "go 4 step"});
  return s;
}

TEST(SaveDamaged, EveryFlippedByteOfAZstdBodyIsCaught) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "dump_tree " + (dir / "z") + " zstd with_regrets"), Lines{"dump_tree ok!"});
  const Bytes whole = read_file(dir / "z");
  const Lines strategy = run(s, "show_strategy r:0");
  const std::size_t body = 56 + get<uint32_t>(whole, 52);
  ASSERT_LT(body + 16, whole.size());
  int loaded = 0;
  for (std::size_t i = body; i < whole.size(); ++i) {
    Bytes copy = whole;
    copy[i] = static_cast<char>(copy[i] ^ 0x5a);
    write_file(dir / "copy", copy);
    const Lines r = run(s, "load_tree " + (dir / "copy"));
    ASSERT_EQ(r.size(), 1u);
    if (r[0] == "load_tree ok!") {
      // Only a flip that leaves the decoded body as it was may load (one in the
      // frame's header that switches its checksum off, say).
      ++loaded;
      EXPECT_EQ(run(s, "show_strategy r:0"), strategy) << "byte " << i;
    } else {
      EXPECT_TRUE(r[0].starts_with("ERROR: load_tree ")) << r[0];
    }
  }
  EXPECT_LE(loaded, 4);
}

// Peak resident memory of a child process that loads the file into a fresh session;
// the child's exit status says whether the load was refused.
struct ChildLoad {
  long peak_kib = 0;
  bool refused = false;
};

ChildLoad load_in_child(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    HeadsUpSession s = new_session();
    const Lines r = run(s, "load_tree " + path);
    ::_exit(r.size() == 1 && r[0].starts_with("ERROR: ") ? 3 : r == Lines{"load_tree ok!"} ? 0 : 4);
  }
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 4);
  return ChildLoad{usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 3};
}

// The body of a zstd save, decoded.
Bytes decoded_body(const Bytes& whole, std::size_t body) {
  Bytes out;
  ZSTD_DStream* d = ZSTD_createDStream();
  ZSTD_inBuffer in{whole.data() + body, whole.size() - body, 0};
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d, &o, &in);
    EXPECT_FALSE(ZSTD_isError(rc));
    out.append(chunk.data(), o.pos);
    if (rc == 0 || ZSTD_isError(rc)) break;
  }
  ZSTD_freeDStream(d);
  return out;
}

// `prefix` followed by `zeros` zero bytes, as one zstd frame (the zeros become RLE
// blocks: a few bytes each).
Bytes compressed_with_zeros(const Bytes& prefix, std::size_t zeros) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  Bytes out;
  std::vector<char> stage(ZSTD_CStreamOutSize());
  const std::vector<char> zero(1 << 20, 0);
  auto feed = [&](const char* data, std::size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer o{stage.data(), stage.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(c, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rc));
      out.append(stage.data(), o.pos);
      if (ZSTD_isError(rc) || (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size)) return;
    }
  };
  feed(prefix.data(), prefix.size(), ZSTD_e_continue);
  for (std::size_t left = zeros; left > 0;) {
    const std::size_t n = std::min(left, zero.size());
    feed(zero.data(), n, ZSTD_e_continue);
    left -= n;
  }
  feed(nullptr, 0, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  return out;
}

TEST(SaveDamaged, ZstdBombIsRefusedWithinTheMemoryBound) {
  TempDir dir;
  {
    HeadsUpSession s = turn_spot(false);
    ASSERT_EQ(run(s, "dump_tree " + (dir / "real") + " zstd"), Lines{"dump_tree ok!"});
  }
  const Bytes real = read_file(dir / "real");
  const std::size_t header = 56 + get<uint32_t>(real, 52);
  const Bytes body = decoded_body(real, header);
  // The locked-node count of the decoded body, as in a file without zstd.
  const Bytes plain = real.substr(0, header) + body;
  const std::size_t locked = layout_of(plain).locked - header;
  ASSERT_LT(locked, body.size());

  // 0xffffffff locked nodes, 512 MiB of zeros delivering them: a file of a few
  // hundred kilobytes.
  const Bytes bomb_body = body.substr(0, locked) + le<uint32_t>(0xffffffffu);
  const Bytes bomb = real.substr(0, header) + compressed_with_zeros(bomb_body, std::size_t{512} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  write_file(dir / "bomb", bomb);
  // The same real body with 512 MiB of zeros after its last section, inside the
  // frame: more than the tree can hold, refused as the decoder passes the bound.
  const Bytes padded = real.substr(0, header) + compressed_with_zeros(body, std::size_t{512} << 20);
  write_file(dir / "padded", padded);

  const ChildLoad honest = load_in_child(dir / "real");
  EXPECT_FALSE(honest.refused);
  const long bound_kib = 2 * honest.peak_kib + 64 * 1024;
  for (const char* name : {"bomb", "padded"}) {
    SCOPED_TRACE(name);
    const ChildLoad damaged = load_in_child(dir / name);
    EXPECT_TRUE(damaged.refused);
    EXPECT_LT(damaged.peak_kib, bound_kib) << "the real save peaked at " << honest.peak_kib << " KiB";
    std::printf("%s: peak %ld KiB, the real save's %ld KiB\n", name, damaged.peak_kib, honest.peak_kib);
  }
  HeadsUpSession s = new_session();
  const Lines r = run(s, "load_tree " + (dir / "padded"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(OVERSIZED_BODY_TEXT), std::string::npos) << r[0];
  // Read as a donor for another board, the same tree shape bounds it.
  for (const std::string& how : {std::string(""), std::string(" onto AhKh7s2s")}) {
    const Lines b = run(s, "load_tree " + (dir / "bomb") + how);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("locked nodes: the save declares 4294967295, but the rebuilt tree has "), std::string::npos)
        << b[0];
  }
}

}  // namespace
}  // namespace kv

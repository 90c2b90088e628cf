// Damaged saves through load_tree: a real save of a small spot cut at every byte,
// with every byte outside its ranges flipped, and with counts changed, in plain and
// zstd form. Each load answers the save's own refusal or loads; the session keeps
// working either way, holding the previous tree after a refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "headsup/save/save_header.h"
#include "headsup/save/save_reader.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"

namespace kv {
namespace {

Lines run(HeadsUpSession& s, const std::string& line) { return handle_line(s, line); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "set_range <pos>" with weight 1 on the given hands.
std::string range_line(const char* pos, std::initializer_list<const char*> hands) {
  std::vector<double> w(1326, 0.0);
  for (const char* h : hands) {
    const auto c = *parse_board(h);
    w[combo_index(c[0], c[1])] = 1.0;
  }
  std::string line = std::string("set_range ") + pos;
  for (double x : w) line += x == 1.0 ? " 1" : " 0";
  return line;
}

// A river spot with a handful of hands, solved a few steps, one node locked away.
HeadsUpSession small_spot() {
  HeadsUpSession s = new_session();
  for (const std::string& line :
       {std::string("set_board As Kd 7c 2h 3s"), std::string("set_pot 100"), std::string("set_eff_stack 1000"),
        std::string("add_line 0 0"), std::string("add_line 50 50"), std::string("add_line 50 0"),
        std::string("add_line 0 50 50"), std::string("add_line 0 50 0"),
        range_line("OOP", {"QhQc", "8d8c", "AhJh", "6d5d"}), range_line("IP", {"KhKc", "TdTc", "9h9c", "4d4c"}),
        std::string("build_tree"), std::string("go 4 step")}) {
    const Lines r = run(s, line);
    if (r.size() != 1 || !r[0].ends_with(" ok!")) ADD_FAILURE() << line.substr(0, 40) << " -> " << r[0];
  }
  return s;
}

bool is_save_refusal(const std::string& reply) {
  // Every refusal is one error line naming the file, or the installer's node text
  // (the session keeps its previous tree), or a build refusal of the saved setup.
  return reply.starts_with("ERROR: ");
}

// Loads each damaged copy; returns how many loaded.
int load_each(HeadsUpSession& s, const std::string& path, const std::vector<std::string>& copies, Lines previous) {
  int loaded = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    write_file(path, copies[i]);
    const Lines r = run(s, "load_tree " + path);
    EXPECT_EQ(r.size(), 1u) << i;
    if (r == Lines{"load_tree ok!"}) {
      ++loaded;
      // A load that passed installs a tree that answers.
      EXPECT_FALSE(run(s, "tree_stats").empty()) << i;
      EXPECT_FALSE(run(s, "show_node r:0").empty()) << i;
      previous = run(s, "tree_stats");
      continue;
    }
    EXPECT_TRUE(is_save_refusal(r[0])) << i << ": " << r[0];
    // A refusal keeps the tree the session had.
    const Lines after = run(s, "tree_stats");
    if (after != previous) {
      ADD_FAILURE() << "copy " << i << " changed the tree: " << r[0];
      return loaded;
    }
  }
  return loaded;
}

TEST(SaveHostile, CutAtEveryByte) {
  TempDir dir;
  HeadsUpSession s = small_spot();
  for (const char* options : {"with_regrets", "with_regrets zstd bf16"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(run(s, "dump_tree " + (dir / "whole") + " " + options), Lines{"dump_tree ok!"});
    const std::string whole = read_file(dir / "whole");
    for (std::size_t n = 0; n < whole.size(); ++n) {
      auto r = open_save_bytes(std::span(reinterpret_cast<const uint8_t*>(whole.data()), n), uint64_t{1} << 26);
      ASSERT_FALSE(r) << "a save cut to " << n << " of " << whole.size() << " bytes loaded";
      const bool zstd = std::string(options).find("zstd") != std::string::npos;
      if (r.error().kind == SaveErrorKind::InvalidData) {
        // A plain file: the count read last claims more than the bytes left.
        EXPECT_FALSE(zstd) << n << ": " << r.error().text;
        EXPECT_TRUE(r.error().text.ends_with(" are left in the file -- truncated or corrupt")) << r.error().text;
      } else if (r.error().kind != SaveErrorKind::UnexpectedEof) {
        // Only a zstd stream cut short may fail in zstd's own words.
        EXPECT_EQ(r.error().kind, SaveErrorKind::Other) << n << ": " << r.error().text;
        EXPECT_TRUE(zstd) << n << ": " << r.error().text;
      } else {
        EXPECT_TRUE(r.error().text.starts_with("the save is truncated -- it ends before the contents it declares ("))
            << r.error().text;
      }
    }
    // Through the verb, a sample of the cuts: the session keeps its tree.
    const Lines previous = run(s, "tree_stats");
    std::vector<std::string> cuts;
    for (std::size_t n = 0; n < whole.size(); n += 211) cuts.push_back(whole.substr(0, n));
    EXPECT_EQ(load_each(s, dir / "cut", cuts, previous), 0);
  }
}

TEST(SaveHostile, FlippedBytesAndChangedCounts) {
  TempDir dir;
  HeadsUpSession s = small_spot();
  ASSERT_EQ(run(s, "dump_tree " + (dir / "whole") + " with_regrets"), Lines{"dump_tree ok!"});
  const std::string whole = read_file(dir / "whole");
  const Lines previous = run(s, "tree_stats");
  // Header 61 bytes, then the lines, then the two ranges of 5304 bytes each.
  auto save = open_save(dir / "whole");
  ASSERT_TRUE(save);
  std::size_t lines_bytes = 4;
  for (const auto& l : save->lines) lines_bytes += 4 + 8 * l.size();
  const std::size_t ranges_begin = 61 + lines_bytes;
  const std::size_t ranges_end = ranges_begin + 2 * 1326 * 4;
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Every byte of the header and lines, a sample of the ranges and the rows.
    if (i >= ranges_begin && i < ranges_end && i % 97 != 0) continue;
    if (i >= ranges_end && i % 5 != 0) continue;
    std::string c = whole;
    c[i] = static_cast<char>(c[i] ^ 0xFF);
    copies.push_back(std::move(c));
  }
  // Counts and node ids set to the largest and to zero, one u32 at a time after the
  // ranges.
  for (std::size_t i = ranges_end; i + 4 <= whole.size(); i += 4) {
    for (uint32_t v : {0xFFFFFFFFu, 0u}) {
      std::string c = whole;
      std::memcpy(c.data() + i, &v, 4);
      copies.push_back(std::move(c));
    }
  }
  const int loaded = load_each(s, dir / "damaged", copies, previous);
  // Some damage leaves a valid file (a weight or a value changed); most is refused.
  EXPECT_LT(loaded, static_cast<int>(copies.size()));
  // The session still solves after all of it.
  EXPECT_EQ(run(s, "go 1 step"), Lines{"go ok!"});
}

}  // namespace
}  // namespace kv

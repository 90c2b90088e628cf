// The class map and line map readers: what they accept, each refusal with its exact
// text, and that a refused map leaves dump_aggregates' output file untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "headsup/export_test_util.h"
#include "headsup/upi/class_maps.h"
#include "temp_dir.h"

namespace kv {
namespace {

std::string ids_text(std::size_t count, const std::string& id = "0") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " " + id;
  return out;
}

TEST(ClassMap, AcceptsRowsAcrossLineEndsAndBlankLines) {
  TempDir dir;
  const std::string path = dir / "classes.txt";
  // CRLF line ends, a comment row, blank and white-space-only lines (a no-break space
  // is white space), a row replaced by a later one with the same key, a final line
  // without a line end.
  std::string row = "M Kh|7c" + ids_text(1325, "4") + " +255";
  write_file(path, "classmap 1\r\nC anything at all\r\n\r\n \t\xc2\xa0\r\nM -" + ids_text(1326, "9") + "\r\nM -" +
                       ids_text(1326, "1") + "\n" + row);
  ClassMap map;
  auto read = read_class_map(path, map);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(map.keys.size(), 2u);
  EXPECT_EQ(map.keys.at("-")[0], 1);
  EXPECT_EQ(map.keys.at("-")[1325], 1);
  EXPECT_EQ(map.keys.at("Kh|7c")[0], 4);
  EXPECT_EQ(map.keys.at("Kh|7c")[1325], NO_HAND_CLASS);
}

TEST(ClassMap, RefusalsNameTheFirstFault) {
  TempDir dir;
  const std::string path = dir / "classes.txt";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "classmap: bad header None"},
      {"classmap 1 \n", "classmap: bad header Some(\"classmap 1 \")"},
      {"\xef\xbb\xbf"
       "classmap 1\n",
       "classmap: bad header Some(\"\\u{feff}classmap 1\")"},
      {"classmap\t1\n", "classmap: bad header Some(\"classmap\\t1\")"},
      {"Classmap 1\n", "classmap: bad header Some(\"Classmap 1\")"},
      {"\n", "classmap: bad header Some(\"\")"},
      {"classmap 1\r\r\n", "classmap: bad header Some(\"classmap 1\\r\")"},
      {"classmap 1\nM\n", "classmap: M row without key"},
      {"classmap 1\nM -" + ids_text(1325) + "\n", "classmap: key - has 1325 ids, want 1326"},
      {"classmap 1\nM Ah" + ids_text(1327) + "\n", "classmap: key Ah has 1327 ids, want 1326"},
      {"classmap 1\nM -" + ids_text(1325) + " 256\n", "classmap: number too large to fit in target type"},
      {"classmap 1\nM -" + ids_text(1325) + " -1\n", "classmap: invalid digit found in string"},
      {"classmap 1\nM - 1x" + ids_text(1325) + "\n", "classmap: invalid digit found in string"},
      {"classmap 1\nM - +" + ids_text(1325) + "\n", "classmap: invalid digit found in string"},
      {"classmap 1\nK r 0\n", "classmap: unknown row K"},
      {"classmap 1\nMM -" + ids_text(1326) + "\n", "classmap: unknown row MM"},
      // The first faulty line wins; the lines after it are not read.
      {"classmap 1\nX\nM\n", "classmap: unknown row X"},
      {"classmap 1\nM -" + ids_text(1326) + "\n\xff\n", "classmap: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    ClassMap map;
    auto read = read_class_map(path, map);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
  ClassMap map;
  EXPECT_EQ(read_class_map(dir / "missing.txt", map).error(), "classmap: No such file or directory (os error 2)");
  EXPECT_EQ(read_class_map(dir / "", map).error(), "classmap: Is a directory (os error 21)");
}

TEST(LineMap, ClassCountCoversEveryRowAndReplacedRowsToo) {
  TempDir dir;
  const std::string path = dir / "lines.txt";
  write_file(path, "linemap 1\nK r 0 1\nK r:c 5\n\nK r:c 2\nK r:b450:c\n");
  LineMap map;
  auto read = read_line_map(path, map);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(map.class_count, 6u);
  EXPECT_EQ(map.lines.at("r"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(map.lines.at("r:c"), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(map.lines.at("r:b450:c").empty());
  write_file(path, "linemap 1\n");
  LineMap empty;
  ASSERT_TRUE(read_line_map(path, empty));
  EXPECT_EQ(empty.class_count, 0u);
  // The largest class allowed.
  write_file(path, "linemap 1\nK r 65535 0\n");
  LineMap widest;
  ASSERT_TRUE(read_line_map(path, widest));
  EXPECT_EQ(widest.class_count, 65536u);
}

TEST(LineMap, RefusalsNameTheFirstFault) {
  TempDir dir;
  const std::string path = dir / "lines.txt";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "linemap: bad header None"},
      {"classmap 1\n", "linemap: bad header Some(\"classmap 1\")"},
      {"linemap 1\nK\n", "linemap: K row without a path"},
      {"linemap 1\nC comment\n", "linemap: unknown row C"},
      {"linemap 1\nK r 0 x\n", "linemap: invalid digit found in string"},
      {"linemap 1\nK r 4294967296\n", "linemap: number too large to fit in target type"},
      // One hostile row must not make the export allocate 2^32 x 256 sums.
      {"linemap 1\nK r 0 4294967295\n", "linemap: line class 4294967295 is above the largest allowed, 65535"},
      {"linemap 1\nK r 65536\n", "linemap: line class 65536 is above the largest allowed, 65535"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    LineMap map;
    auto read = read_line_map(path, map);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

// The maps are read before the output file is created: a refused map leaves an
// existing file as it was and creates none where there was none. Path errors come
// before depth errors; a class map path without quotes is part of the depth text.
TEST(DumpAggregates, ArgumentAndMapRefusalsTouchNoFile) {
  TempDir dir;
  HeadsUpSession s = river_with_bets();
  const std::string out = dir / "agg.txt";
  const std::string fresh = dir / "fresh.txt";
  const std::string good_classes = dir / "classes.txt";
  const std::string bad_classes = dir / "bad classes.txt";
  const std::string bad_lines = dir / "lines.txt";
  write_file(out, "previous\n");
  write_file(good_classes, "classmap 1\n");
  write_file(bad_classes, "classmap 2\n");
  write_file(bad_lines, "linemap 1\nK r 0 99999\n");
  const struct {
    std::string args;
    std::string reply;
  } cases[] = {
      {"\"" + bad_classes + "\"", "ERROR: classmap: bad header Some(\"classmap 2\")"},
      {"7 \"" + bad_classes + "\"", "ERROR: classmap: bad header Some(\"classmap 2\")"},
      {"\"" + good_classes + "\" " + bad_lines, "ERROR: linemap: line class 99999 is above the largest allowed, 65535"},
      {"\"" + good_classes + "\" \"" + dir / "none.txt" + "\"",
       "ERROR: linemap: No such file or directory (os error 2)"},
      {"2 " + good_classes, "ERROR: dump_aggregates depth: invalid digit found in string"},
      {"x \"" + good_classes + "\"", "ERROR: dump_aggregates depth: invalid digit found in string"},
      {"x \"" + good_classes, "ERROR: unterminated quote in path"},
      {"\"" + good_classes + "\" \"", "ERROR: unterminated quote in path"},
  };
  for (const std::string& target : {out, fresh}) {
    for (const auto& c : cases) {
      const std::string line = "dump_aggregates " + target + " " + c.args;
      EXPECT_EQ(run(s, line), Lines{c.reply}) << line;
      EXPECT_FALSE(std::filesystem::exists(target + ".part")) << line;
    }
  }
  EXPECT_EQ(read_file(out), "previous\n");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  HeadsUpSession empty = new_session();
  EXPECT_EQ(run(empty, "dump_aggregates " + out + " \"" + bad_classes + "\""), Lines{"ERROR: no tree"});
  EXPECT_EQ(read_file(out), "previous\n");
  // A quoted class map needs no depth before it, and a map without rows is no fault.
  EXPECT_EQ(run(s, "dump_aggregates " + fresh + " \"" + good_classes + "\""), Lines{"dump_aggregates ok! 4 nodes"});
  EXPECT_TRUE(read_file(fresh).starts_with("aggv 1\n"));
}

}  // namespace
}  // namespace kv

/*
 * Tests the text helpers: white-space classification over every code point, trimming and splitting
 * that decode UTF-8 instead of matching bytes, UTF-8 validation, and debug quoting. The local utf8
 * encoder, kept apart from the code under test, builds the inputs for each white-space character
 * and for the validation sweep. The WHITE_SPACE table is shared by the classification test and the
 * trim and split test.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// UTF-8 encoding written out independently of the code under test.
std::string utf8(char32_t cp) {
  std::string s;
  // Each branch picks the byte count from the code point's range. For example, 0xE9 is below
  // 0x800, so it takes two bytes: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Surrogates 0xD800 to 0xDFFF also land here and are encoded without complaint, which lets the
    // validation sweep expect is_valid_utf8 to reject them.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// These 25 entries are distinct, so counting 25 matches and finding each entry true together
// proves the classifier accepts this set and nothing else.
const char32_t WHITE_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(Text, WhiteSpaceIsExactlyThe25CodePoints) {
  int count = 0;
  // The loop stops after 0x10FFFF, since char32_t can hold 0x110000.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (kv::is_white_space(cp)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (char32_t cp : WHITE_SPACE) EXPECT_TRUE(kv::is_white_space(cp)) << static_cast<uint32_t>(cp);
  // Near misses: zero-width space, BOM, mongolian vowel separator, the file and
  // group separators that isspace-style code sometimes counts.
  for (char32_t cp : {0x200B, 0xFEFF, 0x180E, 0x1C, 0x1F, 0x00})
    EXPECT_FALSE(kv::is_white_space(cp)) << static_cast<uint32_t>(cp);
}

TEST(Text, TrimAndSplitOverEveryWhiteSpace) {
  for (char32_t cp : WHITE_SPACE) {
    const std::string ws = utf8(cp);
    // The string has a two-character leading run, single and double inner runs, and a trailing
    // character. Trimming keeps the inner runs, while splitting collapses them into three parts.
    const std::string s = ws + ws + "go" + ws + "x\xc3\xa9" + ws + ws + "y" + ws;
    EXPECT_EQ(kv::trim_ws(s), "go" + ws + "x\xc3\xa9" + ws + ws + "y") << static_cast<uint32_t>(cp);
    EXPECT_EQ(kv::trim_ws_start(s), "go" + ws + "x\xc3\xa9" + ws + ws + "y" + ws) << static_cast<uint32_t>(cp);
    EXPECT_EQ(kv::trim_ws_end(s), ws + ws + "go" + ws + "x\xc3\xa9" + ws + ws + "y") << static_cast<uint32_t>(cp);
    const auto parts = kv::split_ws(s);
    ASSERT_EQ(parts.size(), 3u) << static_cast<uint32_t>(cp);
    EXPECT_EQ(parts[0], "go");
    EXPECT_EQ(parts[1], "x\xc3\xa9");
    EXPECT_EQ(parts[2], "y");
    // split_first_ws cuts at the first white-space character only, so the second one stays at the
    // front of rest.
    const std::string line = "go" + ws + ws + "x";
    const auto fs = kv::split_first_ws(line);
    EXPECT_TRUE(fs.has_rest);
    EXPECT_EQ(fs.head, "go");
    EXPECT_EQ(fs.rest, ws + "x");
  }
}

TEST(Text, TrimKeepsCharactersThatEndInWhiteSpaceLikeBytes) {
  // U+0A85 (GUJARATI A) ends in the byte 0x85, which is also the last byte of
  // U+0085: trimming must decode, not look at bytes.
  const std::string s = "\xe0\xaa\x85";
  EXPECT_EQ(kv::trim_ws(s), s);
  EXPECT_EQ(kv::split_ws(s).size(), 1u);
  // U+2020 (dagger) shares its lead bytes with the U+20xx spaces.
  EXPECT_EQ(kv::trim_ws("\xe2\x80\xa0"), "\xe2\x80\xa0");
}

TEST(Text, SplitEdgeCases) {
  EXPECT_TRUE(kv::split_ws("").empty());
  EXPECT_TRUE(kv::split_ws(" \t\n").empty());
  EXPECT_EQ(kv::trim_ws(" \t "), "");
  auto fs = kv::split_first_ws("verb");
  EXPECT_FALSE(fs.has_rest);
  EXPECT_EQ(fs.head, "verb");
  EXPECT_EQ(fs.rest, "");
  // A trailing blank sets has_rest with an empty rest, which tells "verb " apart from "verb".
  fs = kv::split_first_ws("verb ");
  EXPECT_TRUE(fs.has_rest);
  EXPECT_EQ(fs.head, "verb");
  EXPECT_EQ(fs.rest, "");
  // A leading blank gives an empty head, not a skipped one.
  fs = kv::split_first_ws(" verb");
  EXPECT_TRUE(fs.has_rest);
  EXPECT_EQ(fs.head, "");
  EXPECT_EQ(fs.rest, "verb");
}

TEST(Text, Utf8Validation) {
  const struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x82\xa1", true},  // U+1F0A1
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3\x28", false},  // bad continuation
      {"ok\xe2\x82\xac\xe2\x82", false},
  };
  // debug_quote keeps the failure message readable when the input holds invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(kv::is_valid_utf8(c.s), c.ok) << kv::debug_quote(c.s);
  // Exhaustive check of every code point's own encoding.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x11000 ? 1 : 97)) {
    // The sweep steps by one below 0x11000, so it covers the whole surrogate range and every BMP
    // point. Above that it steps by 97, sampling the supplementary planes up to 0x10FFFF.
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    EXPECT_EQ(kv::is_valid_utf8(utf8(cp)), !surrogate) << static_cast<uint32_t>(cp);
  }
}

TEST(Text, DebugQuote) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"classmap 1", "\"classmap 1\""},
      {"classmap 1 ", "\"classmap 1 \""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xef\xbb\xbf"
       "classmap",
       "\"\\u{feff}classmap\""},  // byte-order mark
      {"\xc2\x85\xc2\xa0\xe3\x80\x80", "\"\\u{85}\\u{a0}\\u{3000}\""},
      {"\xe2\x80\x8b\xc2\xad", "\"\\u{200b}\\u{ad}\""},  // zero-width space, soft hyphen
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
      {"\x0b\x0c", "\"\\u{b}\\u{c}\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x82\xa1", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x82\xa1\""},
      {"'", "\"'\""},
      {"\xee\x80\x80", "\"\\u{e000}\""},  // private use
      {"a\xff", "\"a\\xff\""},            // not UTF-8: the byte itself
  };
  for (const auto& c : cases) EXPECT_EQ(kv::debug_quote(c.in), c.want) << c.want;
}

}  // namespace

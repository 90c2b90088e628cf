// Argument helpers of the heads-up line protocol: position words and path arguments.
#include <gtest/gtest.h>

#include <string>

#include "headsup/upi/path_arg.h"
#include "headsup/upi/verbs_input.h"

namespace kv {
namespace {

TEST(ParsePosition, AcceptsBothWordsInAnyAsciiCase) {
  for (const char* w : {"OOP", "oop", "Oop", "oOp"}) EXPECT_EQ(parse_position(w), 0) << w;
  for (const char* w : {"IP", "ip", "Ip", "iP"}) EXPECT_EQ(parse_position(w), 1) << w;
}

TEST(ParsePosition, RefusesOtherWordsNamingThemUpperCased) {
  const struct {
    const char* word;
    const char* text;
  } cases[] = {
      {"btn", "unknown position: BTN"},
      {"", "unknown position: "},
      {"oop ", "unknown position: OOP "},
      {"IPX", "unknown position: IPX"},
      {"0", "unknown position: 0"},
      // Only ASCII letters are upper-cased; other bytes stay as they are.
      {"\xc3\xa9ip", "unknown position: \xc3\xa9IP"},
  };
  for (const auto& c : cases) {
    auto r = parse_position(c.word);
    ASSERT_FALSE(r.has_value()) << c.word;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(SplitPathArgument, Cases) {
  const struct {
    const char* args;
    const char* path;
    const char* rest;
  } cases[] = {
      {"out.kvs", "out.kvs", ""},
      {"  out.kvs  ", "out.kvs", ""},
      {"out.kvs bf16 zstd", "out.kvs", "bf16 zstd"},
      {"out.kvs\tbf16", "out.kvs", "bf16"},
      {"out.kvs\xc2\xa0"
       "bf16",
       "out.kvs", "bf16"},                       // no-break space ends the path
      {"out\xe3\x80\x80rest  ", "out", "rest"},  // ideographic space
      {"\"my file\" bf16", "my file", "bf16"},
      {"\"my file\"bf16", "my file", "bf16"},
      {"\"\"", "", ""},
      {"\"\" rest", "", "rest"},
      {"\"a\"b\" c", "a", "b\" c"},  // no escapes: the next quote closes
      {"a\"b c", "a\"b", "c"},       // a quote inside a word is plain text
  };
  for (const auto& c : cases) {
    auto r = split_path_argument(c.args);
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error();
    EXPECT_EQ(r->path, c.path) << c.args;
    EXPECT_EQ(r->rest, c.rest) << c.args;
  }
}

TEST(SplitPathArgument, Errors) {
  for (const char* a : {"", "   ", "\t\xc2\xa0"}) {
    auto r = split_path_argument(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "expected a file path");
  }
  for (const char* a : {"\"out", "\"", "  \"a b c"}) {
    auto r = split_path_argument(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unterminated quote in path");
  }
}

}  // namespace
}  // namespace kv

// The path rule of the file verbs in both forms: the leading word (or a quoted text)
// and the whole text with an optional trailing flag.
#include "common/path_arg.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

constexpr PathRule LEADING{};
constexpr PathRule WHOLE{.form = PathForm::WholeText, .trailing_flag = {}};
constexpr PathRule WHOLE_FULL{.form = PathForm::WholeText, .trailing_flag = "full"};

TEST(PathArgument, BothForms) {
  const struct {
    const PathRule* rule;
    const char* args;
    const char* path;
    const char* rest;
  } cases[] = {
      // Leading word: the first word or a quoted text; the rest trimmed.
      {&LEADING, "out.kvs", "out.kvs", ""},
      {&LEADING, " a b  full ", "a", "b  full"},
      {&LEADING, "\"a b\" full", "a b", "full"},
      {&LEADING, "\"a b\"full", "a b", "full"},
      {&LEADING,
       "a\xc2\xa0"
       "b",
       "a", "b"},
      // Whole text: the path as given, blanks and quotes kept.
      {&WHOLE, "a b full", "a b full", ""},
      {&WHOLE, "\"a b\" c", "\"a b\" c", ""},
      {&WHOLE, "", "", ""},
      // Whole text with a flag: only one plain blank and the exact word at the end.
      {&WHOLE_FULL, "out.bin full", "out.bin", "full"},
      {&WHOLE_FULL, "a b full", "a b", "full"},
      {&WHOLE_FULL, "out.bin  full", "out.bin", "full"},
      {&WHOLE_FULL, " full", "", "full"},
      {&WHOLE_FULL, "full", "full", ""},
      {&WHOLE_FULL, "out.bin fully", "out.bin fully", ""},
      {&WHOLE_FULL, "out.bin\tfull", "out.bin\tfull", ""},
      {&WHOLE_FULL, "out.binfull", "out.binfull", ""},
      {&WHOLE_FULL, "out.bin FULL", "out.bin FULL", ""},
      {&WHOLE_FULL, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = split_path_argument(c.args, *c.rule);
    ASSERT_TRUE(r.has_value()) << "'" << c.args << "': " << r.error();
    EXPECT_EQ(r->path, c.path) << "'" << c.args << "'";
    EXPECT_EQ(r->rest, c.rest) << "'" << c.args << "'";
  }
}

TEST(PathArgument, OnlyTheLeadingWordFormRefuses) {
  const struct {
    const char* args;
    const char* error;
  } cases[] = {{"", "expected a file path"},
               {" \t", "expected a file path"},
               {"\"a b", "unterminated quote in path"},
               {"\"", "unterminated quote in path"}};
  for (const auto& c : cases) {
    const auto r = split_path_argument(c.args, LEADING);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), c.error);
    const auto whole = split_path_argument(c.args, WHOLE_FULL);
    ASSERT_TRUE(whole.has_value()) << c.args;
    EXPECT_EQ(whole->path, c.args);
  }
}

}  // namespace
}  // namespace kv

// The one rule for a file path in a verb's arguments, in the two forms the programs use.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace kv {

enum class PathForm {
  // The heads-up verbs: a double-quoted text (blanks allowed, no escapes) or the first
  // word is the path; the options follow.
  LeadingWord,
  // The three-way verbs: the whole text, as given, is the path; only a text that ends
  // with one blank and the trailing flag word has the flag split off.
  WholeText,
};

struct PathRule {
  PathForm form = PathForm::LeadingWord;
  std::string_view trailing_flag;  // WholeText only (empty: no flag)
};

struct PathArgument {
  std::string path;
  // LeadingWord: the text after the path, trimmed. WholeText: the flag when it was
  // given, else empty.
  std::string rest;
};

// LeadingWord errors: "expected a file path" (empty or blank text), "unterminated quote
// in path". WholeText never fails: an empty path is left to the verb, which names its
// own usage ("a b full" with the flag "full" is the path "a b" and the flag; the text
// before the flag is trimmed; "full" alone is a path).
std::expected<PathArgument, std::string> split_path_argument(std::string_view args, PathRule rule = {});

}  // namespace kv

// The one rule for a file path as the first argument of a verb: a double-quoted text
// (blanks allowed, no escapes) or the first word; the options follow.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace kv {

struct PathArgument {
  std::string path;
  std::string rest;  // the text after the path, trimmed
};

// Errors: "expected a file path" (empty or blank text), "unterminated quote in path".
std::expected<PathArgument, std::string> split_path_argument(std::string_view args);

}  // namespace kv

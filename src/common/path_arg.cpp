// Path arguments of the file verbs.
#include "common/path_arg.h"

#include "common/text.h"

namespace kv {

namespace {

// The flag is split off only when the text is longer than the flag, ends with it, and has a blank
// just before it: with flag "full", "a b full" gives path "a b" and rest "full".
PathArgument whole_text_path(std::string_view args, std::string_view flag) {
  if (!flag.empty() && args.size() > flag.size() && args.ends_with(flag) && args[args.size() - flag.size() - 1] == ' ')
    return PathArgument{std::string(trim_ws(args.substr(0, args.size() - flag.size() - 1))), std::string(flag)};
  return PathArgument{std::string(args), std::string()};
}

}  // namespace

std::expected<PathArgument, std::string> split_path_argument(std::string_view args, PathRule rule) {
  if (rule.form == PathForm::WholeText) return whole_text_path(args, rule.trailing_flag);
  const std::string_view text = trim_ws(args);
  if (text.empty()) return std::unexpected(std::string("expected a file path"));
  // A quoted path runs to the next quote, with no escapes; the trimmed text after that quote is
  // the rest, so "\"my file\" -x" gives "my file" and "-x".
  if (text.front() == '"') {
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated quote in path"));
    return PathArgument{std::string(text.substr(1, close - 1)), std::string(trim_ws(text.substr(close + 1)))};
  }
  const FirstSplit split = split_first_ws(text);
  return PathArgument{std::string(split.head), std::string(trim_ws(split.rest))};
}

}  // namespace kv

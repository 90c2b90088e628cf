// Path arguments of the file verbs.
#include "headsup/upi/path_arg.h"

#include "common/text.h"

namespace kv {

// A leading quote takes the text up to the next quote, with no escapes, so `"a b" x` gives the
// path "a b" and the rest "x". Without a quote, the path is the first whitespace-separated word.
std::expected<PathArgument, std::string> split_path_argument(std::string_view args) {
  const std::string_view text = trim_ws(args);
  if (text.empty()) return std::unexpected(std::string("expected a file path"));
  if (text.front() == '"') {
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated quote in path"));
    return PathArgument{std::string(text.substr(1, close - 1)), std::string(trim_ws(text.substr(close + 1)))};
  }
  const FirstSplit split = split_first_ws(text);
  return PathArgument{std::string(split.head), std::string(trim_ws(split.rest))};
}

}  // namespace kv

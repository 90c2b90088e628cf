/*
 * Thin wrappers over the common parse_u64 and parse_f64 readers, plus the count readers that
 * attach each verb's own refusal text, a list formatter, and the save_strategies argument split.
 */
#include "multiway/upi/tokens.h"

#include <cmath>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/path_arg.h"
#include "common/text.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

std::optional<uint64_t> parse_count(std::string_view token) {
  auto v = parse_u64(token);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<double> parse_number(std::string_view token) {
  auto v = parse_f64(token);
  if (!v) return std::nullopt;
  return *v;
}

std::expected<std::optional<uint64_t>, std::string> parse_card_count(std::string_view token) {
  if (token == "all" || token == "off") return std::optional<uint64_t>{};
  const auto n = parse_count(token);
  // The < 1 test refuses 0, so only the words all and off can stand for no count.
  if (!n || *n < 1) return std::unexpected(std::string(token) + ": a card count >= 1, or all");
  return std::optional<uint64_t>(*n);
}

std::expected<uint64_t, std::string> parse_bucket_count(std::string_view token) {
  std::string_view digits = token;
  while (!digits.empty() && (digits.front() == 'k' || digits.front() == 'K')) digits.remove_prefix(1);
  const auto n = parse_count(digits);
  if (!n || *n < 1)
    return std::unexpected(std::string(token) +
                           ": a bucket count like k50 (exact and strength are the other settings)");
  return *n;
}

std::expected<uint64_t, std::string> parse_schedule_iteration(std::string_view token) {
  const auto n = parse_count(token);
  if (!n || *n < 1 || *n > 1000000) {
    std::string text = "show_dcfr_schedule: bad iteration ";
    // Unlike the other readers here, this refusal quotes the token only after push_sanitized has
    // cut it to 32 characters.
    push_sanitized(token, 32, text);
    text += " (1 to 1000000)";
    return std::unexpected(text);
  }
  return *n;
}

std::expected<double, std::string> parse_chip_token(std::string_view token) {
  const auto v = parse_number(token);
  if (!v) return std::unexpected(std::string(token) + ": " + ERR_INVALID_FLOAT);
  return *v;
}

std::vector<std::string> format_numbers_or_dash(const std::vector<double>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // Output keeps the input's order and length, so each text lines up with its value's position.
  for (double v : values) out.push_back(std::isfinite(v) ? fmt_f64(v) : "-");
  return out;
}

bool contains_failed(std::string_view text) { return text.find("FAILED") != std::string_view::npos; }

SaveStrategiesArgs save_strategies_args(std::string_view rest) {
  // The whole-text form never fails.
  const PathArgument a = *split_path_argument(rest, PathRule{.form = PathForm::WholeText, .trailing_flag = "full"});
  // full comes from whether anything is left after the path, not from the text that is left.
  return SaveStrategiesArgs{a.path, !a.rest.empty()};
}

}  // namespace kv::mw

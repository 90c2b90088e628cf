// Small readers and text helpers shared by the three-way verbs.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multiway/save/spot_text.h"  // push_sanitized, player_labels

namespace kv::mw {

// An unsigned decimal count: an optional '+', then ASCII digits only.
std::optional<uint64_t> parse_count(std::string_view token);
// A number in decimal text (sign, fraction, exponent; inf, infinity, nan in any case).
std::optional<double> parse_number(std::string_view token);

// "all" or "off" (absent: every card), or a count of at least 1;
// else "{token}: a card count >= 1, or all".
std::expected<std::optional<uint64_t>, std::string> parse_card_count(std::string_view token);
// Leading 'k'/'K' letters, then a count of at least 1 ("k50", "kk50", "50", "k+50");
// else "{token}: a bucket count like k50 (exact and strength are the other settings)".
std::expected<uint64_t, std::string> parse_bucket_count(std::string_view token);
// A count from 1 to 1000000;
// else "show_dcfr_schedule: bad iteration {token, sanitized, 32 characters} (1 to 1000000)".
std::expected<uint64_t, std::string> parse_schedule_iteration(std::string_view token);
// A number; else "{token}: invalid float literal".
std::expected<double, std::string> parse_chip_token(std::string_view token);

// Each finite value as its number text, NaN and infinities as "-".
std::vector<std::string> format_numbers_or_dash(const std::vector<double>& values);
// The text contains "FAILED".
bool contains_failed(std::string_view text);

}  // namespace kv::mw

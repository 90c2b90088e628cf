// The input verbs that describe the spot: board, ranges, betting lines, pot, stack, rake.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "headsup/upi/verb.h"

namespace kv {

// "OOP" -> 0, "IP" -> 1, compared after ASCII upper-casing; else "unknown position: {}"
// with the upper-cased word.
std::expected<int, std::string> parse_position(std::string_view word);
// The board text of set_board and load_tree onto (white space removed, two bytes per
// card); card count and repeats are the caller's checks.
std::expected<std::vector<Card>, std::string> parse_board_text(std::string_view args);

// The largest pot, stack or rake cap in chips, either way. Payoffs are summed over
// every pair of hands (weights at most MAX_RANGE_WEIGHT each) and over the
// iterations of a solve in single precision; chip figures up to this bound keep every
// such sum finite.
inline constexpr double MAX_CHIP_FIGURE = 1e18;

// A chip figure the solver can work with: finite and within MAX_CHIP_FIGURE.
bool usable_chip_figure(double v);

KV_VERB(verb_set_board);
KV_VERB(verb_set_range);
KV_VERB(verb_add_line);
KV_VERB(verb_remove_line);
KV_VERB(verb_clear_lines);
KV_VERB(verb_set_pot);
KV_VERB(verb_set_eff_stack);
KV_VERB(verb_set_rake);

}  // namespace kv

// The input verbs that describe the spot: board, ranges, betting lines, pot, stack, rake.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/parse.h"

#include "common/cards.h"
#include "headsup/upi/verb.h"

namespace kv {

// "OOP" -> 0, "IP" -> 1, compared after ASCII upper-casing; else "unknown position: {}"
// with the upper-cased word.
std::expected<int, std::string> parse_position(std::string_view word);
// The board text of set_board and load_tree onto (white space removed, two bytes per
// card); card count and repeats are the caller's checks.
std::expected<std::vector<Card>, std::string> parse_board_text(std::string_view args);

// A rake set_rake accepts: a fraction from 0 up to (not including) 1 and a cap that is a
// usable chip figure, not negative.
bool usable_rake(double fraction, double cap);

// The setup values a save file carries, checked by the rules of the verbs that set
// them (set_pot, set_eff_stack, set_rake): the first one refused, named, as in "the
// file's pot is nan, not a chip amount"; nothing when all pass.
std::optional<std::string> saved_setup_refusal(double pot, double eff_stack, double rake_fraction, double rake_cap);

KV_VERB(verb_set_board);
KV_VERB(verb_set_range);
KV_VERB(verb_add_line);
KV_VERB(verb_remove_line);
KV_VERB(verb_clear_lines);
KV_VERB(verb_set_pot);
KV_VERB(verb_set_eff_stack);
KV_VERB(verb_set_rake);

}  // namespace kv

// The input verbs: they change only the session's stored inputs (and, for set_rake, the
// rake of a built depth-engine tree). A failing verb changes nothing.
#include "headsup/upi/verbs_input.h"

#include <cmath>
#include <limits>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/range.h"
#include "common/text.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/slot_engine.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Every white-space token as a number; the first that does not parse gives the parser's text.
std::expected<std::vector<double>, std::string> parse_numbers(std::string_view args) {
  std::vector<double> values;
  for (std::string_view token : split_ws(args)) {
    auto v = parse_f64(token);
    if (!v) return fail(v.error());
    values.push_back(*v);
  }
  return values;
}

// Chip totals of add_line and remove_line: each rounded half away from zero and
// saturated into 64 bits (NaN gives 0). `finite` says whether every value was finite.
struct ChipTotals {
  BettingLine totals;
  bool finite = true;
};

std::expected<ChipTotals, std::string> parse_chip_totals(std::string_view args) {
  auto values = parse_numbers(args);
  if (!values) return fail(values.error());
  ChipTotals out;
  for (double v : *values) {
    if (!std::isfinite(v)) out.finite = false;
    out.totals.push_back(saturating_i64(std::round(v)));
  }
  return out;
}

bool any_negative(const BettingLine& line) {
  for (int64_t v : line)
    if (v < 0) return true;
  return false;
}

// The refusal of a pot or stack outside the usable range.
std::string chip_figure_error(std::string_view verb, std::string_view what, double v) {
  return std::string(verb) + ": " + fmt_f64(v) + " is out of range: " + std::string(what) +
         " must be finite and at most " + fmt_f64(MAX_CHIP_FIGURE) + " chips either way";
}

}  // namespace

namespace {

// A stack of no chips is a tree of checks only; a negative one is no stack.
bool usable_stack(double v) { return usable_chip_figure(v) && v >= 0.0; }

// A figure as a refusal names it: "nan" for a value that is no number.
std::string figure_text(double v) { return std::isnan(v) ? std::string("nan") : fmt_f64(v); }

}  // namespace

// Written so that NaN fails every test: a cap that is not a number is refused instead
// of silently meaning no rake; so is an infinite one.
bool usable_rake(double fraction, double cap) {
  return fraction >= 0.0 && fraction < 1.0 && cap >= 0.0 && usable_chip_figure(cap);
}

std::optional<std::string> saved_setup_refusal(double pot, double eff_stack, double rake_fraction, double rake_cap) {
  if (!usable_chip_figure(pot)) return "the file's pot is " + figure_text(pot) + ", not a chip amount";
  if (!usable_stack(eff_stack))
    return "the file's effective stack is " + figure_text(eff_stack) + ", not a chip amount";
  if (!(rake_fraction >= 0.0 && rake_fraction < 1.0))
    return "the file's rake fraction is " + figure_text(rake_fraction) + ", not a fraction from 0 up to 1";
  if (!usable_rake(rake_fraction, rake_cap))
    return "the file's rake cap is " + figure_text(rake_cap) + ", not a chip amount";
  return std::nullopt;
}

std::expected<int, std::string> parse_position(std::string_view word) {
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "OOP") return 0;
  if (upper == "IP") return 1;
  return fail("unknown position: " + upper);
}

std::expected<std::vector<Card>, std::string> parse_board_text(std::string_view args) { return parse_board(args); }

// set_board <cards>: replaces the board (3 to 5 distinct cards, in the order given).
KV_VERB(verb_set_board) {
  auto cards = parse_board_text(args);
  if (!cards) return fail(cards.error());
  if (cards->size() < 3 || cards->size() > 5)
    return fail("set_board: " + fmt_u64(cards->size()) + " cards; a board is 3 (flop), 4 (turn) or 5 (river)");
  CardMask seen = 0;
  for (Card c : *cards) {
    if (seen & card_bit(c)) return fail("set_board: " + std::string(args) + " repeats a card");
    seen |= card_bit(c);
  }
  session.board = std::move(*cards);
  return ok_reply(verb);
}

// set_range <pos> <1326 weights>: replaces one player's range.
KV_VERB(verb_set_range) {
  const FirstSplit split = split_first_ws(args);
  if (!split.has_rest) return fail("set_range needs a position and 1326 weights");
  auto player = parse_position(split.head);
  if (!player) return fail(player.error());
  auto range = parse_range_weights(split.rest);
  if (!range) return fail(range.error());
  session.ranges[*player] = *range;
  return ok_reply(verb);
}

// add_line <chip total>...: appends one betting line of cumulative chip totals.
KV_VERB(verb_add_line) {
  auto line = parse_chip_totals(args);
  if (!line) return fail(line.error());
  // An infinite or NaN total would otherwise saturate or turn into 0 unnoticed.
  if (!line->finite) return fail("add_line: chip totals must be finite numbers");
  if (any_negative(line->totals)) return fail("add_line: chip totals cannot be negative");
  session.lines.push_back(std::move(line->totals));
  return ok_reply(verb);
}

// remove_line <chip total>...: appends a record that removes that line at build_tree.
KV_VERB(verb_remove_line) {
  auto line = parse_chip_totals(args);
  if (!line) return fail(line.error());
  if (line->totals.empty() || any_negative(line->totals))
    return fail("remove_line needs the line's chip totals (none negative)");
  if (classify_last_action(line->totals) == LastActionClass::Fold)
    return fail("remove_line: a fold cannot be removed here (fold stays at every node facing a bet)");
  session.lines.push_back(removal_record(line->totals));
  return ok_reply(verb);
}

// clear_lines: forgets every betting line; arguments are ignored.
KV_VERB(verb_clear_lines) {
  session.lines.clear();
  return ok_reply(verb);
}

// set_pot <number>...: the starting pot is the sum of the numbers, left to right.
KV_VERB(verb_set_pot) {
  auto values = parse_numbers(args);
  if (!values) return fail(values.error());
  double sum = -0.0;
  for (double v : *values) sum += v;
  // Also a sum that overflows, as 1e308 1e308 does.
  if (!usable_chip_figure(sum)) return fail(chip_figure_error(verb, "a pot", sum));
  session.pot = sum;
  return ok_reply(verb);
}

// set_eff_stack <number>: the effective stack, the all-in cap of the next tree.
KV_VERB(verb_set_eff_stack) {
  auto v = parse_f64(args);
  if (!v) return fail(v.error());
  if (!usable_chip_figure(*v)) return fail(chip_figure_error(verb, "a stack", *v));
  if (!usable_stack(*v))
    return fail(std::string(verb) + ": " + fmt_f64(*v) + " is out of range: a stack is not negative");
  session.eff_stack = *v;
  return ok_reply(verb);
}

// set_rake <fraction> <cap>: rake for the next tree, and at once for a built depth tree.
KV_VERB(verb_set_rake) {
  const std::vector<std::string_view> tokens = split_ws(args);
  if (tokens.empty()) return fail("set_rake <fraction> <cap>");
  auto fraction = parse_f64(tokens[0]);
  if (!fraction) return fail("set_rake fraction: " + fraction.error());
  if (tokens.size() < 2) return fail("set_rake <fraction> <cap>");
  auto cap = parse_f64(tokens[1]);
  if (!cap) return fail("set_rake cap: " + cap.error());
  const double f = *fraction;
  const double c = *cap;
  if (!usable_rake(f, c)) return fail("set_rake: implausible parameters " + fmt_f64(f) + " " + fmt_f64(c));
  session.rake_on = f > 0.0;
  session.rake_fraction = f;
  session.rake_cap = c;
  if (auto applied = apply_rake_to_slot(session.tree, f, c); !applied) return fail(applied.error());
  return ok_reply(verb);
}

}  // namespace kv

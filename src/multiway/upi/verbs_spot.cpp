// The spot setting verbs: each reads its own words and stores; nothing is checked
// against the other settings until a Spot is assembled, and a held solver keeps the
// spot it was built from.
#include <bit>
#include <cmath>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/range.h"
#include "common/text.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

namespace {

bool finite_not_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

// A chip figure past the bound both programs keep: payoff sums of a solve stay finite
// only below it.
std::string too_many_chips(std::string_view what, double v) {
  return std::string(what) + " must be at most " + fmt_f64(MAX_CHIP_FIGURE) + " chips, got " + fmt_f64(v);
}

// Reads every word as a number; the first that is not one, or is not finite and
// >= 0, ends the read with its refusal ("the pot" / "a stack" in the second text).
std::expected<std::vector<double>, std::string> read_amounts(std::string_view rest, std::string_view what) {
  const std::vector<std::string_view> words = split_ws(rest);
  std::vector<double> values;
  for (std::string_view w : words) {
    auto v = parse_chip_token(w);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(*v);
  }
  for (double v : values) {
    if (!finite_not_negative(v))
      return std::unexpected(std::string(what) + " must be finite and >= 0, got " + fmt_f64(v));
    if (!usable_chip_figure(v)) return std::unexpected(too_many_chips(what, v));
  }
  return values;
}

}  // namespace

// set_bb <chips>: the big blind, the smallest bet and raise increment.
KV_MW_VERB(verb_set_bb) {
  const auto v = parse_number(rest);
  if (!v) return fail("set_bb <chips in one big blind>");
  if (!(std::isfinite(*v) && *v > 0.0)) return fail("set_bb needs a positive chip amount");
  if (!usable_chip_figure(*v)) return fail(too_many_chips("the big blind", *v));
  session.bb = *v;
  return ok();
}

// set_pot [<chips>...]: the starting pot, the sum of the words (none: -0).
KV_MW_VERB(verb_set_pot) {
  auto values = read_amounts(rest, "the pot");
  if (!values) return fail(std::move(values.error()));
  double sum = -0.0;
  for (double v : *values) sum += v;
  // Also a sum of words that each pass, as 1e18 1e18 is.
  if (!usable_chip_figure(sum)) return fail(too_many_chips("the pot", sum));
  session.pot = sum;
  return ok();
}

// set_stacks <chips>...: one stack per player (the count is checked at assembly).
KV_MW_VERB(verb_set_stacks) {
  auto values = read_amounts(rest, "a stack");
  if (!values) return fail(std::move(values.error()));
  session.stacks = std::move(*values);
  return ok();
}

// set_board <cards>: three to five distinct cards.
KV_MW_VERB(verb_set_board) {
  const auto cards = read_board_text(rest);
  if (!cards) return fail("bad board " + std::string(rest));
  if (cards->size() < 3 || cards->size() > 5) return fail("board must be 3 (flop), 4 (turn) or 5 (river) cards");
  if (std::popcount(card_mask(*cards)) != static_cast<int>(cards->size()))
    return fail("board " + std::string(rest) + " repeats a card");
  session.board = *cards;
  return ok();
}

// set_range P<k> <1326 weights>: one player's range, in combination order.
KV_MW_VERB(verb_set_range) {
  const FirstSplit split = split_first_ws(rest);
  if (!split.has_rest) return fail("set_range P<k> <1326 weights>");
  const auto player = parse_player(split.head);
  if (!player) return fail(player.error());
  auto range = parse_range_weights(split.rest);
  if (!range) {
    // Past its number and count checks the reader refuses weights too large for
    // single precision; an infinite weight gets this verb's own finiteness text like
    // any other bad weight, in combination order.
    if (range.error().starts_with("range weight ")) {
      for (std::string_view w : split_ws(split.rest)) {
        const auto v = parse_number(w);
        if (v && !finite_not_negative(*v)) return fail("range weights must be finite and >= 0, got " + fmt_f64(*v));
      }
    }
    return fail(range.error());
  }
  for (double w : *range)
    if (!finite_not_negative(w)) return fail("range weights must be finite and >= 0, got " + fmt_f64(w));
  session.ranges[*player] = *range;
  return ok();
}

// set_players 2|3.
KV_MW_VERB(verb_set_players) {
  const auto n = parse_count(rest);
  if (!n) return fail("set_players 2|3");
  if (*n != 2 && *n != 3) return fail("2 or 3 players (4+ needs a different showdown evaluator)");
  session.players = *n;
  return ok();
}

// set_folded [P<k>...]: the players who folded before the spot (none: nobody).
KV_MW_VERB(verb_set_folded) {
  session.folded = 0;
  for (std::string_view w : split_ws(rest)) {
    const auto k = parse_player(w);
    if (!k) return fail(k.error());
    session.folded |= static_cast<uint8_t>(1u << *k);
  }
  return ok();
}

// set_buckets exact | turn exact|k<N> | river exact|strength|k<N>.
KV_MW_VERB(verb_set_buckets) {
  static constexpr const char* USAGE =
      "set_buckets river exact|strength|k<N> | set_buckets turn exact|k<N> | set_buckets exact";
  const std::vector<std::string_view> words = split_ws(rest);
  auto is_exact = [](std::string_view w) { return w == "exact" || w == "none"; };
  if (words.size() == 1) {
    if (!is_exact(words[0])) return fail(USAGE);
    session.buckets.turn_mode = 0;
    session.buckets.river_mode = 0;
    return ok();
  }
  if (words.size() != 2) return fail(USAGE);
  if (words[0] == "turn") {
    if (is_exact(words[1])) {
      session.buckets.turn_mode = 0;
      session.buckets.turn_k = 0;
      return ok();
    }
    const auto k = parse_bucket_count(words[1]);
    if (!k) return fail(k.error());
    session.buckets.turn_mode = 1;
    session.buckets.turn_k = *k;
    return ok();
  }
  if (words[0] == "river") {
    if (is_exact(words[1])) {
      session.buckets.river_mode = 0;
      return ok();
    }
    if (words[1] == "strength" || words[1] == "groups") {
      session.buckets.river_mode = 1;
      session.buckets.river_k = 0;
      return ok();
    }
    const auto k = parse_bucket_count(words[1]);
    if (!k) return fail(k.error());
    session.buckets.river_mode = 1;
    session.buckets.river_k = *k;
    return ok();
  }
  return fail(USAGE);
}

// set_positions <label>...: seat labels in action order, one to three.
KV_MW_VERB(verb_set_positions) {
  const std::vector<std::string_view> words = split_ws(rest);
  if (words.empty() || words.size() > 3)
    return fail("set_positions <label> <label> [<label>]: one per player, action order");
  session.positions.assign(words.begin(), words.end());
  return ok();
}

// set_accumulators 16|f32: the storage of the next build.
KV_MW_VERB(verb_set_accumulators) {
  if (rest == "16" || rest == "acc16" || rest == "16-bit") {
    session.acc16 = true;
  } else if (rest == "32" || rest == "f32") {
    session.acc16 = false;
  } else {
    return fail("set_accumulators 16|f32");
  }
  return ok();
}

// set_isomorphism on|off: suit symmetries in the next build.
KV_MW_VERB(verb_set_isomorphism) {
  if (rest == "on" || rest == "1") {
    session.isomorphism = true;
  } else if (rest == "off" || rest == "0") {
    session.isomorphism = false;
  } else {
    return fail("set_isomorphism on|off");
  }
  return ok();
}

}  // namespace kv::mw

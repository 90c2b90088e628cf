// set_street: the bet and raise sizes, raise cap, all-in and all-in gate of one
// street, or one seat's own size lists on a street.
//   set_street <i> [bet <v>...] [raise <v>...] [cap <v>] [allin [<v>]] [allin_below <v>]
//   set_street <i> P<k> [bet [<v>...|none]] [raise [<v>...|none]]
//   set_street <i> P<k> shared
#include <cmath>

#include "common/numtext.h"
#include "common/text.h"
#include "multiway/tree/spot.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

namespace {

using Tokens = std::vector<std::string_view>;

// One key and the numbers after it; `next` is the index of the token that ended them.
struct KeyValues {
  std::string_view key;
  std::vector<double> values;
  std::size_t next = 0;
};

// Reads numbers after tokens[at] until one fails parse_number. For example,
// ["bet","0.5","1","raise","2"] at 0 gives key bet, values 0.5 and 1, and next 3. The key token is
// never parsed, so a number in key position ends up an unknown key.
KeyValues read_key(const Tokens& tokens, std::size_t at) {
  KeyValues kv;
  kv.key = tokens[at];
  std::size_t i = at + 1;
  for (; i < tokens.size(); ++i) {
    const auto v = parse_number(tokens[i]);
    if (!v) break;
    kv.values.push_back(*v);
  }
  kv.next = i;
  return kv;
}

// NaN fails both tests; infinities fail the first.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

Reply street_form(ThreeWaySession& session, uint64_t street, const Tokens& tokens) {
  StreetSettings settings;
  std::optional<double> gate;
  for (std::size_t at = 0; at < tokens.size();) {
    KeyValues kv = read_key(tokens, at);
    at = kv.next;
    const std::string key(kv.key);
    // Sizes and the gate must be above 0. Cap and allin only need to be finite and not negative,
    // so 0 is allowed for them.
    const bool sizes = key == "bet" || key == "raise" || key == "allin_below";
    for (double v : kv.values) {
      const bool usable = sizes ? positive_finite(v) : (std::isfinite(v) && !(v < 0.0));
      if (!usable) return fail(key + ": " + fmt_f64(v) + " is not a usable value");
    }
    // The length limit applies to every key, cap and allin included, even though those use only
    // their first value.
    if (kv.values.size() > MAX_SIZE_LIST)
      return fail(key + ": " + fmt_u64(kv.values.size()) + " values; a list has at most " + fmt_u64(MAX_SIZE_LIST));
    // A key repeated on one line overwrites its earlier list, so the last one counts.
    if (key == "bet") {
      settings.bet = kv.values;
    } else if (key == "raise") {
      settings.raise = kv.values;
    } else if (key == "cap") {
      if (kv.values.empty()) {
        // cap with no number gives a cap of 0 raises.
        settings.cap = 0;
      } else {
        const double v = kv.values.front();
        if (v > static_cast<double>(MAX_RAISE_CAP))
          return fail("cap " + fmt_f64(v) + ": a street allows at most " + fmt_u64(MAX_RAISE_CAP) + " raises");
        // The fraction is dropped: 2.7 allows 2 raises, 0.5 none.
        settings.cap = static_cast<uint64_t>(v);  // finite, 0..8 here
      }
    } else if (key == "allin") {
      // allin alone turns it on; allin 0 turns it off, and any other number turns it on.
      settings.allin = kv.values.empty() || kv.values.front() != 0.0;
    } else if (key == "allin_below") {
      if (kv.values.empty()) return fail("allin_below <percent of the pot after the call>");
      gate = kv.values.front();
    } else {
      return fail("unknown street key " + key);
    }
  }
  // Checked after every key has been read, so "allin_below 50 allin 1" is accepted in that order.
  if (gate && !settings.allin) return fail("allin_below gates the street's all-in: set it with allin 1");
  // A fresh StreetSettings replaces the whole street, so keys not named on this line go back to
  // their defaults.
  if (session.streets.size() <= street) session.streets.resize(street + 1);
  session.streets[street] = std::move(settings);
  // Setting a street also drops every seat override on it, so seat forms for that street must come
  // after the street form.
  if (street < session.seat_sizes.size()) session.seat_sizes[street].clear();
  // The gate list grows only when a gate is given. An existing entry is overwritten, with nullopt
  // when this line named no gate.
  if (gate || street < session.allin_gates.size()) {
    if (session.allin_gates.size() <= street) session.allin_gates.resize(street + 1);
    session.allin_gates[street] = gate;
  }
  return ok();
}

Reply seat_form(ThreeWaySession& session, uint64_t street, uint64_t seat, const Tokens& tokens) {
  if (tokens.empty())
    return fail("set_street <i> P<k> [bet <fractions>] [raise <fractions>] | set_street <i> P<k> shared");
  // Both lists are grown before the tokens are read, so even "shared" or a refused line leaves
  // them enlarged with empty entries.
  if (session.seat_sizes.size() <= street) session.seat_sizes.resize(street + 1);
  auto& seats = session.seat_sizes[street];
  if (seats.size() <= seat) seats.resize(seat + 1);
  if (tokens.size() == 1 && tokens[0] == "shared") {
    // The seat loses its own lists and uses the street's again.
    seats[seat].reset();
    return ok();
  }
  SeatSizes sizes;
  for (std::size_t at = 0; at < tokens.size();) {
    KeyValues kv = read_key(tokens, at);
    at = kv.next;
    // A "none" after a key is skipped, leaving that key with an empty list. For example, "bet none
    // raise 2" gives an empty bet list and a raise of 2.
    if (at < tokens.size() && tokens[at] == "none") ++at;
    const std::string key(kv.key);
    for (double v : kv.values)
      if (!positive_finite(v)) return fail(key + ": " + fmt_f64(v) + " is not a usable size");
    if (kv.values.size() > MAX_SIZE_LIST)
      return fail(key + ": " + fmt_u64(kv.values.size()) + " sizes; a list has at most " + fmt_u64(MAX_SIZE_LIST));
    if (key == "bet") {
      sizes.bet = kv.values;
    } else if (key == "raise") {
      sizes.raise = kv.values;
    } else if (key == "cap" || key == "allin" || key == "allin_below") {
      return fail(key + " is the street's, not a seat's: set_street " + fmt_u64(street) + " " + key + " ...");
    } else {
      return fail("unknown seat key " + key + " (bet, raise)");
    }
  }
  // The seat's lists are replaced as a whole; a key not named keeps SeatSizes' default.
  seats[seat] = std::move(sizes);
  return ok();
}

}  // namespace

// set_street: one street's betting, or one seat's sizes on it (forms above).
KV_MW_VERB(verb_set_street) {
  const Tokens tokens = split_ws(rest);
  if (tokens.empty()) return fail("set_street <index> ...");
  const auto street = parse_count(tokens[0]);
  if (!street) return fail("set_street <index> ...");
  // The index is bounded here, before street_form or seat_form resize the lists with it.
  if (*street >= MAX_STREETS)
    return fail("set_street " + fmt_u64(*street) + ": a tree has streets 0 to " + fmt_u64(MAX_STREETS - 1));
  // A second token beginning with P or p selects the seat form, and parse_player then limits it to
  // P0 through P2.
  if (tokens.size() >= 2 && (tokens[1].front() == 'P' || tokens[1].front() == 'p')) {
    const auto seat = parse_player(tokens[1]);
    if (!seat) return fail(seat.error());
    return seat_form(session, *street, *seat, Tokens(tokens.begin() + 2, tokens.end()));
  }
  return street_form(session, *street, Tokens(tokens.begin() + 1, tokens.end()));
}

}  // namespace kv::mw

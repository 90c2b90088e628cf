/*
 * Prints a validated spot's betting structure as JSON lines, one per betting node. A worklist of
 * line keys (street, contributions before the street, folded seats) starts at street 0 with
 * nothing contributed. Each key is built as a one-street tree and its nodes are printed in node
 * order. Each showdown terminal before the last street finds or appends the key that continues it,
 * so a line's number is its worklist position and each distinct key is built and printed once.
 */
#include "multiway/tree/betting_dump.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/numtext.h"
#include "multiway/tree/size_check.h"

namespace kv {

namespace {

// Rounds before formatting, so every chip figure in the dump goes through round_chips.
std::string chips_text(double x) { return fmt_f64(round_chips(x)); }

// The chips a call adds at a decision node of a line: the largest live
// contribution less the actor's own, capped by what the actor has left.
double call_amount(const ThreeWayTree& line, std::size_t i) {
  const auto& c = line.nodes.contrib(i);
  const uint8_t live = live_seats(line.spot.players, line.nodes.folded(i));
  double top = 0.0;
  for (uint64_t k = 0; k < line.spot.players; ++k)
    if (live & (1u << k)) top = std::max(top, c[k]);
  const uint64_t a = line.nodes.actor(i);
  // The call is capped by what the actor has left in the one-street spot, whose stacks are already
  // net of earlier streets. Example: contributions {10, 25, 0} with seats 0 and 1 live and actor 0
  // holding 20: top is 25, and the call is min(15, 20 - 10) = 10.
  return std::min(top - c[a], line.spot.stacks[a] - c[a]);
}

}  // namespace

// Scales to millionths before std::round, so 2.3333333 becomes 2333333.3, rounds to 2333333 and
// prints as 2.333333.
double round_chips(double x) { return std::round(x * 1'000'000.0) / 1'000'000.0; }

std::expected<std::vector<std::string>, std::string> dump_betting_lines(const Spot& spot) {
  if (auto ok = validate_spot(spot); !ok) return std::unexpected(ok.error());
  // The count context carries the completed board and the one-street spot of a key.
  const CountContext ctx = make_count_context(spot);
  std::vector<LineKey> work{LineKey{0, {0.0, 0.0, 0.0}, spot.folded}};
  std::unordered_map<LineKey, uint64_t, LineKeyHash> numbers{{work[0], 0}};
  std::vector<std::string> out;

  // An index loop, because work grows while it is walked; the key is copied, since appending may
  // reallocate work.
  for (std::size_t k = 0; k < work.size(); ++k) {
    const LineKey key = work[k];
    const Spot one = line_spot(ctx, key);
    const ThreeWayTree line = build_betting_tree(one, LINE_NODE_LIMIT);
    if (line.truncated)
      return std::unexpected("street " + fmt_u64(key.street) + ": more than " + fmt_u64(LINE_NODE_LIMIT) +
                             " nodes for one line");
    // Terminals on the last street have no line to continue into, so their next is null.
    const bool last_street = key.street + 1 >= spot.streets.size();
    const std::string head = "{\"s\":" + fmt_u64(key.street) + ",\"k\":" + fmt_u64(k) + ",\"n\":";
    for (std::size_t i = 0; i < line.nodes.size(); ++i) {
      const auto& nc = line.nodes.contrib(i);
      const uint8_t folded = line.nodes.folded(i);
      std::string s = head + fmt_u64(i);
      const bool decision = line.nodes.kind(i) == ThreeWayNodeKind::Decision;
      s += decision ? ",\"t\":\"d\"" : ",\"t\":\"t\"";
      if (decision) s += ",\"p\":" + fmt_u64(line.nodes.actor(i));
      s += ",\"c\":[";
      for (uint64_t p = 0; p < spot.players; ++p) {
        if (p) s += ',';
        // Contributions print as totals over the whole hand: the amount before this street plus
        // this line's amount.
        s += chips_text(key.contrib[p] + nc[p]);
      }
      s += "],\"f\":" + fmt_u64(folded);
      // one.pot already holds the starting pot plus all earlier contributions, so adding this
      // line's contributions gives the whole pot.
      s += ",\"pot\":" + chips_text(((nc[0] + nc[1]) + nc[2]) + one.pot);
      if (decision) {
        s += ",\"a\":[";
        const auto actions = line.nodes.actions(i);
        for (std::size_t j = 0; j < actions.size(); ++j) {
          if (j) s += ',';
          s += "[\"";
          s += action_letter(actions[j].kind);
          s += "\",";
          switch (actions[j].kind) {
            case ActionKind::Check:
            case ActionKind::Fold:
              s += '0';
              break;
            // The action stores no call size; it is derived from the node's contributions.
            case ActionKind::Call:
              s += chips_text(call_amount(line, i));
              break;
            default:
              s += chips_text(actions[j].amount);
              break;
          }
          s += ']';
        }
        s += "],\"ch\":[";
        const auto children = line.nodes.children(i);
        for (std::size_t j = 0; j < children.size(); ++j) {
          if (j) s += ',';
          s += fmt_u64(children[j]);
        }
        s += "]}";
      } else {
        const bool showdown = line.nodes.showdown(i);
        s += showdown ? ",\"showdown\":true" : ",\"showdown\":false";
        s += ",\"next\":";
        if (showdown && !last_street) {
          const LineKey next{
              key.street + 1, {key.contrib[0] + nc[0], key.contrib[1] + nc[1], key.contrib[2] + nc[2]}, folded};
          // A fresh key gets work.size() and is appended at once, which keeps line numbers equal
          // to worklist positions. Keys match only on bit-identical contributions.
          auto [it, fresh] = numbers.try_emplace(next, work.size());
          if (fresh) work.push_back(next);
          s += fmt_u64(it->second);
        } else {
          s += "null";
        }
        s += '}';
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace kv

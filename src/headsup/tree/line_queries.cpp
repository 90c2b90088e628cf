// Small questions about betting lines, asked before lines are stored or built.
#include "headsup/tree/tree_internal.h"

namespace kv {

using namespace tree_detail;

// The -1 marker comes first so the record can never be mistaken for an ordinary line; reserving
// size + 1 avoids a reallocation.
Line removal_record(std::span<const int64_t> line) {
  Line r;
  r.reserve(line.size() + 1);
  r.push_back(-1);
  r.insert(r.end(), line.begin(), line.end());
  return r;
}

// Replays each ordinary line with commitments c and actor p, and skips empty lines and removal
// records. A call closes the street and hands the action back to player 0. A line stops being
// checked at its first amount below the total it must match.
std::optional<SubminRaise> find_submin_raise(std::span<const Line> lines, int64_t cap) {
  for (const Line& line : lines) {
    if (line.empty() || line[0] == -1) continue;
    std::array<int64_t, 2> c{0, 0};
    int p = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const int64_t a = line[i], own = c[p], opp = c[1 - p];
      if (own >= opp) {  // not facing a bet
        if (a == own) {
          p = 1 - p;
        } else if (a < own) {
          break;
        } else {
          c[p] = a;
          p = 1 - p;
        }
      } else {  // facing a bet
        if (a == opp) {
          c[p] = a;
          p = 0;
        } else if (a < opp) {
          break;
        } else {
          // The minimum raise repeats the last raise size. For example, own 10 and opp 30 give an
          // increment of 20 and a minimum of 50, so a raise to 40 below the cap is reported.
          const int64_t increment = sat_sub_i64(opp, own);
          if (a < cap && sat_sub_i64(a, opp) < increment)
            return SubminRaise{line, i, a, opp, sat_add_i64(opp, increment)};
          c[p] = a;
          p = 1 - p;
        }
      }
    }
  }
  return std::nullopt;
}

LastActionClass classify_last_action(std::span<const int64_t> line) {
  if (line.empty()) return LastActionClass::Illegal;
  std::array<int64_t, 2> c{0, 0};
  int p = 0;
  LastActionClass cls = LastActionClass::Illegal;
  for (size_t i = 0; i < line.size(); ++i) {
    const int64_t a = line[i], own = c[p], opp = c[1 - p];
    const bool facing = opp > own;
    if (!facing && a == own) {
      cls = LastActionClass::Check;
      p = 1 - p;
    } else if (facing && a == opp) {
      cls = LastActionClass::Call;
      c[p] = a;
      p = 0;
    } else if (facing && a == own) {
      // Matching one's own total while facing a bet is a fold, so it must be the line's last
      // action.
      if (i + 1 != line.size()) return LastActionClass::Illegal;
      cls = LastActionClass::Fold;
    } else if (a > opp) {
      cls = LastActionClass::BetOrRaise;
      c[p] = a;
      p = 1 - p;
    } else {
      return LastActionClass::Illegal;
    }
  }
  return cls;
}

}  // namespace kv

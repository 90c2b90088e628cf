// Single-terminal payoffs: fold and showdown values over the full hand lists or over
// the opponent's live hands of one runout.
#include "headsup/depth/terminal.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

namespace {

inline unsigned checked_card(Card c) {
  if (c >= NUM_CARDS) internal_error("card " + fmt_u64(c) + " out of range in a payoff table");
  return c;
}

void check_size(std::size_t have, std::size_t need, const char* what) {
  if (have < need) {
    internal_error(std::string(what) + ": " + fmt_u64(have) + " entries, " + fmt_u64(need) + " needed");
  }
}

// The sizes only: rank_hands_on_runout lists each hand of its list at most once, by
// its number, so an order no longer than the list names no hand outside it. (Walking
// the order here would double the cost of every terminal batch's preparation.)
void check_ranking(const RunoutRanking& rank, std::size_t hands, const char* who) {
  if (rank.strength.size() != hands || rank.order.size() > hands) {
    internal_error(std::string(who) + " ranking does not match its hand list");
  }
}

// The opponent side of a sweep: the full ranking of a runout.
struct RankedOpponent {
  const RunoutRanking& rank;
  const HandList& hands;
  std::size_t size() const { return rank.order.size(); }
  uint32_t hand(std::size_t j) const { return rank.order[j]; }
  uint32_t strength(std::size_t j) const { return rank.strength[rank.order[j]]; }
  unsigned lower(std::size_t j) const { return checked_card(hands.cards[rank.order[j]][0]); }
  unsigned higher(std::size_t j) const { return checked_card(hands.cards[rank.order[j]][1]); }
};

// The opponent side of a sweep: the live hands of a runout.
struct LiveOpponent {
  const LiveHands& live;
  std::size_t size() const { return live.hands.size(); }
  uint32_t hand(std::size_t j) const { return live.hands[j]; }
  uint32_t strength(std::size_t j) const { return live.strengths[j]; }
  unsigned lower(std::size_t j) const { return checked_card(live.cards[j][0]); }
  unsigned higher(std::size_t j) const { return checked_card(live.cards[j][1]); }
};

// Per card, the summed reach of the opponent hands holding it, and the total reach.
struct CardReach {
  std::array<double, NUM_CARDS> by_card{};
  double total = 0.0;

  void add(const std::array<Card, 2>& cards, double r) {
    by_card[checked_card(cards[0])] += r;
    by_card[checked_card(cards[1])] += r;
    total += r;
  }

  // The reach of the opponent hands sharing no card with `cards`: the total less
  // both cards' sums, plus the reach of the identical hand (taken off twice).
  double unblocked(const std::array<Card, 2>& cards, double identical) const {
    return ((total - by_card[checked_card(cards[0])]) - by_card[checked_card(cards[1])]) + identical;
  }
};

void check_live(const LiveHands& live, std::size_t opp_hands) {
  if (live.strengths.size() != live.hands.size() || live.cards.size() != live.hands.size() ||
      live.index.size() != opp_hands) {
    internal_error("live opponent hands do not match the opponent's hand list");
  }
  for (const uint16_t j : live.hands) {
    if (j >= opp_hands) internal_error("live opponent hand outside the opponent's list");
  }
}

// The showdown sweep (double precision). `identical(h)` is the reach of the opponent
// hand holding exactly own hand h's cards, or 0.
template <class Opp, class Identical>
void showdown_sweep(const HandList& own, const RunoutRanking& own_rank, const Opp& opp, std::span<const float> r,
                    Identical identical, double P, double C, std::span<float> out) {
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(own.size()), 0.0f);
  const std::size_t n = opp.size();

  // Every opponent hand starts as a loss for the own hand: -C per unit of reach.
  std::array<double, NUM_CARDS> cs{};
  double S = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double rj = r[opp.hand(j)];
    const double t = C * rj;
    cs[opp.lower(j)] -= t;
    cs[opp.higher(j)] -= t;
    S += rj;
  }

  const double half = P / 2;
  const double tie_factor = half - C;
  double W = 0.0;
  std::size_t ptr = 0;
  const std::vector<uint32_t>& order = own_rank.order;
  std::size_t i = 0;
  while (i < order.size()) {
    const uint32_t g = own_rank.strength[order[i]];
    std::size_t end = i + 1;
    while (end < order.size() && own_rank.strength[order[end]] == g) ++end;

    // Weaker opponent hands: a full pot each.
    while (ptr < n && opp.strength(ptr) < g) {
      const double rj = r[opp.hand(ptr)];
      const double t = P * rj;
      cs[opp.lower(ptr)] += t;
      cs[opp.higher(ptr)] += t;
      W += rj;
      ++ptr;
    }
    // Equally strong ones: half the pot, for this group only.
    double T = 0.0;
    std::size_t tie_end = ptr;
    while (tie_end < n && opp.strength(tie_end) == g) {
      const double rj = r[opp.hand(tie_end)];
      const double t = half * rj;
      cs[opp.lower(tie_end)] += t;
      cs[opp.higher(tie_end)] += t;
      T += rj;
      ++tie_end;
    }

    const double base = (P * W + half * T) - C * S;
    for (std::size_t k = i; k < end; ++k) {
      const uint32_t h = order[k];
      const unsigned a = checked_card(own.cards[h][0]);
      const unsigned b = checked_card(own.cards[h][1]);
      const double u = identical(h);
      double v = base - cs[a];
      v = v - cs[b];
      v = v + tie_factor * u;
      out[h] = static_cast<float>(v);
    }

    // The tied hands become weaker hands of the next group.
    for (std::size_t j = ptr; j < tie_end; ++j) {
      const double t = half * static_cast<double>(r[opp.hand(j)]);
      cs[opp.lower(j)] -= t;
      cs[opp.higher(j)] -= t;
    }
    i = end;
  }
}

}  // namespace

double terminal_rake(double starting_pot, std::array<double, 2> committed, bool fold, double rake_fraction,
                     double rake_cap) {
  // A fraction that is not above 0 (NaN included) takes no rake.
  if (!(rake_fraction > 0.0)) return 0.0;
  const double base =
      fold ? starting_pot + 2.0 * std::fmin(committed[0], committed[1]) : (starting_pot + committed[0]) + committed[1];
  // fmin returns the number when the cap is NaN: a NaN cap is no cap.
  return std::fmin(rake_fraction * base, rake_cap);
}

TerminalAmounts terminal_amounts(double starting_pot, std::array<double, 2> committed, bool fold, double rake_fraction,
                                 double rake_cap, uint8_t traverser) {
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const double rake = terminal_rake(starting_pot, committed, fold, rake_fraction, rake_cap);
  TerminalAmounts a;
  a.pot = ((starting_pot + committed[0]) + committed[1]) - rake;
  a.own = committed[traverser];
  return a;
}

double fold_payoff(const TerminalAmounts& a, uint8_t folder, uint8_t traverser) {
  return folder == traverser ? -a.own : a.pot - a.own;
}

void showdown_payoffs(const HandList& own, const RunoutRanking& own_rank, const HandList& opp,
                      const RunoutRanking& opp_rank, const SameIndexTable& own_same, std::span<const float> opp_reach,
                      double pot, double own_chips, std::span<float> out) {
  check_ranking(own_rank, own.size(), "own");
  check_ranking(opp_rank, opp.size(), "opponent");
  check_size(own_same.size(), own.size(), "same-index table");
  check_size(opp_reach.size(), opp.size(), "opponent reach");
  check_size(out.size(), own.size(), "payoff output");
  const auto identical = [&](uint32_t h) -> double {
    const uint32_t e = own_same[h];
    if (e == NO_SAME_HAND) return 0.0;
    if (e >= opp.size()) internal_error("same-index entry outside the opponent's list");
    return opp_reach[e];
  };
  showdown_sweep(own, own_rank, RankedOpponent{opp_rank, opp}, opp_reach, identical, pot, own_chips, out);
}

void unblocked_reach(const HandList& own, const HandList& opp, std::span<const float> opp_reach, std::span<float> out) {
  check_size(opp_reach.size(), opp.size(), "opponent reach");
  check_size(out.size(), own.size(), "reach output");
  CardReach sums;
  for (std::size_t j = 0; j < opp.size(); ++j) sums.add(opp.cards[j], opp_reach[j]);
  for (std::size_t h = 0; h < own.size(); ++h) {
    const uint64_t pos = opp.hand_of(own.combos[h]);
    const double x = pos == NO_HAND ? 0.0 : static_cast<double>(opp_reach[pos]);
    out[h] = static_cast<float>(sums.unblocked(own.cards[h], x));
  }
}

std::vector<double> unblocked_reach_f64(const HandList& own, const HandList& opp, std::span<const double> opp_reach) {
  check_size(opp_reach.size(), opp.size(), "opponent reach");
  CardReach sums;
  for (std::size_t j = 0; j < opp.size(); ++j) sums.add(opp.cards[j], opp_reach[j]);
  std::vector<double> out(own.size());
  for (std::size_t h = 0; h < own.size(); ++h) {
    const uint64_t pos = opp.hand_of(own.combos[h]);
    const double x = pos == NO_HAND ? 0.0 : opp_reach[pos];
    out[h] = sums.unblocked(own.cards[h], x);
  }
  return out;
}

void live_opponent_hands(LiveHands& live, const HandList& opp, const RunoutRanking& opp_rank,
                         std::span<const float> opp_reach) {
  if (opp.size() >= NOT_LIVE) internal_error("hand list too long for 16-bit hand numbers");
  check_ranking(opp_rank, opp.size(), "opponent");
  check_size(opp_reach.size(), opp.size(), "opponent reach");
  live.hands.clear();
  live.strengths.clear();
  live.cards.clear();
  live.index.assign(opp.size(), NOT_LIVE);
  for (const uint32_t j : opp_rank.order) {
    if (!(opp_reach[j] > 0.0f)) continue;
    checked_card(opp.cards[j][0]);
    checked_card(opp.cards[j][1]);
    live.index[j] = static_cast<uint16_t>(live.hands.size());
    live.hands.push_back(static_cast<uint16_t>(j));
    live.strengths.push_back(opp_rank.strength[j]);
    live.cards.push_back(opp.cards[j]);
  }
}

void live_showdown_payoffs(const HandList& own, const RunoutRanking& own_rank, const LiveHands& live,
                           const SameIndexTable& own_same, std::span<const float> opp_reach, double pot,
                           double own_chips, std::span<float> out) {
  check_ranking(own_rank, own.size(), "own");
  check_live(live, live.index.size());
  check_size(own_same.size(), own.size(), "same-index table");
  check_size(opp_reach.size(), live.index.size(), "opponent reach");
  check_size(out.size(), own.size(), "payoff output");
  // The identical combination is added back only when it took part in the sums,
  // that is when it is live; its reach is then the full vector's entry.
  const auto identical = [&](uint32_t h) -> double {
    const uint32_t e = own_same[h];
    if (e == NO_SAME_HAND) return 0.0;
    if (e >= live.index.size()) internal_error("same-index entry outside the opponent's list");
    return live.index[e] == NOT_LIVE ? 0.0 : static_cast<double>(opp_reach[e]);
  };
  showdown_sweep(own, own_rank, LiveOpponent{live}, opp_reach, identical, pot, own_chips, out);
}

void live_unblocked_reach(const HandList& own, const HandList& opp, const LiveHands& live,
                          std::span<const float> opp_reach, std::span<float> out) {
  check_live(live, opp.size());
  check_size(opp_reach.size(), opp.size(), "opponent reach");
  check_size(out.size(), own.size(), "reach output");
  CardReach sums;
  for (std::size_t j = 0; j < live.size(); ++j) sums.add(live.cards[j], opp_reach[live.hands[j]]);
  for (std::size_t h = 0; h < own.size(); ++h) {
    const uint64_t pos = opp.hand_of(own.combos[h]);
    const double x = (pos == NO_HAND || live.index[pos] == NOT_LIVE) ? 0.0 : static_cast<double>(opp_reach[pos]);
    out[h] = static_cast<float>(sums.unblocked(own.cards[h], x));
  }
}

void terminal_node_values(const DepthSolver& s, uint64_t node, uint8_t traverser, std::span<const float> opp_reach,
                          const LiveHands* live, std::span<float> out) {
  if (node >= s.tree().node_count()) internal_error("node " + fmt_u64(node) + " is not terminal");
  const NodeKind kind = s.tree().kind(node);
  if (kind != NodeKind::Showdown && kind != NodeKind::Fold) {
    internal_error("node " + fmt_u64(node) + " is not terminal");
  }
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const HandList& own_hands = s.hands()[traverser];
  const HandList& opp_hands = s.hands()[opp];
  check_size(opp_reach.size(), opp_hands.size(), "opponent reach");
  check_size(out.size(), own_hands.size(), "payoff output");

  const bool fold = kind == NodeKind::Fold;
  const TerminalAmounts amt = terminal_amounts(s.tree().starting_pot(), s.tree().committed(node), fold,
                                               s.rake_fraction(), s.rake_cap(), traverser);
  if (!fold) {
    const uint32_t row = node < s.showdown_rows().size() ? s.showdown_rows()[node] : NO_SHOWDOWN_ROW;
    if (row == NO_SHOWDOWN_ROW || row >= s.rank_rows().size()) {
      internal_error("showdown node " + fmt_u64(node) + " has no rank row");
    }
    const RankTableRow& rr = s.rank_rows()[row];
    if (live != nullptr) {
      live_showdown_payoffs(own_hands, rr[traverser], *live, s.same_index()[traverser], opp_reach, amt.pot, amt.own,
                            out);
    } else {
      showdown_payoffs(own_hands, rr[traverser], opp_hands, rr[opp], s.same_index()[traverser], opp_reach, amt.pot,
                       amt.own, out);
    }
    return;
  }

  if (live != nullptr) {
    live_unblocked_reach(own_hands, opp_hands, *live, opp_reach, out);
  } else {
    unblocked_reach(own_hands, opp_hands, opp_reach, out);
  }
  const float f = static_cast<float>(fold_payoff(amt, s.tree().player(node), traverser));
  for (std::size_t h = 0; h < own_hands.size(); ++h) out[h] = out[h] * f;
}

}  // namespace kv

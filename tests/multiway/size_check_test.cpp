// Tree size check: exact counts against the built tree and against an independent
// brute-force counter, the two refusals, and the fast refusal of a huge spot.
#include "multiway/tree/size_check.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace kv {
namespace {

// ---- an independent recursive counter ------------------------------------------
// Walks the betting street by street with its own bookkeeping (chips committed,
// pending seats, who may still raise) and multiplies chance subtrees by the
// number of cards instead of dealing them.
struct Counts {
  uint64_t decision = 0, chance = 0, terminal = 0;
  uint64_t total() const { return decision + chance + terminal; }
  Counts& operator+=(const Counts& o) {
    decision += o.decision;
    chance += o.chance;
    terminal += o.terminal;
    return *this;
  }
  // Scales a chance node's child subtree by the number of cards it could deal.
  Counts times(uint64_t m) const { return {decision * m, chance * m, terminal * m}; }
};

struct BruteForce {
  const Spot& spot;
  int n() const { return static_cast<int>(spot.players); }
  bool in(int seat, unsigned mask) const { return (mask >> seat) & 1u; }
  // A seat index past spot.players counts as not alive, which is how two-player spots ignore the
  // third slot of the chip arrays.
  bool alive(int k, unsigned folded) const { return k < n() && !in(k, folded); }
  // A seat whose committed chips are within 1e-9 of its stack is all-in and can no longer act.
  bool can_act(int k, const double* c, unsigned folded) const {
    return alive(k, folded) && c[k] < spot.stacks[k] - 1e-9;
  }
  unsigned actors(const double* c, unsigned folded) const {
    unsigned m = 0;
    for (int k = 0; k < n(); ++k) m |= can_act(k, c, folded) ? 1u << k : 0u;
    return m;
  }
  int alive_count(unsigned folded) const {
    int a = 0;
    for (int k = 0; k < n(); ++k) a += alive(k, folded);
    return a;
  }

  // Each size times base is clamped into [lo, hi], the all-in hi is added when allowed, and values
  // closer than 1e-9 are merged. For sizes {0.5, 1.0}, base 10, lo 1, hi 8 with all-in: 5 and 10
  // become 5 and 8, plus 8, leaving {5, 8}. If lo > hi the clamp yields hi.
  std::vector<double> offered(std::vector<double> sizes, bool allin, double base, double hi, double lo) const {
    std::vector<double> out;
    if (hi <= 1e-9) return out;
    for (double s : sizes) {
      if (s <= 0) continue;
      const double v = std::min(std::max(s * base, lo), hi);
      if (v > 0) out.push_back(v);
    }
    if (allin) out.push_back(hi);
    std::sort(out.begin(), out.end());
    std::vector<double> kept;
    for (double v : out) {
      if (kept.empty() || !(std::fabs(v - kept.back()) < 1e-9)) kept.push_back(v);
    }
    return kept;
  }

  // Start of street s: a chance node unless this is the first street.
  Counts street(std::size_t s, std::array<double, 3> c, unsigned folded, uint64_t dealt_count) {
    const unsigned acts = actors(c.data(), folded);
    // With fewer than two seats able to act no betting takes place, and the hand runs straight to
    // the next card or the end.
    if (std::popcount(acts) < 2) return run_out(s, c, folded, dealt_count);
    // Betting opens with every actor pending, nobody having acted, every seat allowed to raise
    // (0xFF), no raises so far, and the lowest actor seat first.
    return act(s, c, folded, acts, 0, 0xFF, 0, 0.0, std::countr_zero(acts), dealt_count);
  }
  // On the last street this line is a terminal. Otherwise it is one chance node plus the next
  // street times the cards left. For a flop spot with stacks 0 that is 1 + 49 * (1 + 48), as
  // AllInFromTheStart expects.
  Counts run_out(std::size_t s, std::array<double, 3> c, unsigned folded, uint64_t dealt_count) {
    Counts r;
    if (s + 1 >= spot.streets.size()) {
      r.terminal = 1;
      return r;
    }
    r.chance = 1;
    const uint64_t cards = 52 - spot.board.size() - dealt_count;
    r += street(s + 1, c, folded, dealt_count + 1).times(cards);
    return r;
  }
  // After seat a acted: who is next.
  Counts after(std::size_t s, int a, std::array<double, 3> c, unsigned folded, unsigned pending, unsigned reopen,
               unsigned acted, uint64_t raises, double largest, uint64_t dealt) {
    // A lone live seat wins at once, whatever is still pending.
    if (alive_count(folded) == 1) return {0, 0, 1};
    // The next actor is the first pending seat after a, going round the table. When nobody is
    // pending the street is over.
    if (pending) {
      for (int step = 1; step <= n(); ++step) {
        const int seat = (a + step) % n();
        if (in(seat, pending)) return act(s, c, folded, pending, acted, reopen, raises, largest, seat, dealt);
      }
    }
    return run_out(s, c, folded, dealt);
  }
  Counts act(std::size_t s, std::array<double, 3> c, unsigned folded, unsigned pending, unsigned acted, unsigned reopen,
             uint64_t raises, double largest, int a, uint64_t dealt) {
    Counts r;
    r.decision = 1;
    const StreetSettings& st = spot.streets[s];
    const SeatSizes* rec = seat_sizes_of(spot, s, a);
    // A seat override replaces the street's list. An empty override list removes every size of
    // that kind, and through bet_all or raise_all it removes the all-in as well.
    const std::vector<double> bets = rec && rec->bet ? *rec->bet : st.bet;
    const std::vector<double> raises_l = rec && rec->raise ? *rec->raise : st.raise;
    const bool bet_all = st.allin && (!(rec && rec->bet) || !bets.empty());
    const bool raise_all = st.allin && (!(rec && rec->raise) || !raises_l.empty());
    double level = 0;
    for (int k = 0; k < n(); ++k) {
      if (alive(k, folded)) level = std::max(level, c[k]);
    }
    // c[2] is 0 in two-player spots, so adding all three slots is correct for both table sizes.
    const double pot = c[0] + c[1] + c[2] + spot.pot;
    const double left = spot.stacks[a] - c[a];
    // deepest is the largest starting stack among the other seats that can still act. A bet or
    // raise is capped at what that seat could still put in.
    double deepest = 0;
    bool any = false;
    for (int k = 0; k < n(); ++k) {
      if (k != a && can_act(k, c.data(), folded)) {
        deepest = any ? std::max(deepest, spot.stacks[k]) : spot.stacks[k];
        any = true;
      }
    }
    const auto gate = allin_gate_of(spot, s);
    const unsigned me = 1u << a;
    const double owe = std::max(level - c[a], 0.0);
    if (owe <= 1e-9) {
      // The check leaves the seat out of pending and adds it to acted.
      r += after(s, a, c, folded, pending & ~me, reopen, acted | me, raises, largest, dealt);
      if (any) {
        const double cap_amt = std::min(left, deepest - c[a]);
        bool flag = bet_all;
        // The all-in stays only if the gate exceeds the cap as a percentage of the pot. In the
        // gated river spot, pot 10 and cap 100 give 1000, and 120 is not above that, so no all-in
        // is offered there.
        if (gate && flag) flag = pot > 0 && *gate > cap_amt * 100 / pot;
        for (double o : offered(bets, flag, pot, cap_amt, spot.bb)) {
          auto d = c;
          d[a] += o;
          // A bet makes every other seat that can still act pending, reopens raising for all, and
          // restarts acted with the bettor alone.
          r += after(s, a, d, folded, actors(d.data(), folded) & ~me, 0xFF, me, raises, std::max(largest, o), dealt);
        }
      }
    } else {
      // This is the fold branch. The seat joins folded and is dropped from pending.
      r += after(s, a, c, folded | me, pending & ~me, reopen, acted, raises, largest, dealt);
      // A call is capped by the chips left, so a short stack calls all-in.
      const double call = std::min(owe, left);
      auto d = c;
      d[a] += call;
      r += after(s, a, d, folded, pending & ~me, reopen, acted | me, raises, largest, dealt);
      // A raise needs someone deeper than the current level, chips beyond the call, raises under
      // the street cap, and this seat still allowed to raise.
      if (deepest > level + 1e-9 && left > call + 1e-9 && raises < st.cap && (reopen & me)) {
        const double top = std::min(left - call, deepest - level);
        // The minimum raise increment is the larger of the big blind and the largest increment so
        // far.
        const double min_inc = std::max(spot.bb, largest);
        bool flag = raise_all;
        if (gate && flag) flag = pot + call > 0 && *gate > top * 100 / (pot + call);
        for (double p : offered(raises_l, flag, pot + call, top, min_inc)) {
          auto e = c;
          e[a] += call + p;
          // A full raise reopens raising for everybody. An incomplete one takes the raise right
          // away from every seat that has already acted, while still counting toward the cap.
          const bool full = p >= min_inc - 1e-9;
          r += after(s, a, e, folded, actors(e.data(), folded) & ~me, full ? 0xFF : reopen & ~acted,
                     full ? me : acted | me, raises + 1, full ? std::max(largest, p) : largest, dealt);
        }
      }
    }
    return r;
  }
};

Counts brute_force(const Spot& s) {
  BruteForce bf{s};
  // Counting starts on street 0 with no chips committed and the spot's folded seats already out.
  return bf.street(0, {0, 0, 0}, s.folded, 0);
}

Counts count_kinds(const ThreeWayTree& t) {
  Counts c;
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    switch (t.nodes.kind(i)) {
      case ThreeWayNodeKind::Decision:
        ++c.decision;
        break;
      case ThreeWayNodeKind::Chance:
        ++c.chance;
        break;
      case ThreeWayNodeKind::Terminal:
        ++c.terminal;
        break;
    }
  }
  return c;
}

Spot make(std::vector<double> stacks, std::size_t board_cards, std::vector<StreetSettings> streets, double pot = 10,
          double bb = 1) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  // These board cards are simply distinct values; the counter only uses how many there are.
  for (std::size_t i = 0; i < board_cards; ++i) s.board.push_back(static_cast<Card>(i * 9 + 2));
  s.streets = std::move(streets);
  s.pot = pot;
  s.bb = bb;
  return s;
}

std::vector<std::pair<const char*, Spot>> small_spots() {
  const StreetSettings big{{0.5, 1.0}, {1.0}, 2, true};
  std::vector<std::pair<const char*, Spot>> out = {
      {"2p river", make({100, 100}, 5, {big})},
      {"3p river side pots", make({100, 60, 30}, 5, {StreetSettings{{0.5}, {1.0}, 1, true}})},
      {"3p turn", make({50, 50, 50}, 4, {StreetSettings{{1.0}, {}, 0, true}, StreetSettings{{1.0}, {}, 0, false}})},
      {"2p flop", make({20, 20}, 3, std::vector<StreetSettings>(3, StreetSettings{{1.0}, {}, 0, false}))},
      {"3p river incomplete raises", make({7, 13, 40}, 5, {StreetSettings{{0.33, 0.75}, {0.5, 1.0}, 3, true}}, 4, 2)},
      {"2p turn uneven",
       make({35, 80}, 4, {StreetSettings{{0.5}, {1.0}, 1, true}, StreetSettings{{1.0}, {}, 1, true}})},
  };
  Spot folded = make({100, 100, 100}, 5, {big});
  // Bit 1 set marks seat 1 as folded from the start.
  folded.folded = 2;
  out.emplace_back("3p river seat 1 folded", folded);
  Spot gated = make({100, 100, 100}, 5, {big});
  gated.allin_below = {120.0};
  // The seat overrides include empty lists, which take away bets or raises, and with them the
  // matching all-in, for that seat.
  gated.seat_sizes = {{std::nullopt, SeatSizes{std::vector<double>{}, std::nullopt},
                       SeatSizes{std::vector<double>{0.25, 2.0}, std::vector<double>{}}}};
  out.emplace_back("3p river gate and seat sizes", gated);
  Spot turn3 = make({40, 40, 25}, 4, {StreetSettings{{0.5}, {1.0}, 1, true}, StreetSettings{{1.0}, {}, 0, true}}, 6, 2);
  out.emplace_back("3p turn short stack", turn3);
  return out;
}

TEST(TreeSizeCheck, CountsMatchBuildAndBruteForce) {
  for (const auto& [what, spot] : small_spots()) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(validate_spot(spot).has_value());
    const ThreeWayTree tree = build_betting_tree(spot, NO_NODE_LIMIT);
    // An unlimited build must not be truncated, or the node counts below would be partial.
    ASSERT_FALSE(tree.truncated);
    const Counts built = count_kinds(tree);
    const Counts bf = brute_force(spot);
    EXPECT_EQ(built.decision, bf.decision);
    EXPECT_EQ(built.chance, bf.chance);
    EXPECT_EQ(built.terminal, bf.terminal);
    // The size check counts nodes without building the tree, and must agree exactly with the built
    // size.
    const auto checked = check_tree_size(spot, NO_NODE_LIMIT);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(*checked, tree.nodes.size());
    // The limit is inclusive.
    EXPECT_TRUE(check_tree_size(spot, tree.nodes.size()).has_value());
    // One node below the exact size must be refused, with the limit named in the message.
    const auto under = check_tree_size(spot, tree.nodes.size() - 1);
    ASSERT_FALSE(under.has_value());
    EXPECT_EQ(under.error(), "the spec makes a tree of more than " + std::to_string(tree.nodes.size() - 1) +
                                 " nodes; no tree is that large");
    const auto again = build_tree_checked(spot);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->nodes.size(), tree.nodes.size());
  }
}

TEST(TreeSizeCheck, EqualLinesShareOneMemoEntry) {
  // Flop and turn: check-check or bet-call. The river line at [10, 10] is reached
  // both by betting the flop and checking the turn and by the reverse.
  const StreetSettings st{{1.0}, {}, 0, false};
  const Spot s = make({100, 100}, 3, {st, st, st});
  CountContext ctx = make_count_context(s);
  // Three board cards leave 52 - 3 = 49 cards in the deck.
  EXPECT_EQ(ctx.deck, 49u);
  EXPECT_EQ(ctx.full_board.size(), 5u);
  const auto n = count_tree_nodes(ctx, LineKey{0, {0, 0, 0}, 0}, NO_NODE_LIMIT);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, build_betting_tree(s, NO_NODE_LIMIT).nodes.size());
  // There is one flop line and two turn lines ({0,0} and {10,10}). The river has three lines:
  // {0,0}; {10,10}, reached two ways; and {40,40}, from bet-call on both flop and turn. That gives
  // 1 + 2 + 3 = 6 entries.
  EXPECT_EQ(ctx.memo.size(), 1u + 2u + 3u);
  EXPECT_TRUE(ctx.memo.contains(LineKey{2, {10, 10, 0}, 0}));
  EXPECT_TRUE(ctx.memo.contains(LineKey{2, {40, 40, 0}, 0}));
  // The one-street spot of a line rebases stacks and pot.
  const Spot line = line_spot(ctx, LineKey{1, {10, 10, 0}, 0});
  EXPECT_EQ(line.stacks, (std::vector<double>{90, 90}));
  EXPECT_EQ(line.pot, 30.0);
  EXPECT_EQ(line.streets.size(), 1u);
  EXPECT_EQ(line.board.size(), 5u);
}

TEST(TreeSizeCheck, AllInFromTheStart) {
  Spot s = make({0, 0, 0}, 3, std::vector<StreetSettings>(3, StreetSettings{{1.0}, {1.0}, 2, true}));
  // Nobody can act, so only chance nodes and terminals remain: 1 + 49 * (1 + 48) from the flop,
  // and 1 + 48 from the turn.
  EXPECT_EQ(check_tree_size(s, NO_NODE_LIMIT).value(), 1u + 49u * (1u + 48u));
  s = make({0, 0}, 4, std::vector<StreetSettings>(2, StreetSettings{{1.0}, {1.0}, 2, true}));
  EXPECT_EQ(check_tree_size(s, NO_NODE_LIMIT).value(), 1u + 48u);
}

TEST(TreeSizeCheck, RefusalsAndValidation) {
  // A street cap of 9 raises is refused with the same text by both the check and the checked
  // build.
  Spot bad = make({100, 100}, 5, {StreetSettings{{1.0}, {}, 9, false}});
  EXPECT_EQ(check_tree_size(bad, NO_NODE_LIMIT).error(), "street 0 allows 9 raises; no street allows more than 8");
  EXPECT_EQ(build_tree_checked(bad).error(), "street 0 allows 9 raises; no street allows more than 8");

  // A river line of more than 500 nodes under the limit 500.
  const Spot mid = make({100, 100, 100}, 5, {StreetSettings{{0.5, 1.0}, {1.0}, 2, true}});
  const uint64_t n = check_tree_size(mid, NO_NODE_LIMIT).value();
  ASSERT_GT(n, 500u);
  EXPECT_EQ(check_tree_size(mid, 500).error(), "the spec makes a tree of more than 500 nodes; no tree is that large");
}

// Gives n evenly spaced values starting at start and stepping by step.
std::vector<double> many(int n, double start, double step) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

TEST(TreeSizeCheck, HugeLineRefusedFast) {
  // Three deep stacks, 16 sizes and 8 raises: one flop line passes 1,000,000 nodes.
  const StreetSettings wide{many(16, 0.1, 0.2), many(16, 0.5, 0.3), 8, true};
  const Spot huge = make({1e9, 1e9, 1e9}, 3, {wide, wide, wide}, 10, 1);
  const std::string street_text =
      "the spec makes a street of more than 1000000 nodes for one line; no street is that large";
  EXPECT_EQ(check_tree_size(huge, TREE_NODE_LIMIT).error(), street_text);
  // Below the line limit the budget is what stops it.
  EXPECT_EQ(check_tree_size(huge, 50'000).error(),
            "the spec makes a tree of more than 50000 nodes; no tree is that large");
  // A tree of many moderate lines that passes the tree limit.
  const StreetSettings mid{{0.5, 1.0}, {1.0}, 2, true};
  // Each line here is moderate, so it is the whole-tree total, not a single line, that passes the
  // limit; the unlimited count confirms it is above 1,000,000.
  const Spot big = make({1000, 1000, 1000}, 3, {mid, mid, mid});
  const auto r = check_tree_size(big, 1'000'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the spec makes a tree of more than 1000000 nodes; no tree is that large");
  const auto full = check_tree_size(big, NO_NODE_LIMIT);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(*full, 1'000'000u);
}

}  // namespace
}  // namespace kv

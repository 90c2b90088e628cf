// The side walk: value_walk in both modes at once (a pair walk) for one player
// (value_pair_walk) or for both players of one subtree side by side (value_pair_walks),
// and the recursion the measurement's batch replays (root_pairs.cpp).
//
// Side p is player p's pair walk against the opponent reach given for it. Each side forms
// its values with the same arithmetic in the same order whether it walks alone or beside
// the other, so its lists are the same bits; what the sides share is the time they run
// at. The two walks of a subtree visit the same river subtrees, whose strategy rows and
// rank lists a walk reads from memory: one side's walk of a river form right after the
// other's finds them in the caches, where each player's walk of a whole first deal in
// turn reads them from memory again. A decision node's strategy is decoded once for both
// sides.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/river_values.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/analysis/walk_parts.h"
#include "headsup/analysis/walk_rules.h"
#include "headsup/depth/average_strategy.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace walk_parts {

FrameStack& pair_arena() {
  thread_local FrameStack arena{std::size_t{1} << 18};
  return arena;
}

// add_chance_child of a child's two lists into the two sums, in one pass over the
// hands: per hand the same additions in the same order (the child's own value, then
// its value through each member's hand map in member order), so every sum is the same
// double; each list is read and written once rather than once per member.
void add_chance_child_pair(const DepthSolver& s, const ChanceClasses* classes, uint8_t p, const PairOut& acc,
                           std::size_t slot, std::span<const double> ev, std::span<const double> br) {
  const std::size_t H = acc.ev.size();
  if (acc.best_response.size() != H || ev.size() != H || br.size() != H) {
    internal_error("chance sum: lists of different lengths");
  }
  const std::span<const uint32_t> members = classes == nullptr || slot >= classes->represented.size()
                                                ? std::span<const uint32_t>{}
                                                : std::span<const uint32_t>(classes->represented[slot]);
  constexpr std::size_t MAX_MAPS = 8;
  std::array<const uint32_t*, MAX_MAPS> maps{};
  std::size_t shortest = H;
  if (members.size() > MAX_MAPS) {
    add_chance_child(s, classes, p, acc.ev, slot, ev);
    add_chance_child(s, classes, p, acc.best_response, slot, br);
    return;
  }
  for (std::size_t m = 0; m < members.size(); ++m) {
    const uint32_t sym = members[m];
    if (sym >= s.symmetry_hand_maps().size()) internal_error("symmetry index past the symmetry list");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps()[sym][p];
    if (map.size() > H) internal_error("hand map longer than the values");
    for (const uint32_t i : map) {
      if (i >= H) internal_error("hand map entry past the values");
    }
    maps[m] = map.data();
    shortest = std::min(shortest, map.size());
  }
  if (shortest != H) {
    // A map shorter than the hand list: the plain passes, which stop each map at its end.
    add_chance_child(s, classes, p, acc.ev, slot, ev);
    add_chance_child(s, classes, p, acc.best_response, slot, br);
    return;
  }
  for (std::size_t h = 0; h < H; ++h) {
    double e = acc.ev[h] + ev[h];
    double b = acc.best_response[h] + br[h];
    for (std::size_t m = 0; m < members.size(); ++m) {
      const uint32_t i = maps[m][h];
      e += ev[i];
      b += br[i];
    }
    acc.ev[h] = e;
    acc.best_response[h] = b;
  }
}

namespace {

// A side set of one side: its reach (or output) at entry p, the other entry empty.
template <class T>
std::array<T, 2> one_side(uint8_t p, const T& x) {
  std::array<T, 2> a{};
  a[p] = x;
  return a;
}

// The sum over a chance node's children into acc for each side, in child order, times
// the chance weight. `child(i)` gives the sides' values of non-member slot i.
template <class Child>
void sum_chance_children(const DepthSolver& s, uint64_t n, Sides sides, const Outs& acc, Child&& child) {
  for (const uint8_t p : each_side(sides)) {
    std::fill(acc[p].ev.begin(), acc[p].ev.end(), 0.0);
    std::fill(acc[p].best_response.begin(), acc[p].best_response.end(), 0.0);
  }
  const ChanceClasses* classes = chance_classes_of(s, n);
  const std::size_t count = s.tree().children(n).size();
  for (std::size_t i = 0; i < count; ++i) {
    if (is_member_slot(classes, i)) continue;
    const Outs v = child(i);
    for (const uint8_t p : each_side(sides))
      add_chance_child_pair(s, classes, p, acc[p], i, v[p].ev, v[p].best_response);
  }
  const double weight = chance_weight(s.tree(), n);
  for (const uint8_t p : each_side(sides)) {
    for (double& x : acc[p].ev) x *= weight;
    for (double& x : acc[p].best_response) x *= weight;
  }
}

// A first deal of one side: with a plan in its replay stage the values the pool left
// for it, otherwise its children walked as pool tasks and summed in child order.
void pooled_deal_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
                        const PairOut& out) {
  if (plan != nullptr) {
    if (plan->stage != PlanStage::Replay) internal_error("value walk: a first deal walked while its plan records");
    const std::vector<uint32_t>& order = plan->walk_order[p];
    if (plan->cursor[p] >= order.size() || plan->groups[order[plan->cursor[p]]].node != n) {
      internal_error("first deal " + fmt_u64(n) + " was not recorded in this order");
    }
    ValuePair& sum = plan->groups[order[plan->cursor[p]++]].sum;
    std::copy(sum.ev.begin(), sum.ev.end(), out.ev.begin());
    std::copy(sum.best_response.begin(), sum.best_response.end(), out.best_response.begin());
    sum = ValuePair{};
    return;
  }
  const ChanceClasses* classes = chance_classes_of(s, n);
  const std::size_t H = s.hands()[p].size();
  std::vector<std::optional<ValuePair>> values(s.tree().children(n).size());
  pool::parallel_for(0, values.size(), [&](std::size_t i) {
    if (is_member_slot(classes, i)) return;
    ValuePair v{std::vector<double>(H), std::vector<double>(H)};
    chance_child(s, n, side(p), one_side(p, r), i, one_side(p, PairOut{v.ev, v.best_response}));
    values[i] = std::move(v);
  });
  sum_chance_children(s, n, side(p), one_side(p, out), [&](std::size_t i) {
    return one_side(p, PairOut{values[i]->ev, values[i]->best_response});
  });
}

// A chance node below the first deal: per side the sums over the children in child
// order, then the weight.
void chance_values(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, const Outs& out) {
  ArenaFrame frame;
  Outs v;
  for (const uint8_t p : each_side(sides)) {
    const std::size_t H = s.hands()[p].size();
    v[p] = PairOut{frame.take(H), frame.take(H)};
  }
  sum_chance_children(s, n, sides, out, [&](std::size_t i) {
    chance_child(s, n, sides, r, i, v);
    return v;
  });
}

// A decision node. The actor's own side (when walked) walks every child for the ev and
// reads the enabled ones for the best response; the other side walks the children its
// reach times the actor's shares gets to. Both walk a child side by side where both go.
// The strategy is decoded once, action-major (the decoder's layout): the same shares as
// the hand-major table.
void decision_values(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, PairPlan* plan, const Outs& out) {
  const LineTree& t = s.tree();
  const auto children = t.children(n);
  const std::size_t A = children.size();
  if (A == 1) return side_walk(s, children[0], sides, r, plan, out);
  ArenaFrame frame;
  const uint8_t q = t.player(n);
  const uint8_t o = static_cast<uint8_t>(1 - q);
  const std::size_t N = s.hands()[q].size();
  const std::span<double> strat = frame.take(A * N);
  decode_average_strategy(s, n, strat, frame.take(N));
  Outs v;
  for (const uint8_t p : each_side(sides)) {
    const std::size_t H = s.hands()[p].size();
    v[p] = PairOut{frame.take(H), frame.take(H)};
  }
  const bool own = (sides & side(q)) != 0;
  const bool other = (sides & side(o)) != 0;
  const EnabledActions enabled(s, n);
  if (own) {
    std::fill(out[q].ev.begin(), out[q].ev.end(), 0.0);
    std::fill(out[q].best_response.begin(), out[q].best_response.end(), -std::numeric_limits<double>::infinity());
  }
  const std::size_t K = other ? r[o].size() : 0;
  std::span<double> child_reach;
  if (other) {
    std::fill(out[o].ev.begin(), out[o].ev.end(), 0.0);
    std::fill(out[o].best_response.begin(), out[o].best_response.end(), 0.0);
    child_reach = frame.take(K);
  }
  for (std::size_t a = 0; a < A; ++a) {
    Sides below = own ? side(q) : Sides{0};
    if (other) {
      const double* share = strat.data() + a * K;
      double total = 0.0;
      for (std::size_t j = 0; j < K; ++j) {
        child_reach[j] = r[o][j] * share[j];
        total += child_reach[j];
      }
      if (!(total == 0.0)) below |= side(o);
    }
    if (below == 0) continue;
    Reaches rr;
    rr[q] = r[q];
    rr[o] = child_reach;
    side_walk(s, children[a], below, rr, plan, v);
    if (own) {
      const double* share = strat.data() + a * N;
      for (std::size_t h = 0; h < N; ++h) out[q].ev[h] = share[h] * v[q].ev[h] + out[q].ev[h];
      if (enabled(a)) {
        for (std::size_t h = 0; h < N; ++h) {
          if (v[q].best_response[h] > out[q].best_response[h]) out[q].best_response[h] = v[q].best_response[h];
        }
      }
    }
    if ((below & side(o)) == 0) continue;
    const std::size_t Ho = s.hands()[o].size();
    for (std::size_t h = 0; h < Ho; ++h) out[o].ev[h] += v[o].ev[h];
    for (std::size_t h = 0; h < Ho; ++h) out[o].best_response[h] += v[o].best_response[h];
  }
}

// A terminal's values (both modes alike), from single-precision reach as value_walk
// forms them.
void terminal_pair_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, const PairOut& out) {
  struct Lists {
    std::vector<float> reach;
    std::vector<float> values;
  };
  thread_local Lists lists;
  const std::size_t H = s.hands()[p].size();
  lists.reach.resize(r.size());
  for (std::size_t j = 0; j < r.size(); ++j) lists.reach[j] = static_cast<float>(r[j]);
  lists.values.resize(H);
  terminal_node_values(s, n, p, lists.reach, nullptr, lists.values);
  for (std::size_t h = 0; h < H; ++h) out.ev[h] = static_cast<double>(lists.values[h]);
  std::copy(out.ev.begin(), out.ev.end(), out.best_response.begin());
}

}  // namespace

void chance_child(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, std::size_t slot, const Outs& out) {
  const LineTree& t = s.tree();
  const Card c = t.dealt_card(n, slot);
  ArenaFrame frame;
  Reaches reach;
  Sides goes = 0;
  for (const uint8_t p : each_side(sides)) {
    const uint8_t o = static_cast<uint8_t>(1 - p);
    const std::span<double> x = frame.take(r[p].size());
    std::copy(r[p].begin(), r[p].end(), x.begin());
    for (const uint32_t j : s.blocked()[o][c]) x[j] = 0.0;
    reach[p] = x;
    if (sums_to_zero(x)) {
      std::fill(out[p].ev.begin(), out[p].ev.end(), 0.0);
      std::fill(out[p].best_response.begin(), out[p].best_response.end(), 0.0);
    } else {
      goes |= side(p);
    }
  }
  if (goes == 0) return;
  side_walk(s, t.child(n, slot), goes, reach, nullptr, out);
  for (const uint8_t p : each_side(goes)) {
    for (const uint32_t h : s.blocked()[p][c]) {
      if (h < out[p].ev.size()) out[p].ev[h] = 0.0;
      if (h < out[p].best_response.size()) out[p].best_response[h] = 0.0;
    }
  }
}

void side_walk(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, PairPlan* plan, const Outs& out) {
  const LineTree& t = s.tree();
  for (const uint8_t p : each_side(sides)) {
    check_walk_arguments(s, n, p, r[p]);
    const std::size_t H = s.hands()[p].size();
    if (out[p].ev.size() != H || out[p].best_response.size() != H) {
      internal_error("value walk: output lists too short");
    }
  }
  // Stored values at a cut answer a side's ev while the layer below is unsolved; its
  // best response walks on below as its own walk does. A side without stored values
  // here walks on alone.
  for (const uint8_t p : each_side(sides)) {
    const std::vector<float>* stored = cut_values(s, n, p);
    if (stored == nullptr) continue;
    std::copy(stored->begin(), stored->end(), out[p].ev.begin());
    const std::vector<double> br = value_walk(s, n, p, r[p], ValueMode::best_response);
    std::copy(br.begin(), br.end(), out[p].best_response.begin());
    sides = static_cast<Sides>(sides & ~side(p));
  }
  if (sides == 0) return;

  if (const auto row = river_form_row(s, n)) {
    auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
    if (sides == BOTH_SIDES) {
      river_value_pair_walks(s, n, r, *row, *scratch, {out[0].ev, out[1].ev},
                             {out[0].best_response, out[1].best_response});
    } else {
      const uint8_t p = each_side(sides)[0];
      river_value_pair_walk(s, n, p, r[p], *row, *scratch, out[p].ev, out[p].best_response);
    }
    return;
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      for (const uint8_t p : each_side(sides)) terminal_pair_values(s, n, p, r[p], out[p]);
      return;
    case NodeKind::Chance:
      // A first deal: each side alone, its children on the pool.
      if (pooled_deal(t, n)) {
        for (const uint8_t p : each_side(sides)) pooled_deal_values(s, n, p, r[p], plan, out[p]);
        return;
      }
      return chance_values(s, n, sides, r, out);
    case NodeKind::Decision:
      return decision_values(s, n, sides, r, plan, out);
  }
  internal_error("value walk: unknown node kind");
}

ValuePair pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan) {
  if (p > 1) internal_error("value walk: player outside 0 and 1");
  const std::size_t H = s.hands()[p].size();
  ValuePair v{std::vector<double>(H), std::vector<double>(H)};
  side_walk(s, n, side(p), one_side(p, r), plan, one_side(p, PairOut{v.ev, v.best_response}));
  return v;
}

}  // namespace walk_parts

ValuePair value_pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  return walk_parts::pair_walk(s, n, p, r, nullptr);
}

std::array<ValuePair, 2> value_pair_walks(const DepthSolver& s, uint64_t node,
                                          const std::array<std::span<const double>, 2>& opp_reach) {
  std::array<ValuePair, 2> out;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::size_t H = s.hands()[p].size();
    out[p] = ValuePair{std::vector<double>(H), std::vector<double>(H)};
  }
  walk_parts::side_walk(
      s, node, walk_parts::BOTH_SIDES, opp_reach, nullptr,
      {walk_parts::PairOut{out[0].ev, out[0].best_response}, walk_parts::PairOut{out[1].ev, out[1].best_response}});
  return out;
}

}  // namespace kv

// The pair walk: value_walk in both modes at once for one player (value_pair_walk), and
// the recursion the measurement's batch replays (root_pairs.cpp).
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
#include "headsup/depth/average_strategy.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace walk_parts {

FrameStack& pair_arena() {
  thread_local FrameStack arena{std::size_t{1} << 18};
  return arena;
}

// One child of a chance node in both modes: the opponent reach without the hands
// holding the dealt card, the child's values with the player's hands holding it set
// to 0; zeros when no opponent reach is left.
void chance_child_pair(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, std::size_t slot,
                       const PairOut& out) {
  const LineTree& t = s.tree();
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const Card c = t.dealt_card(n, slot);
  ArenaFrame frame;
  const std::span<double> reach = frame.take(r.size());
  std::copy(r.begin(), r.end(), reach.begin());
  for (const uint32_t j : s.blocked()[o][c]) reach[j] = 0.0;
  if (sums_to_zero(reach)) {
    std::fill(out.ev.begin(), out.ev.end(), 0.0);
    std::fill(out.best_response.begin(), out.best_response.end(), 0.0);
    return;
  }
  pair_walk(s, t.child(n, slot), p, reach, nullptr, out);
  for (const uint32_t h : s.blocked()[p][c]) {
    if (h < out.ev.size()) out.ev[h] = 0.0;
    if (h < out.best_response.size()) out.best_response[h] = 0.0;
  }
}

ValuePair chance_child_pair(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, std::size_t slot) {
  const std::size_t H = s.hands()[p].size();
  ValuePair v{std::vector<double>(H), std::vector<double>(H)};
  chance_child_pair(s, n, p, r, slot, PairOut{v.ev, v.best_response});
  return v;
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

// The sum over a chance node's children into acc, in child order, times 1 / (the
// cards that can fall). `child(i)` gives the values of non-member slot i.
template <class Child>
void sum_chance_children(const DepthSolver& s, uint64_t n, uint8_t p, const PairOut& acc, Child&& child) {
  const LineTree& t = s.tree();
  std::fill(acc.ev.begin(), acc.ev.end(), 0.0);
  std::fill(acc.best_response.begin(), acc.best_response.end(), 0.0);
  const ChanceClasses* classes = chance_classes_of(s, n);
  const std::size_t count = t.children(n).size();
  for (std::size_t i = 0; i < count; ++i) {
    if (is_member_slot(classes, i)) continue;
    const PairOut v = child(i);
    add_chance_child_pair(s, classes, p, acc, i, v.ev, v.best_response);
  }
  const double cards = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  const double weight = 1.0 / cards;
  for (double& v : acc.ev) v *= weight;
  for (double& v : acc.best_response) v *= weight;
}

// The values of both modes at a chance node: chance_values for a pair of lists.
void chance_pair_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
                        const PairOut& out) {
  const LineTree& t = s.tree();
  const ChanceClasses* classes = chance_classes_of(s, n);
  const auto children = t.children(n);
  if (pooled_deal(t, n)) {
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
    std::vector<std::optional<ValuePair>> values(children.size());
    pool::parallel_for(0, children.size(), [&](std::size_t i) {
      if (!is_member_slot(classes, i)) values[i] = chance_child_pair(s, n, p, r, i);
    });
    sum_chance_children(s, n, p, out, [&](std::size_t i) { return PairOut{values[i]->ev, values[i]->best_response}; });
    return;
  }
  ArenaFrame frame;
  const std::size_t H = s.hands()[p].size();
  const PairOut v{frame.take(H), frame.take(H)};
  sum_chance_children(s, n, p, out, [&](std::size_t i) {
    chance_child_pair(s, n, p, r, i, v);
    return v;
  });
}

// The values of both modes at a decision node: decision_values for a pair of lists.
// The strategy is read action-major (the decoder's layout): the same shares as the
// hand-major table.
void decision_pair_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
                          const PairOut& out) {
  const LineTree& t = s.tree();
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands()[p].size();
  if (A == 1) return pair_walk(s, children[0], p, r, plan, out);
  ArenaFrame frame;
  const uint8_t actor = t.player(n);
  const std::size_t N = s.hands()[actor].size();
  const std::span<double> strat = frame.take(A * N);
  decode_average_strategy(s, n, strat, frame.take(N));
  const PairOut v{frame.take(H), frame.take(H)};
  if (actor == p) {
    // Every child is walked for the ev; the best response reads the enabled ones.
    std::fill(out.ev.begin(), out.ev.end(), 0.0);
    std::fill(out.best_response.begin(), out.best_response.end(), -std::numeric_limits<double>::infinity());
    const auto mi = s.action_masks().find(n);
    const uint16_t mask = mi == s.action_masks().end() ? 0 : mi->second;
    for (std::size_t a = 0; a < A; ++a) {
      pair_walk(s, children[a], p, r, plan, v);
      const double* share = strat.data() + a * H;
      for (std::size_t h = 0; h < H; ++h) out.ev[h] = share[h] * v.ev[h] + out.ev[h];
      if ((mask >> (a % 16)) & 1u) continue;
      for (std::size_t h = 0; h < H; ++h) {
        if (v.best_response[h] > out.best_response[h]) out.best_response[h] = v.best_response[h];
      }
    }
    return;
  }
  std::fill(out.ev.begin(), out.ev.end(), 0.0);
  std::fill(out.best_response.begin(), out.best_response.end(), 0.0);
  const std::size_t K = r.size();
  const std::span<double> child_reach = frame.take(K);
  for (std::size_t a = 0; a < A; ++a) {
    const double* share = strat.data() + a * K;
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[j] * share[j];
      total += child_reach[j];
    }
    if (total == 0.0) continue;
    pair_walk(s, children[a], p, child_reach, plan, v);
    for (std::size_t h = 0; h < H; ++h) out.ev[h] += v.ev[h];
    for (std::size_t h = 0; h < H; ++h) out.best_response[h] += v.best_response[h];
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

// value_pair_walk into out; with a plan in its replay stage the first deals read its
// values.
void pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
               const PairOut& out) {
  check_walk_arguments(s, n, p, r);
  const LineTree& t = s.tree();
  const std::size_t H = s.hands()[p].size();
  if (out.ev.size() != H || out.best_response.size() != H) internal_error("value walk: output lists too short");

  // Stored values at a cut answer the ev while the layer below is unsolved; the best
  // response walks on below as its own walk does.
  if (const std::vector<float>* stored = cut_values(s, n, p)) {
    std::copy(stored->begin(), stored->end(), out.ev.begin());
    const std::vector<double> br = value_walk(s, n, p, r, ValueMode::best_response);
    std::copy(br.begin(), br.end(), out.best_response.begin());
    return;
  }

  if (const auto row = river_form_row(s, n)) {
    auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
    river_value_pair_walk(s, n, p, r, *row, *scratch, out.ev, out.best_response);
    return;
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      return terminal_pair_values(s, n, p, r, out);
    case NodeKind::Chance:
      return chance_pair_values(s, n, p, r, plan, out);
    case NodeKind::Decision:
      return decision_pair_values(s, n, p, r, plan, out);
  }
  internal_error("value walk: unknown node kind");
}

ValuePair pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan) {
  const std::size_t H = p < 2 ? s.hands()[p].size() : 0;
  ValuePair v{std::vector<double>(H), std::vector<double>(H)};
  pair_walk(s, n, p, r, plan, PairOut{v.ev, v.best_response});
  return v;
}

}  // namespace walk_parts

ValuePair value_pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  return walk_parts::pair_walk(s, n, p, r, nullptr);
}

}  // namespace kv

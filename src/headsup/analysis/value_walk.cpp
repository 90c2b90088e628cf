#include "headsup/analysis/value_walk.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "common/fatal.h"
#include "common/frame_stack.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/average_strategy.h"
#include "headsup/analysis/node_paths.h"
#include "headsup/analysis/river_values.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Chance nodes with at least this many children fan out (first deal only).
constexpr std::size_t PARALLEL_DEAL_CHILDREN = 8;

const ChanceClasses* chance_classes_of(const DepthSolver& s, uint64_t node) {
  if (s.iso_classes.empty()) return nullptr;
  const auto it = s.iso_classes.find(s.tree.dealt_mask(node));
  return it == s.iso_classes.end() ? nullptr : &it->second;
}

// Whether the list's sum, formed in order from -0.0, is 0 (every hand unreached),
// without the sum's chain of dependent additions where the entries decide it: a list of
// zeros sums to 0; one with an entry not 0 (or NaN) and none below 0 sums above 0 (or
// to NaN), since adding a number not below 0 never lowers a rounded sum. Only a list
// with an entry below 0 is summed.
bool sums_to_zero(std::span<const double> r) {
  std::size_t j = 0;
  bool nonzero = false;
  bool negative = false;
#if defined(__AVX2__)
  const __m256d zero = _mm256_setzero_pd();
  __m256d nz = zero;
  __m256d neg = zero;
  for (; j + 4 <= r.size(); j += 4) {
    const __m256d v = _mm256_loadu_pd(r.data() + j);
    nz = _mm256_or_pd(nz, _mm256_cmp_pd(v, zero, _CMP_NEQ_UQ));
    neg = _mm256_or_pd(neg, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  }
  nonzero = _mm256_movemask_pd(nz) != 0;
  negative = _mm256_movemask_pd(neg) != 0;
#endif
  for (; j < r.size(); ++j) {
    nonzero = nonzero || r[j] != 0.0;
    negative = negative || r[j] < 0.0;
  }
  if (!nonzero) return true;
  if (!negative) return false;
  double total = -0.0;
  for (const double v : r) total += v;
  return total == 0.0;
}

bool is_member_slot(const ChanceClasses* classes, std::size_t slot) {
  return classes != nullptr && slot < classes->classes.size() && classes->classes[slot].kind == CardClassKind::Member;
}

uint64_t cache_key(uint64_t node, uint8_t player) { return (uint64_t{static_cast<uint32_t>(node)} << 8) | player; }

std::vector<double> chance_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  const LineTree& t = s.tree;
  const std::size_t H = s.hands[p].size();
  std::vector<double> acc(H, 0.0);
  const ChanceClasses* classes = chance_classes_of(s, n);
  const auto children = t.children(n);
  if (t.dealt_mask(n) == 0 && children.size() >= PARALLEL_DEAL_CHILDREN) {
    const auto values = collect_chance_children(s, n, p, r, m);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) add_chance_child(s, classes, p, acc, i, *values[i]);
    }
  } else {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (is_member_slot(classes, i)) continue;
      const std::vector<double> v = chance_child_values(s, n, p, r, m, i, children[i]);
      add_chance_child(s, classes, p, acc, i, v);
    }
  }
  // The cards that can fall: the deck less the board, the cards dealt above and the
  // four hole cards.
  const double count = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  const double weight = 1.0 / count;
  for (double& v : acc) v *= weight;
  return acc;
}

std::vector<double> decision_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r,
                                    ValueMode m) {
  const LineTree& t = s.tree;
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands[p].size();
  if (A == 1) return node_values(s, children[0], p, r, m);
  if (t.player(n) == p && m == ValueMode::best_response) {
    std::vector<double> out(H, -std::numeric_limits<double>::infinity());
    const auto mi = s.action_masks.find(n);
    const uint16_t mask = mi == s.action_masks.end() ? 0 : mi->second;
    for (std::size_t a = 0; a < A; ++a) {
      if ((mask >> (a % 16)) & 1u) continue;
      const std::vector<double> v = value_walk(s, children[a], p, r, ValueMode::best_response);
      for (std::size_t h = 0; h < H; ++h) {
        if (v[h] > out[h]) out[h] = v[h];
      }
    }
    return out;
  }
  const std::vector<double> strat = stored_average_strategy(s, n);
  std::vector<double> acc(H, 0.0);
  if (t.player(n) == p) {
    for (std::size_t a = 0; a < A; ++a) {
      const std::vector<double> v = node_values(s, children[a], p, r, ValueMode::ev);
      for (std::size_t h = 0; h < H; ++h) acc[h] = strat[h * A + a] * v[h] + acc[h];
    }
    return acc;
  }
  const std::size_t K = r.size();
  std::vector<double> child_reach(K);
  for (std::size_t a = 0; a < A; ++a) {
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[j] * strat[j * A + a];
      total += child_reach[j];
    }
    if (total == 0.0) continue;
    const std::vector<double> v = node_values(s, children[a], p, child_reach, m);
    for (std::size_t h = 0; h < H; ++h) acc[h] += v[h];
  }
  return acc;
}

// How a walk of the measurement treats the first deals below the root street.
enum class PlanStage : uint8_t {
  Collect,  // records each first deal's opponent reach; forms no values
  Replay,   // reads the values the pool left for each first deal
};

// One child of a first deal, walked as a pool task.
struct PairTask {
  uint64_t child = 0;
  uint32_t group = 0;
  uint32_t slot = 0;  // child position at its chance node
};

// A first deal of one player's walk: its tasks (its non-member children in child
// order) and, once the last of them has finished, their values summed as
// chance_pair_values sums them.
struct PairGroup {
  uint64_t node = 0;
  uint8_t player = 0;
  std::size_t reach = 0;  // the opponent reach at the node, from here in the plan's reaches
  std::size_t first = 0;
  std::size_t count = 0;
  ValuePair sum;
};

// The first deals of both players' walks from the root: recorded in walk order, walked
// together as one batch of pool tasks, then read back in the same order. One batch
// keeps every thread busy up to its end, where a batch per deal (walked as the walk
// meets it) ends each deal waiting on its last children while the walk above stands.
struct PairPlan {
  PlanStage stage = PlanStage::Collect;
  std::vector<double> reaches;
  std::vector<PairGroup> groups;
  std::vector<PairTask> tasks;
  // Per task that finished before an earlier child of its deal, its values until they
  // are added.
  std::vector<ValuePair> results;
  std::vector<uint8_t> ready;
  // Per group: guards its sum, its waiting results and its count of children added.
  std::unique_ptr<std::mutex[]> locks;
  std::vector<std::size_t> added;
  std::array<std::vector<uint32_t>, 2> walk_order;  // each player's groups in walk order
  std::array<std::size_t, 2> cursor{};              // next group to replay per player
};

bool pooled_deal(const LineTree& t, uint64_t n) {
  return t.dealt_mask(n) == 0 && t.children(n).size() >= PARALLEL_DEAL_CHILDREN;
}

// Stored values answer the ev at a cut while the layer below is unsolved.
const std::vector<float>* cut_values(const DepthSolver& s, uint64_t n, uint8_t p) {
  if (n > 0xFFFFFFFFu) return nullptr;
  const auto it = s.boundary_values.find(static_cast<uint32_t>(n));
  if (it == s.boundary_values.end() || it->second.values[p].size() != s.hands[p].size() || layer_below_solved(s, n)) {
    return nullptr;
  }
  return &it->second.values[p];
}

// The rank-table row of a river decision node the river form walks, if it is one.
std::optional<uint32_t> river_form_row(const DepthSolver& s, uint64_t n) {
  const LineTree& t = s.tree;
  if (!s.options.river_engine || !t.is_decision(n) || t.board().size() + t.dealt_count(n) != 5) return std::nullopt;
  const auto row = s.rank_tables.find(t.dealt_mask(n));
  if (row == s.rank_tables.end()) return std::nullopt;
  return row->second;
}

// Working lists of the pair walk: a stack per thread, taken and given back in the
// order of the walk's calls (a pool body run on this thread while it waits runs
// inside the walk that waits), so a walk allocates nothing once the stack has grown
// to its deepest path.
FrameStack& pair_arena() {
  thread_local FrameStack arena{std::size_t{1} << 18};
  return arena;
}

// Gives back every list taken since its making.
class ArenaFrame : public StackFrame {
 public:
  ArenaFrame() : StackFrame(pair_arena()) {}
  std::span<double> take(std::size_t n) { return {alloc<double>(n), n}; }
};

// Both lists of a pair walk's answer (H doubles each).
struct PairOut {
  std::span<double> ev;
  std::span<double> best_response;
};

void pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
               const PairOut& out);

// One child of a chance node in both modes: the opponent reach without the hands
// holding the dealt card, the child's values with the player's hands holding it set
// to 0; zeros when no opponent reach is left.
void chance_child_pair(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, std::size_t slot,
                       const PairOut& out) {
  const LineTree& t = s.tree;
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const Card c = t.dealt_card(n, slot);
  ArenaFrame frame;
  const std::span<double> reach = frame.take(r.size());
  std::copy(r.begin(), r.end(), reach.begin());
  for (const uint32_t j : s.blocked[o][c]) reach[j] = 0.0;
  if (sums_to_zero(reach)) {
    std::fill(out.ev.begin(), out.ev.end(), 0.0);
    std::fill(out.best_response.begin(), out.best_response.end(), 0.0);
    return;
  }
  pair_walk(s, t.child(n, slot), p, reach, nullptr, out);
  for (const uint32_t h : s.blocked[p][c]) {
    if (h < out.ev.size()) out.ev[h] = 0.0;
    if (h < out.best_response.size()) out.best_response[h] = 0.0;
  }
}

ValuePair chance_child_pair(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, std::size_t slot) {
  const std::size_t H = s.hands[p].size();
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
    if (sym >= s.symmetry_hand_maps.size()) internal_error("symmetry index past the symmetry list");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps[sym][p];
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
  const LineTree& t = s.tree;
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
  const LineTree& t = s.tree;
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
  const std::size_t H = s.hands[p].size();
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
  const LineTree& t = s.tree;
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands[p].size();
  if (A == 1) return pair_walk(s, children[0], p, r, plan, out);
  ArenaFrame frame;
  const uint8_t actor = t.player(n);
  const std::size_t N = s.hands[actor].size();
  const std::span<double> strat = frame.take(A * N);
  decode_average_strategy(s, n, strat, frame.take(N));
  const PairOut v{frame.take(H), frame.take(H)};
  if (actor == p) {
    // Every child is walked for the ev; the best response reads the enabled ones.
    std::fill(out.ev.begin(), out.ev.end(), 0.0);
    std::fill(out.best_response.begin(), out.best_response.end(), -std::numeric_limits<double>::infinity());
    const auto mi = s.action_masks.find(n);
    const uint16_t mask = mi == s.action_masks.end() ? 0 : mi->second;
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
  const std::size_t H = s.hands[p].size();
  lists.reach.resize(r.size());
  for (std::size_t j = 0; j < r.size(); ++j) lists.reach[j] = static_cast<float>(r[j]);
  lists.values.resize(H);
  terminal_node_values(s, n, p, lists.reach, nullptr, lists.values);
  for (std::size_t h = 0; h < H; ++h) out.ev[h] = static_cast<double>(lists.values[h]);
  std::copy(out.ev.begin(), out.ev.end(), out.best_response.begin());
}

// A walk's node inside the tree, its player 0 or 1, the opponent reach one entry per
// opponent hand.
void check_walk_arguments(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  if (n >= s.tree.node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (p > 1) internal_error("value walk: player outside 0 and 1");
  if (r.size() != s.hands[1 - p].size()) internal_error("value walk: opponent reach of the wrong length");
}

// value_pair_walk into out; with a plan in its replay stage the first deals read its
// values.
void pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan,
               const PairOut& out) {
  check_walk_arguments(s, n, p, r);
  const LineTree& t = s.tree;
  const std::size_t H = s.hands[p].size();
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
  const std::size_t H = p < 2 ? s.hands[p].size() : 0;
  ValuePair v{std::vector<double>(H), std::vector<double>(H)};
  pair_walk(s, n, p, r, plan, PairOut{v.ev, v.best_response});
  return v;
}

// Records the first deals pair_walk meets below n, with the opponent reach it brings
// to each: the same path and the same reach arithmetic, without values. Nothing
// below a cut, a river form, a terminal or a later deal is a first deal.
void collect_first_deals(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan& plan) {
  const LineTree& t = s.tree;
  if (n >= t.node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (cut_values(s, n, p) != nullptr || river_form_row(s, n)) return;
  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      return;
    case NodeKind::Chance: {
      if (!pooled_deal(t, n)) return;
      const ChanceClasses* classes = chance_classes_of(s, n);
      const auto children = t.children(n);
      if (plan.groups.size() >= UINT32_MAX || plan.tasks.size() + children.size() >= UINT32_MAX) {
        internal_error("too many first deals");
      }
      PairGroup g{
          .node = n, .player = p, .reach = plan.reaches.size(), .first = plan.tasks.size(), .count = 0, .sum = {}};
      plan.reaches.insert(plan.reaches.end(), r.begin(), r.end());
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (is_member_slot(classes, i)) continue;
        plan.tasks.push_back(PairTask{.child = children[i],
                                      .group = static_cast<uint32_t>(plan.groups.size()),
                                      .slot = static_cast<uint32_t>(i)});
        ++g.count;
      }
      plan.walk_order[p].push_back(static_cast<uint32_t>(plan.groups.size()));
      plan.groups.push_back(std::move(g));
      return;
    }
    case NodeKind::Decision:
      break;
  }
  const auto children = t.children(n);
  const std::size_t A = children.size();
  if (A == 1) return collect_first_deals(s, children[0], p, r, plan);
  if (t.player(n) == p) {
    for (std::size_t a = 0; a < A; ++a) collect_first_deals(s, children[a], p, r, plan);
    return;
  }
  const std::vector<double> strat = stored_average_strategy(s, n);
  const std::size_t K = r.size();
  std::vector<double> child_reach(K);
  for (std::size_t a = 0; a < A; ++a) {
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[j] * strat[j * A + a];
      total += child_reach[j];
    }
    if (total == 0.0) continue;
    collect_first_deals(s, children[a], p, child_reach, plan);
  }
}

// Walks every recorded task on the pool, largest subtree first (ties in task order,
// which keeps each deal's children together). Each deal's sum is formed as its
// children finish, in child order as chance_pair_values forms it: a child that
// finishes before an earlier one waits in the plan until that one is added. With the
// deal's children taken in order by the team's threads, only a few wait at any time.
void run_pair_tasks(const DepthSolver& s, PairPlan& plan) {
  const std::size_t n = plan.tasks.size();
  const std::size_t G = plan.groups.size();
  plan.results.assign(n, ValuePair{});
  plan.ready.assign(n, 0);
  plan.locks = std::make_unique<std::mutex[]>(G);
  plan.added.assign(G, 0);
  for (PairGroup& g : plan.groups) {
    const std::size_t H = s.hands[g.player].size();
    g.sum = ValuePair{std::vector<double>(H, 0.0), std::vector<double>(H, 0.0)};
  }
  std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t child = plan.tasks[i].child;
    keyed[i] = {s.tree.subtree_end(child) - child, static_cast<uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  pool::parallel_for(0, n, [&](std::size_t k) {
    const uint32_t i = keyed[k].second;
    const PairTask& task = plan.tasks[i];
    const uint32_t gi = task.group;
    PairGroup& g = plan.groups[gi];
    const std::size_t H = s.hands[g.player].size();
    const std::size_t K = s.hands[1 - g.player].size();
    const ChanceClasses* classes = chance_classes_of(s, g.node);
    ArenaFrame frame;
    const PairOut v{frame.take(H), frame.take(H)};
    chance_child_pair(s, g.node, g.player, std::span<const double>(plan.reaches.data() + g.reach, K), task.slot, v);
    const auto add = [&](std::size_t slot, std::span<const double> ev, std::span<const double> br) {
      add_chance_child_pair(s, classes, g.player, PairOut{g.sum.ev, g.sum.best_response}, slot, ev, br);
    };
    std::lock_guard<std::mutex> lock(plan.locks[gi]);
    std::size_t& added = plan.added[gi];
    if (g.first + added != i) {
      plan.results[i] = ValuePair{std::vector<double>(v.ev.begin(), v.ev.end()),
                                  std::vector<double>(v.best_response.begin(), v.best_response.end())};
      plan.ready[i] = 1;
      return;
    }
    add(task.slot, v.ev, v.best_response);
    ++added;
    while (added < g.count && plan.ready[g.first + added] != 0) {
      const std::size_t j = g.first + added;
      add(plan.tasks[j].slot, plan.results[j].ev, plan.results[j].best_response);
      plan.results[j] = ValuePair{};
      ++added;
    }
    if (added < g.count) return;
    const LineTree& t = s.tree;
    const double cards = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(g.node));
    const double weight = 1.0 / cards;
    for (double& x : g.sum.ev) x *= weight;
    for (double& x : g.sum.best_response) x *= weight;
  });
}

}  // namespace

std::vector<double> value_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  check_walk_arguments(s, n, p, r);
  const LineTree& t = s.tree;
  const std::size_t H = s.hands[p].size();

  // Stored values at a cut answer in ev mode while the layer below is unsolved.
  if (m == ValueMode::ev && n <= 0xFFFFFFFFu) {
    const auto it = s.boundary_values.find(static_cast<uint32_t>(n));
    if (it != s.boundary_values.end() && it->second.values[p].size() == H && !layer_below_solved(s, n)) {
      const std::vector<float>& stored = it->second.values[p];
      return std::vector<double>(stored.begin(), stored.end());
    }
  }

  if (s.options.river_engine && t.is_decision(n) && t.board().size() + t.dealt_count(n) == 5) {
    const auto row = s.rank_tables.find(t.dealt_mask(n));
    if (row != s.rank_tables.end()) {
      auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
      return river_value_walk(s, n, p, r, m, row->second, *scratch);
    }
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      std::vector<float> reach(r.size());
      for (std::size_t j = 0; j < r.size(); ++j) reach[j] = static_cast<float>(r[j]);
      std::vector<float> out(H);
      terminal_node_values(s, n, p, reach, nullptr, out);
      return std::vector<double>(out.begin(), out.end());
    }
    case NodeKind::Chance:
      return chance_values(s, n, p, r, m);
    case NodeKind::Decision:
      return decision_values(s, n, p, r, m);
  }
  internal_error("value walk: unknown node kind");
}

ValuePair value_pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  return pair_walk(s, n, p, r, nullptr);
}

std::array<ValuePair, 2> root_value_pairs(const DepthSolver& s) {
  const uint64_t root = s.tree.root();
  if (s.tree.board().size() != 3) {
    // Below a turn root the first deals deal the river: many small subtrees, which the
    // two walks side by side keep the team busy with, one deal at a time.
    std::array<ValuePair, 2> out;
    const auto walk = [&](uint8_t p) { out[p] = pair_walk(s, root, p, s.hands[1 - p].weights, nullptr); };
    pool::parallel_invoke([&] { walk(0); }, [&] { walk(1); });
    return out;
  }
  // Each player's first street is walked twice on its own thread, the two players side
  // by side: once to record its first deals, then, after the batch, to form values.
  std::array<PairPlan, 2> part;
  const auto collect = [&](uint8_t p) { collect_first_deals(s, root, p, s.hands[1 - p].weights, part[p]); };
  pool::parallel_invoke([&] { collect(0); }, [&] { collect(1); });
  PairPlan plan;
  for (uint8_t p = 0; p < 2; ++p) {
    PairPlan& q = part[p];
    const std::size_t reach_at = plan.reaches.size();
    const std::size_t task_at = plan.tasks.size();
    const std::size_t group_at = plan.groups.size();
    if (group_at + q.groups.size() >= UINT32_MAX) internal_error("too many first deals");
    plan.reaches.insert(plan.reaches.end(), q.reaches.begin(), q.reaches.end());
    for (PairTask t : q.tasks) {
      t.group += static_cast<uint32_t>(group_at);
      plan.tasks.push_back(t);
    }
    for (PairGroup& g : q.groups) {
      g.reach += reach_at;
      g.first += task_at;
      plan.groups.push_back(std::move(g));
    }
    for (const uint32_t g : q.walk_order[p]) plan.walk_order[p].push_back(g + static_cast<uint32_t>(group_at));
  }
  part = {};
  run_pair_tasks(s, plan);
  plan.stage = PlanStage::Replay;
  std::array<ValuePair, 2> out;
  const auto replay = [&](uint8_t p) { out[p] = pair_walk(s, root, p, s.hands[1 - p].weights, &plan); };
  pool::parallel_invoke([&] { replay(0); }, [&] { replay(1); });
  return out;
}

std::vector<double> chance_child_values(const DepthSolver& s, uint64_t chance_node, uint8_t p,
                                        std::span<const double> r, ValueMode m, std::size_t slot, uint64_t child) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const Card c = s.tree.dealt_card(chance_node, slot);
  std::vector<double> reach(r.begin(), r.end());
  for (const uint32_t j : s.blocked[o][c]) reach[j] = 0.0;
  if (sums_to_zero(reach)) return std::vector<double>(s.hands[p].size(), 0.0);
  std::vector<double> v = node_values(s, child, p, reach, m);
  for (const uint32_t h : s.blocked[p][c]) {
    if (h < v.size()) v[h] = 0.0;
  }
  return v;
}

void add_chance_child(const DepthSolver& s, const ChanceClasses* classes, uint8_t p, std::span<double> acc,
                      std::size_t slot, std::span<const double> values) {
  const std::size_t n = std::min(acc.size(), values.size());
  for (std::size_t h = 0; h < n; ++h) acc[h] += values[h];
  if (classes == nullptr || slot >= classes->represented.size()) return;
  for (const uint32_t sym : classes->represented[slot]) {
    if (sym >= s.symmetry_hand_maps.size()) internal_error("symmetry index past the symmetry list");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps[sym][p];
    if (map.size() > acc.size()) internal_error("hand map longer than the values");
    for (std::size_t h = 0; h < map.size(); ++h) {
      if (map[h] >= values.size()) internal_error("hand map entry past the values");
      acc[h] += values[map[h]];
    }
  }
}

std::vector<std::optional<std::vector<double>>> collect_chance_children(const DepthSolver& s, uint64_t chance_node,
                                                                        uint8_t p, std::span<const double> r,
                                                                        ValueMode m) {
  const auto children = s.tree.children(chance_node);
  const ChanceClasses* classes = chance_classes_of(s, chance_node);
  std::vector<std::optional<std::vector<double>>> out(children.size());
  pool::parallel_for(0, children.size(), [&](std::size_t i) {
    if (is_member_slot(classes, i)) return;
    out[i] = chance_child_values(s, chance_node, p, r, m, i, children[i]);
  });
  return out;
}

std::vector<double> node_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  if (m != ValueMode::ev || n >= s.tree.node_count() || s.tree.dealt_count(n) > 1 || !s.value_cache ||
      s.value_cache->paused.load(std::memory_order_relaxed) > 0) {
    return value_walk(s, n, p, r, m);
  }
  const uint64_t key = cache_key(n, p);
  ValueCache::Shard& shard = s.value_cache->shard_of(key);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.stamp == s.change_counter) {
      const auto it = shard.map.find(key);
      if (it != shard.map.end()) return *it->second;
    } else {
      shard.map.clear();
      shard.stamp = s.change_counter;
    }
  }
  auto v = std::make_shared<const std::vector<double>>(value_walk(s, n, p, r, m));
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.map[key] = v;
  }
  return *v;
}

std::vector<double> normalised_node_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r,
                                           ValueMode m) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::vector<double> v = node_values(s, n, p, r, m);
  std::vector<float> reach(r.size());
  for (std::size_t j = 0; j < r.size(); ++j) reach[j] = static_cast<float>(r[j]);
  const std::size_t H = s.hands[p].size();
  std::vector<float> u(H);
  unblocked_reach(s.hands[p], s.hands[o], reach, u);
  const std::size_t count = std::min(H, v.size());
  std::vector<double> out(count);
  for (std::size_t h = 0; h < count; ++h) {
    out[h] = u[h] > 1e-12f ? v[h] / static_cast<double>(u[h]) : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

double root_value_sum(const DepthSolver& s, uint8_t p, ValueMode m) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::vector<double>& w = s.hands[p].weights;
  const std::vector<double> v = node_values(s, s.tree.root(), p, s.hands[o].weights, m);
  const std::size_t count = std::min(v.size(), w.size());
  double sum = -0.0;
  for (std::size_t h = 0; h < count; ++h) sum += v[h] * w[h];
  return sum;
}

std::expected<std::vector<double>, std::string> node_ev(const DepthSolver& s, uint64_t node, uint8_t p) {
  if (p > 1) internal_error("node_ev: player outside 0 and 1");
  auto rep = representative_node(s, node);
  if (!rep) return std::unexpected(std::move(rep.error()));
  if (rep->symmetry) {
    auto v = node_ev(s, rep->node, p);
    if (!v) return v;
    return permute_hand_values(s.symmetry_hand_maps.at(*rep->symmetry)[p], *v);
  }
  if (node >= s.tree.node_count()) {
    // An index outside the tree gets the path's refusal, not a stop.
    auto path = path_to_node(s, node);
    return std::unexpected(path ? std::string("node " + fmt_u64(node) + " not under 0") : std::move(path.error()));
  }
  if (auto ok = check_trimmed_subtree(s, node); !ok) return std::unexpected(std::move(ok.error()));
  auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
  if (!opp) return std::unexpected(std::move(opp.error()));
  return normalised_node_values(s, node, p, *opp, ValueMode::ev);
}

}  // namespace kv

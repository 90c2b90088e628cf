#include "headsup/dcfr/cfr_walk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "common/scratch.h"
#include "headsup/dcfr/river_walk.h"
#include "headsup/dcfr/walk_update.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth/strategy.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Where a walk result's H values lie.
const float* result_values(WalkStack& stack, const RiverScratch* scratch, WalkResult r, std::size_t H) {
  if (!r.is_table_row()) return stack.at(r.word);
  if (scratch == nullptr) internal_error("table row without a river scratch");
  const uint64_t row = r.table_row();
  const uint64_t width = scratch->trav_hands;
  if (width < H || (row + 1) * width > scratch->terminal_rows.size()) {
    internal_error("table row " + fmt_u64(row) + " out of range");
  }
  return scratch->terminal_rows.data() + row * width;
}

// Whether a reach (never negative) sums to zero; a NaN sum is not zero.
bool sum_is_zero(const float* v, std::size_t n) { return !rowk::any_nonzero(v, n); }

// Whether some traverser hand with reach above 0 does not hold card k.
bool reach_without_card(const HandList& hands, const float* reach, Card k) {
  const CardMask bit = card_bit(k);
  for (std::size_t h = 0; h < hands.size(); ++h) {
    if (reach[h] > 0.0f && (hands.hand_mask(h) & bit) == 0) return true;
  }
  return false;
}

// The cards held by every hand whose reach passes `counts` (every card when none does).
// With counts = "not zero" (a NaN counts), zeroing the hands that hold card k leaves a
// reach that sums to zero exactly when k is among them.
template <class Counts>
CardMask cards_in_every_hand(const HandList& hands, const float* reach, std::size_t n, Counts&& counts) {
  CardMask all = ~CardMask{0};
  for (std::size_t h = 0; h < n; ++h) {
    if (counts(reach[h])) all &= hands.hand_mask(h);
  }
  return all;
}

bool is_member(const ChanceClasses* classes, std::size_t i) {
  return classes != nullptr && i < classes->classes.size() && classes->classes[i].kind != CardClassKind::Representative;
}

const ChanceClasses* classes_of(const DepthSolver& s, CardMask mask) {
  const auto it = s.iso_classes().find(mask);
  if (it == s.iso_classes().end() || it->second.classes.empty()) return nullptr;
  return &it->second;
}

// out[h] += values[h], then the values of every member the child represents, read
// through the traverser's hand map of its symmetry.
void add_child_values(const DepthSolver& s, uint8_t traverser, const ChanceClasses* classes, std::size_t i, float* out,
                      const float* values, std::size_t H) {
  rowk::add(out, values, H);
  if (classes == nullptr || i >= classes->represented.size()) return;
  for (const uint32_t m : classes->represented[i]) {
    if (m >= s.symmetry_hand_maps().size()) internal_error("symmetry index out of range");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps()[m][traverser];
    if (map.size() < H) internal_error("hand map too short");
    for (std::size_t h = 0; h < H; ++h) out[h] += values[map[h]];
  }
}

void zero_blocked(const std::vector<uint32_t>& blocked, float* v) {
  for (const uint32_t idx : blocked) v[idx] = 0.0f;
}

// What happens to the walk stack after a child's result has been taken.
enum class ChildResults : uint8_t {
  Kept,     // results stay on the stack (a traverser node reads them again at its update)
  Dropped,  // the stack returns to its length before the child
};

// The one child loop of the walk. walk(i) walks child i on the caller's stack and
// returns where its H values lie, or nothing when the child adds no values;
// take(i, result) consumes a result at once, in child order.
template <class Walk, class Take>
void for_each_child(const DepthSolver& s, uint64_t node, WalkStack& stack, ChildResults keep, Walk&& walk,
                    Take&& take) {
  const std::size_t n = s.tree().num_children(node);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = stack.size();
    const std::optional<WalkResult> r = walk(i);
    if (r) take(i, *r);
    if (keep == ChildResults::Dropped) stack.truncate(p);
  }
}

// ---- the subtrees below a first deal as pool tasks ----

struct TaskStackTag {};
using TaskStackSlot = ThreadScratch<WalkStack, TaskStackTag>;

// Whether the children of chance node `node` (dealt mask `mask`) go to the pool.
bool deal_on_pool(const DepthSolver& s, CardMask mask, std::size_t children) {
  return s.options().parallel && mask == 0 && children >= 8;
}

// Walks one child of a first deal on the calling thread's task stack: the opponent
// reach card-removed, then the full walk (values into the plan's results) or the
// averaging-only walk.
void walk_deal_task(const DepthSolver& s, DealPlan& plan, const DealTask& task, const RowView& view) {
  const uint8_t traverser = plan.traverser;
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = plan.O, H = plan.H;
  auto guard = TaskStackSlot::borrow("walk task stack");
  WalkStack& st = *guard;
  st.clear();
  const DealGroup& g = plan.groups[task.group];
  const std::size_t tp = st.push_copy(std::span<const float>(plan.inputs.data() + g.trav_input, H));
  if (task.sum_only) {
    strategy_sum_walk(s, task.child, traverser, st, tp, view);
    return;
  }
  const std::size_t op = st.push_copy(std::span<const float>(plan.inputs.data() + g.opp_input, O));
  zero_blocked(s.blocked()[opp][task.card], st.at(op));
  const std::size_t rp = g.river ? river_child_walk(s, task.child, opp, st, op, O, tp, H, traverser, view)
                                 : walk_to_stack(s, task.child, traverser, st, op, O, tp, H, view, nullptr);
  zero_blocked(s.blocked()[traverser][task.card], st.at(rp));
  std::copy_n(st.at(rp), H, plan.results.data() + std::size_t{task.result} * H);
}

// out[h] = the values of every child of a first deal walked in full, summed from zero in
// child order.
void sum_deal_results(const DepthSolver& s, const DealPlan& plan, const DealGroup& g, float* out) {
  std::fill_n(out, plan.H, 0.0f);
  const ChanceClasses* classes = classes_of(s, s.tree().dealt_mask(g.node));
  for (std::size_t j = g.first; j < g.first + g.count; ++j) {
    const DealTask& task = plan.tasks[j];
    if (task.sum_only) continue;
    add_child_values(s, plan.traverser, classes, task.index, out,
                     plan.results.data() + std::size_t{task.result} * plan.H, plan.H);
  }
}

// One task, then, if it was its group's last, the group's sum. The counter's
// acquire-release order makes every task's results visible to the thread that sums.
void run_deal_task(const DepthSolver& s, DealPlan& plan, const DealTask& task, const RowView& view) {
  walk_deal_task(s, plan, task, view);
  if (plan.pending[task.group].fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const DealGroup& g = plan.groups[task.group];
    if (g.full > 0) sum_deal_results(s, plan, g, plan.sums.data() + g.sum);
  }
}

// The tasks by size, largest first, ties in task order. A traversal records the same
// children in the same order in most iterations, so the last order is kept while the
// children stay the same.
void order_deal_tasks(const DepthSolver& s, DealPlan& plan) {
  const std::size_t n = plan.tasks.size();
  bool same = plan.order_kids.size() == n && plan.order.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = plan.order_kids[i] == plan.tasks[i].child;
  if (same) return;
  plan.order_kids.resize(n);
  std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t child = plan.tasks[i].child;
    plan.order_kids[i] = child;
    keyed[i] = {s.tree().subtree_end(child) - child, static_cast<uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  plan.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) plan.order[i] = keyed[i].second;
}

void run_deal_tasks(const DepthSolver& s, DealPlan& plan, const RowView& view) {
  const std::size_t values = std::size_t{plan.full_tasks} * plan.H;
  if (plan.results.size() < values) plan.results.resize(values);
  std::size_t sums = 0;
  for (DealGroup& g : plan.groups) {
    g.sum = sums;
    if (g.full > 0) sums += plan.H;
  }
  if (plan.sums.size() < sums) plan.sums.resize(sums);
  const std::size_t G = plan.groups.size();
  if (plan.pending_size < G) {
    plan.pending = std::make_unique<std::atomic<uint32_t>[]>(G);
    plan.pending_size = G;
  }
  for (std::size_t g = 0; g < G; ++g) {
    plan.pending[g].store(static_cast<uint32_t>(plan.groups[g].count), std::memory_order_relaxed);
  }
  // Largest subtrees first, so that the batch does not end waiting on one big task
  // started last. The order decides only who walks what, never a sum.
  order_deal_tasks(s, plan);
  pool::parallel_for(0, plan.tasks.size(),
                     [&](std::size_t i) { run_deal_task(s, plan, plan.tasks[plan.order[i]], view); });
}

// Records the tasks of a first deal: a full task for each card that leaves the
// opponent some reach, an averaging-only task for a card that leaves none when some
// traverser hand with reach does not hold it (always, for an averaging-only walk:
// opp_pos absent). Members of an isomorphism class get none.
void collect_deal(const DepthSolver& s, uint64_t node, DealPlan& plan, WalkStack& stack,
                  std::optional<std::size_t> opp_pos, std::size_t trav_pos) {
  const LineTree& tree = s.tree();
  const uint8_t traverser = plan.traverser;
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = plan.O, H = plan.H;
  const std::span<const uint32_t> kids = tree.children(node);
  const DealtCards dealt = tree.dealt_cards(node);
  if (dealt.size() < kids.size()) internal_error("chance node " + fmt_u64(node) + " deals fewer cards than children");
  const ChanceClasses* classes = classes_of(s, tree.dealt_mask(node));
  const bool is_river_deal = tree.board().size() + tree.dealt_count(node) == 4;
  DealGroup group{.node = node, .first = plan.tasks.size(), .river = is_river_deal};
  group.trav_input = plan.inputs.size();
  plan.inputs.insert(plan.inputs.end(), stack.at(trav_pos), stack.at(trav_pos) + H);
  if (opp_pos) {
    group.opp_input = plan.inputs.size();
    plan.inputs.insert(plan.inputs.end(), stack.at(*opp_pos), stack.at(*opp_pos) + O);
  }
  // Card k leaves the opponent no reach exactly when every hand with reach holds k.
  const CardMask held_by_all =
      opp_pos ? cards_in_every_hand(s.hands()[opp], stack.at(*opp_pos), O, [](float r) { return !(r == 0.0f); }) : 0;
  // And the traverser keeps some reach without k unless every hand with reach above 0 holds k.
  const CardMask trav_held_by_all =
      opp_pos ? cards_in_every_hand(s.hands()[traverser], stack.at(trav_pos), H, [](float r) { return r > 0.0f; }) : 0;
  if (plan.groups.size() >= UINT32_MAX || plan.tasks.size() + kids.size() >= UINT32_MAX || kids.size() > UINT16_MAX) {
    internal_error("too many first deals");
  }
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (is_member(classes, i)) continue;
    const Card k = dealt[i];
    bool sum_only = !opp_pos;
    if (opp_pos && (held_by_all & card_bit(k)) != 0) {
      if ((trav_held_by_all & card_bit(k)) != 0) continue;
      sum_only = true;
    }
    plan.tasks.push_back(DealTask{.child = kids[i],
                                  .group = static_cast<uint32_t>(plan.groups.size()),
                                  .result = sum_only ? 0 : plan.full_tasks,
                                  .index = static_cast<uint16_t>(i),
                                  .card = k,
                                  .sum_only = sum_only});
    ++group.count;
    if (!sum_only) {
      ++group.full;
      ++plan.full_tasks;
    }
  }
  plan.groups.push_back(group);
}

// The recorded group of a first deal when the plan replays it.
const DealGroup& replay_group(DealPlan& plan, uint64_t node) {
  if (plan.cursor >= plan.groups.size() || plan.groups[plan.cursor].node != node) {
    internal_error("first deal " + fmt_u64(node) + " was not recorded in this order");
  }
  return plan.groups[plan.cursor++];
}

// ---- chance step ----

// out[h] = the summed values of a first deal's group (out is zero on entry and stays so
// when no child was walked in full).
void copy_deal_results(const DealPlan& plan, const DealGroup& g, float* out) {
  if (g.full > 0) std::copy_n(plan.sums.data() + g.sum, plan.H, out);
}

void chance_step(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                 std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view, DealPlan* plan) {
  const LineTree& tree = s.tree();
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t out = stack.push_zeros(H);
  const std::size_t board_count = tree.board().size() + tree.dealt_count(node);
  const bool is_river_deal = board_count == 4;
  const std::span<const uint32_t> kids = tree.children(node);
  const DealtCards dealt = tree.dealt_cards(node);
  if (dealt.size() < kids.size()) internal_error("chance node " + fmt_u64(node) + " deals fewer cards than children");
  const CardMask mask = tree.dealt_mask(node);
  const ChanceClasses* classes = classes_of(s, mask);
  const bool pooled = deal_on_pool(s, mask, kids.size());
  const DealStage stage = plan != nullptr ? plan->stage : DealStage::Walk;

  if (stage == DealStage::Collect) {
    // The values come in the replay; a deal that stays on this thread is walked there.
    if (pooled) collect_deal(s, node, *plan, stack, opp_pos, trav_pos);
    stack.truncate(out + H);
    return;
  }
  if (pooled) {
    if (stage == DealStage::Replay) {
      copy_deal_results(*plan, replay_group(*plan, node), stack.at(out));
    } else {
      // A first deal met outside a recorded first street: its own batch.
      DealPlan local;
      local.stage = DealStage::Collect;
      local.traverser = traverser;
      local.O = O;
      local.H = H;
      collect_deal(s, node, local, stack, opp_pos, trav_pos);
      run_deal_tasks(s, local, view);
      copy_deal_results(local, local.groups.front(), stack.at(out));
    }
  } else {
    const auto walk = [&](std::size_t i) -> std::optional<WalkResult> {
      if (is_member(classes, i)) return std::nullopt;
      const Card k = dealt[i];
      const uint64_t child = kids[i];
      const std::size_t op = stack.push_copy(stack.span(opp_pos, O));
      zero_blocked(s.blocked()[opp][k], stack.at(op));
      if (sum_is_zero(stack.at(op), O)) {
        if (reach_without_card(s.hands()[traverser], stack.at(trav_pos), k)) {
          strategy_sum_walk(s, child, traverser, stack, trav_pos, view);
        }
        return std::nullopt;
      }
      const std::size_t rp = is_river_deal
                                 ? river_child_walk(s, child, opp, stack, op, O, trav_pos, H, traverser, view)
                                 : walk_to_stack(s, child, traverser, stack, op, O, trav_pos, H, view, nullptr);
      zero_blocked(s.blocked()[traverser][k], stack.at(rp));
      return WalkResult::stack(rp, H);
    };
    const auto take = [&](std::size_t i, WalkResult r) {
      add_child_values(s, traverser, classes, i, stack.at(out), stack.at(r.word), H);
    };
    for_each_child(s, node, stack, ChildResults::Dropped, walk, take);
  }

  const float factor = static_cast<float>(1.0 / (48.0 - static_cast<double>(board_count)));
  rowk::scale(stack.at(out), factor, H);
  stack.truncate(out + H);
}

// ---- decision nodes ----

WalkResult walk_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                     std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view, RiverScratch* scratch,
                     DealPlan* plan);
void sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t reach_pos,
              const RowView& view, DealPlan* plan);

inline bool masked(uint16_t mask, std::size_t a) { return (mask >> (a % 16)) & 1u; }

// The pruning update of a traverser node after its regrets R were updated.
void pruning_update(const RowView& view, uint64_t node, uint32_t t, uint16_t mask, std::size_t A, std::size_t H,
                    const std::vector<float>& R, float threshold_factor) {
  const PruneRows pr = prune_rows(view, node);
  if (pr.until.size() < A || pr.skip.size() < A) return;
  std::array<float, MAX_NODE_ACTIONS> m{};
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t a = 0; a < A; ++a) {
    m[a] = -std::numeric_limits<float>::infinity();
    if (masked(mask, a)) continue;
    for (std::size_t h = 0; h < H; ++h) {
      const float r = R[a * H + h];
      m[a] = std::fmax(m[a], r);
      lo = std::fmin(lo, r);
      hi = std::fmax(hi, r);
    }
  }
  const float threshold = threshold_factor * (hi - lo);
  if (!(threshold > 0.0f)) return;
  // IEEE total order key.
  const auto key = [](float x) {
    const int32_t b = std::bit_cast<int32_t>(x);
    return b < 0 ? (b ^ 0x7FFFFFFF) : b;
  };
  std::size_t best = A;
  for (std::size_t a = 0; a < A; ++a) {
    if (masked(mask, a)) continue;
    if (best == A || key(m[a]) >= key(m[best])) best = a;
  }
  for (std::size_t a = 0; a < A; ++a) {
    if (masked(mask, a) || a == best) continue;
    if (m[a] < -threshold) {
      uint32_t stored = pr.skip[a];
      if (stored >= 2 * MAX_PRUNE_SKIP) stored = MAX_PRUNE_SKIP;
      uint32_t skip = 2 * stored;
      if (skip < 5) skip = 4;
      if (skip >= MAX_PRUNE_SKIP) skip = MAX_PRUNE_SKIP;
      pr.skip[a] = static_cast<uint8_t>(skip);
      pr.until[a] = t + skip;
    } else {
      pr.skip[a] = 0;
    }
  }
}

WalkResult traverser_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                          std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view,
                          RiverScratch* scratch, DealPlan* plan) {
  const LineTree& tree = s.tree();
  const std::size_t base = stack.size();
  const uint32_t t = s.clock();
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);
  const bool is_locked = s.locked().contains(node);
  // A recording walk only carries reach down: no values, no update.
  const bool collect = plan != nullptr && plan->stage == DealStage::Collect;

  uint16_t mask = 0;
  bool pruning = false;
  if (s.options().rbp) {
    const bool complete = tree.board().size() + tree.dealt_count(node) == 5;
    if (s.options().rbp_no_river && complete) {
    } else if (is_locked) {
    } else {
      mask = pruned_mask(view, node, t);
      pruning = true;
    }
  }
  if (const auto it = s.action_masks().find(node); it != s.action_masks().end()) mask |= it->second;

  const RowSlot* slot0 = view_slot(view, node);
  const std::size_t sigma = stack.push_zeros(A * H + H);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, mask);

  std::array<WalkResult, MAX_NODE_ACTIONS> res{};
  std::array<bool, MAX_NODE_ACTIONS> has{};
  const auto walk = [&](std::size_t a) -> std::optional<WalkResult> {
    if (masked(mask, a)) return std::nullopt;
    const std::size_t rp = stack.push_uninit(H);
    rowk::mul(stack.at(rp), stack.at(trav_pos), stack.at(sigma) + a * H, H);
    return walk_node(s, kids[a], traverser, stack, opp_pos, O, rp, H, view, scratch, plan);
  };
  const auto take = [&](std::size_t a, WalkResult r) {
    res[a] = r;
    has[a] = true;
  };
  for_each_child(s, node, stack, collect ? ChildResults::Dropped : ChildResults::Kept, walk, take);
  if (collect) {
    stack.truncate(base);
    return WalkResult::stack(stack.push_zeros(H), H);
  }

  const std::size_t vpos = stack.push_zeros(H);
  {
    float* v = stack.at(vpos);
    const float* sg = stack.at(sigma);
    for (std::size_t a = 0; a < A; ++a) {
      if (!has[a]) continue;
      rowk::mul_add(v, sg + a * H, result_values(stack, scratch, res[a], H), H, false);
    }
  }

  if (!is_locked) {
    std::array<const float*, MAX_NODE_ACTIONS> values{};
    for (std::size_t a = 0; a < A; ++a) values[a] = has[a] ? result_values(stack, scratch, res[a], H) : nullptr;
    RowUpdate u = begin_row_update(s, view, node, A * H, t);
    update_node_rows(u, NodeUpdate{.A = A,
                                   .H = H,
                                   .action_values = values.data(),
                                   .node_values = stack.at(vpos),
                                   .reach = stack.at(trav_pos),
                                   .sigma = stack.at(sigma),
                                   .grow = t > s.options().avg_delay});
    // Pruning reads the updated regrets before they are encoded and handed back.
    if (pruning) pruning_update(view, node, t, mask, A, H, u.rows.regrets, s.options().rbp_threshold);
    finish_row_update(u, node, t);
  }

  if (vpos != base) std::copy_n(stack.at(vpos), H, stack.at(base));
  stack.truncate(base + H);
  return WalkResult::stack(base, H);
}

WalkResult opponent_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                         std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view, RiverScratch* scratch,
                         DealPlan* plan) {
  const LineTree& tree = s.tree();
  const std::size_t base = stack.size();
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);

  const RowSlot* slot0 = view_slot(view, node);
  const std::size_t sigma = stack.push_zeros(A * O + O);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, 0);
  const bool trav_has_reach = rowk::any_positive(stack.at(trav_pos), H);
  const std::size_t vpos = stack.push_zeros(H);

  const auto walk = [&](std::size_t a) -> std::optional<WalkResult> {
    const std::size_t rp = stack.push_zeros(O);
    float* ra = stack.at(rp);
    const float* op = stack.at(opp_pos);
    const float* sg = stack.at(sigma) + a * O;
    bool reachable;
    if (scratch != nullptr && 4 * scratch->live_hands.size() < O) {
      // Only the opponent's live hands can carry reach below a river deal.
      for (const uint16_t h : scratch->live_hands.hands) ra[h] = op[h] * sg[h];
      reachable = scratch->live_hands.size() != 0 && !sum_is_zero(ra, O);
    } else {
      rowk::mul(ra, op, sg, O);
      reachable = !sum_is_zero(ra, O);
    }
    if (!reachable) {
      if (trav_has_reach) sum_walk(s, kids[a], traverser, stack, trav_pos, view, plan);
      return std::nullopt;
    }
    return walk_node(s, kids[a], traverser, stack, rp, O, trav_pos, H, view, scratch, plan);
  };
  const auto take = [&](std::size_t, WalkResult r) {
    rowk::add(stack.at(vpos), result_values(stack, scratch, r, H), H);
  };
  for_each_child(s, node, stack, ChildResults::Dropped, walk, take);

  if (vpos != base) std::copy_n(stack.at(vpos), H, stack.at(base));
  stack.truncate(base + H);
  return WalkResult::stack(base, H);
}

WalkResult walk_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                     std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view, RiverScratch* scratch,
                     DealPlan* plan) {
  const LineTree& tree = s.tree();
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const std::size_t base = stack.size();
  if (opp_pos + O > base || trav_pos + H > base) internal_error("walk reach outside the walk stack");
  if (node >= tree.node_count()) internal_error("node " + fmt_u64(node) + " outside the tree");

  switch (tree.kind(node)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      if (plan != nullptr && plan->stage == DealStage::Collect) return WalkResult::stack(stack.push_zeros(H), H);
      if (scratch != nullptr && node >= scratch->first_node && node < scratch->end_node) {
        const uint64_t i = node - scratch->first_node;
        if (i < scratch->terminal_slot.size()) {
          const uint32_t r = scratch->terminal_slot[i];
          if (r != NO_POS && r < scratch->slot_written.size() && scratch->slot_written[r] != 0) {
            return WalkResult::row(r, H);
          }
        }
      }
      const std::size_t p = stack.push_zeros(H);
      terminal_node_values(s, node, traverser, stack.span(opp_pos, O),
                           scratch != nullptr ? &scratch->live_hands : nullptr, stack.span(p, H));
      return WalkResult::stack(p, H);
    }
    case NodeKind::Chance:
      chance_step(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, plan);
      return WalkResult::stack(base, H);
    case NodeKind::Decision:
      break;
  }
  const std::size_t A = tree.num_children(node);
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  if (A == 0) internal_error("decision node " + fmt_u64(node) + " has no action");
  if (A == 1) return walk_node(s, tree.child(node, 0), traverser, stack, opp_pos, O, trav_pos, H, view, scratch, plan);
  if (tree.player(node) == traverser) {
    return traverser_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, plan);
  }
  return opponent_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, plan);
}

void sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t reach_pos,
              const RowView& view, DealPlan* plan) {
  const uint32_t t = s.clock();
  if (t <= s.options().avg_delay) return;
  const LineTree& tree = s.tree();
  const std::size_t base = stack.size();
  const DealStage stage = plan != nullptr ? plan->stage : DealStage::Walk;
  switch (tree.kind(node)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      return;
    case NodeKind::Chance: {
      const CardMask mask = tree.dealt_mask(node);
      const std::span<const uint32_t> kids = tree.children(node);
      if (stage != DealStage::Walk && deal_on_pool(s, mask, kids.size())) {
        if (stage == DealStage::Collect) {
          collect_deal(s, node, *plan, stack, std::nullopt, reach_pos);
        } else {
          (void)replay_group(*plan, node);  // the tasks did the work
        }
        return;
      }
      // A recording walk leaves a deal that stays on this thread to the replay.
      if (stage == DealStage::Collect) return;
      const ChanceClasses* classes = classes_of(s, mask);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (is_member(classes, i)) continue;
        sum_walk(s, kids[i], traverser, stack, reach_pos, view, nullptr);
      }
      return;
    }
    case NodeKind::Decision:
      break;
  }
  const std::size_t A = tree.num_children(node);
  if (A == 1) return sum_walk(s, tree.child(node, 0), traverser, stack, reach_pos, view, plan);
  const std::span<const uint32_t> kids = tree.children(node);
  if (tree.player(node) != traverser) {
    for (const uint32_t c : kids) sum_walk(s, c, traverser, stack, reach_pos, view, plan);
    return;
  }
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  const std::size_t H = s.hands()[traverser].size();
  if (reach_pos + H > base) internal_error("walk reach outside the walk stack");
  const std::size_t sigma = stack.push_zeros(A * H + H);
  {
    const RowSlot* slot0 = view_slot(view, node);
    current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                     stack.storage(), sigma, 0);
  }
  if (stage != DealStage::Collect) sum_only_update(s, view, node, A, H, stack.at(reach_pos), stack.at(sigma), t);
  for (std::size_t a = 0; a < A; ++a) {
    const std::size_t p = stack.push_uninit(H);
    rowk::mul(stack.at(p), stack.at(reach_pos), stack.at(sigma) + a * H, H);
    sum_walk(s, kids[a], traverser, stack, p, view, plan);
    stack.truncate(p);
  }
  stack.truncate(base);
}

}  // namespace

WalkResult cfr_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                    std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                    RiverScratch* scratch) {
  return walk_node(s, node, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, scratch, nullptr);
}

WalkResult cfr_root_walk(const DepthSolver& s, uint64_t root, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                         std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                         DealPlan& plan) {
  if (!s.options().parallel || !s.options().par_flop || s.tree().dealt_mask(root) != 0) {
    return walk_node(s, root, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, nullptr, nullptr);
  }
  // Record the first street's deals, walk everything below them as one batch of pool
  // tasks, then walk the first street again reading the batch's values.
  plan.stage = DealStage::Collect;
  plan.traverser = traverser;
  plan.O = opp_len;
  plan.H = trav_len;
  plan.inputs.clear();
  plan.tasks.clear();
  plan.full_tasks = 0;
  plan.groups.clear();
  plan.cursor = 0;
  const std::size_t base = stack.size();
  walk_node(s, root, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, nullptr, &plan);
  stack.truncate(base);
  run_deal_tasks(s, plan, view);
  plan.stage = DealStage::Replay;
  const WalkResult r = walk_node(s, root, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, nullptr, &plan);
  if (plan.cursor != plan.groups.size()) internal_error("first deals recorded but not replayed");
  return r;
}

std::size_t walk_to_stack(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                          std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                          RiverScratch* scratch) {
  const WalkResult r = cfr_walk(s, node, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, scratch);
  if (!r.is_table_row()) return static_cast<std::size_t>(r.word);
  const float* row = result_values(stack, scratch, r, trav_len);
  const std::size_t p = stack.push_uninit(trav_len);
  std::copy_n(row, trav_len, stack.at(p));
  return p;
}

void strategy_sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t reach_pos,
                       const RowView& view) {
  sum_walk(s, node, traverser, stack, reach_pos, view, nullptr);
}

std::size_t river_child_walk(const DepthSolver& s, uint64_t child, uint8_t opponent, WalkStack& stack,
                             std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                             uint8_t traverser, const RowView& view) {
  if (opponent > 1 || traverser > 1 || opponent == traverser) internal_error("river child: bad players");
  const auto it = s.rank_tables().find(s.tree().dealt_mask(child));
  if (it == s.rank_tables().end()) {
    // A runout on which every line ends in a fold has no ranking row: walk it
    // without a river scratch, as the full forms need no ranking at a fold.
    return walk_to_stack(s, child, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, nullptr);
  }
  const uint32_t row = it->second;
  if (row >= s.rank_rows().size()) internal_error("rank-table row " + fmt_u64(row) + " out of range");
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands()[opponent], s.rank_rows()[row][opponent], stack.span(opp_pos, opp_len));
  if (s.options().river_engine && !s.options().rbp && s.tree().is_decision(child)) {
    const std::size_t p = stack.push_zeros(trav_len);
    river_walk(s, child, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
               stack.span(p, trav_len));
    return p;
  }
  if (s.options().river_batch) {
    prepare_river_terminals(s, child, traverser, stack.span(opp_pos, opp_len), view, sc);
  } else {
    sc.first_node = 0;
    sc.end_node = 0;
  }
  return walk_to_stack(s, child, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, &sc);
}

}  // namespace kv

/*
 * Runs one counterfactual-regret pass for one traverser, returning per node the traverser's H
 * values on a shared WalkStack. cfr_walk dispatches on node kind: terminals go to
 * terminal_node_values or to a river-scratch row already filled, chance nodes to chance_step,
 * which averages the children over the dealt card, and decision nodes to traverser_node (children
 * weighted by the current strategy, then regret and strategy-sum updates) or opponent_node
 * (opponent strategy folded into its reach, children summed). Each call truncates the stack back
 * to its own H values. Subtrees the opponent cannot reach still get strategy_sum_walk, and river
 * deals go through river_child_walk, which lists live opponent hands in a borrowed scratch.
 */
#include "headsup/depth/walk/cfr_walk.h"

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
#include "common/settings.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth/strategy.h"
#include "headsup/depth/terminal.h"
#include "headsup/depth/walk/river_walk.h"
#include "headsup/depth/walk/walk_update.h"

namespace kv {

// Read once per process: a setting of 0, below 0 or NaN gives 0, values at or above 2^32 - 1
// saturate, and others are truncated, so 2.7 gives 2. Strategy sums grow only once the clock is
// past this value.
uint32_t averaging_delay() {
  static const uint32_t delay = [] {
    const double d = setting_avg_delay();
    if (!(d > 0.0)) return uint32_t{0};
    if (d >= 4294967295.0) return uint32_t{0xFFFFFFFFu};
    return static_cast<uint32_t>(d);
  }();
  return delay;
}

namespace {

// Read once; pruning_update multiplies it by the spread of the node's regrets to get its
// threshold.
float rbp_threshold_factor() {
  static const float f = static_cast<float>(setting_rbp_thr());
  return f;
}

// Read once; when set, traverser nodes on a complete five-card board are not pruned.
bool rbp_no_river() {
  static const bool on = setting_on(setting_rbp_no_river());
  return on;
}

// Where a walk result's H values lie.
const float* result_values(WalkStack& stack, const RiverScratch* scratch, WalkResult r, std::size_t H) {
  // A stack result names its start in the walk stack; a table row lies at row x trav_hands in the
  // scratch's terminal rows and must hold at least H values inside the table, or the process
  // stops.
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
    // Used after a deal leaves the opponent no reach: strategy sums below are worth walking only
    // if some traverser hand with reach does not hold the dealt card.
    if (reach[h] > 0.0f && (hands.hand_mask(h) & bit) == 0) return true;
  }
  return false;
}

bool is_member(const ChanceClasses* classes, std::size_t i) {
  // Only children marked as something other than Representative are skipped; their values arrive
  // through their representative in add_child_values. With no classes every child is walked.
  return classes != nullptr && i < classes->classes.size() &&
         classes->classes[i].kind != CardClassKind::Representative;
}

const ChanceClasses* classes_of(const DepthSolver& s, CardMask mask) {
  const auto it = s.iso_classes.find(mask);
  // No class table for this dealt mask, or an empty one, gives nullptr and every child is walked
  // on its own.
  if (it == s.iso_classes.end() || it->second.classes.empty()) return nullptr;
  return &it->second;
}

// out[h] += values[h], then the values of every member the child represents, read
// through the traverser's hand map of its symmetry.
void add_child_values(const DepthSolver& s, uint8_t traverser, const ChanceClasses* classes, std::size_t i,
                      float* out, const float* values, std::size_t H) {
  rowk::add(out, values, H);
  if (classes == nullptr || i >= classes->represented.size()) return;
  for (const uint32_t m : classes->represented[i]) {
    if (m >= s.symmetry_hand_maps.size()) internal_error("symmetry index out of range");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps[m][traverser];
    if (map.size() < H) internal_error("hand map too short");
    // A member's values are the representative's values permuted: own hand h takes the value at
    // map[h], so map[3] = 7 adds values[7] to out[3].
    for (std::size_t h = 0; h < H; ++h) out[h] += values[map[h]];
  }
}

void zero_blocked(const std::vector<uint32_t>& blocked, float* v) {
  // Sets the listed hand entries to 0; the callers pass one player's list for the dealt card.
  for (const uint32_t idx : blocked) v[idx] = 0.0f;
}

// What the tasks of a node walked on the pool read: copies of the two reaches and
// of the node's strategy (sigma_len values at sigma_pos; tasks never share the
// caller's walk stack), the children and their row views.
struct TaskInputs {
  std::vector<float> opp;
  std::vector<float> trav;
  std::vector<float> sigma;
  std::vector<uint64_t> children;
  std::vector<RowView> views;
};

TaskInputs task_inputs(const WalkStack& stack, const LineTree& tree, const RowView& view,
                       std::span<const uint32_t> kids, std::size_t opp_pos, std::size_t O, std::size_t trav_pos,
                       std::size_t H, std::size_t sigma_pos, std::size_t sigma_len) {
  TaskInputs in;
  in.opp.assign(stack.at(opp_pos), stack.at(opp_pos) + O);
  in.trav.assign(stack.at(trav_pos), stack.at(trav_pos) + H);
  in.sigma.assign(stack.at(sigma_pos), stack.at(sigma_pos) + sigma_len);
  in.children.assign(kids.begin(), kids.end());
  in.views = split_row_view(view, tree, in.children);
  return in;
}

// ---- chance step ----

void chance_step(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                 std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view) {
  const LineTree& tree = s.tree;
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  // out is pushed at the stack top, so it is where the result stays after the final truncate;
  // cfr_walk returns its base for chance nodes on that basis.
  const std::size_t out = stack.push_zeros(H);
  const std::size_t board_count = tree.board().size() + tree.dealt_count(node);
  // Four board cards before this deal mean the children complete the board, so their subtrees go
  // through river_child_walk.
  const bool is_river_deal = board_count == 4;
  const std::span<const uint32_t> kids = tree.children(node);
  const DealtCards dealt = tree.dealt_cards(node);
  if (dealt.size() < kids.size()) internal_error("chance node " + fmt_u64(node) + " deals fewer cards than children");
  const CardMask mask = tree.dealt_mask(node);
  const ChanceClasses* classes = classes_of(s, mask);

  if (mask == 0 && kids.size() >= 8) {
    // The first deal below the root: one task per dealt card, combined in card order.
    const TaskInputs in = task_inputs(stack, tree, view, kids, opp_pos, O, trav_pos, H, 0, 0);
    std::vector<std::vector<float>> results(in.children.size());
    std::vector<uint8_t> has(in.children.size(), 0);
    pool::parallel_for(0, in.children.size(), [&](std::size_t i) {
      if (is_member(classes, i)) return;
      const Card k = dealt[i];
      WalkStack ps;
      const std::size_t op = ps.push_copy(in.opp);
      // Opponent hands listed for the dealt card get reach 0 for this child only; the copy leaves
      // the shared reach untouched for the other cards.
      zero_blocked(s.blocked[opp][k], ps.at(op));
      // An opponent with no reach left gives this child no value, but the traverser's strategy
      // sums below are still walked when some hand of theirs with reach does not hold k.
      if (!sum_is_zero(ps.at(op), O)) {
        const std::size_t tp = ps.push_copy(in.trav);
        const uint64_t child = in.children[i];
        const std::size_t rp = is_river_deal
                                   ? river_child_walk(s, child, opp, ps, op, O, tp, H, traverser, in.views[i])
                                   : walk_to_stack(s, child, traverser, ps, op, O, tp, H, in.views[i], nullptr);
        // Traverser hands listed for k get value 0 before the child is added; their reach was not
        // zeroed on the way down.
        zero_blocked(s.blocked[traverser][k], ps.at(rp));
        results[i].assign(ps.at(rp), ps.at(rp) + H);
        has[i] = 1;
      } else if (reach_without_card(s.hands[traverser], in.trav.data(), k)) {
        const std::size_t tp = ps.push_copy(in.trav);
        strategy_sum_walk(s, in.children[i], traverser, ps, tp, in.views[i]);
      }
    });
    // Results are added after all tasks finish, in child order, so the float sum does not depend
    // on thread timing.
    for (std::size_t i = 0; i < in.children.size(); ++i) {
      if (has[i]) add_child_values(s, traverser, classes, i, stack.at(out), results[i].data(), H);
    }
  } else {
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (is_member(classes, i)) continue;
      const Card k = dealt[i];
      const std::size_t p = stack.size();
      const std::size_t op = stack.push_copy(stack.span(opp_pos, O));
      zero_blocked(s.blocked[opp][k], stack.at(op));
      if (!sum_is_zero(stack.at(op), O)) {
        const std::size_t rp = is_river_deal
                                   ? river_child_walk(s, kids[i], opp, stack, op, O, trav_pos, H, traverser, view)
                                   : walk_to_stack(s, kids[i], traverser, stack, op, O, trav_pos, H, view, nullptr);
        // Traverser hands listed for k get value 0 before the child is added, as in the parallel
        // branch.
        zero_blocked(s.blocked[traverser][k], stack.at(rp));
        add_child_values(s, traverser, classes, i, stack.at(out), stack.at(rp), H);
      } else if (reach_without_card(s.hands[traverser], stack.at(trav_pos), k)) {
        strategy_sum_walk(s, kids[i], traverser, stack, trav_pos, view);
      }
      // Truncating to p drops the child's rows, so each card reuses the same stack space.
      stack.truncate(p);
    }
  }
  // The sum over every child, members included through their representative, is divided by 48
  // minus the board cards, the cards left after the board and both two-card hands; a three-card
  // board gives 1/45.
  const float factor = static_cast<float>(1.0 / (48.0 - static_cast<double>(board_count)));
  rowk::scale(stack.at(out), factor, H);
  // Leaves exactly H values at out.
  stack.truncate(out + H);
}

// ---- decision nodes ----

inline bool masked(uint16_t mask, std::size_t a) { return (mask >> (a % 16)) & 1u; }

// The pruning update of a traverser node after its regrets R were updated.
void pruning_update(const RowView& view, uint64_t node, uint32_t t, uint16_t mask, std::size_t A, std::size_t H,
                    const std::vector<float>& R) {
  // Nodes without prune rows, or with fewer than A entries in them, are left alone.
  const PruneRows pr = prune_rows(view, node);
  if (pr.until.size() < A || pr.skip.size() < A) return;
  std::array<float, MAX_NODE_ACTIONS> m{};
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  // m[a] is each unmasked action's largest regret over hands; lo and hi span all unmasked regrets.
  // Masked actions keep m[a] = -infinity and are skipped below.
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
  // Example: factor 0.1 with regrets between -50 and 30 gives threshold 8, and an action whose
  // best regret is below -8 gets pruned. A zero spread or a NaN gives no pruning.
  const float threshold = rbp_threshold_factor() * (hi - lo);
  if (!(threshold > 0.0f)) return;
  // IEEE total order key.
  const auto key = [](float x) {
    const int32_t b = std::bit_cast<int32_t>(x);
    // Flipping the magnitude bits of negative patterns makes integer order follow float order,
    // with -0 below +0 and NaNs at the ends, so the comparison below is a total order even with
    // NaN.
    return b < 0 ? (b ^ 0x7FFFFFFF) : b;
  };
  std::size_t best = A;
  for (std::size_t a = 0; a < A; ++a) {
    if (masked(mask, a)) continue;
    // The action with the greatest maximum regret is never pruned; on equal keys the later action
    // wins.
    if (best == A || key(m[a]) >= key(m[best])) best = a;
  }
  for (std::size_t a = 0; a < A; ++a) {
    if (masked(mask, a) || a == best) continue;
    if (m[a] < -threshold) {
      // The skip length doubles on each consecutive pruning, from 4 up to 64: 0 gives 4, 4 gives
      // 8, 32 gives 64 and 64 stays 64; a stored value of 128 or more restarts from 64. The action
      // stays masked until clock t + skip.
      uint32_t stored = pr.skip[a];
      if (stored >= 128) stored = 64;
      uint32_t skip = 2 * stored;
      if (skip < 5) skip = 4;
      if (skip >= 64) skip = 64;
      pr.skip[a] = static_cast<uint8_t>(skip);
      pr.until[a] = t + skip;
    } else {
      // An action no longer far behind resets its run, so its next pruning starts again at 4.
      pr.skip[a] = 0;
    }
  }
}

WalkResult traverser_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack,
                          std::size_t opp_pos, std::size_t O, std::size_t trav_pos, std::size_t H,
                          const RowView& view, RiverScratch* scratch, bool parallel) {
  const LineTree& tree = s.tree;
  const std::size_t base = stack.size();
  const uint32_t t = s.clock;
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);
  // A locked node's regrets and sums are never updated, and it gets no regret-based pruning.
  const bool is_locked = s.locked.contains(node);

  uint16_t mask = 0;
  bool pruning = false;
  if (s.rbp) {
    const bool complete = tree.board().size() + tree.dealt_count(node) == 5;
    // Pruning is off on a complete board when rbp_no_river is set and at locked nodes; elsewhere
    // the actions pruned until after clock t are masked.
    if (rbp_no_river() && complete) {
    } else if (is_locked) {
    } else {
      mask = pruned_mask(view, node, t);
      pruning = true;
    }
  }
  // Fixed action masks apply whether or not pruning is on.
  if (const auto it = s.action_masks.find(node); it != s.action_masks.end()) mask |= it->second;

  const RowSlot* slot0 = view_slot(view, node);
  // current_strategy reads the stored regret row, or an empty span for a node without one, and
  // writes A rows of H probabilities at sigma.
  const std::size_t sigma = stack.push_zeros(A * H + H);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, mask);

  std::array<WalkResult, MAX_NODE_ACTIONS> res{};
  std::array<bool, MAX_NODE_ACTIONS> has{};
  if (parallel) {
    // Each action runs on its own stack with the traverser's reach times that action's
    // probabilities; results are then pushed onto the caller's stack in action order.
    const TaskInputs in = task_inputs(stack, tree, view, kids, opp_pos, O, trav_pos, H, sigma, A * H);
    std::vector<std::optional<std::vector<float>>> lists(A);
    pool::parallel_for(0, A, [&](std::size_t a) {
      if (masked(mask, a)) return;
      WalkStack ps;
      const std::size_t op = ps.push_copy(in.opp);
      const std::size_t rp = ps.push_zeros(H);
      rowk::mul(ps.at(rp), in.trav.data(), in.sigma.data() + a * H, H);
      const std::size_t vp = walk_to_stack(s, in.children[a], traverser, ps, op, O, rp, H, in.views[a], nullptr);
      lists[a].emplace(ps.at(vp), ps.at(vp) + H);
    });
    for (std::size_t a = 0; a < A; ++a) {
      if (!lists[a]) continue;
      res[a] = WalkResult::stack(stack.push_copy(*lists[a]), H);
      has[a] = true;
    }
  } else {
    for (std::size_t a = 0; a < A; ++a) {
      if (masked(mask, a)) continue;
      // The child's reach is the traverser's reach times this action's probability per hand; the
      // opponent reach passes down unchanged.
      const std::size_t rp = stack.push_uninit(H);
      rowk::mul(stack.at(rp), stack.at(trav_pos), stack.at(sigma) + a * H, H);
      res[a] = cfr_walk(s, kids[a], traverser, stack, opp_pos, O, rp, H, view, scratch);
      has[a] = true;
    }
  }

  // The node value per hand is the probability-weighted sum of the children's values, added in
  // action order; masked actions add nothing.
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
    RowUpdate u = begin_row_update(s, view, node, A * H, t);
    const rowk::Discounts f = discounts_of(u.f);
    // grow tells update_action whether strategy sums may grow this iteration, which starts only
    // once the clock is past the averaging delay.
    const bool grow = t > averaging_delay();
    const float* v = stack.at(vpos);
    const float* tr = stack.at(trav_pos);
    const float* sg = stack.at(sigma);
    for (std::size_t a = 0; a < A; ++a) {
      float* R = u.rows.regrets.data() + a * H;
      float* S = u.rows.sums.data() + a * H;
      // A masked action was not walked, so its regrets and sums are only discounted.
      if (!has[a]) {
        rowk::discount_action(R, S, nullptr, nullptr, f, H);
        continue;
      }
      rowk::update_action(R, S, result_values(stack, scratch, res[a], H), v, tr, sg + a * H, f, grow, H);
    }
    // Pruning reads the updated regrets before they are encoded and handed back.
    if (pruning) pruning_update(view, node, t, mask, A, H, u.rows.regrets);
    finish_row_update(u, node, t);
  }

  // The node's H values move down to base and everything above is dropped, so the caller finds the
  // result where its stack top was.
  if (vpos != base) std::copy_n(stack.at(vpos), H, stack.at(base));
  stack.truncate(base + H);
  return WalkResult::stack(base, H);
}

WalkResult opponent_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack,
                         std::size_t opp_pos, std::size_t O, std::size_t trav_pos, std::size_t H,
                         const RowView& view, RiverScratch* scratch, bool parallel) {
  const LineTree& tree = s.tree;
  const std::size_t base = stack.size();
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);

  const RowSlot* slot0 = view_slot(view, node);
  // The opponent's strategy is computed with no action mask and no pruning.
  const std::size_t sigma = stack.push_zeros(A * O + O);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, 0);
  // Computed once: if the traverser has no reach here, subtrees the opponent cannot reach need no
  // strategy-sum walk either.
  const bool trav_has_reach = rowk::any_positive(stack.at(trav_pos), H);
  const std::size_t vpos = stack.push_zeros(H);

  if (parallel) {
    const TaskInputs in = task_inputs(stack, tree, view, kids, opp_pos, O, trav_pos, H, sigma, A * O);
    std::vector<std::optional<std::vector<float>>> lists(A);
    pool::parallel_for(0, A, [&](std::size_t a) {
      WalkStack ps;
      const std::size_t rp = ps.push_zeros(O);
      // The opponent's reach through action a is its reach times that action's probability;
      // children's values are then summed unweighted, as the opponent's strategy already sits in
      // its reach.
      rowk::mul(ps.at(rp), in.opp.data(), in.sigma.data() + a * O, O);
      const bool zero = sum_is_zero(ps.at(rp), O);
      const std::size_t jp = ps.push_copy(in.trav);
      if (!zero) {
        const std::size_t vp = walk_to_stack(s, in.children[a], traverser, ps, rp, O, jp, H, in.views[a], nullptr);
        lists[a].emplace(ps.at(vp), ps.at(vp) + H);
      } else if (trav_has_reach) {
        strategy_sum_walk(s, in.children[a], traverser, ps, jp, in.views[a]);
      }
    });
    float* v = stack.at(vpos);
    for (std::size_t a = 0; a < A; ++a) {
      if (!lists[a]) continue;
      rowk::add(v, lists[a]->data(), std::min(lists[a]->size(), H));
    }
  } else {
    for (std::size_t a = 0; a < A; ++a) {
      const std::size_t p = stack.size();
      const std::size_t rp = stack.push_zeros(O);
      bool reachable;
      {
        float* ra = stack.at(rp);
        const float* op = stack.at(opp_pos);
        const float* sg = stack.at(sigma) + a * O;
        // With a river scratch and fewer than a quarter of O live opponent hands, only the live
        // entries are multiplied and every other hand keeps reach 0 from push_zeros; an empty live
        // list means no reach at all.
        if (scratch != nullptr && 4 * scratch->live_hands.size() < O) {
          if (scratch->live_hands.size() == 0) {
            reachable = false;
          } else {
            for (const uint16_t h : scratch->live_hands.hands) ra[h] = op[h] * sg[h];
            reachable = !sum_is_zero(ra, O);
          }
        } else {
          rowk::mul(ra, op, sg, O);
          reachable = !sum_is_zero(ra, O);
        }
      }
      if (!reachable) {
        // No opponent reach through this action: the child adds no value, but the traverser's
        // strategy sums below are still walked when the traverser has reach.
        if (trav_has_reach) strategy_sum_walk(s, kids[a], traverser, stack, trav_pos, view);
      } else {
        const WalkResult r = cfr_walk(s, kids[a], traverser, stack, rp, O, trav_pos, H, view, scratch);
        rowk::add(stack.at(vpos), result_values(stack, scratch, r, H), H);
      }
      // Drops the child's rows and reach before the next action.
      stack.truncate(p);
    }
  }

  if (vpos != base) std::copy_n(stack.at(vpos), H, stack.at(base));
  stack.truncate(base + H);
  return WalkResult::stack(base, H);
}

}  // namespace

WalkResult cfr_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                    std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                    RiverScratch* scratch) {
  const LineTree& tree = s.tree;
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const std::size_t H = trav_len;
  const std::size_t O = opp_len;
  const std::size_t base = stack.size();
  // Both reaches must lie below the current top, since this call pushes its own rows above base.
  if (opp_pos + O > base || trav_pos + H > base) internal_error("walk reach outside the walk stack");
  if (node >= tree.node_count()) internal_error("node " + fmt_u64(node) + " outside the tree");

  switch (tree.kind(node)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      // Inside the scratch's node range, a terminal whose row was already filled is returned as a
      // table row instead of being recomputed; an empty range turns this off.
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
      chance_step(s, node, traverser, stack, opp_pos, O, trav_pos, H, view);
      // chance_step leaves its H values at base.
      return WalkResult::stack(base, H);
    case NodeKind::Decision:
      break;
  }
  const std::size_t A = tree.num_children(node);
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  if (A == 0) internal_error("decision node " + fmt_u64(node) + " has no action");
  // A node with one action has nothing to learn: the walk passes straight to the child with no
  // regret or sum update.
  if (A == 1) return cfr_walk(s, tree.child(node, 0), traverser, stack, opp_pos, O, trav_pos, H, view, scratch);
  // A river scratch never crosses threads: below one the walk stays sequential.
  const bool parallel = s.par_flop && tree.dealt_mask(node) == 0 && scratch == nullptr;
  if (tree.player(node) == traverser) {
    return traverser_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, parallel);
  }
  return opponent_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, parallel);
}

std::size_t walk_to_stack(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack,
                          std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                          const RowView& view, RiverScratch* scratch) {
  const WalkResult r = cfr_walk(s, node, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, scratch);
  // Stack results are returned as they are; a table row is copied onto the stack, since callers
  // index the stack and the scratch holding the row is borrowed only for the duration of
  // river_child_walk.
  if (!r.is_table_row()) return static_cast<std::size_t>(r.word);
  const float* row = result_values(stack, scratch, r, trav_len);
  const std::size_t p = stack.push_uninit(trav_len);
  std::copy_n(row, trav_len, stack.at(p));
  return p;
}

void strategy_sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack,
                       std::size_t reach_pos, const RowView& view) {
  const uint32_t t = s.clock;
  // Before the averaging delay has passed no strategy sum grows, so the whole walk is skipped.
  if (t <= averaging_delay()) return;
  const LineTree& tree = s.tree;
  const std::size_t base = stack.size();
  switch (tree.kind(node)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      return;
    case NodeKind::Chance: {
      const ChanceClasses* classes = classes_of(s, tree.dealt_mask(node));
      const std::span<const uint32_t> kids = tree.children(node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        // Member children are skipped as in chance_step, and the reach passes down without
        // removing the dealt card.
        if (is_member(classes, i)) continue;
        strategy_sum_walk(s, kids[i], traverser, stack, reach_pos, view);
      }
      return;
    }
    case NodeKind::Decision:
      break;
  }
  const std::size_t A = tree.num_children(node);
  if (A == 1) return strategy_sum_walk(s, tree.child(node, 0), traverser, stack, reach_pos, view);
  const std::span<const uint32_t> kids = tree.children(node);
  if (tree.player(node) != traverser) {
    // Opponent nodes do not change the traverser's reach, so every child is walked with the same
    // row.
    for (const uint32_t c : kids) strategy_sum_walk(s, c, traverser, stack, reach_pos, view);
    return;
  }
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  // H here is the traverser's full hand count, not a caller's length.
  const std::size_t H = s.hands[traverser].size();
  if (reach_pos + H > base) internal_error("walk reach outside the walk stack");
  const std::size_t sigma = stack.push_zeros(A * H + H);
  {
    const RowSlot* slot0 = view_slot(view, node);
    current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                     stack.storage(), sigma, 0);
  }
  // Adds reach times the current strategy into the node's strategy sums; regrets are not touched.
  sum_only_update(s, view, node, A, H, stack.at(reach_pos), stack.at(sigma), t);
  for (std::size_t a = 0; a < A; ++a) {
    const std::size_t p = stack.push_uninit(H);
    // Each child's reach is the reach times that action's probability; the row is dropped after
    // the child.
    rowk::mul(stack.at(p), stack.at(reach_pos), stack.at(sigma) + a * H, H);
    strategy_sum_walk(s, kids[a], traverser, stack, p, view);
    stack.truncate(p);
  }
  stack.truncate(base);
}

std::size_t river_child_walk(const DepthSolver& s, uint64_t child, uint8_t opponent, WalkStack& stack,
                             std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                             uint8_t traverser, const RowView& view) {
  if (opponent > 1 || traverser > 1 || opponent == traverser) internal_error("river child: bad players");
  const auto it = s.rank_tables.find(s.tree.dealt_mask(child));
  if (it == s.rank_tables.end()) {
    // A runout on which every line ends in a fold has no ranking row: walk it
    // without a river scratch, as the full forms need no ranking at a fold.
    return walk_to_stack(s, child, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, nullptr);
  }
  const uint32_t row = it->second;
  if (row >= s.rank_rows.size()) internal_error("rank-table row " + fmt_u64(row) + " out of range");
  // The scratch is borrowed for this call only; table rows inside it are copied out by
  // walk_to_stack before it goes back.
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  // Lists the opponent hands live on this runout for the reach arriving at the child; every live
  // form below this child reads that list.
  live_opponent_hands(sc.live_hands, s.hands[opponent], s.rank_rows[row][opponent], stack.span(opp_pos, opp_len));
  // With the river engine on, no regret pruning and a decision at the child, river_walk evaluates
  // the river subtree straight into p.
  if (s.river_engine && !s.rbp && s.tree.is_decision(child)) {
    const std::size_t p = stack.push_zeros(trav_len);
    river_walk(s, child, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
               stack.span(p, trav_len));
    return p;
  }
  if (s.river_batch) {
    // Fills terminal rows in the scratch so that terminals inside its node range come back from
    // cfr_walk as table rows.
    prepare_river_terminals(s, child, traverser, stack.span(opp_pos, opp_len), view, sc);
  } else {
    // An empty node range makes cfr_walk compute every terminal below this child on the spot.
    sc.first_node = 0;
    sc.end_node = 0;
  }
  return walk_to_stack(s, child, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, &sc);
}

}  // namespace kv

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

bool is_member(const ChanceClasses* classes, std::size_t i) {
  return classes != nullptr && i < classes->classes.size() && classes->classes[i].kind != CardClassKind::Representative;
}

const ChanceClasses* classes_of(const DepthSolver& s, CardMask mask) {
  const auto it = s.iso_classes.find(mask);
  if (it == s.iso_classes.end() || it->second.classes.empty()) return nullptr;
  return &it->second;
}

// out[h] += values[h], then the values of every member the child represents, read
// through the traverser's hand map of its symmetry.
void add_child_values(const DepthSolver& s, uint8_t traverser, const ChanceClasses* classes, std::size_t i, float* out,
                      const float* values, std::size_t H) {
  rowk::add(out, values, H);
  if (classes == nullptr || i >= classes->represented.size()) return;
  for (const uint32_t m : classes->represented[i]) {
    if (m >= s.symmetry_hand_maps.size()) internal_error("symmetry index out of range");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps[m][traverser];
    if (map.size() < H) internal_error("hand map too short");
    for (std::size_t h = 0; h < H; ++h) out[h] += values[map[h]];
  }
}

void zero_blocked(const std::vector<uint32_t>& blocked, float* v) {
  for (const uint32_t idx : blocked) v[idx] = 0.0f;
}

// Where a node's inputs lie on a walk stack: the opponent reach (O values), the
// traverser reach (H values) and the node's current strategy (sigma_len values, none
// at a chance node).
struct NodeInputs {
  std::size_t opp = 0;
  std::size_t O = 0;
  std::size_t trav = 0;
  std::size_t H = 0;
  std::size_t sigma = 0;
  std::size_t sigma_len = 0;
};

// What happens to the walk stack after a child's result has been taken.
enum class ChildResults : uint8_t {
  Kept,     // results stay on the stack (a traverser node reads them again at its update)
  Dropped,  // the stack returns to its length before the child
};

// The one child loop of the walk. walk(i, stack, inputs, view, scratch) walks child i
// and returns where its H values lie, or nothing when the child adds no values;
// take(i, result) consumes a result on the calling thread, always in child order.
//
// Sequentially every child runs on the caller's stack, inputs and river scratch, and
// its result is taken at once. In parallel every child runs as a pool task on a
// private stack holding copies of the inputs, over its own sub-view and without a
// river scratch; its values are copied out, and once all tasks have finished they are
// pushed onto the caller's stack one by one in child order and taken. The sums taken
// are therefore the same whatever the pool does, and the same as sequentially.
template <class Walk, class Take>
void for_each_child(const DepthSolver& s, uint64_t node, bool parallel, WalkStack& stack, const NodeInputs& in,
                    const RowView& view, RiverScratch* scratch, ChildResults keep, Walk&& walk, Take&& take) {
  const std::span<const uint32_t> kids = s.tree.children(node);
  const std::size_t n = kids.size();
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = stack.size();
      const std::optional<WalkResult> r = walk(i, stack, in, view, scratch);
      if (r) take(i, *r);
      if (keep == ChildResults::Dropped) stack.truncate(p);
    }
    return;
  }
  const std::vector<float> opp(stack.at(in.opp), stack.at(in.opp) + in.O);
  const std::vector<float> trav(stack.at(in.trav), stack.at(in.trav) + in.H);
  const std::vector<float> sigma(stack.at(in.sigma), stack.at(in.sigma) + in.sigma_len);
  const std::vector<uint64_t> children(kids.begin(), kids.end());
  const std::vector<RowView> views = split_row_view(view, s.tree, children);
  const NodeInputs task_in{
      .opp = 0, .O = in.O, .trav = in.O, .H = in.H, .sigma = in.O + in.H, .sigma_len = in.sigma_len};
  std::vector<std::optional<std::vector<float>>> lists(n);
  pool::parallel_for(0, n, [&](std::size_t i) {
    WalkStack ps;
    ps.push_copy(opp);
    ps.push_copy(trav);
    ps.push_copy(sigma);
    const std::optional<WalkResult> r = walk(i, ps, task_in, views[i], nullptr);
    if (!r) return;
    const float* v = result_values(ps, nullptr, *r, in.H);
    lists[i].emplace(v, v + in.H);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (!lists[i]) continue;
    const std::size_t p = stack.size();
    take(i, WalkResult::stack(stack.push_copy(*lists[i]), in.H));
    if (keep == ChildResults::Dropped) stack.truncate(p);
  }
}

// ---- chance step ----

void chance_step(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                 std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view) {
  const LineTree& tree = s.tree;
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t out = stack.push_zeros(H);
  const std::size_t board_count = tree.board().size() + tree.dealt_count(node);
  const bool is_river_deal = board_count == 4;
  const std::span<const uint32_t> kids = tree.children(node);
  const DealtCards dealt = tree.dealt_cards(node);
  if (dealt.size() < kids.size()) internal_error("chance node " + fmt_u64(node) + " deals fewer cards than children");
  const CardMask mask = tree.dealt_mask(node);
  const ChanceClasses* classes = classes_of(s, mask);
  // The first deal below the root fans out over the pool.
  const bool parallel = s.options.parallel && mask == 0 && kids.size() >= 8;

  const auto walk = [&](std::size_t i, WalkStack& st, const NodeInputs& in, const RowView& v,
                        RiverScratch*) -> std::optional<WalkResult> {
    if (is_member(classes, i)) return std::nullopt;
    const Card k = dealt[i];
    const uint64_t child = kids[i];
    const std::size_t op = st.push_copy(st.span(in.opp, O));
    zero_blocked(s.blocked[opp][k], st.at(op));
    if (sum_is_zero(st.at(op), O)) {
      if (reach_without_card(s.hands[traverser], st.at(in.trav), k)) {
        strategy_sum_walk(s, child, traverser, st, in.trav, v);
      }
      return std::nullopt;
    }
    const std::size_t rp = is_river_deal ? river_child_walk(s, child, opp, st, op, O, in.trav, H, traverser, v)
                                         : walk_to_stack(s, child, traverser, st, op, O, in.trav, H, v, nullptr);
    zero_blocked(s.blocked[traverser][k], st.at(rp));
    return WalkResult::stack(rp, H);
  };
  const auto take = [&](std::size_t i, WalkResult r) {
    add_child_values(s, traverser, classes, i, stack.at(out), stack.at(r.word), H);
  };
  const NodeInputs in{.opp = opp_pos, .O = O, .trav = trav_pos, .H = H};
  for_each_child(s, node, parallel, stack, in, view, nullptr, ChildResults::Dropped, walk, take);

  const float factor = static_cast<float>(1.0 / (48.0 - static_cast<double>(board_count)));
  rowk::scale(stack.at(out), factor, H);
  stack.truncate(out + H);
}

// ---- decision nodes ----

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
                          RiverScratch* scratch, bool parallel) {
  const LineTree& tree = s.tree;
  const std::size_t base = stack.size();
  const uint32_t t = s.clock;
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);
  const bool is_locked = s.locked.contains(node);

  uint16_t mask = 0;
  bool pruning = false;
  if (s.options.rbp) {
    const bool complete = tree.board().size() + tree.dealt_count(node) == 5;
    if (s.options.rbp_no_river && complete) {
    } else if (is_locked) {
    } else {
      mask = pruned_mask(view, node, t);
      pruning = true;
    }
  }
  if (const auto it = s.action_masks.find(node); it != s.action_masks.end()) mask |= it->second;

  const RowSlot* slot0 = view_slot(view, node);
  const std::size_t sigma = stack.push_zeros(A * H + H);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, mask);

  std::array<WalkResult, MAX_NODE_ACTIONS> res{};
  std::array<bool, MAX_NODE_ACTIONS> has{};
  const auto walk = [&](std::size_t a, WalkStack& st, const NodeInputs& in, const RowView& v,
                        RiverScratch* sc) -> std::optional<WalkResult> {
    if (masked(mask, a)) return std::nullopt;
    const std::size_t rp = st.push_uninit(H);
    rowk::mul(st.at(rp), st.at(in.trav), st.at(in.sigma) + a * H, H);
    return cfr_walk(s, kids[a], traverser, st, in.opp, O, rp, H, v, sc);
  };
  const auto take = [&](std::size_t a, WalkResult r) {
    res[a] = r;
    has[a] = true;
  };
  const NodeInputs in{.opp = opp_pos, .O = O, .trav = trav_pos, .H = H, .sigma = sigma, .sigma_len = A * H};
  for_each_child(s, node, parallel, stack, in, view, scratch, ChildResults::Kept, walk, take);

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
                                   .grow = t > s.options.avg_delay});
    // Pruning reads the updated regrets before they are encoded and handed back.
    if (pruning) pruning_update(view, node, t, mask, A, H, u.rows.regrets, s.options.rbp_threshold);
    finish_row_update(u, node, t);
  }

  if (vpos != base) std::copy_n(stack.at(vpos), H, stack.at(base));
  stack.truncate(base + H);
  return WalkResult::stack(base, H);
}

WalkResult opponent_node(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                         std::size_t O, std::size_t trav_pos, std::size_t H, const RowView& view, RiverScratch* scratch,
                         bool parallel) {
  const LineTree& tree = s.tree;
  const std::size_t base = stack.size();
  const std::size_t A = tree.num_children(node);
  const std::span<const uint32_t> kids = tree.children(node);

  const RowSlot* slot0 = view_slot(view, node);
  const std::size_t sigma = stack.push_zeros(A * O + O);
  current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                   stack.storage(), sigma, 0);
  const bool trav_has_reach = rowk::any_positive(stack.at(trav_pos), H);
  const std::size_t vpos = stack.push_zeros(H);

  const auto walk = [&](std::size_t a, WalkStack& st, const NodeInputs& in, const RowView& v,
                        RiverScratch* sc) -> std::optional<WalkResult> {
    const std::size_t rp = st.push_zeros(O);
    float* ra = st.at(rp);
    const float* op = st.at(in.opp);
    const float* sg = st.at(in.sigma) + a * O;
    bool reachable;
    if (sc != nullptr && 4 * sc->live_hands.size() < O) {
      // Only the opponent's live hands can carry reach below a river deal.
      for (const uint16_t h : sc->live_hands.hands) ra[h] = op[h] * sg[h];
      reachable = sc->live_hands.size() != 0 && !sum_is_zero(ra, O);
    } else {
      rowk::mul(ra, op, sg, O);
      reachable = !sum_is_zero(ra, O);
    }
    if (!reachable) {
      if (trav_has_reach) strategy_sum_walk(s, kids[a], traverser, st, in.trav, v);
      return std::nullopt;
    }
    return cfr_walk(s, kids[a], traverser, st, rp, O, in.trav, H, v, sc);
  };
  const auto take = [&](std::size_t, WalkResult r) {
    rowk::add(stack.at(vpos), result_values(stack, scratch, r, H), H);
  };
  const NodeInputs in{.opp = opp_pos, .O = O, .trav = trav_pos, .H = H, .sigma = sigma, .sigma_len = A * O};
  for_each_child(s, node, parallel, stack, in, view, scratch, ChildResults::Dropped, walk, take);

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
  if (opp_pos + O > base || trav_pos + H > base) internal_error("walk reach outside the walk stack");
  if (node >= tree.node_count()) internal_error("node " + fmt_u64(node) + " outside the tree");

  switch (tree.kind(node)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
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
      return WalkResult::stack(base, H);
    case NodeKind::Decision:
      break;
  }
  const std::size_t A = tree.num_children(node);
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  if (A == 0) internal_error("decision node " + fmt_u64(node) + " has no action");
  if (A == 1) return cfr_walk(s, tree.child(node, 0), traverser, stack, opp_pos, O, trav_pos, H, view, scratch);
  // A river scratch never crosses threads: below one the walk stays sequential.
  const bool parallel = s.options.parallel && s.options.par_flop && tree.dealt_mask(node) == 0 && scratch == nullptr;
  if (tree.player(node) == traverser) {
    return traverser_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, parallel);
  }
  return opponent_node(s, node, traverser, stack, opp_pos, O, trav_pos, H, view, scratch, parallel);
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
  const uint32_t t = s.clock;
  if (t <= s.options.avg_delay) return;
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
    for (const uint32_t c : kids) strategy_sum_walk(s, c, traverser, stack, reach_pos, view);
    return;
  }
  if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  const std::size_t H = s.hands[traverser].size();
  if (reach_pos + H > base) internal_error("walk reach outside the walk stack");
  const std::size_t sigma = stack.push_zeros(A * H + H);
  {
    const RowSlot* slot0 = view_slot(view, node);
    current_strategy(s, node, slot0 ? std::span<const int16_t>(slot0->regret_row()) : std::span<const int16_t>{},
                     stack.storage(), sigma, 0);
  }
  sum_only_update(s, view, node, A, H, stack.at(reach_pos), stack.at(sigma), t);
  for (std::size_t a = 0; a < A; ++a) {
    const std::size_t p = stack.push_uninit(H);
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
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands[opponent], s.rank_rows[row][opponent], stack.span(opp_pos, opp_len));
  if (s.options.river_engine && !s.options.rbp && s.tree.is_decision(child)) {
    const std::size_t p = stack.push_zeros(trav_len);
    river_walk(s, child, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
               stack.span(p, trav_len));
    return p;
  }
  if (s.options.river_batch) {
    prepare_river_terminals(s, child, traverser, stack.span(opp_pos, opp_len), view, sc);
  } else {
    sc.first_node = 0;
    sc.end_node = 0;
  }
  return walk_to_stack(s, child, traverser, stack, opp_pos, opp_len, trav_pos, trav_len, view, &sc);
}

}  // namespace kv

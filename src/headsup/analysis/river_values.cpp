#include "headsup/analysis/river_values.h"

#include <algorithm>
#include <limits>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/average_strategy.h"

namespace kv {

namespace {

constexpr uint32_t UNSET = 0xFFFFFFFFu;

uint32_t to_u32(std::size_t v) {
  if (v >= UNSET) internal_error("river value walk: scratch index past 32 bits");
  return static_cast<uint32_t>(v);
}

// Runs the queued showdown lanes (spare lanes write into the dummy slot 0).
void flush_showdowns(const DepthSolver& s, uint8_t p, uint32_t row, std::size_t H, ValueWalkScratch& w) {
  auto& b = w.showdown;
  if (b.lanes == 0) return;
  for (std::size_t k = b.lanes; k < TERMINAL_LANES; ++k) b.slot[k] = 0;
  const std::span<const RankedHand> order = s.strength_orders[row][p];
  const std::span<const double, TERMINAL_LANES> pots(b.pot);
  const std::span<const double, TERMINAL_LANES> owns(b.own);
  const std::span<const uint32_t, TERMINAL_LANES> rows(b.slot);
  if (s.options.f32_lanes) {
    batch_showdown_values_single(order, H, w.live, b.reach, pots, owns, w.terminal_store, rows);
  } else {
    batch_showdown_values(order, H, w.live, b.reach, pots, owns, w.terminal_store, rows);
  }
  b.lanes = 0;
}

void flush_folds(const DepthSolver& s, uint8_t p, std::size_t H, ValueWalkScratch& w) {
  auto& b = w.fold;
  if (b.lanes == 0) return;
  for (std::size_t k = b.lanes; k < TERMINAL_LANES; ++k) b.slot[k] = 0;
  const std::span<const float, TERMINAL_LANES> payoffs(b.payoff);
  const std::span<const uint32_t, TERMINAL_LANES> rows(b.slot);
  if (s.options.f32_lanes) {
    batch_fold_values_single(s.removal_keys[p], H, w.live, b.reach, payoffs, w.terminal_store, rows);
  } else {
    batch_fold_values(s.removal_keys[p], H, w.live, b.reach, payoffs, w.terminal_store, rows);
  }
  b.lanes = 0;
}

// Copies the live hands' opponent reach at a node into lane k of a batch.
void fill_lane(const ValueWalkScratch& w, std::size_t reach_at, std::size_t k, std::vector<float>& lanes) {
  const std::size_t L = w.live.size();
  for (std::size_t j = 0; j < L; ++j) {
    lanes[j * TERMINAL_LANES + k] = static_cast<float>(w.reach_stack[reach_at + w.live.hands[j]]);
  }
}

}  // namespace

std::vector<double> river_value_walk(const DepthSolver& s, uint64_t node, uint8_t player,
                                     std::span<const double> opp_reach, ValueMode mode, uint32_t row,
                                     ValueWalkScratch& w) {
  const LineTree& t = s.tree;
  if (node >= t.node_count() || !t.is_decision(node)) internal_error("river value walk at a non-decision node");
  if (row >= s.rank_rows.size() || row >= s.strength_orders.size()) {
    internal_error("rank table row " + fmt_u64(row) + " past the table");
  }
  const uint8_t p = player;
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::size_t H = s.hands[p].size();
  const std::size_t K = s.hands[o].size();
  if (opp_reach.size() != K) internal_error("river value walk: opponent reach of the wrong length");
  const uint64_t end = t.subtree_end(node);
  const std::size_t n_nodes = static_cast<std::size_t>(end - node);

  // Preparation.
  w.reach_f32.resize(K);
  for (std::size_t j = 0; j < K; ++j) w.reach_f32[j] = static_cast<float>(opp_reach[j]);
  live_opponent_hands(w.live, s.hands[o], s.rank_rows[row][o], w.reach_f32);
  const std::size_t L = w.live.size();
  w.active.assign(n_nodes, 0);
  w.reach_offset.assign(n_nodes, UNSET);
  w.value_slot.assign(n_nodes, UNSET);
  w.terminal_flag.assign(n_nodes, 0);
  w.active[0] = 1;
  w.reach_offset[0] = 0;
  w.reach_stack.assign(opp_reach.begin(), opp_reach.end());
  w.terminal_store.assign(H, 0.0f);
  w.value_store.clear();
  w.showdown.lanes = 0;
  w.fold.lanes = 0;
  w.showdown.reach.assign(L * TERMINAL_LANES, 0.0f);
  w.fold.reach.assign(L * TERMINAL_LANES, 0.0f);

  // Forward pass: opponent reach down the tree, terminals into the batches.
  for (uint64_t i = node; i < end; ++i) {
    const std::size_t li = static_cast<std::size_t>(i - node);
    if (!w.active[li]) continue;
    const NodeKind kind = t.kind(i);
    if (kind == NodeKind::Decision) {
      const auto children = t.children(i);
      const std::size_t A = children.size();
      if (t.player(i) == p || A == 1) {
        for (const uint32_t c : children) {
          const std::size_t lc = c - node;
          w.active[lc] = 1;
          w.reach_offset[lc] = w.reach_offset[li];
        }
        continue;
      }
      // With few live opponent hands only theirs are decoded (the reach below reads
      // no other entry).
      average_strategy_action_major(s, i, w.strategy, w.totals,
                                    4 * L < K ? std::span<const uint16_t>(w.live.hands) : std::span<const uint16_t>{});
      const std::size_t from = w.reach_offset[li];
      for (std::size_t a = 0; a < A; ++a) {
        const std::size_t at = w.reach_stack.size();
        w.reach_stack.resize(at + K);
        bool reached = false;
        for (std::size_t j = 0; j < K; ++j) {
          const double v = w.reach_stack[from + j] * w.strategy[a * K + j];
          w.reach_stack[at + j] = v;
          reached = reached || v > 0.0;
        }
        if (reached) {
          const std::size_t lc = children[a] - node;
          w.active[lc] = 1;
          w.reach_offset[lc] = to_u32(at);
        } else {
          w.reach_stack.resize(at);
        }
      }
    } else if (kind == NodeKind::Showdown || kind == NodeKind::Fold) {
      const uint32_t slot = to_u32(w.terminal_store.size() / (H == 0 ? 1 : H));
      w.terminal_store.resize(w.terminal_store.size() + H, 0.0f);
      w.value_slot[li] = slot;
      w.terminal_flag[li] = 1;
      const bool fold = kind == NodeKind::Fold;
      const TerminalAmounts amounts =
          terminal_amounts(t.starting_pot(), t.committed(i), fold, s.rake_fraction, s.rake_cap, p);
      const std::size_t reach_at = w.reach_offset[li];
      if (fold) {
        auto& b = w.fold;
        const std::size_t k = b.lanes;
        b.slot[k] = slot;
        b.payoff[k] = static_cast<float>(fold_payoff(amounts, t.player(i), p));
        fill_lane(w, reach_at, k, b.reach);
        if (++b.lanes == TERMINAL_LANES) flush_folds(s, p, H, w);
      } else {
        auto& b = w.showdown;
        const std::size_t k = b.lanes;
        b.node[k] = i;
        b.slot[k] = slot;
        b.pot[k] = amounts.pot;
        b.own[k] = amounts.own;
        fill_lane(w, reach_at, k, b.reach);
        if (++b.lanes == TERMINAL_LANES) flush_showdowns(s, p, row, H, w);
      }
    }
    // Chance nodes do not occur below a complete runout.
  }
  flush_showdowns(s, p, row, H, w);
  flush_folds(s, p, H, w);

  // Backward pass: values up the tree.
  const bool best = mode == ValueMode::best_response;
  for (uint64_t i = end; i-- > node;) {
    const std::size_t li = static_cast<std::size_t>(i - node);
    if (!w.active[li] || !t.is_decision(i)) continue;
    const auto children = t.children(i);
    const std::size_t A = children.size();
    if (A == 1) {
      const std::size_t lc = children[0] - node;
      w.value_slot[li] = w.value_slot[lc];
      w.terminal_flag[li] = w.terminal_flag[lc];
      continue;
    }
    const bool own = t.player(i) == p;
    const std::size_t out_at = w.value_store.size();
    w.value_store.resize(out_at + H, own && best ? -std::numeric_limits<double>::infinity() : 0.0);
    w.value_slot[li] = to_u32(out_at / (H == 0 ? 1 : H));
    // Values of child a at hand h.
    auto child_value = [&](std::size_t lc, std::size_t h) -> double {
      const std::size_t at = std::size_t{w.value_slot[lc]} * H + h;
      return w.terminal_flag[lc] ? static_cast<double>(w.terminal_store[at]) : w.value_store[at];
    };
    double* out = w.value_store.data() + out_at;
    if (own && !best) {
      average_strategy_action_major(s, i, w.strategy, w.totals);
      for (std::size_t a = 0; a < A; ++a) {
        const std::size_t lc = children[a] - node;
        for (std::size_t h = 0; h < H; ++h) out[h] = child_value(lc, h) * w.strategy[a * H + h] + out[h];
      }
    } else if (own) {
      const auto m = s.action_masks.find(i);
      const uint16_t mask = m == s.action_masks.end() ? 0 : m->second;
      for (std::size_t a = 0; a < A; ++a) {
        if ((mask >> (a % 16)) & 1u) continue;
        const std::size_t lc = children[a] - node;
        for (std::size_t h = 0; h < H; ++h) {
          const double v = child_value(lc, h);
          if (v > out[h]) out[h] = v;
        }
      }
    } else {
      for (std::size_t a = 0; a < A; ++a) {
        const std::size_t lc = children[a] - node;
        if (!w.active[lc]) continue;
        for (std::size_t h = 0; h < H; ++h) out[h] = child_value(lc, h) + out[h];
      }
    }
    w.terminal_flag[li] = 0;
  }

  std::vector<double> result(H);
  const std::size_t at = std::size_t{w.value_slot[0]} * H;
  for (std::size_t h = 0; h < H; ++h) {
    result[h] = w.terminal_flag[0] ? static_cast<double>(w.terminal_store[at + h]) : w.value_store[at + h];
  }
  return result;
}

}  // namespace kv

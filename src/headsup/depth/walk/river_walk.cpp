/*
 * Solves one river subtree for one traverser by counterfactual-regret walks over its node range.
 * river_walk runs a forward pass in node order that pushes reach down into bump-allocated pools,
 * builds current strategies and queues reached terminals into fixed-width fold and showdown
 * batches. A backward pass in reverse order then sums or weights child value rows and updates
 * regret and strategy rows through the row view. Batches are flushed into value_pool rows while
 * walk_mode is 1, or into per-terminal slots of terminal_rows when prepare_river_terminals runs
 * its recursive pre-pass with walk_mode 0. The entry functions borrow a RiverScratch, fill its
 * live opponent hands from a rank-table row and then call river_walk.
 */
#include "headsup/depth/walk/river_walk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth/strategy.h"
#include "headsup/depth/terminal.h"
#include "headsup/depth/walk/cfr_walk.h"
#include "headsup/depth/walk/walk_update.h"

namespace kv {

namespace {

// Takes n elements from a bump-allocated pool; the list is lengthened with zeros
// when it is shorter than the new top. Positions are 32-bit.
uint32_t take(std::vector<float>& pool, uint64_t& top, uint64_t n) {
  // p is the block's start. The check runs on top after the addition, so a block ending exactly at
  // NO_POS is accepted. The pool only grows, so blocks given back by lowering top keep their old
  // contents until the next take overwrites them.
  const uint64_t p = top;
  top += n;
  if (top > NO_POS) internal_error("river walk pool outgrows 32-bit positions");
  if (pool.size() < top) pool.resize(top);
  return static_cast<uint32_t>(p);
}

// A value row of H singles in value_pool; returns its row number.
uint32_t take_value_row(RiverScratch& sc, std::size_t H) {
  // The row number is value_top / H, which assumes value_top is a multiple of H. river_walk starts
  // it at H and every take adds H, so with H = 5 the rows handed out are 1, 2, 3 and so on, and
  // row 0 stays free as the sink row.
  const uint64_t r = sc.value_top / H;
  sc.value_top += H;
  if (r >= NO_POS) internal_error("river walk value pool outgrows 32-bit rows");
  if (sc.value_pool.size() < sc.value_top) sc.value_pool.resize(sc.value_top);
  return static_cast<uint32_t>(r);
}

TerminalAmounts amounts_of(const DepthSolver& s, uint64_t node, uint8_t traverser) {
  // Returns the pot and own-commitment figures that terminal_amounts derives for node from the
  // starting pot, the node's committed chips, whether it is a fold, and the solver's rake fraction
  // and cap.
  return terminal_amounts(s.tree.starting_pot(), s.tree.committed(node), s.tree.kind(node) == NodeKind::Fold,
                          s.rake_fraction, s.rake_cap, traverser);
}

// Puts terminal `node` into its batch, its lane reach read at the live hands from
// `opp` (the node's opponent reach, O values); flushes a full batch.
void queue_terminal(const DepthSolver& s, uint64_t node, uint8_t traverser, const float* opp, uint64_t row,
                    RiverScratch& sc) {
  // Lanes are stored hand-major: live hand j owns TERMINAL_LANES consecutive floats, and k is this
  // node's lane, so a flush reads one hand across all queued nodes. Only the L live hands are
  // copied.
  const LiveHands& live = sc.live_hands;
  const std::size_t L = live.size();
  const TerminalAmounts am = amounts_of(s, node, traverser);
  if (s.tree.kind(node) == NodeKind::Fold) {
    FoldBatch& b = sc.fold_batch;
    const uint64_t k = b.count;
    for (std::size_t j = 0; j < L; ++j) sc.fold_lanes[j * TERMINAL_LANES + k] = opp[live.hands[j]];
    b.nodes[k] = node;
    b.rows[k] = row;
    // The fold payoff depends on who folded (the node's player) relative to the traverser, so it
    // is computed once here and stored per lane.
    b.payoffs[k] = static_cast<float>(fold_payoff(am, s.tree.player(node), traverser));
    b.count = k + 1;
    // Flushing as soon as the batch is full keeps count below TERMINAL_LANES, so k never leaves
    // the arrays. A partial batch waits for the explicit flushes after the walk.
    if (b.count == TERMINAL_LANES) flush_fold_batch(s, traverser, sc);
  } else {
    ShowdownBatch& b = sc.showdown_batch;
    const uint64_t k = b.count;
    for (std::size_t j = 0; j < L; ++j) sc.showdown_lanes[j * TERMINAL_LANES + k] = opp[live.hands[j]];
    b.nodes[k] = node;
    b.rows[k] = row;
    // A showdown stores pot and own commitment rather than a payoff, since its value per hand
    // depends on the rank order applied at flush.
    b.pots[k] = am.pot;
    b.own[k] = am.own;
    b.count = k + 1;
    if (b.count == TERMINAL_LANES) flush_showdown_batch(s, traverser, sc);
  }
}

// The output rows of a batch's lanes.
std::array<uint32_t, TERMINAL_LANES> lane_rows(RiverScratch& sc, const std::array<uint64_t, TERMINAL_LANES>& nodes,
                                               const std::array<uint64_t, TERMINAL_LANES>& rows, uint64_t count) {
  std::array<uint32_t, TERMINAL_LANES> out{};
  for (std::size_t k = 0; k < TERMINAL_LANES; ++k) {
    uint64_t r;
    if (k >= count) {
      // Lanes past count are sent to the sink row, so the kernels can write all TERMINAL_LANES
      // rows without touching real results.
      r = sc.sink_row;
    } else if (sc.walk_mode == 1) {
      r = rows[k];
    } else {
      // In the pre-pass the row is the terminal's slot from terminal_slot, and slot_written marks
      // it. Terminals whose opponent reach was zero are never queued, so their slots stay
      // unwritten.
      const uint64_t i = nodes[k] - sc.first_node;
      if (nodes[k] < sc.first_node || i >= sc.terminal_slot.size()) internal_error("queued terminal outside the pre-pass");
      r = sc.terminal_slot[i];
      if (r >= sc.slot_written.size()) internal_error("queued terminal without a pre-pass slot");
      sc.slot_written[r] = 1;
    }
    out[k] = static_cast<uint32_t>(r);
  }
  return out;
}

// The opponent's reach at one child, ra = op * sg, over the live hands only (the
// other entries are left as they are) or over all O hands; returns whether an entry
// written is not zero (reaches are never negative, so: whether their sum is not zero).
inline bool child_reach(float* ra, const float* op, const float* sg, std::size_t O, const LiveHands& live,
                        bool live_only) {
  // With live_only the nonzero test sees only live hands, so a child reached only through non-live
  // opponent hands counts as unreached; terminals likewise read only live hands.
  if (live_only) {
    bool nonzero = false;
    for (const uint16_t h : live.hands) {
      ra[h] = op[h] * sg[h];
      nonzero |= !(ra[h] == 0.0f);
    }
    return nonzero;
  }
  rowk::mul(ra, op, sg, O);
  return rowk::any_nonzero(ra, O);
}

std::span<const int16_t> regret_codes_in(const RowView& view, uint64_t node) {
  // Yields an empty span when view_slot finds no slot for node; callers pass it to
  // current_strategy or test it with empty().
  const RowSlot* sl = view_slot(view, node);
  return sl ? std::span<const int16_t>(sl->regret_row()) : std::span<const int16_t>{};
}

}  // namespace

void flush_showdown_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& sc) {
  ShowdownBatch& b = sc.showdown_batch;
  // With nothing queued, returning early skips a kernel call that would only write the sink row.
  if (b.count == 0) return;
  const std::array<uint32_t, TERMINAL_LANES> rows = lane_rows(sc, b.nodes, b.rows, b.count);
  // Values land in value_pool during the walk and in terminal_rows during the pre-pass, matching
  // the rows lane_rows chose.
  std::vector<float>& out = sc.walk_mode == 1 ? sc.value_pool : sc.terminal_rows;
  const uint64_t node0 = b.nodes[0];
  // The rank order is looked up from the first queued node only and is then used for every lane in
  // the batch.
  const uint32_t rr = node0 < s.showdown_rows.size() ? s.showdown_rows[node0] : NO_SHOWDOWN_ROW;
  if (rr == NO_SHOWDOWN_ROW || rr >= s.strength_orders.size()) {
    internal_error("showdown node " + fmt_u64(node0) + " has no rank row");
  }
  const std::vector<RankedHand>& order = s.strength_orders[rr][traverser];
  const std::size_t H = sc.trav_hands;
  if (s.f32_lanes) {
    batch_showdown_values_single(order, H, sc.live_hands, sc.showdown_lanes, b.pots, b.own, out, rows);
  } else {
    batch_showdown_values(order, H, sc.live_hands, sc.showdown_lanes, b.pots, b.own, out, rows);
  }
  // Resetting count reopens the batch. The lane arrays are not cleared, since queuing rewrites a
  // lane for every live hand and unused lanes go to the sink row.
  b.count = 0;
}

void flush_fold_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& sc) {
  FoldBatch& b = sc.fold_batch;
  if (b.count == 0) return;
  const std::array<uint32_t, TERMINAL_LANES> rows = lane_rows(sc, b.nodes, b.rows, b.count);
  std::vector<float>& out = sc.walk_mode == 1 ? sc.value_pool : sc.terminal_rows;
  const std::size_t H = sc.trav_hands;
  if (s.f32_lanes) {
    // Fold values need no rank order; the traverser's removal keys are passed instead.
    batch_fold_values_single(s.removal_keys[traverser], H, sc.live_hands, sc.fold_lanes, b.payoffs, out, rows);
  } else {
    batch_fold_values(s.removal_keys[traverser], H, sc.live_hands, sc.fold_lanes, b.payoffs, out, rows);
  }
  b.count = 0;
}

void river_walk(const DepthSolver& s, uint64_t root, uint8_t traverser, std::span<const float> opp_reach,
                std::span<const float> trav_reach, const RowView& view, RiverScratch& sc, std::span<float> out) {
  const LineTree& tree = s.tree;
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = s.hands[opp].size();
  const std::size_t H = s.hands[traverser].size();
  if (opp_reach.size() != O || trav_reach.size() != H || out.size() != H) {
    internal_error("river walk: reach or output of the wrong length");
  }
  // Every per-node block is sized from O or H, and with H = 0 take_value_row would divide by zero.
  if (H == 0) internal_error("river walk: the traverser has no hand");
  if (!tree.is_decision(root)) internal_error("river walk root " + fmt_u64(root) + " is no decision node");
  const uint64_t end = tree.subtree_end(root);
  if (!view.contains(root) || !view.contains(end - 1)) internal_error("river subtree outside its row view");
  const uint32_t t = s.clock;
  const uint32_t D = averaging_delay();
  const LiveHands& live = sc.live_hands;
  const std::size_t L = live.size();
  // live_only holds when live hands are under a quarter of the opponent's hands, e.g. O = 1000 and
  // L = 200 gives 800 < 1000. Reach and opponent strategy are then computed only at live hands,
  // and other entries of those blocks are left stale.
  const bool live_only = 4 * L < O;

  // Set-up.
  sc.walk_mode = 1;
  sc.first_node = root;
  sc.end_node = end;
  sc.trav_hands = H;
  // Row 0 of value_pool is the sink for unused batch lanes, which is why value_top starts at H
  // rather than 0.
  sc.sink_row = 0;
  sc.reach_top = 0;
  sc.strategy_top = 0;
  sc.value_top = H;
  const std::size_t N = end - root;
  // node_state per node: 0 unreached, 2 reached with opponent reach, 1 carrying only the
  // traverser's reach so strategy sums can still be accumulated. The *_at arrays hold pool
  // positions, NO_POS when unset.
  sc.node_state.assign(N, 0);
  sc.opp_reach_at.assign(N, NO_POS);
  sc.trav_reach_at.assign(N, NO_POS);
  sc.strategy_at.assign(N, NO_POS);
  sc.value_row_at.assign(N, NO_POS);
  if (sc.value_pool.size() < H) sc.value_pool.resize(H);
  sc.showdown_batch.count = 0;
  sc.fold_batch.count = 0;
  // Lane buffers are sized from the live-hand count, which the entry functions set before calling.
  sc.showdown_lanes.assign(TERMINAL_LANES * L, 0.0f);
  sc.fold_lanes.assign(TERMINAL_LANES * L, 0.0f);
  {
    // The root's two reach rows share one block: the opponent's at p and the traverser's at p + O.
    const uint32_t p = take(sc.reach_pool, sc.reach_top, O + H);
    std::copy(opp_reach.begin(), opp_reach.end(), sc.reach_pool.begin() + p);
    std::copy(trav_reach.begin(), trav_reach.end(), sc.reach_pool.begin() + p + O);
    sc.node_state[0] = 2;
    sc.opp_reach_at[0] = p;
    sc.trav_reach_at[0] = static_cast<uint32_t>(p + O);
  }

  // Forward pass: reach down, strategies, terminals queued.
  for (uint64_t n = root; n < end; ++n) {
    const std::size_t i = n - root;
    const uint8_t st = sc.node_state[i];
    if (st == 0) continue;
    const NodeKind kind = tree.kind(n);
    if (kind == NodeKind::Fold || kind == NodeKind::Showdown) {
      // Only fully reached terminals get a value row and are queued; state-1 terminals carry no
      // opponent reach.
      if (st == 2) {
        const uint32_t r = take_value_row(sc, H);
        sc.value_row_at[i] = r;
        queue_terminal(s, n, traverser, sc.reach_pool.data() + sc.opp_reach_at[i], r, sc);
      }
      continue;
    }
    // Chance nodes are skipped, so their children keep state 0.
    if (kind == NodeKind::Chance) continue;
    const std::span<const uint32_t> kids = tree.children(n);
    const std::size_t A = kids.size();
    if (A > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(n) + " has more than 16 actions");
    // A single action needs no strategy, so the child reuses the parent's state and reach
    // positions.
    if (A == 1) {
      const std::size_t c = kids[0] - root;
      sc.node_state[c] = st;
      sc.opp_reach_at[c] = sc.opp_reach_at[i];
      sc.trav_reach_at[c] = sc.trav_reach_at[i];
      continue;
    }
    if (tree.player(n) == traverser) {
      // A + 1 rows of H are taken for current_strategy, and the loop below reads the first A rows
      // as action probabilities.
      const uint32_t p = take(sc.strategy_pool, sc.strategy_top, (A + 1) * H);
      sc.strategy_at[i] = p;
      const RowSlot* sl = view_slot(view, n);
      current_strategy(s, n, sl ? std::span<const int16_t>(sl->regret_row()) : std::span<const int16_t>{},
                       sc.strategy_pool, p, 0);
      // The backward pass decodes the strategy sums: start bringing them in now.
      if (sl != nullptr) rowk::prefetch_bytes(sl->strategy, std::size_t{sl->strategy_len} * sizeof(int16_t));
      // Each child gets its own traverser reach, the parent's reach times that action's
      // probability, while sharing the parent's opponent reach position and state.
      for (std::size_t a = 0; a < A; ++a) {
        const uint32_t q = take(sc.reach_pool, sc.reach_top, H);
        float* ra = sc.reach_pool.data() + q;
        const float* tr = sc.reach_pool.data() + sc.trav_reach_at[i];
        const float* sg = sc.strategy_pool.data() + p + a * H;
        rowk::mul(ra, tr, sg, H);
        const std::size_t c = kids[a] - root;
        sc.node_state[c] = st;
        sc.opp_reach_at[c] = sc.opp_reach_at[i];
        sc.trav_reach_at[c] = q;
      }
      continue;
    }
    // Without opponent reach no opponent strategy is needed: children inherit state 1 and the
    // traverser reach. Their opponent positions stay NO_POS and are not read, since state-1
    // terminals are not queued and state-1 opponent nodes are skipped going back.
    if (st == 1) {
      for (const uint32_t k : kids) {
        const std::size_t c = k - root;
        sc.node_state[c] = 1;
        sc.trav_reach_at[c] = sc.trav_reach_at[i];
      }
      continue;
    }
    // Opponent decision reached in full.
    if (sc.opp_strategy.size() < (A + 1) * O) sc.opp_strategy.resize((A + 1) * O);
    const std::span<const int16_t> codes = regret_codes_in(view, n);
    // Inline regret matching at live hands only, taken only with no action masks and an unlocked
    // node; otherwise current_strategy fills all O hands. Each hand's probabilities are its
    // positive regret codes over their total, e.g. codes 3, -2, 1 give 0.75, 0, 0.25, and
    // all-nonpositive codes give 1/A each.
    if (live_only && !codes.empty() && s.action_masks.empty() && !s.locked.contains(n)) {
      const float uniform = 1.0f / static_cast<float>(A);
      float* sg = sc.opp_strategy.data();
      for (const uint16_t h : live.hands) {
        std::array<float, MAX_NODE_ACTIONS> x{};
        float total = 0.0f;
        for (std::size_t a = 0; a < A; ++a) {
          x[a] = static_cast<float>(std::max<int16_t>(codes[a * O + h], 0));
          total += x[a];
        }
        for (std::size_t a = 0; a < A; ++a) sg[a * O + h] = total > 0.0f ? x[a] / total : uniform;
      }
    } else {
      current_strategy(s, n, codes, sc.opp_strategy, 0, 0);
    }
    bool trav_reached = false;
    // trav_reached stays false until t exceeds the averaging delay, so before then children the
    // opponent does not reach get state 0 and are pruned.
    if (t > D) trav_reached = rowk::any_positive(sc.reach_pool.data() + sc.trav_reach_at[i], H);
    for (std::size_t a = 0; a < A; ++a) {
      const uint32_t q = take(sc.reach_pool, sc.reach_top, O);
      float* ra = sc.reach_pool.data() + q;
      const float* op = sc.reach_pool.data() + sc.opp_reach_at[i];
      const float* sg = sc.opp_strategy.data() + a * O;
      const bool reached = child_reach(ra, op, sg, O, live, live_only);
      const std::size_t c = kids[a] - root;
      if (reached) {
        sc.node_state[c] = 2;
        sc.opp_reach_at[c] = q;
      } else {
        // A child without opponent reach gives its block back by resetting reach_top to q, which
        // works because q is the latest block taken.
        sc.reach_top = q;
        sc.node_state[c] = trav_reached ? 1 : 0;
      }
      sc.trav_reach_at[c] = sc.trav_reach_at[i];
    }
  }
  flush_showdown_batch(s, traverser, sc);
  flush_fold_batch(s, traverser, sc);

  // Backward pass: values up, rows updated.
  for (uint64_t n = end; n-- > root;) {
    const std::size_t i = n - root;
    const uint8_t st = sc.node_state[i];
    // Terminals already hold values from the flushed batches.
    if (st == 0 || !tree.is_decision(n)) continue;
    const std::span<const uint32_t> kids = tree.children(n);
    const std::size_t A = kids.size();
    if (A == 1) {
      sc.value_row_at[i] = sc.value_row_at[kids[0] - root];
      continue;
    }
    if (tree.player(n) != traverser) {
      // State-1 opponent nodes get no values. A state-2 one sums its state-2 children's values
      // unweighted, since the opponent's probabilities are already in the reach read at the
      // terminals.
      if (st != 2) continue;
      const uint32_t v = take_value_row(sc, H);
      sc.value_row_at[i] = v;
      float* vv = sc.value_pool.data() + std::size_t{v} * H;
      bool first = true;
      for (const uint32_t k : kids) {
        const std::size_t c = k - root;
        if (sc.node_state[c] != 2) continue;
        const uint32_t cr = sc.value_row_at[c];
        if (cr == NO_POS) internal_error("river walk: reached node " + fmt_u64(k) + " without values");
        const float* cv = sc.value_pool.data() + std::size_t{cr} * H;
        if (first) {
          std::copy_n(cv, H, vv);
          first = false;
        } else {
          rowk::add(vv, cv, H);
        }
      }
      // With no reached child the row is zeroed, since a pool row may hold values from earlier
      // use.
      if (first) std::fill_n(vv, H, 0.0f);
      continue;
    }
    const float* sg = sc.strategy_pool.data() + sc.strategy_at[i];
    if (st == 1) {
      // A state-1 traverser node has no values; only its strategy sums are updated from its
      // traverser reach and current strategy.
      sum_only_update(s, view, n, A, H, sc.reach_pool.data() + sc.trav_reach_at[i], sg, t);
      continue;
    }
    // Traverser decision reached in full.
    const uint32_t v = take_value_row(sc, H);
    sc.value_row_at[i] = v;
    std::array<const float*, MAX_NODE_ACTIONS> cv{};
    std::array<const float*, MAX_NODE_ACTIONS> creach{};
    float* vv = sc.value_pool.data() + std::size_t{v} * H;
    for (std::size_t a = 0; a < A; ++a) {
      const std::size_t c = kids[a] - root;
      const uint32_t cr = sc.value_row_at[c];
      if (cr == NO_POS) internal_error("river walk: reached node " + fmt_u64(kids[a]) + " without values");
      cv[a] = sc.value_pool.data() + std::size_t{cr} * H;
      creach[a] = sc.reach_pool.data() + sc.trav_reach_at[c];
      // vv becomes the strategy-weighted sum of the child values per hand, with a == 0 marking the
      // first term, as the row taken may hold old pool data.
      rowk::mul_add(vv, sg + a * H, cv[a], H, a == 0);
    }
    // Locked nodes still pass their values up, but their rows are not updated.
    if (s.locked.contains(n)) continue;
    RowUpdate u = begin_row_update(s, view, n, A * H, t);
    const rowk::Discounts f = discounts_of(u.f);
    // grow uses the same averaging-delay test as trav_reached.
    const bool grow = t > D;
    for (std::size_t a = 0; a < A; ++a) {
      // Each action's regrets and sums are updated from its child value, the node value and the
      // child's traverser reach, under this iteration's discounts.
      rowk::update_action(u.rows.regrets.data() + a * H, u.rows.sums.data() + a * H, cv[a], vv, creach[a], nullptr, f,
                          grow, H);
    }
    finish_row_update(u, n, t);
  }

  // value_row_at[0] is the root's row; copying it to out gives the walk's result.
  const uint32_t rr = sc.value_row_at[0];
  if (rr == NO_POS) internal_error("river walk: root without values");
  std::copy_n(sc.value_pool.data() + std::size_t{rr} * H, H, out.begin());
  sc.walk_mode = 0;
}

// ---- entries ----

void river_root_walk(uint8_t traverser, const DepthSolver& s, uint32_t row, const WalkStack& stack,
                     std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                     uint64_t root, const RowView& view) {
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  if (row >= s.rank_rows.size()) internal_error("rank-table row " + fmt_u64(row) + " out of range");
  if (opp_pos + opp_len > stack.size() || trav_pos + trav_len > stack.size()) {
    internal_error("walk reach outside the walk stack");
  }
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  // The guard holds the borrowed scratch until the function returns.
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  // Live hands come from the opponent's hands, its rank-table row and its reach, and must be set
  // before river_walk sizes its lane buffers.
  live_opponent_hands(sc.live_hands, s.hands[opp], s.rank_rows[row][opp], stack.span(opp_pos, opp_len));
  // Root values go to sc.root_out; river_walk rejects a trav_len other than the traverser's hand
  // count.
  sc.root_out.assign(trav_len, 0.0f);
  river_walk(s, root, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
             sc.root_out);
}

std::size_t resolve_subtrees_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser,
                                        WalkStack& stack, std::size_t opp_pos, std::size_t opp_len,
                                        std::size_t trav_len, std::size_t trav_pos, uint64_t root,
                                        const RowView& view) {
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  // The rank-table row is found from the dealt cards rather than passed in.
  const auto it = s.rank_tables.find(dealt_mask);
  if (it == s.rank_tables.end() || it->second >= s.rank_rows.size()) {
    internal_error("subtree root " + fmt_u64(root) + " has no rank-table row");
  }
  if (opp_pos + opp_len > stack.size() || trav_pos + trav_len > stack.size()) {
    internal_error("walk reach outside the walk stack");
  }
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands[opp], s.rank_rows[it->second][opp], stack.span(opp_pos, opp_len));
  // A zeroed block of trav_len is pushed for the values, and its position is returned so the
  // caller can read them from the stack. Note trav_len comes before trav_pos in the parameters.
  const std::size_t p = stack.push_zeros(trav_len);
  river_walk(s, root, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
             stack.span(p, trav_len));
  return p;
}

void resolve_subtree_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser, WalkStack& stack,
                                std::size_t opp_pos, std::size_t opp_len, std::size_t trav_len, std::size_t trav_pos,
                                uint64_t root, const RowView& view) {
  const std::size_t base = stack.size();
  resolve_subtrees_river_walk(s, dealt_mask, traverser, stack, opp_pos, opp_len, trav_len, trav_pos, root, view);
  // Truncating to the earlier size drops the pushed values, so only the row updates of the walk
  // remain.
  stack.truncate(base);
}

// ---- terminal pre-pass ----

void prepare_river_terminals(const DepthSolver& s, uint64_t root, uint8_t traverser,
                             std::span<const float> opp_reach, const RowView& view, RiverScratch& sc) {
  const LineTree& tree = s.tree;
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  if (opp_reach.size() != s.hands[opp].size()) internal_error("pre-pass: opponent reach of the wrong length");
  const std::size_t H = s.hands[traverser].size();
  const uint64_t end = tree.subtree_end(root);
  // walk_mode 0 routes batch values to per-terminal slots in terminal_rows.
  sc.walk_mode = 0;
  sc.first_node = root;
  sc.end_node = end;
  sc.trav_hands = H;
  sc.terminal_slot.assign(end - root, NO_POS);
  // Each terminal in node order gets a slot; e.g. three terminals get 0, 1, 2, the sink row is K =
  // 3, and terminal_rows needs (K + 1) * H floats.
  uint64_t K = 0;
  for (uint64_t n = root; n < end; ++n) {
    if (tree.is_terminal(n)) sc.terminal_slot[n - root] = static_cast<uint32_t>(K++);
  }
  if (K >= NO_POS) internal_error("pre-pass: too many terminals");
  sc.slot_written.assign(K, 0);
  sc.sink_row = K;
  sc.terminal_rows.resize((K + 1) * H);
  sc.showdown_batch.count = 0;
  sc.fold_batch.count = 0;
  const std::size_t L = sc.live_hands.size();
  sc.showdown_lanes.assign(TERMINAL_LANES * L, 0.0f);
  sc.fold_lanes.assign(TERMINAL_LANES * L, 0.0f);
  // The opponent reach becomes position 0 of a stack that the recursion grows and shrinks.
  sc.opp_reach_stack.assign(opp_reach.begin(), opp_reach.end());
  queue_river_terminals(s, root, traverser, 0, view, sc);
  // Partial batches left by the recursion are flushed here.
  flush_showdown_batch(s, traverser, sc);
  flush_fold_batch(s, traverser, sc);
}

void queue_river_terminals(const DepthSolver& s, uint64_t node, uint8_t traverser, std::size_t reach_pos,
                           const RowView& view, RiverScratch& sc) {
  const LineTree& tree = s.tree;
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = s.hands[opp].size();
  if (reach_pos + O > sc.opp_reach_stack.size()) internal_error("pre-pass reach outside its stack");
  switch (tree.kind(node)) {
    case NodeKind::Chance:
      return;
    case NodeKind::Showdown:
    case NodeKind::Fold:
      // The row argument 0 is not used, since lane_rows takes slots from terminal_slot in mode 0.
      queue_terminal(s, node, traverser, sc.opp_reach_stack.data() + reach_pos, 0, sc);
      return;
    case NodeKind::Decision:
      break;
  }
  const std::span<const uint32_t> kids = tree.children(node);
  const std::size_t A = kids.size();
  // Traverser and single-action nodes leave the opponent reach unchanged, so children reuse
  // reach_pos.
  if (tree.player(node) == traverser || A == 1) {
    for (const uint32_t c : kids) queue_river_terminals(s, c, traverser, reach_pos, view, sc);
    return;
  }
  const std::size_t L = sc.live_hands.size();
  const bool live_only = 4 * L < O;
  const std::size_t sp = sc.opp_reach_stack.size();
  // The opponent strategy, A + 1 rows of O, sits on the stack at sp above the parent's reach.
  sc.opp_reach_stack.resize(sp + (A + 1) * O, 0.0f);
  current_strategy(s, node, regret_codes_in(view, node), sc.opp_reach_stack, sp, 0);
  for (std::size_t a = 0; a < A; ++a) {
    const std::size_t q = sc.opp_reach_stack.size();
    sc.opp_reach_stack.resize(q + O, 0.0f);
    // Pointers are taken again in each iteration, because the recursion below can resize the
    // vector and move its storage.
    float* ra = sc.opp_reach_stack.data() + q;
    const float* op = sc.opp_reach_stack.data() + reach_pos;
    const float* sg = sc.opp_reach_stack.data() + sp + a * O;
    // Only children with nonzero opponent reach are visited; resizing back to q pops the child's
    // reach and anything above it.
    if (child_reach(ra, op, sg, O, sc.live_hands, live_only)) queue_river_terminals(s, kids[a], traverser, q, view, sc);
    sc.opp_reach_stack.resize(q);
  }
  // Popping to sp removes the strategy, leaving the stack as this call found it.
  sc.opp_reach_stack.resize(sp);
}

}  // namespace kv

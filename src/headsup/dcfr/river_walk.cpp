/*
 * Trains a river subtree without recursion and values its terminals in eight-lane batches.
 * river_walk lays out the node tables and pools in the calling thread's RiverScratch, gives
 * decision nodes met for the first time their zeroed rows, and hands a TrainingRiverWalk to
 * run_river_passes. The forward steps of that walk carry reach down and queue terminals; the
 * backward steps form values and update rows. The entries borrow the scratch, fill its live
 * opponent hands from a rank-table row and call river_walk. The terminal pre-pass instead recurses
 * over the opponent's reach and writes each reached terminal into terminal_rows, and batch_output
 * tells the shared flushes which table a batch lands in.
 */
#include "headsup/dcfr/river_walk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/dcfr/cfr_walk.h"
#include "headsup/dcfr/walk_update.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth/strategy.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Takes n elements from a bump-allocated pool; the list is lengthened with zeros
// when it is shorter than the new top. Positions are 32-bit.
uint32_t take(std::vector<float>& pool, uint64_t& top, uint64_t n) {
  // The old top is the position handed out: with top 10 and n 5, the caller gets 10 and top
  // becomes 15. Elements below a top that was reset keep their earlier contents, so callers write
  // before they read.
  const uint64_t p = top;
  top += n;
  // Positions are stored as uint32_t, so the pool's end may not pass NO_POS.
  if (top > NO_POS) internal_error("river walk pool outgrows 32-bit positions");
  if (pool.size() < top) pool.resize(top);
  return static_cast<uint32_t>(p);
}

// A value row of H singles in value_pool; returns its row number.
uint32_t take_value_row(RiverScratch& sc, std::size_t H) {
  // Rows are counted in units of H. river_walk starts value_top at H, so the first row taken is 1
  // and row 0 stays the sink. With H = 100 and value_top 300, the row is 3 and value_top becomes
  // 400.
  const uint64_t r = sc.value_top / H;
  sc.value_top += H;
  if (r >= NO_POS) internal_error("river walk value pool outgrows 32-bit rows");
  if (sc.value_pool.size() < sc.value_top) sc.value_pool.resize(sc.value_top);
  return static_cast<uint32_t>(r);
}

// The pot, rake and the traverser's stake at a fold or showdown, formed from the tree's starting
// pot and the amounts committed at `node`.
TerminalAmounts amounts_of(const DepthSolver& s, uint64_t node, uint8_t traverser) {
  return terminal_amounts(s.tree().starting_pot(), s.tree().committed(node), s.tree().kind(node) == NodeKind::Fold,
                          s.rake_fraction(), s.rake_cap(), traverser);
}

// Puts terminal `node` into its batch, its lane reach read at the live hands from
// `opp` (the node's opponent reach, O values); flushes a full batch.
void queue_terminal(const DepthSolver& s, uint64_t node, uint8_t traverser, const float* opp, uint64_t row,
                    RiverScratch& sc) {
  // A lane holds entries for the live hands only, so the kernels see L values per lane rather than
  // O.
  const LiveHands& live = sc.live_hands;
  const TerminalAmounts am = amounts_of(s, node, traverser);
  if (s.tree().kind(node) == NodeKind::Fold) {
    FoldBatch& b = sc.fold_batch;
    // The new lane is the batch's count. Once the count reaches TERMINAL_LANES the batch is
    // flushed, and the flush resets the count to 0.
    const uint64_t k = b.count;
    fill_lane(sc.fold_lanes, k, live, opp);
    b.nodes[k] = node;
    b.rows[k] = row;
    // A fold payoff is one number per node, narrowed to single precision here, while a showdown's
    // pot and own stay double for the kernels.
    b.payoffs[k] = static_cast<float>(fold_payoff(am, s.tree().player(node), traverser));
    b.count = k + 1;
    if (b.count == TERMINAL_LANES) flush_fold_batch(s, traverser, sc);
  } else {
    ShowdownBatch& b = sc.showdown_batch;
    const uint64_t k = b.count;
    fill_lane(sc.showdown_lanes, k, live, opp);
    b.nodes[k] = node;
    b.rows[k] = row;
    b.pots[k] = am.pot;
    b.own[k] = am.own;
    b.count = k + 1;
    if (b.count == TERMINAL_LANES) flush_showdown_batch(s, traverser, sc);
  }
}

// Makes room for eight lanes of L live hands in both batch inputs, without clearing:
// every lane of a batch up to its count is filled when its terminal is queued, and a
// lane beyond the count (stale reach from an earlier subtree) feeds only the sink row,
// as every lane of the kernels is worked apart from the others.
void reserve_lanes(RiverScratch& sc, std::size_t L) {
  if (sc.showdown_lanes.size() < TERMINAL_LANES * L) sc.showdown_lanes.resize(TERMINAL_LANES * L);
  if (sc.fold_lanes.size() < TERMINAL_LANES * L) sc.fold_lanes.resize(TERMINAL_LANES * L);
}

// The output rows of a batch's lanes: the queued value rows while a river walk runs;
// in the pre-pass the nodes' slots, which are marked written.
std::array<uint32_t, TERMINAL_LANES> lane_rows(RiverScratch& sc, const std::array<uint64_t, TERMINAL_LANES>& nodes,
                                               const std::array<uint64_t, TERMINAL_LANES>& rows, uint64_t count) {
  // During a river walk the rows are the value-pool rows that forward_terminal took. Lanes beyond
  // the count go to sink_row.
  if (sc.batch_output == BatchOutput::ValuePool) return queued_rows(rows, count, sc.sink_row);
  // In the pre-pass the queued row is ignored (queue_river_terminals passes 0), and each node's
  // row is found again through terminal_slot.
  std::array<uint64_t, TERMINAL_LANES> slots{};
  for (std::size_t k = 0; k < count; ++k) {
    const uint64_t i = nodes[k] - sc.first_node;
    if (nodes[k] < sc.first_node || i >= sc.terminal_slot.size()) {
      internal_error("queued terminal outside the pre-pass");
    }
    const uint32_t r = sc.terminal_slot[i];
    if (r >= sc.slot_written.size()) internal_error("queued terminal without a pre-pass slot");
    // slot_written records which slots got a row. Terminals below a zero opponent reach are never
    // queued, so their slots stay 0.
    sc.slot_written[r] = 1;
    slots[k] = r;
  }
  return queued_rows(slots, count, sc.sink_row);
}

// The opponent's reach at one child, ra = op * sg, over the live hands only (the
// other entries are left as they are) or over all O hands; returns whether an entry
// written is not zero (reaches are never negative, so: whether their sum is not zero).
inline bool child_reach(float* ra, const float* op, const float* sg, std::size_t O, const LiveHands& live,
                        bool live_only) {
  if (live_only) {
    bool nonzero = false;
    for (const uint16_t h : live.hands) {
      ra[h] = op[h] * sg[h];
      // A NaN compares unequal to zero and so counts as nonzero.
      nonzero |= !(ra[h] == 0.0f);
    }
    return nonzero;
  }
  rowk::mul(ra, op, sg, O);
  return rowk::any_nonzero(ra, O);
}

std::span<const int16_t> regret_codes_in(const RowView& view, uint64_t node) {
  // A node without a row slot yields an empty regret row.
  const RowSlot* sl = view_slot(view, node);
  return sl ? std::span<const int16_t>(sl->regret_row()) : std::span<const int16_t>{};
}

// Gives the decision nodes of a river subtree met for the first time their zeroed
// rows, all in one block in node order, each node's regret row before its
// strategy-sum row: the forward pass then reads regret rows in rising addresses and
// the backward pass both rows in falling ones, streams the hardware prefetchers
// follow, where rows made one by one at first update would lie wherever the walks of
// all threads happened to leave the store. Rows a node already has are kept.
void allocate_subtree_rows(const DepthSolver& s, const RowView& view, uint64_t root, uint64_t end) {
  const RowSlot* at_root = view_slot(view, root);
  // The scan is skipped once the root has a regret row, so only a subtree's first visits pay for
  // it; the nodes below are then not checked.
  if (at_root != nullptr && at_root->regret_len != 0) return;
  const LineTree& tree = s.tree();
  // Each row is padded to a multiple of 16 codes. A 3-action node with 169 hands has len 507 and
  // takes 512 codes, so every row's offset within the block is a multiple of 16.
  const auto rounded = [](std::size_t n) { return (n + 15) & ~std::size_t{15}; };
  const auto row_length = [&](uint64_t n) -> std::size_t {
    // Single-action and non-decision nodes keep no rows, in step with forward_pass_through, which
    // forms no strategy.
    if (!tree.is_decision(n) || tree.num_children(n) < 2) return 0;
    return tree.num_children(n) * s.hands()[tree.player(n)].size();
  };
  std::size_t total = 0;
  // The first scan only sizes the block, counting each missing row once, so one allocate_codes
  // call serves the whole subtree.
  for (uint64_t n = root; n < end; ++n) {
    const std::size_t len = row_length(n);
    if (len == 0) continue;
    const RowSlot* sl = view_slot(view, n);
    if (sl == nullptr || sl->regret_len == 0) total += rounded(len);
    if (sl == nullptr || sl->strategy_len == 0) total += rounded(len);
  }
  if (total == 0) return;
  int16_t* block = view.store->allocate_codes(total);
  // New rows start with zero regret and a zero strategy sum.
  std::fill_n(block, total, int16_t{0});
  // The second scan visits the nodes in the same order and fills the same missing rows, so the
  // block pointer ends at block + total.
  for (uint64_t n = root; n < end; ++n) {
    const std::size_t len = row_length(n);
    if (len == 0) continue;
    if (len > 0xFFFFFFFFu) internal_error("accumulator row too long");
    RowSlot& sl = claim_view_slot(view, n);
    if (sl.regret_len == 0) {
      sl.regret = block;
      sl.regret_len = static_cast<uint32_t>(len);
      block += rounded(len);
    }
    if (sl.strategy_len == 0) {
      sl.strategy = block;
      sl.strategy_len = static_cast<uint32_t>(len);
      block += rounded(len);
    }
  }
}

}  // namespace

void flush_showdown_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& sc) {
  ShowdownBatch& b = sc.showdown_batch;
  // An empty batch is left alone, since end_forward and prepare_river_terminals flush both batches
  // without checking them.
  if (b.count == 0) return;
  const std::array<uint32_t, TERMINAL_LANES> rows = lane_rows(sc, b.nodes, b.rows, b.count);
  std::vector<float>& out = sc.batch_output == BatchOutput::ValuePool ? sc.value_pool : sc.terminal_rows;
  // The strength order for every lane comes from the first lane's node through its showdown row.
  const uint64_t node0 = b.nodes[0];
  const uint32_t rr = node0 < s.showdown_rows().size() ? s.showdown_rows()[node0] : NO_SHOWDOWN_ROW;
  if (rr == NO_SHOWDOWN_ROW || rr >= s.strength_orders().size()) {
    internal_error("showdown node " + fmt_u64(node0) + " has no rank row");
  }
  evaluate_showdown_batch(s, s.strength_orders()[rr][traverser], sc.trav_hands, sc.live_hands, sc.showdown_lanes, b,
                          out, rows);
  // Clearing the count readies the batch for the next terminals; stale lane reach stays but only
  // feeds the sink row.
  b.count = 0;
}

void flush_fold_batch(const DepthSolver& s, uint8_t traverser, RiverScratch& sc) {
  FoldBatch& b = sc.fold_batch;
  if (b.count == 0) return;
  const std::array<uint32_t, TERMINAL_LANES> rows = lane_rows(sc, b.nodes, b.rows, b.count);
  std::vector<float>& out = sc.batch_output == BatchOutput::ValuePool ? sc.value_pool : sc.terminal_rows;
  // Fold values need no ranking, only the traverser's removal keys and the lane payoffs.
  evaluate_fold_batch(s, traverser, sc.trav_hands, sc.live_hands, sc.fold_lanes, b, out, rows);
  b.count = 0;
}

namespace {

// The steps of the DCFR river walk for run_river_passes. Positions of reach vectors
// and strategies are 32-bit offsets into the scratch's pools; value rows are numbers
// of H-element rows of value_pool.
struct TrainingRiverWalk {
  const DepthSolver& s;
  const RowView& view;
  RiverScratch& sc;
  uint8_t traverser;
  uint64_t root;
  std::size_t O;
  std::size_t H;
  // t is the solver clock at the start of the walk. Strategy sums grow, and unreached opponent
  // children become averaging-only, only when t > delay.
  uint32_t t;
  uint32_t delay;
  bool live_only;  // fewer than a quarter of the opponent's hands are live

  // Node tables are indexed by offset from the subtree root, so each needs N = end - root entries.
  std::size_t at(uint64_t n) const { return static_cast<std::size_t>(n - root); }

  void forward_terminal(uint64_t n, NodeState st) {
    // An averaging-only terminal gets no value row, as backward steps read values only from
    // children reached in full.
    if (st != NodeState::Full) return;
    const std::size_t i = at(n);
    // The row is taken now so the backward pass can find it. It is filled when the batch flushes,
    // at the latest in end_forward.
    const uint32_t r = take_value_row(sc, H);
    sc.value_row_at[i] = r;
    queue_terminal(s, n, traverser, sc.reach_pool.data() + sc.opp_reach_at[i], r, sc);
  }

  void forward_pass_through(uint64_t n, NodeState st, uint64_t child) {
    const std::size_t i = at(n);
    const std::size_t c = at(child);
    // One action: the child shares the parent's state and both reach positions, with no copy and
    // no strategy.
    sc.node_state[c] = st;
    sc.opp_reach_at[c] = sc.opp_reach_at[i];
    sc.trav_reach_at[c] = sc.trav_reach_at[i];
  }

  // The traverser's current strategy and the reach into each child, whatever the state.
  void forward_traverser(uint64_t n, NodeState st, std::span<const uint32_t> kids) {
    const std::size_t i = at(n);
    const std::size_t A = kids.size();
    // Room for A + 1 rows of H is taken; row a of the strategy lies at p + a * H.
    const uint32_t p = take(sc.strategy_pool, sc.strategy_top, (A + 1) * H);
    sc.strategy_at[i] = p;
    const RowSlot* sl = view_slot(view, n);
    current_strategy(s, n, sl ? std::span<const int16_t>(sl->regret_row()) : std::span<const int16_t>{},
                     sc.strategy_pool, p, 0);
    // The backward pass decodes the strategy sums: start bringing them in now.
    if (sl != nullptr) rowk::prefetch_bytes(sl->strategy, std::size_t{sl->strategy_len} * sizeof(int16_t));
    for (std::size_t a = 0; a < A; ++a) {
      // Each child gets its own traverser reach tr * sigma_a, while all children share the
      // parent's opponent reach position.
      const uint32_t q = take(sc.reach_pool, sc.reach_top, H);
      float* ra = sc.reach_pool.data() + q;
      const float* tr = sc.reach_pool.data() + sc.trav_reach_at[i];
      const float* sg = sc.strategy_pool.data() + p + a * H;
      rowk::mul(ra, tr, sg, H);
      const std::size_t c = at(kids[a]);
      sc.node_state[c] = st;
      sc.opp_reach_at[c] = sc.opp_reach_at[i];
      sc.trav_reach_at[c] = q;
    }
  }

  void forward_opponent(uint64_t n, NodeState st, std::span<const uint32_t> kids) {
    const std::size_t i = at(n);
    // With no opponent reach there is nothing to multiply. The children inherit the averaging-only
    // state and the traverser reach, and no opponent strategy is formed.
    if (st == NodeState::AveragingOnly) {
      for (const uint32_t k : kids) {
        const std::size_t c = at(k);
        sc.node_state[c] = NodeState::AveragingOnly;
        sc.trav_reach_at[c] = sc.trav_reach_at[i];
      }
      return;
    }
    const std::size_t A = kids.size();
    if (sc.opp_strategy.size() < (A + 1) * O) sc.opp_strategy.resize((A + 1) * O);
    // With few live hands only their strategy is needed (the child reaches below read
    // no other entry).
    const LiveHands& live = sc.live_hands;
    current_strategy(s, n, regret_codes_in(view, n), sc.opp_strategy, 0, 0,
                     live_only ? std::span<const uint16_t>(live.hands) : std::span<const uint16_t>{});
    // Before the averaging delay ends, or when the traverser's reach here is all zero, a child the
    // opponent cannot reach holds no work and is left Unvisited.
    const bool trav_reached = t > delay && rowk::any_positive(sc.reach_pool.data() + sc.trav_reach_at[i], H);
    for (std::size_t a = 0; a < A; ++a) {
      const uint32_t q = take(sc.reach_pool, sc.reach_top, O);
      float* ra = sc.reach_pool.data() + q;
      const float* op = sc.reach_pool.data() + sc.opp_reach_at[i];
      const float* sg = sc.opp_strategy.data() + a * O;
      const bool reached = child_reach(ra, op, sg, O, live, live_only);
      const std::size_t c = at(kids[a]);
      if (reached) {
        sc.node_state[c] = NodeState::Full;
        sc.opp_reach_at[c] = q;
      } else {
        // An unreached child gives its O entries back: reach_top falls to q, so the next child
        // reuses the same place.
        sc.reach_top = q;
        sc.node_state[c] = trav_reached ? NodeState::AveragingOnly : NodeState::Unvisited;
      }
      sc.trav_reach_at[c] = sc.trav_reach_at[i];
    }
  }

  void end_forward() {
    // Partial batches are flushed before the backward pass, so every Full terminal's value row is
    // written before its parent reads it.
    flush_showdown_batch(s, traverser, sc);
    flush_fold_batch(s, traverser, sc);
  }

  void backward_pass_through(uint64_t n, NodeState, uint64_t child) {
    // The node shares its child's value row, which stays NO_POS when the child was not reached in
    // full.
    sc.value_row_at[at(n)] = sc.value_row_at[at(child)];
  }

  const float* values_of(uint64_t child) const {
    const uint32_t cr = sc.value_row_at[at(child)];
    // A missing row stops the process rather than reading at row NO_POS.
    if (cr == NO_POS) internal_error("river walk: reached node " + fmt_u64(child) + " without values");
    return sc.value_pool.data() + std::size_t{cr} * H;
  }

  // The sum of the values of the children reached in full, in action order.
  void backward_opponent(uint64_t n, NodeState st, std::span<const uint32_t> kids) {
    // An averaging-only opponent node forms no value, and no parent reads one from it.
    if (st != NodeState::Full) return;
    const uint32_t v = take_value_row(sc, H);
    sc.value_row_at[at(n)] = v;
    float* vv = sc.value_pool.data() + std::size_t{v} * H;
    bool first = true;
    // Children are summed in action order, so the float result does not vary from run to run.
    for (const uint32_t k : kids) {
      if (sc.node_state[at(k)] != NodeState::Full) continue;
      const float* cv = values_of(k);
      if (first) {
        std::copy_n(cv, H, vv);
        first = false;
      } else {
        rowk::add(vv, cv, H);
      }
    }
    // When no child was reached in full, the node's values are zeros.
    if (first) std::fill_n(vv, H, 0.0f);
  }

  // The node's values under its strategy and the update of its rows (averaging only
  // when the opponent does not reach it).
  void backward_traverser(uint64_t n, NodeState st, std::span<const uint32_t> kids) {
    const std::size_t i = at(n);
    const std::size_t A = kids.size();
    const float* sg = sc.strategy_pool.data() + sc.strategy_at[i];
    const float* reach = sc.reach_pool.data() + sc.trav_reach_at[i];
    if (st == NodeState::AveragingOnly) {
      // Only the strategy sums grow, from the traverser's reach and strategy. No regret changes
      // and no value row is taken.
      sum_only_update(s, view, n, A, H, reach, sg, t);
      return;
    }
    // In a Full traverser node the forward pass set every child Full, so each child has a value
    // row.
    const uint32_t v = take_value_row(sc, H);
    sc.value_row_at[i] = v;
    std::array<const float*, MAX_NODE_ACTIONS> cv{};
    float* vv = sc.value_pool.data() + std::size_t{v} * H;
    for (std::size_t a = 0; a < A; ++a) {
      cv[a] = values_of(kids[a]);
      // The node value is sum over a of sigma_a * v_a, hand by hand. The last argument marks the
      // first action, whose product starts the row.
      rowk::mul_add(vv, sg + a * H, cv[a], H, a == 0);
    }
    // A locked node still passes its values up but keeps its rows as they are.
    if (s.locked().contains(n)) return;
    // grow lets the strategy sums change only after the averaging delay; regrets are updated on
    // every Full visit.
    RowUpdate u = begin_row_update(s, view, n, A * H, t);
    update_node_rows(u, NodeUpdate{.A = A,
                                   .H = H,
                                   .action_values = cv.data(),
                                   .node_values = vv,
                                   .reach = reach,
                                   .sigma = sg,
                                   .grow = t > delay});
    finish_row_update(u, n, t);
  }
};

}  // namespace

void river_walk(const DepthSolver& s, uint64_t root, uint8_t traverser, std::span<const float> opp_reach,
                std::span<const float> trav_reach, const RowView& view, RiverScratch& sc, std::span<float> out) {
  const LineTree& tree = s.tree();
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = s.hands()[opp].size();
  const std::size_t H = s.hands()[traverser].size();
  if (opp_reach.size() != O || trav_reach.size() != H || out.size() != H) {
    internal_error("river walk: reach or output of the wrong length");
  }
  // H is the row unit of value_pool, so it may not be zero.
  if (H == 0) internal_error("river walk: the traverser has no hand");
  if (!tree.is_decision(root)) internal_error("river walk root " + fmt_u64(root) + " is no decision node");
  const uint64_t end = tree.subtree_end(root);
  // Both ends of the preorder range must lie in the view, since rows are claimed for nodes across
  // the whole range.
  if (!view.contains(root) || !view.contains(end - 1)) internal_error("river subtree outside its row view");
  // sc.live_hands must already hold the runout's live opponent hands; the entries fill it before
  // they call.
  const std::size_t L = sc.live_hands.size();
  // Rows are allocated before the passes, so the forward pass finds the new regret rows in place.
  allocate_subtree_rows(s, view, root, end);

  // Set-up.
  sc.batch_output = BatchOutput::ValuePool;
  sc.first_node = root;
  sc.end_node = end;
  sc.trav_hands = H;
  sc.sink_row = 0;
  sc.reach_top = 0;
  sc.strategy_top = 0;
  // value_top starts at H, so row 0 (sink_row) is never handed out, and stale lanes beyond a
  // batch's count write there.
  sc.value_top = H;
  const std::size_t N = end - root;
  // Every table is reset to the subtree's N nodes, with NO_POS marking entries not yet set.
  sc.node_state.assign(N, NodeState::Unvisited);
  sc.opp_reach_at.assign(N, NO_POS);
  sc.trav_reach_at.assign(N, NO_POS);
  sc.strategy_at.assign(N, NO_POS);
  sc.value_row_at.assign(N, NO_POS);
  if (sc.value_pool.size() < H) sc.value_pool.resize(H);
  sc.showdown_batch.count = 0;
  sc.fold_batch.count = 0;
  reserve_lanes(sc, L);
  {
    // The root's reaches are copied to the start of reach_pool, opponent (O) first and then
    // traverser (H), and the root at index 0 is Full.
    const uint32_t p = take(sc.reach_pool, sc.reach_top, O + H);
    std::copy(opp_reach.begin(), opp_reach.end(), sc.reach_pool.begin() + p);
    std::copy(trav_reach.begin(), trav_reach.end(), sc.reach_pool.begin() + p + O);
    sc.node_state[0] = NodeState::Full;
    sc.opp_reach_at[0] = p;
    sc.trav_reach_at[0] = static_cast<uint32_t>(p + O);
  }

  TrainingRiverWalk walk{.s = s,
                         .view = view,
                         .sc = sc,
                         .traverser = traverser,
                         .root = root,
                         .O = O,
                         .H = H,
                         .t = s.clock(),
                         .delay = s.options().avg_delay,
                         .live_only = 4 * L < O};
  run_river_passes(tree, root, end, sc.node_state, walk);

  const uint32_t rr = sc.value_row_at[0];
  if (rr == NO_POS) internal_error("river walk: root without values");
  // The root's value row is copied out, since the pools are reused by the next walk on this
  // thread.
  std::copy_n(sc.value_pool.data() + std::size_t{rr} * H, H, out.begin());
  // Later flushes default to the pre-pass table.
  sc.batch_output = BatchOutput::PrePassTable;
}

// ---- entries ----

void river_root_walk(uint8_t traverser, const DepthSolver& s, uint32_t row, const WalkStack& stack, std::size_t opp_pos,
                     std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, uint64_t root,
                     const RowView& view) {
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  // row indexes rank_rows, whose entry for the opponent decides which of the opponent's hands are
  // live.
  if (row >= s.rank_rows().size()) internal_error("rank-table row " + fmt_u64(row) + " out of range");
  if (opp_pos + opp_len > stack.size() || trav_pos + trav_len > stack.size()) {
    internal_error("walk reach outside the walk stack");
  }
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  // The scratch is held for the rest of the call; a nested borrow on this thread would stop the
  // process.
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands()[opp], s.rank_rows()[row][opp], stack.span(opp_pos, opp_len));
  // The root values land in sc.root_out, sized to trav_len, which keeps them in the scratch after
  // the guard is released.
  sc.root_out.assign(trav_len, 0.0f);
  river_walk(s, root, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc, sc.root_out);
}

std::size_t resolve_subtrees_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser, WalkStack& stack,
                                        std::size_t opp_pos, std::size_t opp_len, std::size_t trav_len,
                                        std::size_t trav_pos, uint64_t root, const RowView& view) {
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  // The rank-table row is found by the mask of dealt cards; a missing mask stops the process.
  const auto it = s.rank_tables().find(dealt_mask);
  if (it == s.rank_tables().end() || it->second >= s.rank_rows().size()) {
    internal_error("subtree root " + fmt_u64(root) + " has no rank-table row");
  }
  if (opp_pos + opp_len > stack.size() || trav_pos + trav_len > stack.size()) {
    internal_error("walk reach outside the walk stack");
  }
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands()[opp], s.rank_rows()[it->second][opp], stack.span(opp_pos, opp_len));
  // The output is trav_len zeros pushed on the walk stack, which river_walk overwrites; their
  // position is returned.
  const std::size_t p = stack.push_zeros(trav_len);
  river_walk(s, root, traverser, stack.span(opp_pos, opp_len), stack.span(trav_pos, trav_len), view, sc,
             stack.span(p, trav_len));
  return p;
}

void resolve_subtree_river_walk(const DepthSolver& s, CardMask dealt_mask, uint8_t traverser, WalkStack& stack,
                                std::size_t opp_pos, std::size_t opp_len, std::size_t trav_len, std::size_t trav_pos,
                                uint64_t root, const RowView& view) {
  // Only the row updates are kept: the pushed values are dropped by truncating the stack back to
  // its length at entry.
  const std::size_t base = stack.size();
  resolve_subtrees_river_walk(s, dealt_mask, traverser, stack, opp_pos, opp_len, trav_len, trav_pos, root, view);
  stack.truncate(base);
}

// ---- terminal pre-pass ----

void prepare_river_terminals(const DepthSolver& s, uint64_t root, uint8_t traverser, std::span<const float> opp_reach,
                             const RowView& view, RiverScratch& sc) {
  const LineTree& tree = s.tree();
  if (traverser > 1) internal_error("traverser " + fmt_u64(traverser) + " is no player");
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  if (opp_reach.size() != s.hands()[opp].size()) internal_error("pre-pass: opponent reach of the wrong length");
  const std::size_t H = s.hands()[traverser].size();
  const uint64_t end = tree.subtree_end(root);
  // Flushes in the pre-pass write terminal_rows at each node's slot.
  sc.batch_output = BatchOutput::PrePassTable;
  sc.first_node = root;
  sc.end_node = end;
  sc.trav_hands = H;
  // Slots are numbered in preorder over terminals only. Terminals at offsets 2, 3 and 7 get slots
  // 0, 1 and 2, and K = 3.
  sc.terminal_slot.assign(end - root, NO_POS);
  uint64_t K = 0;
  for (uint64_t n = root; n < end; ++n) {
    if (tree.is_terminal(n)) sc.terminal_slot[n - root] = static_cast<uint32_t>(K++);
  }
  if (K >= NO_POS) internal_error("pre-pass: too many terminals");
  sc.slot_written.assign(K, 0);
  // Row K is the sink for stale lanes, so terminal_rows holds K + 1 rows of H.
  sc.sink_row = K;
  sc.terminal_rows.resize((K + 1) * H);
  sc.showdown_batch.count = 0;
  sc.fold_batch.count = 0;
  const std::size_t L = sc.live_hands.size();
  reserve_lanes(sc, L);
  // The stack begins with the root's opponent reach at position 0, which the recursion reads as
  // reach_pos 0.
  sc.opp_reach_stack.assign(opp_reach.begin(), opp_reach.end());
  queue_river_terminals(s, root, traverser, 0, view, sc);
  // Whatever the recursion left queued is flushed here.
  flush_showdown_batch(s, traverser, sc);
  flush_fold_batch(s, traverser, sc);
}

void queue_river_terminals(const DepthSolver& s, uint64_t node, uint8_t traverser, std::size_t reach_pos,
                           const RowView& view, RiverScratch& sc) {
  const LineTree& tree = s.tree();
  const uint8_t opp = static_cast<uint8_t>(1 - traverser);
  const std::size_t O = s.hands()[opp].size();
  if (reach_pos + O > sc.opp_reach_stack.size()) internal_error("pre-pass reach outside its stack");
  switch (tree.kind(node)) {
    // Chance nodes are skipped with everything below them.
    case NodeKind::Chance:
      return;
    case NodeKind::Showdown:
    case NodeKind::Fold:
      // The row passed here is unused: lane_rows maps the node to its slot while batch_output is
      // PrePassTable.
      queue_terminal(s, node, traverser, sc.opp_reach_stack.data() + reach_pos, 0, sc);
      return;
    case NodeKind::Decision:
      break;
  }
  const std::span<const uint32_t> kids = tree.children(node);
  const std::size_t A = kids.size();
  // The traverser's own actions and single actions leave the opponent's reach unchanged, so the
  // children read the same position.
  if (tree.player(node) == traverser || A == 1) {
    for (const uint32_t c : kids) queue_river_terminals(s, c, traverser, reach_pos, view, sc);
    return;
  }
  const std::size_t L = sc.live_hands.size();
  // This is the same live-hands test as in the river walk.
  const bool live_only = 4 * L < O;
  const std::size_t sp = sc.opp_reach_stack.size();
  // The opponent strategy, A + 1 rows of O, is placed on the stack at sp. A resize may move the
  // list, so every pointer is formed afresh after it.
  sc.opp_reach_stack.resize(sp + (A + 1) * O, 0.0f);
  current_strategy(s, node, regret_codes_in(view, node), sc.opp_reach_stack, sp, 0,
                   live_only ? std::span<const uint16_t>(sc.live_hands.hands) : std::span<const uint16_t>{});
  for (std::size_t a = 0; a < A; ++a) {
    const std::size_t q = sc.opp_reach_stack.size();
    sc.opp_reach_stack.resize(q + O, 0.0f);
    // These pointers are formed after the child's resize and are not used after the recursion,
    // which may grow and move the stack.
    float* ra = sc.opp_reach_stack.data() + q;
    const float* op = sc.opp_reach_stack.data() + reach_pos;
    const float* sg = sc.opp_reach_stack.data() + sp + a * O;
    // A child with an all-zero opponent reach is skipped together with every terminal below it.
    if (child_reach(ra, op, sg, O, sc.live_hands, live_only)) queue_river_terminals(s, kids[a], traverser, q, view, sc);
    // Each child's reach is dropped before the next one, and the strategy after the loop, so the
    // stack returns to its length at entry.
    sc.opp_reach_stack.resize(q);
  }
  sc.opp_reach_stack.resize(sp);
}

}  // namespace kv

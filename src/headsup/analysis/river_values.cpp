#include "headsup/analysis/river_values.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/walk_rules.h"
#include "headsup/depth/average_strategy.h"

namespace kv {

using walk_parts::EnabledActions;

namespace {

constexpr uint32_t UNSET = 0xFFFFFFFFu;

// A child's values: single precision from a terminal batch, double otherwise.
struct ChildRow {
  const float* f = nullptr;
  const double* d = nullptr;
#if defined(__AVX2__)
  __m256d load4(std::size_t h) const { return f ? _mm256_cvtps_pd(_mm_loadu_ps(f + h)) : _mm256_loadu_pd(d + h); }
#endif
  double at(std::size_t h) const { return f ? static_cast<double>(f[h]) : d[h]; }
};

// The loops below run four hands at a time where the machine allows; every hand gets
// the same operations in the same order as in the plain loop (no fused or reordered
// arithmetic), so the values do not depend on the vector width.

// The value lists of the backward pass start at 0 (sums) or at minus infinity (best
// actions). Their slots are not filled first: the first child's step reads the start
// value instead of the slot (`first`), which is the same arithmetic, and a list no
// child wrote is filled at the end.
constexpr double LOWEST = -std::numeric_limits<double>::infinity();

// out[h] = row[h] + out[h] (out[h] taken as 0 when first).
void add_row(double* out, const ChildRow& row, std::size_t H, bool first) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 4 <= H; h += 4) {
    const __m256d o = first ? _mm256_setzero_pd() : _mm256_loadu_pd(out + h);
    _mm256_storeu_pd(out + h, _mm256_add_pd(row.load4(h), o));
  }
#endif
  for (; h < H; ++h) out[h] = row.at(h) + (first ? 0.0 : out[h]);
}

// add_row of a child's two rows into a node's two sums in one pass: ev[h] = row[h] +
// ev[h], best[h] = best_row[h] + best[h]. A terminal's one row serves both (`same`): it
// is read and widened once.
void add_row_pair(double* ev, double* best, const ChildRow& row, const ChildRow& best_row, bool same, std::size_t H,
                  bool first) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 4 <= H; h += 4) {
    const __m256d e = first ? _mm256_setzero_pd() : _mm256_loadu_pd(ev + h);
    const __m256d b = first ? _mm256_setzero_pd() : _mm256_loadu_pd(best + h);
    const __m256d v = row.load4(h);
    const __m256d w = same ? v : best_row.load4(h);
    _mm256_storeu_pd(ev + h, _mm256_add_pd(v, e));
    _mm256_storeu_pd(best + h, _mm256_add_pd(w, b));
  }
#endif
  for (; h < H; ++h) {
    ev[h] = row.at(h) + (first ? 0.0 : ev[h]);
    best[h] = best_row.at(h) + (first ? 0.0 : best[h]);
  }
}

#if defined(__AVX2__)
// Lanes 0 .. C - 1 of every live hand's eight from the lanes' reach lists, lanes C .. 7
// set to 0; one eight-lane store per hand.
template <std::size_t C>
void fill_lanes_of(float* out, const uint16_t* hands, std::size_t L,
                   const std::array<const double*, TERMINAL_LANES>& r) {
  static_assert(C >= 1 && C <= TERMINAL_LANES);
  const auto at = [&](std::size_t k, std::size_t i) { return k < C ? r[k][i] : 0.0; };
  for (std::size_t j = 0; j < L; ++j) {
    const std::size_t i = hands[j];
    const __m128 lo = _mm256_cvtpd_ps(_mm256_set_pd(at(3, i), at(2, i), at(1, i), at(0, i)));
    if constexpr (C <= 4) {
      _mm256_storeu_ps(out + j * TERMINAL_LANES, _mm256_set_m128(_mm_setzero_ps(), lo));
    } else {
      const __m128 hi = _mm256_cvtpd_ps(_mm256_set_pd(at(7, i), at(6, i), at(5, i), at(4, i)));
      _mm256_storeu_ps(out + j * TERMINAL_LANES, _mm256_set_m128(hi, lo));
    }
  }
}
#endif

// The lane reach of a batch, written when the batch is evaluated: lane k < count of
// live hand j (entry j * 8 + k) is the reach list starting at reach[k] in the reach
// stack, read at the hand and narrowed to single precision, as fill_lane writes it lane
// by lane. The lanes beyond the count carry 0 (or what they held) into the sink row.
void fill_lanes(std::vector<float>& lanes, const LiveHands& live, const double* reach_stack,
                const std::array<uint32_t, TERMINAL_LANES>& reach, std::size_t count) {
  const std::size_t L = live.size();
  if (lanes.size() < L * TERMINAL_LANES || count > TERMINAL_LANES) {
    internal_error("river value walk: lane reach shorter than the live hands");
  }
  float* out = lanes.data();
  const uint16_t* hands = live.hands.data();
  std::array<const double*, TERMINAL_LANES> r{};
  for (std::size_t k = 0; k < count; ++k) r[k] = reach_stack + reach[k];
#if defined(__AVX2__)
  // Three lanes or more: one store per hand beats a store per lane.
  static_assert(TERMINAL_LANES == 8);
  switch (count) {
    case 3:
      return fill_lanes_of<3>(out, hands, L, r);
    case 4:
      return fill_lanes_of<4>(out, hands, L, r);
    case 5:
      return fill_lanes_of<5>(out, hands, L, r);
    case 6:
      return fill_lanes_of<6>(out, hands, L, r);
    case 7:
      return fill_lanes_of<7>(out, hands, L, r);
    case 8:
      return fill_lanes_of<8>(out, hands, L, r);
    default:
      break;
  }
#endif
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t j = 0; j < L; ++j) out[j * TERMINAL_LANES + k] = static_cast<float>(r[k][hands[j]]);
  }
}

// out[h] = row[h] where row[h] > out[h] (a NaN never replaces; out[h] taken as minus
// infinity when first).
void keep_larger(double* out, const ChildRow& row, std::size_t H, bool first) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 4 <= H; h += 4) {
    const __m256d v = row.load4(h);
    const __m256d o = first ? _mm256_set1_pd(LOWEST) : _mm256_loadu_pd(out + h);
    _mm256_storeu_pd(out + h, _mm256_blendv_pd(o, v, _mm256_cmp_pd(v, o, _CMP_GT_OQ)));
  }
#endif
  for (; h < H; ++h) {
    const double v = row.at(h);
    const double o = first ? LOWEST : out[h];
    out[h] = v > o ? v : o;
  }
}

// out[j] = reach[j] * share[j]; true when some product is above 0.
bool reach_times(double* out, const double* reach, const double* share, std::size_t K) {
  std::size_t j = 0;
  bool reached = false;
#if defined(__AVX2__)
  __m256d any = _mm256_setzero_pd();
  const __m256d zero = _mm256_setzero_pd();
  for (; j + 4 <= K; j += 4) {
    const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(reach + j), _mm256_loadu_pd(share + j));
    _mm256_storeu_pd(out + j, v);
    any = _mm256_or_pd(any, _mm256_cmp_pd(v, zero, _CMP_GT_OQ));
  }
  reached = _mm256_movemask_pd(any) != 0;
#endif
  for (; j < K; ++j) {
    const double v = reach[j] * share[j];
    out[j] = v;
    reached = reached || v > 0.0;
  }
  return reached;
}

// Asks the caches for the strategy rows the walk will decode: every decision node of
// the subtree with two or more actions whose row is read in full (the opponent's when
// its whole row is decoded, the player's own in ev mode). The rows of one runout are a
// few kilobytes spread over the row store; fetched one node at a time, each decode
// waits on its own cache misses.
void prefetch_strategy_rows(const DepthSolver& s, uint64_t root, uint64_t end, uint8_t traverser, ValueMode mode,
                            bool opponent_rows) {
  const LineTree& t = s.tree();
  for (uint64_t n = root; n < end; ++n) {
    if (!t.is_decision(n) || t.num_children(n) < 2) continue;
    const bool own = t.player(n) == traverser;
    if (own ? mode != ValueMode::ev : !opponent_rows) continue;
    const std::span<const int16_t> codes = strategy_codes(s, n);
    const char* p = reinterpret_cast<const char*>(codes.data());
    const std::size_t bytes = codes.size_bytes();
    for (std::size_t at = 0; at < bytes; at += 64) _mm_prefetch(p + at, _MM_HINT_T1);
    if (bytes > 0) _mm_prefetch(p + bytes - 1, _MM_HINT_T1);
  }
}

// A node's average strategy read straight from its 16-bit sums, without the decoded
// table: the same sums, division and 1/A fallback as decode_average_strategy, entry by
// entry, so every share is the same double.
struct StrategyRow {
  std::span<const int16_t> codes;  // a * N + j; empty: 1/A everywhere
  const double* totals = nullptr;  // per hand, filled by sum_strategy_codes
  std::size_t N = 0;
  double uniform = 0.0;

  // totals[j] = the sum over actions, in action order, of the hand's codes.
  static StrategyRow of(const DepthSolver& s, uint64_t node, std::size_t A, std::size_t N,
                        std::vector<double>& totals) {
    StrategyRow r;
    r.codes = strategy_codes(s, node);
    r.N = N;
    r.uniform = 1.0 / static_cast<double>(A);
    if (r.codes.empty()) return r;
    if (r.codes.size() < A * N) internal_error("strategy row of node " + fmt_u64(node) + " too short");
    totals.resize(N);
    sum_strategy_codes(r.codes.data(), A, N, totals.data());
    r.totals = totals.data();
    return r;
  }
  // The row with totals already summed (N entries, as `of` sums them).
  static StrategyRow with_totals(std::span<const int16_t> codes, std::size_t A, std::size_t N, const double* totals) {
    StrategyRow r;
    r.codes = codes;
    r.N = N;
    r.uniform = 1.0 / static_cast<double>(A);
    r.totals = totals;
    return r;
  }
#if defined(__AVX2__)
  __m256d load4(std::size_t a, std::size_t j) const {
    const __m128i c16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes.data() + a * N + j));
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(c16));
  }
  __m256d share4(std::size_t a, std::size_t j) const {
    if (codes.empty()) return _mm256_set1_pd(uniform);
    const __m256d total = _mm256_loadu_pd(totals + j);
    const __m256d has = _mm256_cmp_pd(total, _mm256_setzero_pd(), _CMP_GT_OQ);
    return _mm256_blendv_pd(_mm256_set1_pd(uniform), _mm256_div_pd(load4(a, j), total), has);
  }
#endif
  double share(std::size_t a, std::size_t j) const {
    if (codes.empty()) return uniform;
    const double total = totals[j];
    return total > 0.0 ? static_cast<double>(codes[a * N + j]) / total : uniform;
  }
};

// out[j] = reach[j] * share(a, j); true when some product is above 0 (reach_times with
// the shares read from the row).
bool reach_times_row(double* out, const double* reach, const StrategyRow& row, std::size_t a, std::size_t K) {
  std::size_t j = 0;
  bool reached = false;
#if defined(__AVX2__)
  __m256d any = _mm256_setzero_pd();
  const __m256d zero = _mm256_setzero_pd();
  for (; j + 4 <= K; j += 4) {
    const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(reach + j), row.share4(a, j));
    _mm256_storeu_pd(out + j, v);
    any = _mm256_or_pd(any, _mm256_cmp_pd(v, zero, _CMP_GT_OQ));
  }
  reached = _mm256_movemask_pd(any) != 0;
#endif
  for (; j < K; ++j) {
    const double v = reach[j] * row.share(a, j);
    out[j] = v;
    reached = reached || v > 0.0;
  }
  return reached;
}

// add_weighted with the weights read from a strategy row: out[h] = row[h] * share(a, h)
// + out[h] (out[h] taken as 0 when first).
void add_weighted_row(double* out, const ChildRow& row, const StrategyRow& strat, std::size_t a, std::size_t H,
                      bool first) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 4 <= H; h += 4) {
    const __m256d v = _mm256_mul_pd(row.load4(h), strat.share4(a, h));
    const __m256d o = first ? _mm256_setzero_pd() : _mm256_loadu_pd(out + h);
    _mm256_storeu_pd(out + h, _mm256_add_pd(v, o));
  }
#endif
  for (; h < H; ++h) out[h] = row.at(h) * strat.share(a, h) + (first ? 0.0 : out[h]);
}

// add_weighted_row and keep_larger of one action in one pass: ev[h] = row[h] *
// share(a, h) + ev[h], and best[h] = best_row[h] where that is larger than best[h]
// (ev[h] taken as 0 when first_ev, best[h] as minus infinity when first_best). A
// terminal's one row serves both (`same`): it is read and widened once.
void add_weighted_keep_larger(double* ev, double* best, const ChildRow& row, const ChildRow& best_row, bool same,
                              const StrategyRow& strat, std::size_t a, std::size_t H, bool first_ev, bool first_best) {
  std::size_t h = 0;
#if defined(__AVX2__)
  for (; h + 4 <= H; h += 4) {
    const __m256d v = row.load4(h);
    const __m256d e = first_ev ? _mm256_setzero_pd() : _mm256_loadu_pd(ev + h);
    _mm256_storeu_pd(ev + h, _mm256_add_pd(_mm256_mul_pd(v, strat.share4(a, h)), e));
    const __m256d w = same ? v : best_row.load4(h);
    const __m256d o = first_best ? _mm256_set1_pd(LOWEST) : _mm256_loadu_pd(best + h);
    _mm256_storeu_pd(best + h, _mm256_blendv_pd(o, w, _mm256_cmp_pd(w, o, _CMP_GT_OQ)));
  }
#endif
  for (; h < H; ++h) {
    ev[h] = row.at(h) * strat.share(a, h) + (first_ev ? 0.0 : ev[h]);
    const double w = best_row.at(h);
    const double o = first_best ? LOWEST : best[h];
    best[h] = w > o ? w : o;
  }
}

uint32_t to_u32(std::size_t v) {
  if (v >= UNSET) internal_error("river value walk: scratch index past 32 bits");
  return static_cast<uint32_t>(v);
}

// The steps of the river value walk for run_river_passes. The evaluated player is
// the traverser; the opponent follows the average strategies; a node is visited when
// some opponent reach above 0 gets there.
struct ValueRiverWalk {
  const DepthSolver& s;
  ValueWalkScratch& w;
  uint8_t traverser;
  uint64_t root;
  uint32_t row;  // rank-table row of the runout
  std::size_t H;
  std::size_t K;
  ValueMode mode;
  // Both modes at once: a decision node's value slot holds its ev row, then its best
  // response row; a terminal's one row serves both.
  bool both = false;

  std::size_t at(uint64_t n) const { return static_cast<std::size_t>(n - root); }

  // StrategyRow::of; while the scratch shares totals between two walks of the subtree,
  // a node's totals are summed by the first walk that reads its row.
  StrategyRow row_of(uint64_t n, std::size_t A, std::size_t N) {
    if (!w.share_totals) return StrategyRow::of(s, n, A, N, w.totals);
    const std::span<const int16_t> codes = strategy_codes(s, n);
    if (codes.empty()) return StrategyRow::of(s, n, A, N, w.totals);
    if (codes.size() < A * N) internal_error("strategy row of node " + fmt_u64(n) + " too short");
    uint32_t& offset = w.totals_at[at(n)];
    if (offset == UNSET) {
      offset = to_u32(w.shared_totals.size());
      w.shared_totals.resize(w.shared_totals.size() + N);
      sum_strategy_codes(codes.data(), A, N, w.shared_totals.data() + offset);
    }
    return StrategyRow::with_totals(codes, A, N, w.shared_totals.data() + offset);
  }

  // The terminal slots handed out so far.
  std::span<float> terminal_rows() { return std::span<float>(w.terminal_store.data(), w.terminal_used); }

  // Per queued lane, the offset of its reach list in the reach stack (which only grows
  // while a batch is queued), filled into the lanes when the batch is evaluated.
  std::array<uint32_t, TERMINAL_LANES> showdown_reach{};
  std::array<uint32_t, TERMINAL_LANES> fold_reach{};

  void flush_showdowns() {
    ShowdownBatch& b = w.showdown;
    if (b.count == 0) return;
    fill_lanes(w.showdown_lanes, w.live, w.reach_stack.data(), showdown_reach, b.count);
    evaluate_showdown_batch(s, s.strength_orders()[row][traverser], H, w.live, w.showdown_lanes, b, terminal_rows(),
                            queued_rows(b.rows, b.count, 0));
    b.count = 0;
  }
  void flush_folds() {
    FoldBatch& b = w.fold;
    if (b.count == 0) return;
    fill_lanes(w.fold_lanes, w.live, w.reach_stack.data(), fold_reach, b.count);
    evaluate_fold_batch(s, traverser, H, w.live, w.fold_lanes, b, terminal_rows(), queued_rows(b.rows, b.count, 0));
    b.count = 0;
  }

  // A terminal gets a slot of terminal_store and joins its batch.
  void forward_terminal(uint64_t n, NodeState) {
    const LineTree& t = s.tree();
    const std::size_t li = at(n);
    // The slot's values are all written by its batch before anything reads them, so the
    // store is not cleared; it only grows (doubling) past its largest size so far.
    const uint32_t slot = to_u32(w.terminal_used / (H == 0 ? 1 : H));
    w.terminal_used += H;
    if (w.terminal_store.size() < w.terminal_used) {
      w.terminal_store.resize(std::max(w.terminal_used, 2 * w.terminal_store.size()));
    }
    w.value_slot[li] = slot;
    w.terminal_flag[li] = 1;
    const bool fold = t.kind(n) == NodeKind::Fold;
    const TerminalAmounts amounts =
        terminal_amounts(t.starting_pot(), t.committed(n), fold, s.rake_fraction(), s.rake_cap(), traverser);
    const uint32_t reach = w.reach_offset[li];
    if (fold) {
      FoldBatch& b = w.fold;
      const uint64_t k = b.count;
      b.nodes[k] = n;
      b.rows[k] = slot;
      b.payoffs[k] = static_cast<float>(fold_payoff(amounts, t.player(n), traverser));
      fold_reach[k] = reach;
      if (++b.count == TERMINAL_LANES) flush_folds();
    } else {
      ShowdownBatch& b = w.showdown;
      const uint64_t k = b.count;
      b.nodes[k] = n;
      b.rows[k] = slot;
      b.pots[k] = amounts.pot;
      b.own[k] = amounts.own;
      showdown_reach[k] = reach;
      if (++b.count == TERMINAL_LANES) flush_showdowns();
    }
  }

  void forward_pass_through(uint64_t n, NodeState, uint64_t child) {
    w.state[at(child)] = NodeState::Full;
    w.reach_offset[at(child)] = w.reach_offset[at(n)];
  }
  // The evaluated player's own decisions pass the opponent reach on unchanged.
  void forward_traverser(uint64_t n, NodeState st, std::span<const uint32_t> kids) {
    for (const uint32_t c : kids) forward_pass_through(n, st, c);
  }
  // Opponent reach times the average strategy; a child no reach gets to is not visited.
  void forward_opponent(uint64_t n, NodeState, std::span<const uint32_t> kids) {
    const std::size_t A = kids.size();
    const std::size_t L = w.live.size();
    // With few live opponent hands only theirs are decoded (the reach below reads no
    // other entry); otherwise the shares are read from the row as the reach is formed.
    const bool sparse = 4 * L < K;
    StrategyRow row;
    if (sparse) {
      decode_average_strategy(s, n, w.strategy, w.totals, std::span<const uint16_t>(w.live.hands));
    } else {
      row = row_of(n, A, K);
    }
    const std::size_t from = w.reach_offset[at(n)];
    for (std::size_t a = 0; a < A; ++a) {
      const std::size_t reach_at = w.reach_stack.size();
      w.reach_stack.resize(reach_at + K);
      double* out = w.reach_stack.data() + reach_at;
      const double* in = w.reach_stack.data() + from;
      const bool reached =
          sparse ? reach_times(out, in, w.strategy.data() + a * K, K) : reach_times_row(out, in, row, a, K);
      if (reached) {
        w.state[at(kids[a])] = NodeState::Full;
        w.reach_offset[at(kids[a])] = to_u32(reach_at);
      } else {
        w.reach_stack.resize(reach_at);
      }
    }
  }
  void end_forward() {
    flush_showdowns();
    flush_folds();
  }

  void backward_pass_through(uint64_t n, NodeState, uint64_t child) {
    w.value_slot[at(n)] = w.value_slot[at(child)];
    w.terminal_flag[at(n)] = w.terminal_flag[at(child)];
  }
  ChildRow child_row(std::size_t lc) const {
    const std::size_t i = std::size_t{w.value_slot[lc]} * H;
    if (w.terminal_flag[lc]) return ChildRow{.f = w.terminal_store.data() + i};
    return ChildRow{.d = w.value_store.data() + i};
  }
  // The best-response row of a child in both modes.
  ChildRow child_best_row(std::size_t lc) const {
    if (w.terminal_flag[lc]) return child_row(lc);
    return ChildRow{.d = w.value_store.data() + (std::size_t{w.value_slot[lc]} + 1) * H};
  }
  double child_value(std::size_t lc, std::size_t h) const { return child_row(lc).at(h); }
  // A value slot of H doubles for node n (in both modes two rows of H doubles, the ev
  // row first), not filled: the store only grows (doubling) past its largest size so far.
  double* take_values(uint64_t n) {
    const std::size_t out_at = w.value_used;
    w.value_used += both ? 2 * H : H;
    if (w.value_store.size() < w.value_used) w.value_store.resize(std::max(w.value_used, 2 * w.value_store.size()));
    w.value_slot[at(n)] = to_u32(out_at / (H == 0 ? 1 : H));
    w.terminal_flag[at(n)] = 0;
    return w.value_store.data() + out_at;
  }
  // ev: the children's values under the average strategy; best response: per hand the
  // best enabled action.
  void backward_traverser(uint64_t n, NodeState, std::span<const uint32_t> kids) {
    const std::size_t A = kids.size();
    double* out = take_values(n);
    if (both) {
      // Each enabled action's rows feed both sums in one pass.
      const StrategyRow row = row_of(n, A, H);
      const EnabledActions enabled(s, n);
      bool first_best = true;
      for (std::size_t a = 0; a < A; ++a) {
        const std::size_t lc = at(kids[a]);
        if (!enabled(a)) {
          add_weighted_row(out, child_row(lc), row, a, H, a == 0);
          continue;
        }
        add_weighted_keep_larger(out, out + H, child_row(lc), child_best_row(lc), w.terminal_flag[lc] != 0, row, a, H,
                                 a == 0, first_best);
        first_best = false;
      }
      if (A == 0) std::fill_n(out, H, 0.0);
      if (first_best) std::fill_n(out + H, H, LOWEST);
      return;
    }
    if (mode == ValueMode::ev) {
      const StrategyRow row = row_of(n, A, H);
      for (std::size_t a = 0; a < A; ++a) add_weighted_row(out, child_row(at(kids[a])), row, a, H, a == 0);
      if (A == 0) std::fill_n(out, H, 0.0);
      return;
    }
    keep_best(n, out, kids);
  }
  // Per hand the best enabled action's value (best-response mode alone).
  void keep_best(uint64_t n, double* out, std::span<const uint32_t> kids) {
    const EnabledActions enabled(s, n);
    bool first = true;
    for (std::size_t a = 0; a < kids.size(); ++a) {
      if (!enabled(a)) continue;
      const std::size_t lc = at(kids[a]);
      keep_larger(out, child_row(lc), H, first);
      first = false;
    }
    if (first) std::fill_n(out, H, LOWEST);
  }
  // The sum of the values of the children reached.
  void backward_opponent(uint64_t n, NodeState, std::span<const uint32_t> kids) {
    double* out = take_values(n);
    bool first = true;
    for (const uint32_t k : kids) {
      const std::size_t lc = at(k);
      if (w.state[lc] == NodeState::Unvisited) continue;
      if (both) {
        add_row_pair(out, out + H, child_row(lc), child_best_row(lc), w.terminal_flag[lc] != 0, H, first);
      } else {
        add_row(out, child_row(lc), H, first);
      }
      first = false;
    }
    if (first) std::fill_n(out, both ? 2 * H : H, 0.0);
  }
};

}  // namespace

namespace {

// Runs the passes of the river value walk on the scratch and returns the walk, whose
// rows at index 0 hold the node's values.
ValueRiverWalk run_river_value_walk(const DepthSolver& s, uint64_t node, uint8_t player,
                                    std::span<const double> opp_reach, ValueMode mode, bool both, uint32_t row,
                                    ValueWalkScratch& w, bool prefetch = true) {
  const LineTree& t = s.tree();
  if (node >= t.node_count() || !t.is_decision(node)) internal_error("river value walk at a non-decision node");
  if (row >= s.rank_rows().size() || row >= s.strength_orders().size()) {
    internal_error("rank table row " + fmt_u64(row) + " past the table");
  }
  if (player > 1) internal_error("river value walk: player outside 0 and 1");
  const uint8_t p = player;
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::size_t H = s.hands()[p].size();
  const std::size_t K = s.hands()[o].size();
  if (opp_reach.size() != K) internal_error("river value walk: opponent reach of the wrong length");
  const uint64_t end = t.subtree_end(node);
  const std::size_t n_nodes = static_cast<std::size_t>(end - node);

  // Preparation.
  live_hands_of(w.live, s.hands()[o], s.rank_rows()[row][o], opp_reach);
  const std::size_t L = w.live.size();
  w.state.assign(n_nodes, NodeState::Unvisited);
  w.reach_offset.assign(n_nodes, UNSET);
  w.value_slot.assign(n_nodes, UNSET);
  w.terminal_flag.assign(n_nodes, 0);
  w.state[0] = NodeState::Full;
  w.reach_offset[0] = 0;
  w.reach_stack.assign(opp_reach.begin(), opp_reach.end());
  // Slot 0 is the sink of the spare batch lanes.
  w.terminal_used = H;
  if (w.terminal_store.size() < H) w.terminal_store.resize(H);
  w.value_used = 0;
  w.showdown.count = 0;
  w.fold.count = 0;
  // A batch writes the lanes it queues; the spare lanes carry stale reach into the sink
  // row, so the lanes need no clearing.
  if (w.showdown_lanes.size() < L * TERMINAL_LANES) w.showdown_lanes.resize(L * TERMINAL_LANES);
  if (w.fold_lanes.size() < L * TERMINAL_LANES) w.fold_lanes.resize(L * TERMINAL_LANES);

  // Both modes read the player's own rows as the ev mode does.
  if (prefetch) prefetch_strategy_rows(s, node, end, p, both ? ValueMode::ev : mode, 4 * L >= K);

  ValueRiverWalk walk{
      .s = s, .w = w, .traverser = p, .root = node, .row = row, .H = H, .K = K, .mode = mode, .both = both};
  run_river_passes(t, node, end, w.state, walk);
  return walk;
}

std::vector<double> row_values(const ChildRow& row, std::size_t H) {
  std::vector<double> out(H);
  for (std::size_t h = 0; h < H; ++h) out[h] = row.at(h);
  return out;
}

}  // namespace

void live_hands_of(LiveHands& live, const HandList& opp, const RunoutRanking& opp_rank,
                   std::span<const double> opp_reach) {
  if (opp.size() >= NOT_LIVE) internal_error("hand list too long for 16-bit hand numbers");
  if (opp_rank.strength.size() != opp.size() || opp_rank.order.size() > opp.size()) {
    internal_error("opponent ranking does not match its hand list");
  }
  if (opp_reach.size() < opp.size()) internal_error("opponent reach shorter than the hand list");
  // Every hand of the order is written at the next free position; the count moves on
  // only for a live one.
  const std::size_t n = opp_rank.order.size();
  live.hands.resize(n);
  live.strengths.resize(n);
  live.cards.resize(n);
  live.index.assign(opp.size(), NOT_LIVE);
  std::size_t count = 0;
  for (const uint32_t j : opp_rank.order) {
    if (j >= opp.size()) internal_error("ranked hand outside the opponent's list");
    const std::array<Card, 2> cards = opp.cards[j];
    if (cards[0] >= NUM_CARDS || cards[1] >= NUM_CARDS) internal_error("card out of range in a payoff table");
    const bool is_live = static_cast<float>(opp_reach[j]) > 0.0f;
    live.hands[count] = static_cast<uint16_t>(j);
    live.strengths[count] = opp_rank.strength[j];
    live.cards[count] = cards;
    live.index[j] = is_live ? static_cast<uint16_t>(count) : NOT_LIVE;
    count += is_live ? 1 : 0;
  }
  live.hands.resize(count);
  live.strengths.resize(count);
  live.cards.resize(count);
}

std::vector<double> river_value_walk(const DepthSolver& s, uint64_t node, uint8_t player,
                                     std::span<const double> opp_reach, ValueMode mode, uint32_t row,
                                     ValueWalkScratch& w) {
  const ValueRiverWalk walk = run_river_value_walk(s, node, player, opp_reach, mode, false, row, w);
  return row_values(walk.child_row(0), walk.H);
}

ValuePair river_value_pair_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                                uint32_t row, ValueWalkScratch& w) {
  const ValueRiverWalk walk = run_river_value_walk(s, node, player, opp_reach, ValueMode::ev, true, row, w);
  return ValuePair{.ev = row_values(walk.child_row(0), walk.H),
                   .best_response = row_values(walk.child_best_row(0), walk.H)};
}

void river_value_pair_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                           uint32_t row, ValueWalkScratch& w, std::span<double> ev, std::span<double> best_response) {
  const ValueRiverWalk walk = run_river_value_walk(s, node, player, opp_reach, ValueMode::ev, true, row, w);
  if (ev.size() != walk.H || best_response.size() != walk.H) internal_error("river value walk: output lists too short");
  const ChildRow e = walk.child_row(0);
  const ChildRow b = walk.child_best_row(0);
  for (std::size_t h = 0; h < walk.H; ++h) ev[h] = e.at(h);
  for (std::size_t h = 0; h < walk.H; ++h) best_response[h] = b.at(h);
}

void river_value_pair_walks(const DepthSolver& s, uint64_t node,
                            const std::array<std::span<const double>, 2>& opp_reach, uint32_t row, ValueWalkScratch& w,
                            const std::array<std::span<double>, 2>& ev,
                            const std::array<std::span<double>, 2>& best_response) {
  const LineTree& t = s.tree();
  if (node >= t.node_count()) internal_error("river value walk at a non-decision node");
  // The sharing ends with the call, also when a walk stops it.
  struct Sharing {
    ValueWalkScratch& w;
    ~Sharing() { w.share_totals = false; }
  } sharing{w};
  w.totals_at.assign(static_cast<std::size_t>(t.subtree_end(node) - node), UNSET);
  w.shared_totals.clear();
  w.share_totals = true;
  for (uint8_t p = 0; p < 2; ++p) {
    // The second walk finds the rows in the caches the first filled.
    const ValueRiverWalk walk = run_river_value_walk(s, node, p, opp_reach[p], ValueMode::ev, true, row, w, p == 0);
    if (ev[p].size() != walk.H || best_response[p].size() != walk.H) {
      internal_error("river value walk: output lists too short");
    }
    const ChildRow e = walk.child_row(0);
    const ChildRow b = walk.child_best_row(0);
    for (std::size_t h = 0; h < walk.H; ++h) ev[p][h] = e.at(h);
    for (std::size_t h = 0; h < walk.H; ++h) best_response[p][h] = b.at(h);
  }
}

}  // namespace kv

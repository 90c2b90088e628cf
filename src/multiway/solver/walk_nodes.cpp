/*
 * Carries out the per-node steps of a tree walk, split so the caller walks the children between
 * them. open_decision fixes a decision node's strategy, fills batched terminal children and sets
 * the scaling and parallel flags; decision_child_reach gives each action's reaches; close_decision
 * forms the node value and, when training at the traverser's node, discounts and updates its
 * regret and strategy-sum rows. open_chance, deal_reach and close_chance do the same for deals,
 * with sampling and card symmetries. A visit's buffers come from the frame of its open call, which
 * must outlive the close call.
 */
#include "multiway/solver/walk_nodes.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/fatal.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/round32.h"
#include "multiway/solver/row_ops.h"
#include "multiway/solver/strategy.h"

namespace kv {
namespace {

// Identity in the double build, rounding to f32 in the single-precision one.
template <bool F32>
inline double rnd(double x) {
  if constexpr (F32)
    return r32::round(x);
  else
    return x;
}

// True when any board size has a sample count, which is what lets chance nodes sample in training.
bool any_sample(const ThreeWaySolver& s) {
  return std::any_of(s.sample.begin(), s.sample.end(), [](const auto& k) { return k.has_value(); });
}

// Terminal children of the traverser's node share one card-removal computation where
// terminal_batch says so; their values go to their slots of cv and done[a] is set for
// each. False where the children are walked one by one.
template <bool F32>
bool batch_terminal_children(const Walk& w, uint64_t node, const SeatReaches& reach, double* cv, bool* done,
                             StackFrame& frame) {
  ThreeWaySolver& s = w.s;
  const ThreeWayNodes& nodes = s.tree.nodes;
  const uint64_t T = w.traverser;
  const std::span<const uint32_t> children = nodes.children(node);
  const std::size_t a_count = children.size();
  const std::size_t ht = s.hands[T].size();
  PartNeeds* needs = nullptr;
  // terminal_batch reports each action's needs through the callback; the array is allocated on the
  // first report only.
  const std::optional<PartsRequest> batch = terminal_batch(s, node, T, [&](std::size_t a, const PartNeeds& n) {
    if (needs == nullptr) needs = frame.alloc<PartNeeds>(a_count);
    needs[a] = n;
  });
  if (!batch) return false;
  // No terminal child needs any part, so every terminal child is worth 0 for every hand and no
  // parts are computed.
  if (!batch->any) {
    for (std::size_t a = 0; a < a_count; ++a) {
      if (nodes.kind(children[a]) != ThreeWayNodeKind::Terminal) continue;
      std::fill(cv + a * ht, cv + (a + 1) * ht, 0.0);
      done[a] = true;
    }
    return true;
  }
  const KernelPrecision prec = w.mode == TraversalMode::Train ? s.train_precision : s.eval_precision;
  // Parts from the plan are reused where the plan covers this node; otherwise they are computed
  // from the current reaches at the mode's kernel precision, and computed stays empty when the
  // plan supplies them.
  const TerminalParts* planned = w.plan ? w.plan->parts_at(node) : nullptr;
  const TerminalParts computed = planned ? TerminalParts{} : terminal_parts(s, *batch, T, reach, prec);
  const TerminalParts& parts = planned ? *planned : computed;
  for (std::size_t a = 0; a < a_count; ++a) {
    const uint32_t c = children[a];
    if (nodes.kind(c) != ThreeWayNodeKind::Terminal) continue;
    const std::span<double> dst(cv + a * ht, ht);
    // Each terminal child forms its own values from the shared parts through its pot layers; a
    // child with no needs is 0.
    if (!needs[a].any())
      std::fill(dst.begin(), dst.end(), 0.0);
    else if constexpr (F32)
      combine_pot_layers_f32(s, c, T, parts, dst);
    else
      combine_pot_layers(s, c, T, parts, dst);
    done[a] = true;
  }
  return true;
}

// The lazy discount of rows last updated at l, before the update of iteration t.
template <bool F32>
void discount_rows(const ThreeWaySolver& s, uint32_t l, uint64_t t, float* R, float* S, uint64_t len) {
  // The discount since l is exp of the difference of two log entries: for l = 3 and t = 6 the
  // factors are exp(logs[5] - logs[3]), with separate ones for positive regrets, negative regrets
  // and strategy sums.
  const auto& logs = s.dcfr.logs.entries;
  if (t - 1 >= logs.size()) internal_error("discount table without entry " + std::to_string(t - 1));
  const double dpos = rnd<F32>(std::exp(logs[t - 1].pos - logs[l].pos));
  const double dneg = rnd<F32>(std::exp(logs[t - 1].neg - logs[l].neg));
  const double dgam = rnd<F32>(std::exp(logs[t - 1].strat - logs[l].strat));
  for (uint64_t i = 0; i < len; ++i) {
    const double r = R[i];
    // Each regret takes the factor of its sign; a zero regret takes the negative factor, which
    // leaves it 0.
    R[i] = static_cast<float>(r > 0.0 ? r * dpos : r * dneg);
    S[i] = static_cast<float>(static_cast<double>(S[i]) * dgam);
  }
}

// The double build's update of the traverser's rows R and S (A x H, or A x K through
// the node's bucket map) from the child values cv, the node value v and the
// traverser's reach.
void update_rows_f64(uint64_t node, const BucketMap* map, const DcfrWeights& wt, std::size_t a_count, std::size_t ha,
                     std::size_t ht, const double* strat, const double* cv, const double* v, const double* reach_t,
                     float* R, float* S, uint64_t len, StackFrame& frame) {
  if (map == nullptr) {
    if (len != a_count * ht) internal_error("rows of node " + std::to_string(node) + " are not A x H");
    update_plain_rows(wt, a_count, ha, ht, strat, cv, v, reach_t, R, S);
    return;
  }
  const std::size_t k = map->count;
  if (len != a_count * k) internal_error("rows of node " + std::to_string(node) + " are not A x K");
  double* csum = frame.alloc<double>(k);
  double* nsum = frame.alloc<double>(k);
  double* wsum = frame.alloc<double>(k);
  std::fill(nsum, nsum + k, 0.0);
  // Bucket sums: nsum holds the node values of a bucket's hands, csum an action's child values,
  // wsum the reach times that action's probability. Example: two hands of bucket b with child
  // values 3 and 1 and node values 2 and 2 give csum 4 and nsum 4, so that regret entry only takes
  // the weighting.
  for (std::size_t h = 0; h < ht; ++h) nsum[map->ids[h]] += v[h];
  for (std::size_t a = 0; a < a_count; ++a) {
    std::fill(csum, csum + k, 0.0);
    std::fill(wsum, wsum + k, 0.0);
    for (std::size_t h = 0; h < ht; ++h) {
      const uint32_t b = map->ids[h];
      csum[b] += cv[a * ht + h];
      // The strategy's stride is ha; rows are updated only at the traverser's node, where ha and
      // ht are both the traverser's hand count.
      wsum[b] += reach_t[h] * strat[a * ha + h];
    }
    float* rr = R + a * k;
    float* sr = S + a * k;
    for (std::size_t b = 0; b < k; ++b) {
      // New regret is old plus action value minus node value, weighted by its sign; the strategy
      // sum is (old + reach-weighted probability) times the iteration's strategy weight.
      const double x = (static_cast<double>(rr[b]) + csum[b]) - nsum[b];
      rr[b] = static_cast<float>(x > 0.0 ? x * wt.pos : x * wt.neg);
      sr[b] = static_cast<float>(wt.strat * (static_cast<double>(sr[b]) + wsum[b]));
    }
  }
}

// The single-precision build's update: per row entry i = a x B + b the action-value
// sum A, the node-value sum N and the reach-weighted strategy sum W, each addition
// rounded; then R' = r(A - N) + R and S' = r(W) + S in f32, scaled by the rounded
// weights of the iteration.
void update_rows_f32(uint64_t node, const BucketMap* map, const DcfrWeights& wt, std::size_t a_count, std::size_t ha,
                     std::size_t ht, const double* strat, const double* cv, const double* v, const double* reach_t,
                     float* R, float* S, uint64_t len, StackFrame& frame) {
  // k is the row width: the hand count, or the bucket count under a map.
  const std::size_t k = map == nullptr ? ht : map->count;
  if (len != a_count * k)
    internal_error("rows of node " + std::to_string(node) + (map ? " are not A x K" : " are not A x H"));
  if (map == nullptr) {
    // One hand per entry, so each sum has one term: A = 0 + child value, N = 0 + node
    // value and W = 0 + r(reach x strategy) (adding +0 keeps a -0 from reaching the
    // regret as it would not), four hands at a time.
    const __m128 zero = _mm_setzero_ps();
    const __m256d zero4 = _mm256_setzero_pd();
    const __m128 wpos = _mm_set1_ps(r32::narrow(wt.pos)), wneg = _mm_set1_ps(r32::narrow(wt.neg));
    const __m128 wstrat = _mm_set1_ps(r32::narrow(wt.strat));
    for (std::size_t a = 0; a < a_count; ++a) {
      float* rr = R + a * ht;
      float* sr = S + a * ht;
      const double* c = cv + a * ht;
      const double* p = strat + a * ha;
      std::size_t h = 0;
      // Four hands per step: the child-minus-node difference is formed in double and narrowed,
      // added to the stored regret in f32, and the blend takes the positive weight where that sum
      // is above 0 and the negative one elsewhere.
      for (; h + 4 <= ht; h += 4) {
        const __m256d ah = _mm256_add_pd(zero4, _mm256_loadu_pd(c + h));
        const __m256d nh = _mm256_add_pd(zero4, _mm256_loadu_pd(v + h));
        const __m128 d = _mm256_cvtpd_ps(_mm256_sub_pd(ah, nh));
        const __m128 x = _mm_add_ps(d, _mm_loadu_ps(rr + h));
        _mm_storeu_ps(rr + h, _mm_mul_ps(x, _mm_blendv_ps(wneg, wpos, _mm_cmpgt_ps(x, zero))));
        const __m128 w = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_loadu_pd(reach_t + h), _mm256_loadu_pd(p + h)));
        _mm_storeu_ps(sr + h, _mm_mul_ps(_mm_add_ps(_mm_add_ps(zero, w), _mm_loadu_ps(sr + h)), wstrat));
      }
      // The hands past the last multiple of four take the same operations one at a time, so every
      // hand gets the same roundings.
      for (; h < ht; ++h) {
        const float x = r32::narrow((0.0 + c[h]) - (0.0 + v[h])) + rr[h];
        rr[h] = x > 0.0f ? x * _mm_cvtss_f32(wpos) : x * _mm_cvtss_f32(wneg);
        sr[h] = ((0.0f + r32::narrow(reach_t[h] * p[h])) + sr[h]) * _mm_cvtss_f32(wstrat);
      }
    }
    return;
  }
  // Sums run in hand order per action, each addition rounded to f32, so the result depends on that
  // order.
  if (map->ids.size() < ht) internal_error("hand beyond the bucket map");
  double* A = frame.alloc<double>(len);
  double* N = frame.alloc<double>(len);
  double* W = frame.alloc<double>(len);
  std::fill(A, A + len, 0.0);
  std::fill(N, N + len, 0.0);
  std::fill(W, W + len, 0.0);
  for (std::size_t a = 0; a < a_count; ++a) {
    const double* c = cv + a * ht;
    const double* p = strat + a * ha;
    for (std::size_t h = 0; h < ht; ++h) {
      const std::size_t i = a * k + map->ids[h];
      A[i] = r32::round(A[i] + c[h]);
      N[i] = r32::round(N[i] + v[h]);
      W[i] = r32::round(r32::round(reach_t[h] * p[h]) + W[i]);
    }
  }
  const float wpos = r32::narrow(wt.pos), wneg = r32::narrow(wt.neg), wstrat = r32::narrow(wt.strat);
  for (uint64_t i = 0; i < len; ++i) {
    // Example in f32: A = 5, N = 3 and R = -1 give x = 1, which is stored times wpos; a negative x
    // is stored times wneg.
    const float x = r32::narrow(A[i] - N[i]) + R[i];
    R[i] = x > 0.0f ? x * wpos : x * wneg;
    S[i] = (r32::narrow(W[i]) + S[i]) * wstrat;
  }
}

void sample_slots(uint64_t seed, uint64_t t, uint64_t node, uint64_t n, uint64_t k, uint64_t* idx) {
  // A xorshift state drawn from the seed, iteration and node, so every walk of the same node in
  // the same iteration draws the same slots; the low bit is set so the state is never 0, from
  // which xorshift would not move.
  uint64_t x = (seed ^ (t * 0x9e3779b97f4a7c15ull) ^ (node * 0xc2b2ae3d27d4eb4full)) | 1;
  for (uint64_t i = 0; i < n; ++i) idx[i] = i;
  // A partial Fisher-Yates shuffle: slot i swaps with one of slots i..n-1, so the first k entries
  // are k distinct slots. Needs k <= n, or n - i reaches 0.
  for (uint64_t i = 0; i < k; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const uint64_t j = i + (x % (n - i));
    std::swap(idx[i], idx[j]);
  }
  // Sorted so the sampled children are walked in tree order.
  std::sort(idx, idx + k);
}

}  // namespace

void node_strategy(const Walk& w, uint64_t node, std::size_t a_count, std::size_t ha, StackFrame& frame, double* strat,
                   float*& regrets) {
  ThreeWaySolver& s = w.s;
  SolverAccumulators& acc = s.acc;
  const std::span<double> strat_span(strat, a_count * ha);
  const std::vector<float>* fixed = acc.fixed_of(node);
  const uint64_t off = acc.row_offset[node], len = acc.row_len(node);
  // Training at a node with live rows uses the current strategy from its regrets. In the 16-bit
  // store the decoded regrets go out through regrets, from frame, and close_decision updates and
  // re-encodes that buffer, so the frame must last until then.
  if (w.mode == TraversalMode::Train && fixed == nullptr && acc.has_rows(node)) {
    if (acc.bits16()) {
      regrets = frame.alloc<float>(len);
      decode_acc16_into(std::span<const int16_t>(acc.regrets_i16.data() + off, len), acc.regret_scale[node],
                        std::span<float>(regrets, len));
      strategy_from_rows(s, node, std::span<const float>(regrets, len), a_count, ha, StrategyKind::Current, strat_span);
    } else {
      strategy_from_rows(s, node, std::span<const float>(acc.regrets_f32.data() + off, len), a_count, ha,
                         StrategyKind::Current, strat_span);
    }
  } else {
    // Fixed nodes, nodes without rows and every non-training walk read the stored accumulators:
    // the current strategy in training, the average one otherwise.
    decode_node_accumulators(s, node, a_count, ha,
                             w.mode == TraversalMode::Train ? StrategyKind::Current : StrategyKind::Average,
                             strat_span);
  }
}

// Copies every seat's reach into frame so a child may zero or scale entries without touching the
// caller's arrays; mutable_out gets the writable pointers, and entries past players() are left as
// they were.
SeatReaches copy_reaches(const ThreeWaySolver& s, const SeatReaches& reach, StackFrame& frame,
                         std::array<double*, 3>& mutable_out) {
  SeatReaches copy;
  for (uint64_t p = 0; p < s.players(); ++p) {
    const std::size_t n = s.hands[p].size();
    double* r = frame.alloc<double>(n);
    std::copy(reach.r[p], reach.r[p] + n, r);
    mutable_out[p] = r;
    copy.r[p] = r;
  }
  return copy;
}

void plan_for_walk(const Walk& w, uint64_t node, const SeatReaches& reach, WalkFrame& frame, TwoPlayerPlan& plan) {
  // The plan is built for the first opponent seat, with that seat's reach at node. Each strategy
  // request runs node_strategy in a frame of its own, so any decoded regrets are dropped at once.
  const uint64_t opponent = opponent_seats(w.s.players(), w.traverser).first;
  build_two_player_plan(
      w.s, node, w.traverser, reach.r[opponent], frame,
      [&](uint64_t n, std::size_t a_count, std::size_t ha, double* strat) {
        WalkFrame scratch;
        float* regrets = nullptr;
        node_strategy(w, n, a_count, ha, scratch, strat, regrets);
      },
      plan);
}

bool may_deal_below(const ThreeWaySolver& s, uint64_t node) {
  // A full board has five cards: a flop of 3 plus one dealt card gives 4, so a card is still to
  // come.
  return s.tree.spot.board.size() + std::popcount(s.tree.nodes.dealt(node)) < 5;
}

template <bool F32>
DecisionVisit open_decision(const Walk& w, uint64_t node, const SeatReaches& reach, StackFrame& frame) {
  ThreeWaySolver& s = w.s;
  const ThreeWayNodes& nodes = s.tree.nodes;
  DecisionVisit v;
  v.node = node;
  v.actor = nodes.actor(node);
  const uint64_t actor = v.actor;
  const uint64_t T = w.traverser;
  if (actor >= s.players()) internal_error("actor beyond the seats at node " + std::to_string(node));
  const std::span<const uint32_t> children = nodes.children(node);
  const std::size_t a_count = v.a_count = children.size();
  const std::size_t ha = v.ha = s.hands[actor].size();
  const std::size_t ht = v.ht = s.hands[T].size();

  // 1. The strategy (rounded entry by entry in the single-precision build).
  // A planned strategy outlives the node's visit (the plan lasts for the walk of its
  // river subtree) and nothing writes a visit's strategy, so it is not copied.
  const double* planned = w.plan ? w.plan->strategy_at(node) : nullptr;
  const double* strat = planned;
  // The double build reads a planned strategy in place; the single-precision one copies it first,
  // because it rounds the entries and the plan's are read again by later visits.
  if (planned == nullptr || F32) {
    double* own = frame.alloc<double>(a_count * ha);
    if (planned)
      std::copy(planned, planned + a_count * ha, own);
    else
      node_strategy(w, node, a_count, ha, frame, own, v.regrets);
    if constexpr (F32) r32::round_all(own, a_count * ha);
    strat = own;
  }
  v.strat = strat;

  double* cv = v.cv = frame.alloc<double>(a_count * ht);
  bool* done = v.done = frame.alloc<bool>(a_count);
  std::fill(done, done + a_count, false);

  // 2. Terminal children of the traverser's node.
  if (batch_terminal_children<F32>(w, node, reach, cv, done, frame)) {
    // A wanted terminal is recorded with the values a walk of that terminal alone
    // gives (the batch's may differ from them in the last bits).
    if (w.recorder)
      for (std::size_t a = 0; a < a_count; ++a) {
        // Each recorded child is recomputed alone from fresh copies of the reaches, the actor's
        // reach times that action's probability except in best response, as decision_child_reach
        // gives it.
        if (!done[a] || !w.wants(children[a])) continue;
        WalkFrame task_frame;
        std::array<double*, 3> mut{};
        const SeatReaches child_reach = copy_reaches(s, reach, task_frame, mut);
        if (w.mode != TraversalMode::BestResponse)
          for (std::size_t h = 0; h < ha; ++h) mut[actor][h] = mut[actor][h] * strat[a * ha + h];
        double* vals = task_frame.alloc<double>(ht);
        layered_terminal_values(s, children[a], T, child_reach, w.mode, std::span<double>(vals, ht));
        w.recorder->record(children[a], child_reach, std::span<const double>(vals, ht));
      }
  }
  // At the traverser's node in best response the actor's reach is not scaled, since close_decision
  // takes the best action's value there rather than a strategy-weighted sum.
  v.scale = !(w.mode == TraversalMode::BestResponse && actor == T);
  // Children as parallel tasks only in sampled training: with every card dealt the
  // chance nodes below already fill the pool, and nesting the decisions' children
  // over them made whole solves slower on an idle machine (8 threads).
  v.parallel = w.nested && w.mode == TraversalMode::Train && any_sample(s) &&
               nodes.subtree_end(node) - node >= s.min_parallel_subtree;
  return v;
}

template <bool F32>
SeatReaches decision_child_reach([[maybe_unused]] const Walk& w, const DecisionVisit& v, const SeatReaches& reach,
                                 std::size_t a, StackFrame& frame) {
  // Only the actor's reach changes: the other seats' are the node's own arrays (a walk
  // never writes the reaches it is handed).
  SeatReaches child_reach = reach;
  // When scale is off the child shares every reach array with the node.
  if (v.scale) {
    double* r = frame.alloc<double>(v.ha);
    const double* row = v.strat + a * v.ha;
    if constexpr (F32) {
      std::copy(reach.r[v.actor], reach.r[v.actor] + v.ha, r);
      r32::scale_by(r, row, v.ha);
    } else {
      rows64::product(r, reach.r[v.actor], row, v.ha);
    }
    child_reach.r[v.actor] = r;
  }
  return child_reach;
}

template <bool F32>
void close_decision(const Walk& w, const DecisionVisit& v, const SeatReaches& reach, double* out) {
  ThreeWaySolver& s = w.s;
  SolverAccumulators& acc = s.acc;
  const uint64_t node = v.node, actor = v.actor, T = w.traverser;
  const std::size_t a_count = v.a_count, ha = v.ha, ht = v.ht;
  const double* strat = v.strat;
  const double* cv = v.cv;
  WalkFrame frame;
  // 5. The node's value.
  if (actor == T && w.mode == TraversalMode::BestResponse) {
    for (std::size_t h = 0; h < ht; ++h) {
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t a = 0; a < a_count; ++a)
        if (cv[a * ht + h] > m) m = cv[a * ht + h];
      out[h] = m;
    }
  } else if constexpr (F32) {
    std::fill(out, out + ht, 0.0);
    // At the traverser's node the child values are weighted by its strategy; at other nodes they
    // are summed as they are, the actor's strategy having entered them through its scaled reach.
    for (std::size_t a = 0; a < a_count; ++a) {
      if (actor == T)
        r32::add_product_into(out, strat + a * ha, cv + a * ht, ht);
      else
        r32::add_into(out, cv + a * ht, ht);
    }
  } else {
    action_value_sum(actor == T ? strat : nullptr, ha, cv, ht, a_count, out);
  }

  // 6. The update of the traverser's rows.
  if (w.mode != TraversalMode::Train || actor != T || acc.fixed_of(node) != nullptr || !acc.has_rows(node)) return;
  const uint64_t off = acc.row_offset[node], len = acc.row_len(node);
  const uint64_t t = w.t;
  // The iteration's weights come from the walk when given, else from the schedule in plain form.
  const DcfrWeights wt = w.weights ? *w.weights : dcfr_weights(s.dcfr.schedule, t, WeightForm::Plain);
  float* R = nullptr;
  float* S = nullptr;
  if (acc.bits16()) {
    // In the 16-bit store R is the regret buffer node_strategy decoded when the node was opened,
    // and only the sums are decoded here.
    R = v.regrets;
    S = frame.alloc<float>(len);
    decode_acc16_into(std::span<const int16_t>(acc.sums_i16.data() + off, len), acc.sum_scale[node],
                      std::span<float>(S, len));
  } else {
    R = acc.regrets_f32.data() + off;
    S = acc.sums_f32.data() + off;
  }
  const uint32_t l = acc.last_update[node];
  // The lazy discount runs only when iterations passed since the last update: l = 3 and t = 4 need
  // none, l = 3 and t = 6 need one. l is widened so l + 1 cannot wrap.
  if (uint64_t{l} + 1 < t) discount_rows<F32>(s, l, t, R, S, len);
  acc.last_update[node] = static_cast<uint32_t>(t);
  const BucketMap* map = s.bucket_map(node);
  if constexpr (F32)
    update_rows_f32(node, map, wt, a_count, ha, ht, strat, cv, out, reach.r[T], R, S, len, frame);
  else
    update_rows_f64(node, map, wt, a_count, ha, ht, strat, cv, out, reach.r[T], R, S, len, frame);
  // Nodes of a tie class without a bucket map copy entries from the class's representatives after
  // the update, so tied entries stay equal; in the 16-bit store this is done on the codes, after
  // encoding.
  const bool tie = s.symmetries && map == nullptr && s.symmetries->tie_class[node] != NO_TIE_CLASS;
  const std::vector<uint32_t>* canon = tie ? &s.symmetries->tie_canon[s.symmetries->tie_class[node]] : nullptr;
  if (acc.bits16()) {
    const std::span<int16_t> rc(acc.regrets_i16.data() + off, len);
    const std::span<int16_t> sc(acc.sums_i16.data() + off, len);
    // Each row is encoded with its own scale and a hash of iteration, node and matrix.
    acc.regret_scale[node] =
        encode_acc16(rc, std::span<const float>(R, len), acc16_row_hash(t, node, AccMatrix::Regrets));
    acc.sum_scale[node] = encode_acc16(sc, std::span<const float>(S, len), acc16_row_hash(t, node, AccMatrix::Sums));
    if (s.keep_positive) keep_positive_codes(sc, std::span<const float>(S, len), a_count);
    if (canon) {
      fill_from_representatives(rc, std::span<const uint32_t>(*canon));
      fill_from_representatives(sc, std::span<const uint32_t>(*canon));
    }
  } else if (canon) {
    fill_from_representatives(std::span<float>(R, len), std::span<const uint32_t>(*canon));
    fill_from_representatives(std::span<float>(S, len), std::span<const uint32_t>(*canon));
  }
}

ChanceVisit open_chance(const Walk& w, uint64_t node, StackFrame& frame, bool values_buffer) {
  ThreeWaySolver& s = w.s;
  const ThreeWayNodes& nodes = s.tree.nodes;
  ChanceVisit v;
  v.node = node;
  v.ht = s.hands[w.traverser].size();
  const CardMask dealt = nodes.dealt(node);
  const uint64_t c = s.tree.spot.board.size() + std::popcount(dealt);
  if (c > 4) internal_error("chance node " + std::to_string(node) + " deals onto a board of " + std::to_string(c));
  // The cards this deal can take: 52 less the board and two hole cards per seat, e.g. 52 - 4 - 2 x
  // 2 = 44 on a four-card board with two seats.
  v.divisor = static_cast<double>(52 - c - 2 * s.players());
  const std::span<const uint32_t> children = nodes.children(node);
  const uint64_t n = v.n = children.size();

  uint64_t* slots = frame.alloc<uint64_t>(n);
  uint64_t k = n;
  // Only training samples, and only where this board size has a sample count below the number of
  // children; otherwise every slot is walked.
  if (w.mode == TraversalMode::Train && s.sample[c] && *s.sample[c] < n) {
    k = *s.sample[c];
    sample_slots(s.seed, w.t, node, n, k, slots);
    v.sampled = true;
  } else {
    for (uint64_t i = 0; i < n; ++i) slots[i] = i;
  }
  v.k = k;
  const DealClasses* deal = v.deal = s.symmetries ? s.symmetries->deal_of(dealt) : nullptr;

  // The walked slots.
  uint64_t* walked = v.walked = frame.alloc<uint64_t>(n);
  std::size_t walked_count = 0;
  if (deal == nullptr) {
    for (uint64_t i = 0; i < k; ++i) walked[walked_count++] = slots[i];
  } else if (!v.sampled) {
    for (uint64_t i = 0; i < n; ++i)
      if (deal->classes.at(i).kind != CardClassKind::Member) walked[walked_count++] = i;
  } else {
    // With sampling and symmetries each class with a sampled slot is walked once at slot i,
    // weighted by its share of sampled slots: 2 sampled cards of a class of 3 give weight 2/3.
    uint32_t* count = frame.alloc<uint32_t>(n);
    std::fill(count, count + n, 0u);
    for (uint64_t i = 0; i < k; ++i) ++count[deal->class_of.at(slots[i])];
    v.weight = frame.alloc<double>(n);
    for (uint64_t i = 0; i < n; ++i)
      if (count[i] > 0) {
        v.weight[walked_count] = static_cast<double>(count[i]) / static_cast<double>(deal->class_size.at(i));
        walked[walked_count++] = i;
      }
  }
  v.walked_count = walked_count;
  if (values_buffer) v.vals = frame.alloc<double>(walked_count * v.ht);
  // Children as parallel tasks in a subtree of min_parallel_subtree nodes or more,
  // and also where the children are terminals (an all-in runout): each is a whole
  // showdown computation, far more work than its one node says, and a turn spot has
  // enough such runouts that walking them on one thread holds the others idle.
  v.parallel = w.nested && (nodes.subtree_end(node) - node >= s.min_parallel_subtree ||
                            (n > 0 && nodes.kind(children[0]) == ThreeWayNodeKind::Terminal));
  return v;
}

uint64_t deal_child(const Walk& w, const ChanceVisit& v, std::size_t i) {
  return w.s.tree.nodes.children(v.node)[v.walked[i]];
}

SeatReaches deal_reach(const Walk& w, const ChanceVisit& v, const SeatReaches& reach, std::size_t i,
                       StackFrame& frame) {
  const ThreeWaySolver& s = w.s;
  // The card this walked slot deals; hands of every seat holding it get reach 0 in the child's
  // copy.
  const Card card = s.tree.nodes.edge_card(v.node)[v.walked[i]];
  std::array<double*, 3> mut{};
  const SeatReaches child_reach = copy_reaches(s, reach, frame, mut);
  for (uint64_t p = 0; p < s.players(); ++p) {
    const HandList& hl = s.hands[p];
    // The lookup needs a full combination-to-position map for the seat; otherwise each hand's two
    // cards are tested.
    if (p < s.combo_positions.size() && s.combo_positions[p].size() == NUM_COMBOS) {
      // The 51 combinations holding the card, looked up, instead of a test per hand.
      const uint32_t* pos = s.combo_positions[p].data();
      for (Card k = 0; k < NUM_CARDS; ++k) {
        if (k == card) continue;
        const uint32_t q = pos[combo_index(card, k)];
        if (q != NO_COMBO_POSITION) mut[p][q] = 0.0;
      }
      continue;
    }
    for (std::size_t h = 0; h < hl.size(); ++h)
      if (hl.cards[h][0] == card || hl.cards[h][1] == card) mut[p][h] = 0.0;
  }
  return child_reach;
}

template <bool F32>
void close_chance(const Walk& w, const ChanceVisit& v, double* out) {
  const ThreeWaySolver& s = w.s;
  const uint64_t node = v.node, T = w.traverser, n = v.n, k = v.k;
  const std::size_t ht = v.ht, walked_count = v.walked_count;
  const DealClasses* deal = v.deal;
  const uint64_t* walked = v.walked;
  const double* vals = v.vals;
  const double* weight = v.weight;
  const bool sampled = v.sampled;
  const double divisor = v.divisor;
  WalkFrame frame;
  // The sum over the dealt cards, then the division by the card count (each addition
  // and the scaling rounded in the single-precision build).
  std::fill(out, out + ht, 0.0);
  // add sums a walked child's values into out; add_mapped adds a representative's values through a
  // hand permutation; both round each sum in the single-precision build.
  auto add = [&](const double* c) {
    if constexpr (F32)
      r32::add_into(out, c, ht);
    else
      for (std::size_t h = 0; h < ht; ++h) out[h] += c[h];
  };
  auto add_mapped = [&](const double* c, const std::vector<uint32_t>& m, double* into) {
    for (std::size_t h = 0; h < ht; ++h) into[h] = rnd<F32>(into[h] + c[m[h]]);
  };
  if (deal == nullptr) {
    for (std::size_t i = 0; i < walked_count; ++i) add(vals + i * ht);
  } else if (!sampled) {
    uint64_t* pos = frame.alloc<uint64_t>(n);
    // pos maps a slot to its row of vals; NO_NODE_LIMIT marks slots that were not walked.
    std::fill(pos, pos + n, NO_NODE_LIMIT);
    for (std::size_t i = 0; i < walked_count; ++i) pos[walked[i]] = i;
    for (uint64_t i = 0; i < n; ++i) {
      const CardClass& cc = deal->classes[i];
      if (cc.kind != CardClassKind::Member) {
        add(vals + pos[i] * ht);
        continue;
      }
      if (cc.representative >= n || pos[cc.representative] == NO_NODE_LIMIT)
        internal_error("dealt card without a walked representative at node " + std::to_string(node));
      const double* rep = vals + pos[cc.representative] * ht;
      // Permutation 0 leaves the traverser's hands in place; any other reads each hand from its
      // image in the representative.
      if (cc.permutation == 0)
        add(rep);
      else
        add_mapped(rep, s.symmetries->hand_maps.at(cc.permutation).at(T), out);
    }
  } else {
    // Each walked class builds the total of its representative and its members' mapped values,
    // then adds it scaled by the class weight.
    double* total = frame.alloc<double>(ht);
    for (std::size_t i = 0; i < walked_count; ++i) {
      const double* rep = vals + i * ht;
      std::copy(rep, rep + ht, total);
      for (uint32_t sym : deal->members.at(walked[i])) {
        if (sym == 0) {
          for (std::size_t h = 0; h < ht; ++h) total[h] = rnd<F32>(total[h] + rep[h]);
        } else {
          add_mapped(rep, s.symmetries->hand_maps.at(sym).at(T), total);
        }
      }
      for (std::size_t h = 0; h < ht; ++h) out[h] = rnd<F32>(rnd<F32>(weight[i] * total[h]) + out[h]);
    }
  }
  if (sampled) {
    // Sampled sums are scaled by n / k before the division: 11 of 44 slots give q = 4.
    const double q = rnd<F32>(static_cast<double>(n) / static_cast<double>(k));
    const double d = rnd<F32>(divisor);
    for (std::size_t h = 0; h < ht; ++h) out[h] = rnd<F32>(rnd<F32>(q * out[h]) / d);
  } else {
    const double d = rnd<F32>(divisor);
    for (std::size_t h = 0; h < ht; ++h) out[h] = rnd<F32>(out[h] / d);
  }
}

// Both builds of each split step are instantiated here, since the templates are defined only in
// this file.
template DecisionVisit open_decision<false>(const Walk&, uint64_t, const SeatReaches&, StackFrame&);
template DecisionVisit open_decision<true>(const Walk&, uint64_t, const SeatReaches&, StackFrame&);
template SeatReaches decision_child_reach<false>(const Walk&, const DecisionVisit&, const SeatReaches&, std::size_t,
                                                 StackFrame&);
template SeatReaches decision_child_reach<true>(const Walk&, const DecisionVisit&, const SeatReaches&, std::size_t,
                                                StackFrame&);
template void close_decision<false>(const Walk&, const DecisionVisit&, const SeatReaches&, double*);
template void close_decision<true>(const Walk&, const DecisionVisit&, const SeatReaches&, double*);
template void close_chance<false>(const Walk&, const ChanceVisit&, double*);
template void close_chance<true>(const Walk&, const ChanceVisit&, double*);

std::vector<uint64_t> sample_children(uint64_t seed, uint64_t t, uint64_t node, uint64_t n, uint64_t k) {
  // k is clamped to n, so this gives the same sorted slots open_chance walks for this seed,
  // iteration and node.
  k = std::min(k, n);
  std::vector<uint64_t> idx(n);
  sample_slots(seed, t, node, n, k, idx.data());
  idx.resize(k);
  return idx;
}

}  // namespace kv

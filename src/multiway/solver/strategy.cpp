/*
 * Turns a decision node's regret or strategy-sum rows into per-hand action probabilities, and does
 * the per-hand arithmetic of a walk's value sums and regret updates. normalize_strategy_rows
 * normalizes the columns. strategy_from_rows adds the bucket map. decode_node_accumulators picks
 * fixed, f32 or decoded 16-bit rows before calling it. Each vectorized routine runs up to three
 * tiers in turn: an AVX-512 block of eight where the processor reports it, then four-wide AVX2
 * from the index where that tier stopped, then a scalar tail, carrying the index from one tier to
 * the next.
 */
#include "multiway/solver/strategy.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/fatal.h"
#include "common/platform.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

// Per-entry weight in the scalar paths. The average strategy uses the sum as it stands, negative
// values included, while the current strategy keeps only the positive part of the regret.
inline double entry(StrategyKind kind, float x) {
  const double d = static_cast<double>(x);
  if (kind == StrategyKind::Average) return d;
  return d > 0.0 ? d : 0.0;  // NaN gives 0
}

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 headers start some conversions from a deliberately undefined
// register and warn about it where they are inlined; nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The row-wise loop eight hands at a time for processors with AVX-512 (the build targets
// AVX2; this function alone is compiled for AVX-512 and runs only where the processor
// has it): per block of hands the entries of every action widened and summed in action
// order from +0 in registers, then each divided by the sum or replaced by the uniform
// share, the lanes doing the four-hand loop's operations. Returns the hands done.
__attribute__((target("avx512f"))) inline __m512d entries8(bool current, const float* at) {
  // Eight floats from one action row, widened to double; the current strategy takes the same
  // positive part as the four-wide lambda entries4.
  const __m512d d = _mm512_cvtps_pd(_mm256_loadu_ps(at));
  return current ? _mm512_max_pd(d, _mm512_setzero_pd()) : d;
}

// Stops at the last full block of eight, and the caller finishes the columns from the returned
// index. Example: w = 21 runs the blocks at 0 and 8 and returns 16.
__attribute__((target("avx512f"))) std::size_t normalize_rows_8(bool current, std::size_t a_count, const float* m,
                                                                std::size_t w, double uniform, double* out) {
  const __m512d zero = _mm512_setzero_pd(), uni = _mm512_set1_pd(uniform);
  std::size_t j = 0;
  for (; j + 8 <= w; j += 8) {
    __m512d sum = zero;
    for (std::size_t a = 0; a < a_count; ++a) sum = _mm512_add_pd(sum, entries8(current, m + a * w + j));
    // Lanes whose sum is not above 0 take the uniform share in the blend. NaN lanes are among
    // them, because the ordered compare is false.
    const __mmask8 positive = _mm512_cmp_pd_mask(sum, zero, _CMP_GT_OQ);
    for (std::size_t a = 0; a < a_count; ++a)
      _mm512_storeu_pd(out + a * w + j,
                       _mm512_mask_blend_pd(positive, uni, _mm512_div_pd(entries8(current, m + a * w + j), sum)));
  }
  return j;
}

// action_value_sum eight hands at a time; returns the hands done.
__attribute__((target("avx512f"))) std::size_t action_value_sum_8(const double* p, std::size_t ha, const double* cv,
                                                                  std::size_t ht, std::size_t actions, double* out) {
  std::size_t h = 0;
  for (; h + 8 <= ht; h += 8) {
    __m512d v = _mm512_setzero_pd();
    for (std::size_t a = 0; a < actions; ++a) {
      const __m512d c = _mm512_loadu_pd(cv + a * ht + h);
      // With p null, each action's child value is added unweighted.
      v = _mm512_add_pd(v, p ? _mm512_mul_pd(_mm512_loadu_pd(p + a * ha + h), c) : c);
    }
    _mm512_storeu_pd(out + h, v);
  }
  return h;
}

// update_plain_rows' loop over one action's hands, eight at a time; returns the hands done.
__attribute__((target("avx512f"))) std::size_t update_row_8(const DcfrWeights& wt, std::size_t ht, const double* p,
                                                            const double* c, const double* v, const double* reach,
                                                            float* rr, float* sr) {
  const __m512d pos = _mm512_set1_pd(wt.pos), neg = _mm512_set1_pd(wt.neg), gam = _mm512_set1_pd(wt.strat);
  const __m512d zero = _mm512_setzero_pd();
  std::size_t h = 0;
  for (; h + 8 <= ht; h += 8) {
    // Same per-entry formula as the scalar tail of update_plain_rows: regret plus child value
    // minus node value, kept in double until the single rounding back to f32.
    const __m512d x = _mm512_sub_pd(_mm512_add_pd(_mm512_cvtps_pd(_mm256_loadu_ps(rr + h)), _mm512_loadu_pd(c + h)),
                                    _mm512_loadu_pd(v + h));
    // Lanes where x is not above 0, zero and NaN included, take the negative weight.
    const __mmask8 up = _mm512_cmp_pd_mask(x, zero, _CMP_GT_OQ);
    _mm256_storeu_ps(rr + h, _mm512_cvtpd_ps(_mm512_mask_blend_pd(up, _mm512_mul_pd(x, neg), _mm512_mul_pd(x, pos))));
    const __m512d w = _mm512_add_pd(_mm512_cvtps_pd(_mm256_loadu_ps(sr + h)),
                                    _mm512_mul_pd(_mm512_loadu_pd(reach + h), _mm512_loadu_pd(p + h)));
    _mm256_storeu_ps(sr + h, _mm512_cvtpd_ps(_mm512_mul_pd(gam, w)));
  }
  return h;
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void normalize_strategy_rows(StrategyKind kind, bool fast, uint64_t actions, std::span<const float> matrix,
                             uint64_t width, std::span<double> out) {
  const std::size_t a_count = actions, w = width;
  // Both buffers must hold A x W entries, with the row of action a starting at a*W; shorter spans
  // stop with an internal error.
  if (matrix.size() < a_count * w || out.size() < a_count * w)
    internal_error("strategy rows shorter than " + std::to_string(a_count * w));
  // Uniform share for columns with no positive mass: with 4 actions each gets 0.25.
  const double uniform = 1.0 / static_cast<double>(a_count);
  // Column by column. Example: current regrets 3 and -1 give entries 3 and 0, sum 3, probabilities
  // 1 and 0. Regrets -2 and -1 give sum 0, so both get the uniform 0.5.
  if (!fast) {
    for (std::size_t j = 0; j < w; ++j) {
      double s = 0.0;
      for (std::size_t a = 0; a < a_count; ++a) s += entry(kind, matrix[a * w + j]);
      for (std::size_t a = 0; a < a_count; ++a) out[a * w + j] = s > 0.0 ? entry(kind, matrix[a * w + j]) / s : uniform;
    }
    return;
  }
  const bool current = kind == StrategyKind::Current;
  std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  // Columns [0, done) are finished by the AVX-512 routine when the processor has it; the remaining
  // columns continue below.
  if (platform::cpu_has_avx512f()) done = normalize_rows_8(current, a_count, matrix.data(), w, uniform, out.data());
#endif
  if (done == w) return;
  WalkFrame frame;
  // Per-column sums live in walk scratch, released with frame. They are zeroed so each column's
  // sum starts from +0, like the scalar loop's s.
  double* sum = frame.alloc<double>(w);
  std::fill(sum, sum + w, 0.0);
  // Four hands at a time, each lane the scalar loop's operations in its order: the
  // entries widened to double (the positive part: max(x, +0), which also gives +0 for
  // -0 and NaN), summed over the actions in action order, then divided by the sum or
  // replaced by the uniform share where the sum is not above 0.
  const __m256d zero = _mm256_setzero_pd();
  auto entries4 = [&](const float* at) {
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(at));
    return current ? _mm256_max_pd(d, zero) : d;
  };
  // Last column the four-wide loop reaches. Example: w = 11, done = 0 gives w4 = 8 (4-wide over
  // 0..7, scalar 8..10). w = 13, done = 8 gives w4 = 12 (4-wide over 8..11, scalar 12).
  const std::size_t w4 = w - (w - done) % 4;
  // Sums are accumulated action row by action row so each pass reads contiguous memory, while each
  // column still receives its terms in action order.
  for (std::size_t a = 0; a < a_count; ++a) {
    const float* row = matrix.data() + a * w;
    for (std::size_t j = done; j < w4; j += 4)
      _mm256_storeu_pd(sum + j, _mm256_add_pd(_mm256_loadu_pd(sum + j), entries4(row + j)));
    for (std::size_t j = w4; j < w; ++j) sum[j] += entry(kind, row[j]);
  }
  const __m256d uni = _mm256_set1_pd(uniform);
  for (std::size_t a = 0; a < a_count; ++a) {
    const float* row = matrix.data() + a * w;
    double* o = out.data() + a * w;
    for (std::size_t j = done; j < w4; j += 4) {
      const __m256d sj = _mm256_loadu_pd(sum + j);
      const __m256d q = _mm256_div_pd(entries4(row + j), sj);
      // The compare mask selects q where the column sum is above 0 and the uniform share
      // elsewhere.
      _mm256_storeu_pd(o + j, _mm256_blendv_pd(uni, q, _mm256_cmp_pd(sj, zero, _CMP_GT_OQ)));
    }
    for (std::size_t j = w4; j < w; ++j) o[j] = sum[j] > 0.0 ? entry(kind, row[j]) / sum[j] : uniform;
  }
}

void strategy_from_rows(const ThreeWaySolver& solver, uint64_t node, std::span<const float> matrix, uint64_t actions,
                        uint64_t hands, StrategyKind kind, std::span<double> out) {
  if (node >= solver.tree.nodes.size()) internal_error("node beyond the tree");
  // Without a bucket map the matrix has one column per hand, so it is normalized straight into out
  // with width = hands.
  const BucketMap* map = solver.bucket_map(node);
  if (map == nullptr) {
    normalize_strategy_rows(kind, solver.fast, actions, matrix, hands, out);
    return;
  }
  // With a map the matrix has one column per bucket, count of them. The k bucket columns are
  // normalized in scratch, then copied out per hand.
  const std::size_t k = map->count;
  if (out.size() < actions * hands) internal_error("strategy output shorter than A x H");
  WalkFrame frame;
  double* tmp = frame.alloc<double>(actions * k);
  std::fill(tmp, tmp + actions * k, 0.0);
  normalize_strategy_rows(kind, solver.fast, actions, matrix, k, std::span<double>(tmp, actions * k));
  if (map->ids.size() < hands) internal_error("hand beyond the bucket map");
  // Each hand reads its bucket's column. With k = 3 and ids[h] = 2, out[a*H + h] = tmp[a*3 + 2]
  // for every action a, so hands sharing a bucket get the same row.
  for (std::size_t a = 0; a < actions; ++a)
    for (std::size_t h = 0; h < hands; ++h) out[a * hands + h] = tmp[a * k + map->ids[h]];
}

void decode_node_accumulators(const ThreeWaySolver& solver, uint64_t node, uint64_t actions, uint64_t hands,
                              StrategyKind kind, std::span<double> out) {
  const SolverAccumulators& acc = solver.acc;
  // A node with a fixed strategy bypasses its rows: the stored probabilities are copied as they
  // are, at most A x H of them.
  if (const std::vector<float>* f = acc.fixed_of(node)) {
    const std::size_t n = std::min<std::size_t>(f->size(), actions * hands);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>((*f)[i]);
    return;
  }
  // A node without accumulated rows gets 1/A in every entry, e.g. 0.5 each for two actions.
  if (!acc.has_rows(node)) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(actions * hands),
              actions == 0 ? 0.0 : 1.0 / static_cast<double>(actions));
    return;
  }
  // off and len locate the node's block in the shared accumulator arrays. The current strategy
  // reads regrets; the average reads strategy sums.
  const uint64_t off = acc.row_offset[node], len = acc.row_len(node);
  if (!acc.bits16()) {
    const ZeroedBuffer<float>& m = kind == StrategyKind::Current ? acc.regrets_f32 : acc.sums_f32;
    strategy_from_rows(solver, node, std::span<const float>(m.data() + off, len), actions, hands, kind, out);
    return;
  }
  // 16-bit storage: the block is expanded to float with the node's own scale into walk scratch,
  // then normalized as in the f32 case.
  WalkFrame frame;
  float* tmp = frame.alloc<float>(len);
  if (kind == StrategyKind::Current)
    decode_acc16_into(std::span<const int16_t>(acc.regrets_i16.data() + off, len), acc.regret_scale[node],
                      std::span<float>(tmp, len));
  else
    decode_acc16_into(std::span<const int16_t>(acc.sums_i16.data() + off, len), acc.sum_scale[node],
                      std::span<float>(tmp, len));
  strategy_from_rows(solver, node, std::span<const float>(tmp, len), actions, hands, kind, out);
}

void action_value_sum(const double* p, std::size_t ha, const double* cv, std::size_t ht, std::size_t actions,
                      double* out) {
  // h carries from the eight-wide tier to the four-wide one and then to the scalar tail, so each
  // hand is computed once.
  std::size_t h = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_has_avx512f()) h = action_value_sum_8(p, ha, cv, ht, actions, out);
#endif
  for (; h + 4 <= ht; h += 4) {
    __m256d v = _mm256_setzero_pd();
    for (std::size_t a = 0; a < actions; ++a) {
      const __m256d c = _mm256_loadu_pd(cv + a * ht + h);
      v = _mm256_add_pd(v, p ? _mm256_mul_pd(_mm256_loadu_pd(p + a * ha + h), c) : c);
    }
    _mm256_storeu_pd(out + h, v);
  }
  for (; h < ht; ++h) {
    double v = 0.0;
    // Example: two actions with p = 0.25, 0.75 and cv = 4, 8 give 0 + 1 + 6 = 7.
    for (std::size_t a = 0; a < actions; ++a) v += p ? p[a * ha + h] * cv[a * ht + h] : cv[a * ht + h];
    out[h] = v;
  }
}

void update_plain_rows(const DcfrWeights& wt, std::size_t actions, std::size_t ha, std::size_t ht, const double* strat,
                       const double* cv, const double* v, const double* reach, float* R, float* S) {
  // wt.pos and wt.neg scale positive and non-positive regrets; wt.strat scales the strategy sum.
  // The parameter strat is the strategy rows, not this weight.
  const __m256d pos = _mm256_set1_pd(wt.pos), neg = _mm256_set1_pd(wt.neg), gam = _mm256_set1_pd(wt.strat);
  const __m256d zero = _mm256_setzero_pd();
  // Regret and sum rows have stride ht, while strategy rows have stride ha. v and reach are per
  // hand and shared by every action.
  for (std::size_t a = 0; a < actions; ++a) {
    float* rr = R + a * ht;
    float* sr = S + a * ht;
    const double* c = cv + a * ht;
    const double* p = strat + a * ha;
    std::size_t h = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (platform::cpu_has_avx512f()) h = update_row_8(wt, ht, p, c, v, reach, rr, sr);
#endif
    for (; h + 4 <= ht; h += 4) {
      const __m256d x = _mm256_sub_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(rr + h)), _mm256_loadu_pd(c + h)),
                                      _mm256_loadu_pd(v + h));
      const __m256d y =
          _mm256_blendv_pd(_mm256_mul_pd(x, neg), _mm256_mul_pd(x, pos), _mm256_cmp_pd(x, zero, _CMP_GT_OQ));
      _mm_storeu_ps(rr + h, _mm256_cvtpd_ps(y));
      const __m256d w = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(sr + h)),
                                      _mm256_mul_pd(_mm256_loadu_pd(reach + h), _mm256_loadu_pd(p + h)));
      _mm_storeu_ps(sr + h, _mm256_cvtpd_ps(_mm256_mul_pd(gam, w)));
    }
    for (; h < ht; ++h) {
      // Example: R = 1, cv = 3, v = 2 give x = 2, and with pos = 0.5 the regret becomes 1. S =
      // 0.4, reach = 0.5, p = 0.2, strat = 0.9 give 0.9 x 0.5 = 0.45.
      const double x = (static_cast<double>(rr[h]) + c[h]) - v[h];
      rr[h] = static_cast<float>(x > 0.0 ? x * wt.pos : x * wt.neg);
      sr[h] = static_cast<float>(wt.strat * (static_cast<double>(sr[h]) + reach[h] * p[h]));
    }
  }
}

}  // namespace kv

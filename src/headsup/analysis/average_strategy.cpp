/*
 * Decodes a decision node's stored 16-bit strategy codes into per-hand action probabilities, laid
 * out action-major so that entry a*H+h is action a for hand h, and writes each hand's code sum to
 * totals. The vector overload either hands every hand to the span overload or decodes only the
 * listed hands and leaves the others uniform. The span overload checks the output sizes and, when
 * built with AVX2, decodes four hands at a time before a scalar tail. A node without stored codes
 * gets a uniform strategy, and its totals are not written.
 */
#include "headsup/analysis/average_strategy.h"

#include <immintrin.h>

#include <algorithm>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

void decode_average_strategy(const DepthSolver& s, uint64_t node, std::vector<double>& strategy,
                             std::vector<double>& totals, std::span<const uint16_t> hands) {
  if (node >= s.tree.node_count() || !s.tree.is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t A = s.tree.num_children(node);
  const std::size_t H = s.hands[s.tree.player(node)].size();
  // Share used when a hand has no positive code sum, e.g. 3 actions give 1/3 each.
  const double uniform_share = 1.0 / static_cast<double>(A);
  const std::span<const int16_t> codes = strategy_codes(s, node);
  // No stored row means uniform play; totals keep whatever they held, not even resized.
  if (codes.empty()) {
    strategy.assign(A * H, uniform_share);
    return;
  }
  if (codes.size() < A * H) internal_error("strategy row of node " + fmt_u64(node) + " too short");
  // Shares are codes over their per-hand sum: codes 3, 1, 0 give a total of 4 and shares 0.75,
  // 0.25, 0; a sum of zero or less falls back to the uniform share.
  const auto decode = [&](std::size_t h) {
    double total = 0.0;
    for (std::size_t a = 0; a < A; ++a) total += static_cast<double>(codes[a * H + h]);
    totals[h] = total;
    for (std::size_t a = 0; a < A; ++a) {
      strategy[a * H + h] = total > 0.0 ? static_cast<double>(codes[a * H + h]) / total : uniform_share;
    }
  };
  // An empty hand list means every hand; the span overload re-reads the codes and overwrites all
  // A*H entries and H totals, so resize's leftover values never survive.
  if (hands.empty()) {
    // Every entry is written below.
    strategy.resize(A * H);
    totals.resize(H);
    decode_average_strategy(s, node, std::span<double>(strategy), std::span<double>(totals));
    return;
  }
  // Only listed hands are decoded; the others keep the uniform share with a total of 0, and a hand
  // listed twice is just decoded twice with the same result.
  strategy.assign(A * H, uniform_share);
  totals.assign(H, 0.0);
  for (const uint16_t h : hands) {
    if (h >= H) internal_error("listed hand " + fmt_u64(h) + " outside the hand list");
    decode(h);
  }
}

void decode_average_strategy(const DepthSolver& s, uint64_t node, std::span<double> strategy,
                             std::span<double> totals) {
  if (node >= s.tree.node_count() || !s.tree.is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t A = s.tree.num_children(node);
  const std::size_t H = s.hands[s.tree.player(node)].size();
  // Longer outputs are allowed; only the first A*H strategy entries and H totals are written.
  if (strategy.size() < A * H || totals.size() < H) internal_error("strategy decode: output lists too short");
  const double uniform_share = 1.0 / static_cast<double>(A);
  const std::span<const int16_t> codes = strategy_codes(s, node);
  if (codes.empty()) {
    std::fill_n(strategy.begin(), A * H, uniform_share);
    return;
  }
  if (codes.size() < A * H) internal_error("strategy row of node " + fmt_u64(node) + " too short");
  const auto decode = [&](std::size_t h) {
    double total = 0.0;
    for (std::size_t a = 0; a < A; ++a) total += static_cast<double>(codes[a * H + h]);
    totals[h] = total;
    for (std::size_t a = 0; a < A; ++a) {
      strategy[a * H + h] = total > 0.0 ? static_cast<double>(codes[a * H + h]) / total : uniform_share;
    }
  };
  // Shared by the vector loop and the scalar tail: with H = 10, hands 0-7 go four at a time and
  // 8-9 through decode.
  std::size_t h = 0;
#if defined(__AVX2__)
  // Four hands at a time, with the same operations per hand as decode (the totals
  // are sums of whole numbers, exact in double precision; one division per entry).
  const __m256d zero = _mm256_setzero_pd();
  const __m256d uniform = _mm256_set1_pd(uniform_share);
  const auto load4 = [&](std::size_t a, std::size_t at) {
    // Reads 64 bits, the four int16 codes of action a for hands at..at+3, sign-extends them to
    // int32 and converts to double.
    const __m128i c16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes.data() + a * H + at));
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(c16));
  };
  for (; h + 4 <= H; h += 4) {
    __m256d total = zero;
    for (std::size_t a = 0; a < A; ++a) total = _mm256_add_pd(total, load4(a, h));
    _mm256_storeu_pd(totals.data() + h, total);
    // Lanes whose total is not above zero divide by zero, but blendv keeps the uniform share
    // there, matching decode's choice.
    const __m256d has = _mm256_cmp_pd(total, zero, _CMP_GT_OQ);
    for (std::size_t a = 0; a < A; ++a) {
      const __m256d share = _mm256_div_pd(load4(a, h), total);
      _mm256_storeu_pd(strategy.data() + a * H + h, _mm256_blendv_pd(uniform, share, has));
    }
  }
#endif
  // Scalar tail, and every hand when AVX2 is absent.
  for (; h < H; ++h) decode(h);
}

}  // namespace kv

/*
 * Decodes a decision node's stored 16-bit strategy sums into per-hand average action shares,
 * action-major. The vector overload checks the node and fills 1/A for a node with no row. It then
 * either hands every hand to the span overload or decodes only the listed hands with a scalar
 * loop. The span overload first sums each hand's codes with sum_strategy_codes, then divides each
 * code by its hand's total: four hands at a time under AVX2, the rest one at a time. A hand whose
 * total is not above 0 gets 1/A.
 */
#include "headsup/depth/average_strategy.h"

#include <immintrin.h>

#include <algorithm>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

void decode_average_strategy(const DepthSolver& s, uint64_t node, std::vector<double>& strategy,
                             std::vector<double>& totals, std::span<const uint16_t> hands) {
  if (node >= s.tree().node_count() || !s.tree().is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t A = s.tree().num_children(node);
  const std::size_t H = s.hands()[s.tree().player(node)].size();
  const double uniform_share = 1.0 / static_cast<double>(A);
  const std::span<const int16_t> codes = strategy_codes(s, node);
  // A node without a stored row decodes to the uniform strategy; totals is left as the caller
  // passed it.
  if (codes.empty()) {
    strategy.assign(A * H, uniform_share);
    return;
  }
  if (codes.size() < A * H) internal_error("strategy row of node " + fmt_u64(node) + " too short");
  // Per hand, the codes are summed in action order in double precision and the total is recorded
  // before the shares are formed. For example, codes 3 and 1 with A = 2 give total 4 and shares
  // 0.75 and 0.25, while codes 0 and 0 give 0.5 each.
  const auto decode = [&](std::size_t h) {
    double total = 0.0;
    for (std::size_t a = 0; a < A; ++a) total += static_cast<double>(codes[a * H + h]);
    totals[h] = total;
    for (std::size_t a = 0; a < A; ++a) {
      strategy[a * H + h] = total > 0.0 ? static_cast<double>(codes[a * H + h]) / total : uniform_share;
    }
  };
  // With no hand list, every hand is decoded by the span overload, which takes the vectorised sum
  // and division path.
  if (hands.empty()) {
    // Every entry is written below.
    strategy.resize(A * H);
    totals.resize(H);
    decode_average_strategy(s, node, std::span<double>(strategy), std::span<double>(totals));
    return;
  }
  // Unlisted hands keep 1/A and a total of 0. A hand listed twice is decoded twice, with the same
  // result.
  strategy.assign(A * H, uniform_share);
  totals.assign(H, 0.0);
  for (const uint16_t h : hands) {
    if (h >= H) internal_error("listed hand " + fmt_u64(h) + " outside the hand list");
    decode(h);
  }
}

void sum_strategy_codes(const int16_t* codes, std::size_t A, std::size_t H, double* totals) {
  // A 32-bit sum of A 16-bit codes cannot overflow below 65537 actions.
  if (A > 65536) internal_error("strategy row with " + fmt_u64(A) + " actions");
  std::size_t h = 0;
#if defined(__AVX2__)
  // Each pass sign-extends eight codes of one action to 32 bits and adds them. The two 128-bit
  // halves of the result are then widened to doubles for hands h..h+3 and h+4..h+7.
  for (; h + 8 <= H; h += 8) {
    __m256i total = _mm256_setzero_si256();
    for (std::size_t a = 0; a < A; ++a) {
      const __m128i c16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + a * H + h));
      total = _mm256_add_epi32(total, _mm256_cvtepi16_epi32(c16));
    }
    _mm256_storeu_pd(totals + h, _mm256_cvtepi32_pd(_mm256_castsi256_si128(total)));
    _mm256_storeu_pd(totals + h + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(total, 1)));
  }
#endif
  // These are the hands left over from the eight-wide loop, or all hands when AVX2 is not compiled
  // in.
  for (; h < H; ++h) {
    int32_t total = 0;
    for (std::size_t a = 0; a < A; ++a) total += codes[a * H + h];
    totals[h] = static_cast<double>(total);
  }
}

void decode_average_strategy(const DepthSolver& s, uint64_t node, std::span<double> strategy,
                             std::span<double> totals) {
  if (node >= s.tree().node_count() || !s.tree().is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t A = s.tree().num_children(node);
  const std::size_t H = s.hands()[s.tree().player(node)].size();
  if (strategy.size() < A * H || totals.size() < H) internal_error("strategy decode: output lists too short");
  const double uniform_share = 1.0 / static_cast<double>(A);
  const std::span<const int16_t> codes = strategy_codes(s, node);
  // Only the strategy entries are filled here; totals is not written for a node without a row.
  if (codes.empty()) {
    std::fill_n(strategy.begin(), A * H, uniform_share);
    return;
  }
  if (codes.size() < A * H) internal_error("strategy row of node " + fmt_u64(node) + " too short");
  // The totals are written first because both the vector loop and decode read them back.
  sum_strategy_codes(codes.data(), A, H, totals.data());
  const auto decode = [&](std::size_t h) {
    const double total = totals[h];
    for (std::size_t a = 0; a < A; ++a) {
      strategy[a * H + h] = total > 0.0 ? static_cast<double>(codes[a * H + h]) / total : uniform_share;
    }
  };
  std::size_t h = 0;
#if defined(__AVX2__)
  // Four hands at a time, with the same operations per hand as decode (one division
  // per entry).
  const __m256d zero = _mm256_setzero_pd();
  const __m256d uniform = _mm256_set1_pd(uniform_share);
  const auto load4 = [&](std::size_t a, std::size_t at) {
    const __m128i c16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes.data() + a * H + at));
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(c16));
  };
  // The division runs in every lane. The compare mask then keeps the share where the total is
  // above 0 and takes 1/A elsewhere, so a zero total's quotient is discarded.
  for (; h + 4 <= H; h += 4) {
    const __m256d total = _mm256_loadu_pd(totals.data() + h);
    const __m256d has = _mm256_cmp_pd(total, zero, _CMP_GT_OQ);
    for (std::size_t a = 0; a < A; ++a) {
      const __m256d share = _mm256_div_pd(load4(a, h), total);
      _mm256_storeu_pd(strategy.data() + a * H + h, _mm256_blendv_pd(uniform, share, has));
    }
  }
#endif
  // Hands past the last full group of four, or all of them without AVX2, go through the scalar
  // decode.
  for (; h < H; ++h) decode(h);
}

}  // namespace kv

// Two-opponent members of the reduced-precision showdown. One template carries out the
// double-precision kernels' computation (showdown_kernels.cpp) with each of its four
// stages in a chosen precision:
//   S  card sums: the given per-card sums and totals, and the running tie-group sums
//   R  row differences: D[k] = (S[k] - M[c1][k]) - M[c2][k]
//   P  products: the 52-card dot product of two rows and its two hero-card corrections
//   F  final combination: every per-hand scalar (unblocked totals, same-combination
//      terms, joint weights and shares)
// A value passes into a stage by rounding to f32 or widening to f64. The reaches and
// the pair matrices are f32 in every member; the results are stored as f64.
//
// The 52 lanes run on 256-bit vectors; the dot product keeps four partial sums (lane j
// takes cards j, j + 4, ...) combined as (p0 + p1) + (p2 + p3) in every precision, so
// the result does not depend on the vector width.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "common/fatal.h"
#include "multiway/showdown_checks.h"
#include "multiway/showdown_prec.h"
#include "multiway/showdown_prec_ops.h"

namespace kv {

using namespace showdown_detail;
using namespace prec_detail;

namespace {

constexpr std::size_t N = NUM_CARDS;

// ---------------------------------------------------------------------------
// 52-lane stages
// ---------------------------------------------------------------------------

inline __m256d widen4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// out[k] = (s[k] - ma[k]) - mb[k] in precision R, the sums s in precision S.
template <class R, class S>
inline void row_diff(R* out, const S* s, const float* ma, const float* mb) {
  if constexpr (std::is_same_v<R, double>) {
    // Thirteen blocks of four doubles.
#pragma GCC unroll 13
    for (std::size_t k = 0; k < N; k += 4) {
      __m256d sv;
      if constexpr (std::is_same_v<S, double>) {
        sv = _mm256_loadu_pd(s + k);
      } else {
        sv = widen4(s + k);
      }
      _mm256_storeu_pd(out + k, _mm256_sub_pd(_mm256_sub_pd(sv, widen4(ma + k)), widen4(mb + k)));
    }
  } else if constexpr (std::is_same_v<S, double>) {
    // Thirteen blocks of four singles, each block of sums rounded first.
#pragma GCC unroll 13
    for (std::size_t k = 0; k < N; k += 4) {
      const __m128 sv = _mm256_cvtpd_ps(_mm256_loadu_pd(s + k));
      _mm_storeu_ps(out + k, _mm_sub_ps(_mm_sub_ps(sv, _mm_loadu_ps(ma + k)), _mm_loadu_ps(mb + k)));
    }
  } else {
    // Six blocks of eight singles and one of four (52 = 6 x 8 + 4).
    std::size_t k = 0;
#pragma GCC unroll 6
    for (; k + 8 <= N; k += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(s + k), _mm256_loadu_ps(ma + k));
      _mm256_storeu_ps(out + k, _mm256_sub_ps(d, _mm256_loadu_ps(mb + k)));
    }
    _mm_storeu_ps(out + k, _mm_sub_ps(_mm_sub_ps(_mm_loadu_ps(s + k), _mm_loadu_ps(ma + k)), _mm_loadu_ps(mb + k)));
  }
}

// Sum over the 52 cards of x[k] * y[k] in precision P, rows in precision R.
template <class P, class R>
inline P dot52(const R* x, const R* y) {
  if constexpr (std::is_same_v<P, double>) {
    __m256d acc = _mm256_setzero_pd();
#pragma GCC unroll 13
    for (std::size_t k = 0; k < N; k += 4) {
      __m256d a, b;
      if constexpr (std::is_same_v<R, double>) {
        a = _mm256_loadu_pd(x + k);
        b = _mm256_loadu_pd(y + k);
      } else {
        a = widen4(x + k);
        b = widen4(y + k);
      }
      acc = _mm256_add_pd(acc, _mm256_mul_pd(a, b));
    }
    alignas(32) double lane[4];
    _mm256_store_pd(lane, acc);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
  } else {
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 13
    for (std::size_t k = 0; k < N; k += 4) {
      __m128 a, b;
      if constexpr (std::is_same_v<R, double>) {
        a = _mm256_cvtpd_ps(_mm256_loadu_pd(x + k));
        b = _mm256_cvtpd_ps(_mm256_loadu_pd(y + k));
      } else {
        a = _mm_loadu_ps(x + k);
        b = _mm_loadu_ps(y + k);
      }
      acc = _mm_add_ps(acc, _mm_mul_ps(a, b));
    }
    alignas(16) float lane[4];
    _mm_store_ps(lane, acc);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
  }
}

// J = T2' * T1' - (e - Q) with e = (dot - D2[a] D1[a]) - D2[b] D1[b]: the joint weight
// of first-opponent hands of row d1 (unblocked total t1) and second-opponent hands of
// row d2 (total t2) that avoid hero cards a, b and each other; q is the weight of both
// holding the same combination.
template <class P, class F, class R>
inline F joint(const R* d1, F t1, const R* d2, F t2, F q, Card a, Card b) {
  const P dot = dot52<P>(d1, d2);
  const P e = (dot - as<P>(d2[a]) * as<P>(d1[a])) - as<P>(d2[b]) * as<P>(d1[b]);
  return t2 * t1 - (as<F>(e) - q);
}

// ((total - s[a]) - s[b]) in precision F.
template <class F, class S>
inline F without_cards(S total, const S* s, Card a, Card b) {
  return (as<F>(total) - as<F>(s[a])) - as<F>(s[b]);
}

// ---------------------------------------------------------------------------
// Card sums
// ---------------------------------------------------------------------------

template <class S>
inline void add_at_cards(S* s, S& total, const ComboCards& c, S x) {
  s[c[0]] += x;
  s[c[1]] += x;
  total += x;
}

template <class S>
using SumsOf = std::conditional_t<std::is_same_v<S, double>, CardSums, CardSumsF32>;

[[noreturn]] void missing_sums() { internal_error("reduced-precision kernel called without its card sums"); }

template <class S>
const SumsOf<S>& pick(const CardSums* d, const CardSumsF32* f) {
  if constexpr (std::is_same_v<S, double>) {
    if (!d) missing_sums();
    return *d;
  } else {
    if (!f) missing_sums();
    return *f;
  }
}

void fill_full(SinglePairMatrices& m, const ReachLayout& layout, bool listed, std::span<const float> r1,
               std::span<const float> r2) {
  if (listed) {
    add_pair_sums_listed(m.mf1, r1, layout.first_live);
    add_pair_sums_listed(m.mf2, r2, layout.second_live);
  } else {
    add_pair_sums_dense(m.mf1, r1);
    add_pair_sums_dense(m.mf2, r2);
  }
}

void clear_full(SinglePairMatrices& m, const ReachLayout& layout, bool listed, std::span<const float> r1,
                std::span<const float> r2) {
  if (listed) {
    clear_pair_sums_listed(m.mf1, layout.first_live);
    clear_pair_sums_listed(m.mf2, layout.second_live);
  } else {
    clear_pair_sums_dense(m.mf1, r1);
    clear_pair_sums_dense(m.mf2, r2);
  }
}

// ---------------------------------------------------------------------------
// Joint unblocked weight
// ---------------------------------------------------------------------------

template <class S, class R, class P, class F>
void unblocked_member(const UnblockedKernelArgs& args) {
  const SumsOf<S>& s1 = pick<S>(args.sums.first, args.sums.first32);
  const SumsOf<S>& s2 = pick<S>(args.sums.second, args.sums.second32);
  const SumsOf<S>& sp = pick<S>(args.sums.product, args.sums.product32);
  const ReachLayout& layout = *args.layout;
  const bool listed = layout.listed();
  const ComboCards* cc = COMBO_CARDS.data();

  SinglePairBorrow scratch;
  SinglePairMatrices& m = scratch.m();
  fill_full(m, layout, listed, args.r1, args.r2);

  alignas(32) R d1[N] = {};
  alignas(32) R d2[N] = {};
  for (std::size_t i = 0; i < args.hero.size(); ++i) {
    const std::uint16_t h = args.hero[i];
    const auto [c1, c2] = cards_at(cc, h);
    if (args.dead & (card_bit(c1) | card_bit(c2))) continue;
    const F r1h = as<F>(reach_f(args.r1, h));
    const F r2h = as<F>(reach_f(args.r2, h));
    row_diff(d1, s1.card.data(), m.mf1 + c1 * N, m.mf1 + c2 * N);
    row_diff(d2, s2.card.data(), m.mf2 + c1 * N, m.mf2 + c2 * N);
    double& out = result_at(args.result, i);
    const F t1 = r1h + without_cards<F>(s1.total, s1.card.data(), c1, c2);
    const F t2 = r2h + without_cards<F>(s2.total, s2.card.data(), c1, c2);
    const F q = r1h * r2h + without_cards<F>(sp.total, sp.card.data(), c1, c2);
    out = static_cast<double>(joint<P>(d1, t1, d2, t2, q, c1, c2));
  }

  clear_full(m, layout, listed, args.r1, args.r2);
  scratch.finished();
}

// ---------------------------------------------------------------------------
// Joint showdown shares
// ---------------------------------------------------------------------------

template <class S, class R, class P, class F>
void showdown_member(const ShowdownKernelArgs& args) {
  const SumsOf<S>& s1 = pick<S>(args.sums.first, args.sums.first32);
  const SumsOf<S>& s2 = pick<S>(args.sums.second, args.sums.second32);
  const SumsOf<S>& sp = pick<S>(args.sums.product, args.sums.product32);
  const ReachLayout& layout = *args.layout;
  const RiverRanking& ranking = *args.ranking;
  const bool listed = args.listed;
  const bool any_part = args.any_part;
  const ShowdownParts parts = args.parts;
  const bool rows1 = parts.against_first || parts.against_both;
  const bool rows2 = parts.against_second || parts.against_both;
  const std::span<const float> r1 = args.r1;
  const std::span<const float> r2 = args.r2;
  const std::span<const std::uint16_t> order(ranking.order);
  const std::span<const std::uint32_t> starts(ranking.group_start);
  const std::span<const std::uint32_t> hero_map = args.hero_map;
  if (starts.empty()) internal_error("river ranking without group starts");
  const std::size_t groups = starts.size() - 1;
  const ComboCards* cc = COMBO_CARDS.data();
  ShowdownShares& out = *args.out;
  const F half = as<F>(args.half);
  const F third = as<F>(args.third);

  SinglePairBorrow scratch;
  SinglePairMatrices& m = scratch.m();
  fill_full(m, layout, listed, r1, r2);

  // Running sums over the groups walked so far, the current group included (A), the
  // current group alone (G, only for a group with a hero hand), and the strictly
  // weaker groups (B = A - G).
  alignas(32) S a1[N] = {}, a2[N] = {}, ap[N] = {};
  alignas(32) S g1[N] = {}, g2[N] = {}, gp[N] = {};
  alignas(32) S b1[N], b2[N];
  S ta1 = 0, ta2 = 0, tap = 0;
  S tg1 = 0, tg2 = 0, tgp = 0;
  // Rows of the current hero hand over the full, below and through sets.
  alignas(32) R df1[N], df2[N], db1[N], da1[N], db2[N], da2[N];

  for (std::size_t g = 0; g < groups; ++g) {
    const auto [begin, end] = group_range(starts, order.size(), g);

    bool has_hero = false;
    for (std::size_t p = begin; p < end && !has_hero; ++p) has_hero = slot_at(hero_map, order[p]) != NO_SLOT;

    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t x = order[p];
      const float x1 = reach_f(r1, x);
      const float x2 = reach_f(r2, x);
      if (listed && x1 == 0.0f && x2 == 0.0f) continue;
      const ComboCards& c = cards_at(cc, x);
      const S v1 = as<S>(x1);
      const S v2 = as<S>(x2);
      const S vp = v1 * v2;
      add_at_cards(a1, ta1, c, v1);
      add_at_cards(a2, ta2, c, v2);
      add_at_cards(ap, tap, c, vp);
      if (any_part) {
        add_pair(m.ma1, c, x1);
        add_pair(m.ma2, c, x2);
      }
      if (has_hero) {
        add_at_cards(g1, tg1, c, v1);
        add_at_cards(g2, tg2, c, v2);
        add_at_cards(gp, tgp, c, vp);
      }
    }

    if (has_hero) {
      for (std::size_t k = 0; k < N; ++k) {
        b1[k] = a1[k] - g1[k];
        b2[k] = a2[k] - g2[k];
      }
      const F tb1 = as<F>(ta1) - as<F>(tg1);
      const F tb2 = as<F>(ta2) - as<F>(tg2);
      const F tbp = as<F>(tap) - as<F>(tgp);

      for (std::size_t p = begin; p < end; ++p) {
        const std::uint16_t x = order[p];
        const std::uint32_t i = slot_at(hero_map, x);
        if (i == NO_SLOT) continue;
        const auto [c1, c2] = cards_at(cc, x);
        const F r1h = as<F>(reach_f(r1, x));
        const F r2h = as<F>(reach_f(r2, x));
        const F own = r1h * r2h;

        const F tf1 = r1h + without_cards<F>(s1.total, s1.card.data(), c1, c2);
        const F tf2 = r2h + without_cards<F>(s2.total, s2.card.data(), c1, c2);
        const F qf = own + without_cards<F>(sp.total, sp.card.data(), c1, c2);
        row_diff(df1, s1.card.data(), m.mf1 + c1 * N, m.mf1 + c2 * N);
        row_diff(df2, s2.card.data(), m.mf2 + c1 * N, m.mf2 + c2 * N);
        result_at(out.unblocked, i) = static_cast<double>(joint<P>(df1, tf1, df2, tf2, qf, c1, c2));
        if (!any_part) continue;

        const F tha1 = without_cards<F>(ta1, a1, c1, c2) + r1h;
        const F tha2 = without_cards<F>(ta2, a2, c1, c2) + r2h;
        const F thb1 = (tb1 - as<F>(b1[c1])) - as<F>(b1[c2]);
        const F thb2 = (tb2 - as<F>(b2[c1])) - as<F>(b2[c2]);
        const F qa = without_cards<F>(tap, ap, c1, c2) + own;
        const F qb = (tbp - (as<F>(ap[c1]) - as<F>(gp[c1]))) - (as<F>(ap[c2]) - as<F>(gp[c2]));
        if (rows1) {
          row_diff(db1, b1, m.mb1 + c1 * N, m.mb1 + c2 * N);
          row_diff(da1, a1, m.ma1 + c1 * N, m.ma1 + c2 * N);
        }
        if (rows2) {
          row_diff(db2, b2, m.mb2 + c1 * N, m.mb2 + c2 * N);
          row_diff(da2, a2, m.ma2 + c1 * N, m.ma2 + c2 * N);
        }
        if (parts.against_first) {
          const F jbf = joint<P>(db1, thb1, df2, tf2, qb, c1, c2);
          const F jaf = joint<P>(da1, tha1, df2, tf2, qa, c1, c2);
          result_at(out.vs_first, i) = static_cast<double>((jbf + jaf) * half);
        }
        if (parts.against_second) {
          const F jfb = joint<P>(df1, tf1, db2, thb2, qb, c1, c2);
          const F jfa = joint<P>(df1, tf1, da2, tha2, qa, c1, c2);
          result_at(out.vs_second, i) = static_cast<double>((jfb + jfa) * half);
        }
        if (parts.against_both) {
          const F jbb = joint<P>(db1, thb1, db2, thb2, qb, c1, c2);
          const F jaa = joint<P>(da1, tha1, da2, tha2, qa, c1, c2);
          const F jab = joint<P>(da1, tha1, db2, thb2, qb, c1, c2);
          const F jba = joint<P>(db1, thb1, da2, tha2, qb, c1, c2);
          result_at(out.vs_both, i) =
              static_cast<double>(((jbb + ((jaa - jab) - jba)) / third) + (jbb + (((jba - jbb) + (jab - jbb)) * half)));
        }
      }

      // G is non-zero only at the cards of this group's combinations.
      for (std::size_t p = begin; p < end; ++p) {
        const ComboCards& c = cards_at(cc, order[p]);
        g1[c[0]] = g1[c[1]] = 0;
        g2[c[0]] = g2[c[1]] = 0;
        gp[c[0]] = gp[c[1]] = 0;
      }
      tg1 = tg2 = tgp = 0;
    }

    // B catches up with A before the next group.
    if (any_part) {
      for (std::size_t p = begin; p < end; ++p) {
        const std::uint16_t x = order[p];
        const float x1 = reach_f(r1, x);
        const float x2 = reach_f(r2, x);
        if (listed && x1 == 0.0f && x2 == 0.0f) continue;
        const ComboCards& c = cards_at(cc, x);
        add_pair(m.mb1, c, x1);
        add_pair(m.mb2, c, x2);
      }
    }
  }

  // Back to all zero. The group matrices are cleared at every combination the walk
  // entered (the same skip rule): exactly what was written, even when a list misses a
  // combination of non-zero reach.
  clear_full(m, layout, listed, r1, r2);
  if (any_part) {
    for (const std::uint16_t x : order) {
      if (listed && r1[x] == 0.0f && r2[x] == 0.0f) continue;
      const ComboCards& c = cc[x];
      clear_pair(m.ma1, c);
      clear_pair(m.mb1, c);
      clear_pair(m.ma2, c);
      clear_pair(m.mb2, c);
    }
  }
  scratch.finished();
}

// ---------------------------------------------------------------------------
// Member tables
// ---------------------------------------------------------------------------

template <unsigned T>
using Prec = std::conditional_t<T != 0, float, double>;

// Tuple bits: 8 card sums, 4 row differences, 2 products, 1 final combination.
template <unsigned Tuple>
void unblocked_of(const UnblockedKernelArgs& args) {
  unblocked_member<Prec<Tuple & 8>, Prec<Tuple & 4>, Prec<Tuple & 2>, Prec<Tuple & 1>>(args);
}
template <unsigned Tuple>
void showdown_of(const ShowdownKernelArgs& args) {
  showdown_member<Prec<Tuple & 8>, Prec<Tuple & 4>, Prec<Tuple & 2>, Prec<Tuple & 1>>(args);
}

constexpr UnblockedKernel UNBLOCKED_MEMBERS[16] = {
    unblocked_of<0b0000>,
    unblocked_of<0b0001>,
    unblocked_of<0b0010>,
    unblocked_of<0b0011>,
    unblocked_of<0b0100>,
    nullptr,
    unblocked_of<0b0110>,
    unblocked_of<0b0111>,
    unblocked_of<0b1000>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    unblocked_of<0b1110>,
    unblocked_of<0b1111>,
};
constexpr ShowdownKernel SHOWDOWN_MEMBERS[16] = {
    showdown_of<0b0000>,
    showdown_of<0b0001>,
    showdown_of<0b0010>,
    showdown_of<0b0011>,
    showdown_of<0b0100>,
    nullptr,
    showdown_of<0b0110>,
    showdown_of<0b0111>,
    showdown_of<0b1000>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    showdown_of<0b1110>,
    showdown_of<0b1111>,
};

}  // namespace

UnblockedKernel unblocked_reach_kernel(unsigned tuple) { return tuple < 16 ? UNBLOCKED_MEMBERS[tuple] : nullptr; }
ShowdownKernel showdown_reach_kernel(unsigned tuple) { return tuple < 16 ? SHOWDOWN_MEMBERS[tuple] : nullptr; }

}  // namespace kv

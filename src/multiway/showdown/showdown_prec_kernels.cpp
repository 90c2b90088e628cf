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

#include <bit>
#include <cstring>
#include <type_traits>

#include "common/fatal.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/showdown/showdown_live.h"
#include "multiway/showdown/showdown_prec.h"
#include "multiway/showdown/showdown_prec_ops.h"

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

// The same from a product already formed and the rows' entries at the hero cards
// (xa, xb of the first opponent's row, ya, yb of the second's).
template <class P, class F, class R>
inline F joint_at(P dot, R xa, R ya, R xb, R yb, F t1, F t2, F q) {
  const P e = (dot - as<P>(ya) * as<P>(xa)) - as<P>(yb) * as<P>(xb);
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

  // Running sums over the groups below the current one (B), and a hero group's own
  // sums (E, only for a group with a hero hand), whose pair matrices live in ma1 and
  // ma2 while its hands are served. The groups up to the hero's are B + E.
  alignas(32) S b1[N] = {}, b2[N] = {}, bp[N] = {};
  alignas(32) S e1[N] = {}, e2[N] = {}, ep[N] = {};
  S tb1 = 0, tb2 = 0, tbp = 0;
  S te1 = 0, te2 = 0, tep = 0;
  // Rows of the current hero hand over the full and below sets.
  alignas(32) R df1[N], df2[N], db1[N], db2[N];

  // One tie group's members (all of it, or its live members), in walk order.
  auto walk_group = [&](const std::uint16_t* members, std::size_t count) __attribute__((always_inline)) {
    bool has_hero = false;
    for (std::size_t p = 0; p < count && !has_hero; ++p) has_hero = slot_at(hero_map, members[p]) != NO_SLOT;

    if (!has_hero) {
      // No hand to serve: the group joins B.
      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t x = members[p];
        const float x1 = reach_f(r1, x);
        const float x2 = reach_f(r2, x);
        if (listed && x1 == 0.0f && x2 == 0.0f) continue;
        const ComboCards& c = cards_at(cc, x);
        const S v1 = as<S>(x1);
        const S v2 = as<S>(x2);
        add_at_cards(b1, tb1, c, v1);
        add_at_cards(b2, tb2, c, v2);
        add_at_cards(bp, tbp, c, v1 * v2);
        if (any_part) {
          add_pair(m.mb1, c, x1);
          add_pair(m.mb2, c, x2);
        }
      }
      return;
    }

    // A hero group: its own sums E first, which its hands read with B's.
    CardMask cards = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t x = members[p];
      const float x1 = reach_f(r1, x);
      const float x2 = reach_f(r2, x);
      if (listed && x1 == 0.0f && x2 == 0.0f) continue;
      const ComboCards& c = cards_at(cc, x);
      const S v1 = as<S>(x1);
      const S v2 = as<S>(x2);
      add_at_cards(e1, te1, c, v1);
      add_at_cards(e2, te2, c, v2);
      add_at_cards(ep, tep, c, v1 * v2);
      if (any_part) {
        add_pair(m.ma1, c, x1);
        add_pair(m.ma2, c, x2);
      }
      cards |= card_bit(c[0]) | card_bit(c[1]);
    }

    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t x = members[p];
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

      const F thb1 = without_cards<F>(tb1, b1, c1, c2);
      const F thb2 = without_cards<F>(tb2, b2, c1, c2);
      const F qb = without_cards<F>(tbp, bp, c1, c2);
      const F tha1 = thb1 + (without_cards<F>(te1, e1, c1, c2) + r1h);
      const F tha2 = thb2 + (without_cards<F>(te2, e2, c1, c2) + r2h);
      const F qa = qb + (without_cards<F>(tep, ep, c1, c2) + own);
      if (rows1) row_diff(db1, b1, m.mb1 + c1 * N, m.mb1 + c2 * N);
      if (rows2) row_diff(db2, b2, m.mb2 + c1 * N, m.mb2 + c2 * N);
      // E's rows at card k (zero away from the group's cards).
      auto own_row = [&](const S* es, const float* ma, Card k) {
        return (as<R>(es[k]) - as<R>(ma[c1 * N + k])) - as<R>(ma[c2 * N + k]);
      };
      // The products with E's rows, card by card in ascending order.
      P eb_f = 0, eb_s = 0, e1_b2 = 0, b1_e2 = 0, e1_e2 = 0;
      for (CardMask bits = cards; bits != 0; bits &= bits - 1) {
        const Card k = static_cast<Card>(std::countr_zero(bits));
        if (parts.against_first) eb_f += as<P>(own_row(e1, m.ma1, k)) * as<P>(df2[k]);
        if (parts.against_second) eb_s += as<P>(df1[k]) * as<P>(own_row(e2, m.ma2, k));
        if (parts.against_both) {
          const P x1 = as<P>(own_row(e1, m.ma1, k));
          const P x2 = as<P>(own_row(e2, m.ma2, k));
          e1_b2 += x1 * as<P>(db2[k]);
          b1_e2 += as<P>(db1[k]) * x2;
          e1_e2 += x1 * x2;
        }
      }
      // The rows of the groups up to the hero's at its own cards.
      R a1c1 = 0, a1c2 = 0, a2c1 = 0, a2c2 = 0;
      if (rows1) {
        a1c1 = db1[c1] + own_row(e1, m.ma1, c1);
        a1c2 = db1[c2] + own_row(e1, m.ma1, c2);
      }
      if (rows2) {
        a2c1 = db2[c1] + own_row(e2, m.ma2, c1);
        a2c2 = db2[c2] + own_row(e2, m.ma2, c2);
      }
      if (parts.against_first) {
        const P dot = dot52<P>(db1, df2);
        const F jbf = joint_at<P>(dot, db1[c1], df2[c1], db1[c2], df2[c2], thb1, tf2, qb);
        const F jaf = joint_at<P>(dot + eb_f, a1c1, df2[c1], a1c2, df2[c2], tha1, tf2, qa);
        result_at(out.vs_first, i) = static_cast<double>((jbf + jaf) * half);
      }
      if (parts.against_second) {
        const P dot = dot52<P>(df1, db2);
        const F jfb = joint_at<P>(dot, df1[c1], db2[c1], df1[c2], db2[c2], tf1, thb2, qb);
        const F jfa = joint_at<P>(dot + eb_s, df1[c1], a2c1, df1[c2], a2c2, tf1, tha2, qa);
        result_at(out.vs_second, i) = static_cast<double>((jfb + jfa) * half);
      }
      if (parts.against_both) {
        const P bb = dot52<P>(db1, db2);
        const P ab = bb + e1_b2;
        const P ba = bb + b1_e2;
        const P aa = ab + (b1_e2 + e1_e2);
        const F jbb = joint_at<P>(bb, db1[c1], db2[c1], db1[c2], db2[c2], thb1, thb2, qb);
        const F jaa = joint_at<P>(aa, a1c1, a2c1, a1c2, a2c2, tha1, tha2, qa);
        const F jab = joint_at<P>(ab, a1c1, db2[c1], a1c2, db2[c2], tha1, thb2, qb);
        const F jba = joint_at<P>(ba, db1[c1], a2c1, db1[c2], a2c2, thb1, tha2, qb);
        result_at(out.vs_both, i) =
            static_cast<double>(((jbb + ((jaa - jab) - jba)) / third) + (jbb + (((jba - jbb) + (jab - jbb)) * half)));
      }
    }

    // E joins B card by card and goes back to zero (it is zero at every other card).
    for (CardMask bits = cards; bits != 0; bits &= bits - 1) {
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(bits));
      b1[k] += e1[k];
      b2[k] += e2[k];
      bp[k] += ep[k];
      e1[k] = e2[k] = ep[k] = 0;
    }
    tb1 += te1;
    tb2 += te2;
    tbp += tep;
    te1 = te2 = tep = 0;
    if (any_part) {
      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t x = members[p];
        const float x1 = reach_f(r1, x);
        const float x2 = reach_f(r2, x);
        if (listed && x1 == 0.0f && x2 == 0.0f) continue;
        const ComboCards& c = cards_at(cc, x);
        add_pair(m.mb1, c, x1);
        add_pair(m.mb2, c, x2);
        clear_pair(m.ma1, c);
        clear_pair(m.ma2, c);
      }
    }
  };

  // Listed reaches: the walk visits only the live combinations (showdown_live.h).
  const bool live_walk = listed && live_walk_possible(ranking, hero_map);
  LiveCombos live;
  if (live_walk) {
    collect_live(ranking, layout.first_live, layout.second_live, hero_map, live);
    for_each_live_group(ranking, live, walk_group);
  } else {
    for (std::size_t g = 0; g < groups; ++g) {
      const auto [begin, end] = group_range(starts, order.size(), g);
      walk_group(order.data() + begin, end - begin);
    }
  }

  // Back to all zero. The matrices of the groups below are cleared at every combination
  // the walk entered (the same skip rule): exactly what was written, even when a list
  // misses a combination of non-zero reach; each hero group cleared its own.
  clear_full(m, layout, listed, r1, r2);
  if (any_part) {
    const std::span<const std::uint16_t> visited =
        live_walk ? std::span<const std::uint16_t>(live.combo, live.count) : order;
    for (const std::uint16_t x : visited) {
      if (listed && r1[x] == 0.0f && r2[x] == 0.0f) continue;
      const ComboCards& c = cc[x];
      clear_pair(m.mb1, c);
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

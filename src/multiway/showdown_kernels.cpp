// Two-opponent reach kernels. With two opponents the compatible holdings are pairs
// (h1, h2) that avoid the hero hand H = (a, b) and each other. Their weight is
//   J = U1 * U2 - (sum over cards k not in H of pairs sharing k, minus D)
// where U are the one-opponent unblocked weights, the per-card pair count is
// R1[k] * R2[k] with R[k] = S[k] - P[a][k] - P[b][k] (the opponent's reach on
// holdings with card k and no hero card, from 52x52 pair matrices), and D is the
// weight of both opponents holding the very same combination (counted at both of
// its cards). Restricting an opponent to tie groups weaker than, or up to, the hero's
// group gives the showdown shares.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "common/scratch.h"
#include "multiway/showdown.h"
#include "multiway/showdown_checks.h"

namespace kv {

using namespace showdown_detail;

namespace {

constexpr std::size_t N = NUM_CARDS;

// ---------------------------------------------------------------------------
// 52-wide row operations, four doubles at a time (52 = 13 x 4).
// ---------------------------------------------------------------------------

using V4 = double __attribute__((vector_size(32)));

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer checks a 32-byte copy through its slow range path, which made these
// kernels most of the sanitized run; four 8-byte accesses take its fast path. The
// arithmetic is the same.
inline V4 load4(const double* p) { return V4{p[0], p[1], p[2], p[3]}; }
inline void store4(double* p, V4 v) {
  p[0] = v[0];
  p[1] = v[1];
  p[2] = v[2];
  p[3] = v[3];
}
#else
inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
#endif

// out[k] = x[k] - y[k]
inline void sub_rows(double* out, const double* x, const double* y) {
  for (std::size_t k = 0; k < N; k += 4) store4(out + k, load4(x + k) - load4(y + k));
}

// The weight left after taking out both hero cards: (total - s[a]) - s[b].
inline double without_cards(double total, const double* s, Card a, Card b) { return (total - s[a]) - s[b]; }

// Adds x at both cards of c and to the total.
inline void add_at_cards(double* s, double& total, const ComboCards& c, double x) {
  s[c[0]] += x;
  s[c[1]] += x;
  total += x;
}

// ---------------------------------------------------------------------------
// Fused rows and products of one hero hand
// ---------------------------------------------------------------------------

// The operands of one row difference: row[k] = (s[k] - pa[k]) - pb[k], pa and pb the
// pair-matrix rows of the two hero cards.
struct RowSource {
  const double* s;
  const double* pa;
  const double* pb;
};

inline V4 row4(const RowSource& r, std::size_t k) { return (load4(r.s + k) - load4(r.pa + k)) - load4(r.pb + k); }
inline double row_at(const RowSource& r, Card c) { return (r.s[c] - r.pa[c]) - r.pb[c]; }
inline double lanes(V4 acc) { return (acc[0] + acc[1]) + (acc[2] + acc[3]); }

// The rows a hero hand needs: every holding of each opponent (all1, all2), the groups
// below the hero's (b1, b2) and the groups up to it (a1, a2).
struct HeroRows {
  RowSource all1, all2, b1, a1, b2, a2;
};

// The dot products of one hero hand in a single pass over the 52 cards, without
// storing a row: all1.all2 always; b1.all2 and a1.all2 (VsFirst); all1.b2 and all1.a2
// (VsSecond); b1.b2, a1.a2, a1.b2 and b1.a2 (VsBoth). Each lane of each product adds
// its products in ascending card order (lane j takes k = j mod 4), then the lanes are
// summed (lane0 + lane1) + (lane2 + lane3). Fixed order, so every thread and every
// run gives the same bits.
struct HeroDots {
  double all = 0.0;
  double b1_all2 = 0.0, a1_all2 = 0.0;
  double all1_b2 = 0.0, all1_a2 = 0.0;
  double bb = 0.0, aa = 0.0, ab = 0.0, ba = 0.0;
};

template <bool VsFirst, bool VsSecond, bool VsBoth>
inline HeroDots hero_dots(const HeroRows& r) {
  constexpr bool rows1 = VsFirst || VsBoth;
  constexpr bool rows2 = VsSecond || VsBoth;
  const V4 z = {0.0, 0.0, 0.0, 0.0};
  V4 all = z, b1_all2 = z, a1_all2 = z, all1_b2 = z, all1_a2 = z, bb = z, aa = z, ab = z, ba = z;
  for (std::size_t k = 0; k < N; k += 4) {
    const V4 x1 = row4(r.all1, k);
    const V4 x2 = row4(r.all2, k);
    all += x1 * x2;
    V4 xb1 = z, xa1 = z, xb2 = z, xa2 = z;
    if constexpr (rows1) {
      xb1 = row4(r.b1, k);
      xa1 = row4(r.a1, k);
    }
    if constexpr (rows2) {
      xb2 = row4(r.b2, k);
      xa2 = row4(r.a2, k);
    }
    if constexpr (VsFirst) {
      b1_all2 += xb1 * x2;
      a1_all2 += xa1 * x2;
    }
    if constexpr (VsSecond) {
      all1_b2 += x1 * xb2;
      all1_a2 += x1 * xa2;
    }
    if constexpr (VsBoth) {
      bb += xb1 * xb2;
      aa += xa1 * xa2;
      ab += xa1 * xb2;
      ba += xb1 * xa2;
    }
  }
  HeroDots d;
  d.all = lanes(all);
  if constexpr (VsFirst) {
    d.b1_all2 = lanes(b1_all2);
    d.a1_all2 = lanes(a1_all2);
  }
  if constexpr (VsSecond) {
    d.all1_b2 = lanes(all1_b2);
    d.all1_a2 = lanes(all1_a2);
  }
  if constexpr (VsBoth) {
    d.bb = lanes(bb);
    d.aa = lanes(aa);
    d.ab = lanes(ab);
    d.ba = lanes(ba);
  }
  return d;
}

// J(X, Y) from the product of the two rows, the unblocked weights of both opponents
// over their sets and the identical-holding term of the smaller set; the hero-card
// entries of each row come from its sources.
inline double joint_of(double dot, const RowSource& x1, double ux1, const RowSource& y2, double uy2, double d, Card a,
                       Card b) {
  return ux1 * uy2 - ((((dot - row_at(x1, a) * row_at(y2, a)) - row_at(x1, b) * row_at(y2, b)) - d));
}

// J(all, all) of hero hand (a, b) holding reaches own1, own2 itself.
inline double joint_all(const JointSums& sums, const PairMatrices& m, Card a, Card b, double own1, double own2) {
  const CardSums& s1 = *sums.first;
  const CardSums& s2 = *sums.second;
  const CardSums& s12 = *sums.product;
  const double u1 = without_cards(s1.total, s1.card.data(), a, b) + own1;
  const double u2 = without_cards(s2.total, s2.card.data(), a, b) + own2;
  const double d = own1 * own2 + without_cards(s12.total, s12.card.data(), a, b);
  const RowSource x1{s1.card.data(), m.p1 + a * N, m.p1 + b * N};
  const RowSource x2{s2.card.data(), m.p2 + a * N, m.p2 + b * N};
  const HeroRows r{x1, x2, x1, x1, x2, x2};
  return joint_of(hero_dots<false, false, false>(r).all, x1, u1, x2, u2, d, a, b);
}

// ---------------------------------------------------------------------------
// Per-thread scratch
// ---------------------------------------------------------------------------

using PairSlot = ThreadScratch<PairScratch>;

// Borrows the calling thread's pair matrices for one kernel call. A kernel that
// completes clears exactly the entries it wrote and then calls finished(); when the
// call ends any other way (an internal error thrown mid-walk) the destructor clears
// every matrix, so no half-written sums can leak into a later call on this thread.
// The clear runs before the borrow mark is dropped.
class BorrowedPairs {
 public:
  BorrowedPairs() : guard_(PairSlot::borrow("pair scratch")) {
    if (!guard_->m) guard_->m = std::make_unique<PairMatrices>();
    m_ = guard_->m.get();
  }
  ~BorrowedPairs() {
    if (!finished_) std::memset(static_cast<void*>(m_), 0, sizeof(PairMatrices));
  }
  BorrowedPairs(const BorrowedPairs&) = delete;
  BorrowedPairs& operator=(const BorrowedPairs&) = delete;

  PairMatrices& m() const { return *m_; }
  void finished() { finished_ = true; }

 private:
  PairSlot::Guard guard_;
  PairMatrices* m_ = nullptr;
  bool finished_ = false;
};

inline void add_pair(double* m, const ComboCards& c, double x) {
  m[c[0] * N + c[1]] += x;
  m[c[1] * N + c[0]] += x;
}
inline void clear_pair(double* m, const ComboCards& c) {
  m[c[0] * N + c[1]] = 0.0;
  m[c[1] * N + c[0]] = 0.0;
}

// The running sums of a hero group: A (groups up to it) and B (groups below it).
struct GroupSums {
  const double* sa1;
  const double* sa2;
  const double* sa12;
  const double* sb1;
  const double* sb2;
  const double* sb12;
  double wa1, wa2, wa12, wb1, wb2, wb12;
};

// Unblocked weight and the asked shares of hero hand (a, b) at hero position i, with
// every sum in a fixed order.
template <bool VsFirst, bool VsSecond, bool VsBoth>
void hero_shares(const JointSums& sums, const PairMatrices& m, const GroupSums& g, Card a, Card b, double own1,
                 double own2, std::size_t i, ShowdownShares& shares) {
  const CardSums& s1 = *sums.first;
  const CardSums& s2 = *sums.second;
  const CardSums& s12 = *sums.product;
  const double u1 = without_cards(s1.total, s1.card.data(), a, b) + own1;
  const double u2 = without_cards(s2.total, s2.card.data(), a, b) + own2;
  const double d = own1 * own2 + without_cards(s12.total, s12.card.data(), a, b);
  const HeroRows r{{s1.card.data(), m.p1 + a * N, m.p1 + b * N}, {s2.card.data(), m.p2 + a * N, m.p2 + b * N},
                   {g.sb1, m.pb1 + a * N, m.pb1 + b * N},        {g.sa1, m.pa1 + a * N, m.pa1 + b * N},
                   {g.sb2, m.pb2 + a * N, m.pb2 + b * N},        {g.sa2, m.pa2 + a * N, m.pa2 + b * N}};
  const HeroDots dots = hero_dots<VsFirst, VsSecond, VsBoth>(r);
  result_at(shares.unblocked, i) = joint_of(dots.all, r.all1, u1, r.all2, u2, d, a, b);
  if constexpr (VsFirst || VsSecond || VsBoth) {
    const double own12 = own1 * own2;
    const double ub1 = without_cards(g.wb1, g.sb1, a, b);
    const double ua1 = without_cards(g.wa1, g.sa1, a, b) + own1;
    const double ub2 = without_cards(g.wb2, g.sb2, a, b);
    const double ua2 = without_cards(g.wa2, g.sa2, a, b) + own2;
    const double db = without_cards(g.wb12, g.sb12, a, b);
    const double da = without_cards(g.wa12, g.sa12, a, b) + own12;
    if constexpr (VsFirst) {
      result_at(shares.vs_first, i) = (joint_of(dots.b1_all2, r.b1, ub1, r.all2, u2, db, a, b) +
                                       joint_of(dots.a1_all2, r.a1, ua1, r.all2, u2, da, a, b)) *
                                      0.5;
    }
    if constexpr (VsSecond) {
      result_at(shares.vs_second, i) = (joint_of(dots.all1_b2, r.all1, u1, r.b2, ub2, db, a, b) +
                                        joint_of(dots.all1_a2, r.all1, u1, r.a2, ua2, da, a, b)) *
                                       0.5;
    }
    if constexpr (VsBoth) {
      const double jbb = joint_of(dots.bb, r.b1, ub1, r.b2, ub2, db, a, b);
      const double jaa = joint_of(dots.aa, r.a1, ua1, r.a2, ua2, da, a, b);
      const double jab = joint_of(dots.ab, r.a1, ua1, r.b2, ub2, db, a, b);
      const double jba = joint_of(dots.ba, r.b1, ub1, r.a2, ua2, db, a, b);
      result_at(shares.vs_both, i) = (jbb + ((jaa - jab) - jba)) / 3.0 + (jbb + ((jab - jbb) + (jba - jbb)) * 0.5);
    }
  }
}

using HeroSharesFn = void (*)(const JointSums&, const PairMatrices&, const GroupSums&, Card, Card, double, double,
                              std::size_t, ShowdownShares&);

// The member for a set of asked parts (bit 0 first, bit 1 second, bit 2 both).
HeroSharesFn hero_shares_for(unsigned bits) {
  static constexpr HeroSharesFn table[8] = {hero_shares<false, false, false>, hero_shares<true, false, false>,
                                            hero_shares<false, true, false>,  hero_shares<true, true, false>,
                                            hero_shares<false, false, true>,  hero_shares<true, false, true>,
                                            hero_shares<false, true, true>,   hero_shares<true, true, true>};
  return table[bits & 7u];
}

void fill_opponent_pairs(PairMatrices& m, const ReachLists& lists, bool listed, std::span<const double> first,
                         std::span<const double> second) {
  if (listed) {
    add_pair_sums_listed(m.p1, first, lists.first_live);
    add_pair_sums_listed(m.p2, second, lists.second_live);
  } else {
    add_pair_sums(m.p1, first);
    add_pair_sums(m.p2, second);
  }
}

void clear_opponent_pairs(PairMatrices& m, const ReachLists& lists, bool listed, std::span<const double> first,
                          std::span<const double> second) {
  if (listed) {
    clear_pair_sums_listed(m.p1, lists.first_live);
    clear_pair_sums_listed(m.p2, lists.second_live);
  } else {
    clear_pair_sums(m.p1, first);
    clear_pair_sums(m.p2, second);
  }
}

}  // namespace

bool pair_scratch_is_clear() {
  if (PairSlot::in_use()) return false;
  auto guard = PairSlot::borrow("pair scratch");
  if (!guard->m) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(guard->m.get());
  for (std::size_t i = 0; i < sizeof(PairMatrices); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pair-matrix routines
// ---------------------------------------------------------------------------

void add_pair_sums(double* matrix, std::span<const double> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t h = 0; h < reach.size(); ++h) {
    const double x = reach[h];
    if (x == 0.0) continue;
    add_pair(matrix, cards_at(cc, h), x);
  }
}

void add_pair_sums_listed(double* matrix, std::span<const double> reach, std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (const std::uint16_t h : list) {
    const double x = reach_at(reach, h);
    if (x == 0.0) continue;
    add_pair(matrix, cards_at(cc, h), x);
  }
}

void clear_pair_sums(double* matrix, std::span<const double> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t h = 0; h < reach.size(); ++h) {
    if (reach[h] == 0.0) continue;
    clear_pair(matrix, cards_at(cc, h));
  }
}

void clear_pair_sums_listed(double* matrix, std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (const std::uint16_t h : list) clear_pair(matrix, cards_at(cc, h));
}

// ---------------------------------------------------------------------------
// Joint unblocked weight
// ---------------------------------------------------------------------------

void joint_unblocked_reach(const ReachLists& lists, std::span<const double> first, std::span<const double> second,
                           std::span<const std::uint16_t> hero, CardMask dead, const JointSums& sums,
                           std::span<double> result) {
  if (result.size() < hero.size()) beyond_result(hero.size() - 1, result.size());
  const bool listed = lists.listed();
  const ComboCards* cc = COMBO_CARDS.data();

  BorrowedPairs scratch;
  PairMatrices& m = scratch.m();
  fill_opponent_pairs(m, lists, listed, first, second);

  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::uint16_t h = hero[i];
    const auto [a, b] = cards_at(cc, h);
    if (dead & (card_bit(a) | card_bit(b))) continue;
    result[i] = joint_all(sums, m, a, b, reach_at(first, h), reach_at(second, h));
  }

  clear_opponent_pairs(m, lists, listed, first, second);
  scratch.finished();
}

// ---------------------------------------------------------------------------
// Joint showdown shares
// ---------------------------------------------------------------------------

void joint_showdown_reach(const ReachLists& lists, bool listed, std::span<const double> first,
                          std::span<const double> second, const RiverRanking& ranking,
                          std::span<const std::uint32_t> slot, bool shares_wanted, const JointSums& sums,
                          ShowdownShares& shares, ShowdownParts parts) {
  const ComboCards* cc = COMBO_CARDS.data();
  const std::span<const std::uint16_t> order(ranking.order);
  const std::span<const std::uint32_t> starts(ranking.group_start);
  const std::size_t groups = ranking.group_count();
  const HeroSharesFn hero_fn =
      hero_shares_for(shares_wanted ? (unsigned{parts.against_first} | (unsigned{parts.against_second} << 1) |
                                       (unsigned{parts.against_both} << 2))
                                    : 0u);
  // The group matrices of an opponent are read only for the shares that restrict him
  // to the groups below or up to the hero's; the others are never written.
  const bool groups1 = shares_wanted && (parts.against_first || parts.against_both);
  const bool groups2 = shares_wanted && (parts.against_second || parts.against_both);

  // Listed reaches: the walk visits only the combinations of the two live lists and
  // those the slot map names, in strength order. Every other combination has zero
  // reach for both opponents and no hero slot, so it adds nothing and asks for nothing.
  const bool live_walk = listed && ranking.position_of.size() == NUM_COMBOS && slot.size() >= NUM_COMBOS &&
                         !starts.empty() && order.size() <= NUM_COMBOS &&
                         ranking.starts_mask.size() == (order.size() + 63) / 64;
  std::uint16_t live[NUM_COMBOS];
  std::uint16_t live_at[NUM_COMBOS];  // their positions in order
  std::size_t live_count = 0;
  if (live_walk) {
    constexpr std::size_t WORDS = (NUM_COMBOS + 63) / 64;
    std::uint64_t marked[WORDS] = {};
    const std::uint16_t* pos = ranking.position_of.data();
    auto mark = [&](std::size_t h) {
      const std::uint16_t p = pos[h];
      if (p >= order.size()) return;  // blocked by the board
      marked[p >> 6] |= std::uint64_t{1} << (p & 63);
    };
    for (const std::span<const std::uint16_t> list : {lists.first_live, lists.second_live})
      for (const std::uint16_t h : list) {
        if (h >= NUM_COMBOS) [[unlikely]]
          combo_out_of_range(h);
        mark(h);
      }
    // The slot map's named combinations, eight entries per compare.
    const std::uint32_t* sl = slot.data();
    const __m256i none = _mm256_set1_epi32(-1);
    std::size_t h = 0;
    for (; h + 8 <= NUM_COMBOS; h += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sl + h));
      unsigned named =
          ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, none)))) & 0xFFu;
      for (; named != 0; named &= named - 1) mark(h + static_cast<std::size_t>(std::countr_zero(named)));
    }
    for (; h < NUM_COMBOS; ++h)
      if (sl[h] != NO_SLOT) mark(h);
    for (std::size_t w = 0; w < WORDS; ++w)
      for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        const std::size_t p = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        live_at[live_count] = static_cast<std::uint16_t>(p);
        live[live_count++] = order[p];
      }
  }

  BorrowedPairs scratch;
  PairMatrices& m = scratch.m();
  fill_opponent_pairs(m, lists, listed, first, second);

  // Running sums over the groups walked so far (A), the hero group's own sums (E),
  // and the strictly weaker sums (B = A - E) of a hero group.
  alignas(32) double sa1[N] = {}, sa2[N] = {}, sa12[N] = {};
  alignas(32) double se1[N] = {}, se2[N] = {}, se12[N] = {};
  alignas(32) double sb1[N], sb2[N], sb12[N];
  double wa1 = 0.0, wa2 = 0.0, wa12 = 0.0;
  double te1 = 0.0, te2 = 0.0, te12 = 0.0;

  // One tie group's members (all of it, or its live members), in walk order; inlined at
  // both calls so that the running totals stay in registers.
  auto walk_group = [&](const std::uint16_t* members, std::size_t count) __attribute__((always_inline)) {
    bool has_hero = false;
    for (std::size_t p = 0; p < count && !has_hero; ++p) has_hero = slot_at(slot, members[p]) != NO_SLOT;

    // First pass: this group joins A (and E when it holds a hero hand).
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t h = members[p];
      const double x1 = reach_at(first, h);
      const double x2 = reach_at(second, h);
      if (listed && x1 == 0.0 && x2 == 0.0) continue;
      const ComboCards& c = cards_at(cc, h);
      const double x12 = x1 * x2;
      add_at_cards(sa1, wa1, c, x1);
      add_at_cards(sa2, wa2, c, x2);
      add_at_cards(sa12, wa12, c, x12);
      if (groups1) add_pair(m.pa1, c, x1);
      if (groups2) add_pair(m.pa2, c, x2);
      if (has_hero) {
        add_at_cards(se1, te1, c, x1);
        add_at_cards(se2, te2, c, x2);
        add_at_cards(se12, te12, c, x12);
      }
    }

    if (has_hero) {
      sub_rows(sb1, sa1, se1);
      sub_rows(sb2, sa2, se2);
      sub_rows(sb12, sa12, se12);
      const GroupSums group{sa1, sa2, sa12, sb1, sb2, sb12, wa1, wa2, wa12, wa1 - te1, wa2 - te2, wa12 - te12};

      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t h = members[p];
        const std::uint32_t i = slot_at(slot, h);
        if (i == NO_SLOT) continue;
        const auto [a, b] = cards_at(cc, h);
        const double own1 = reach_at(first, h);
        const double own2 = reach_at(second, h);

        hero_fn(sums, m, group, a, b, own1, own2, i, shares);
      }

      // E is only ever non-zero at this group's cards: clear those, not whole rows.
      for (std::size_t p = 0; p < count; ++p) {
        const ComboCards& c = cards_at(cc, members[p]);
        se1[c[0]] = se1[c[1]] = 0.0;
        se2[c[0]] = se2[c[1]] = 0.0;
        se12[c[0]] = se12[c[1]] = 0.0;
      }
      te1 = 0.0;
      te2 = 0.0;
      te12 = 0.0;
    }

    // Last pass: B catches up with A before the next group.
    if (groups1 || groups2) {
      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t h = members[p];
        const double x1 = reach_at(first, h);
        const double x2 = reach_at(second, h);
        if (listed && x1 == 0.0 && x2 == 0.0) continue;
        const ComboCards& c = cards_at(cc, h);
        if (groups1) add_pair(m.pb1, c, x1);
        if (groups2) add_pair(m.pb2, c, x2);
      }
    }
  };

  if (live_walk) {
    // Two live positions p < q share a group when no group starts in (p, q].
    const std::uint64_t* sm = ranking.starts_mask.data();
    auto starts_between = [sm](std::size_t p, std::size_t q) {
      const std::size_t lo = p + 1;
      for (std::size_t w = lo >> 6; w <= q >> 6; ++w) {
        std::uint64_t bits = sm[w];
        if (w == lo >> 6) bits &= ~std::uint64_t{0} << (lo & 63);
        if (w == q >> 6 && (q & 63) != 63) bits &= (std::uint64_t{1} << ((q & 63) + 1)) - 1;
        if (bits != 0) return true;
      }
      return false;
    };
    for (std::size_t p = 0; p < live_count;) {
      std::size_t end = p + 1;
      while (end < live_count && !starts_between(live_at[end - 1], live_at[end])) ++end;
      walk_group(live + p, end - p);
      p = end;
    }
  } else {
    for (std::size_t g = 0; g < groups; ++g) {
      const auto [begin, end] = group_range(starts, order.size(), g);
      walk_group(order.data() + begin, end - begin);
    }
  }

  // Back to all zero. The group matrices are cleared at every combination the walk
  // visited (the same skip rule), which covers every entry written even when a live
  // list misses a combination of non-zero reach.
  clear_opponent_pairs(m, lists, listed, first, second);
  if (groups1 || groups2) {
    const std::span<const std::uint16_t> visited = live_walk ? std::span<const std::uint16_t>(live, live_count) : order;
    for (const std::uint16_t h : visited) {
      if (listed && reach_at(first, h) == 0.0 && reach_at(second, h) == 0.0) continue;
      const ComboCards& c = cards_at(cc, h);
      if (groups1) {
        clear_pair(m.pa1, c);
        clear_pair(m.pb1, c);
      }
      if (groups2) {
        clear_pair(m.pa2, c);
        clear_pair(m.pb2, c);
      }
    }
  }
  scratch.finished();
}

}  // namespace kv

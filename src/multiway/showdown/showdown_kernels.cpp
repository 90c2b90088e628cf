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
#include <memory>

#include "common/scratch.h"
#include "multiway/showdown/showdown.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/showdown/showdown_live.h"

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

// A row over every holding of one opponent, whose first difference s[k] - pa[k] is
// formed once per call for each card a (the opponent's QRows): row[k] = q[k] - pb[k],
// the same value as RowSource's (s[k] - pa[k]) - pb[k].
struct QRow {
  const double* q;
  const double* pb;
};

inline V4 row4(const QRow& r, std::size_t k) { return load4(r.q + k) - load4(r.pb + k); }
inline double row_at(const QRow& r, Card c) { return r.q[c] - r.pb[c]; }
inline double lanes(V4 acc) { return (acc[0] + acc[1]) + (acc[2] + acc[3]); }

// The dense rows a hero hand needs: every holding of each opponent (all1, all2) and
// the groups strictly below the hero's (b1, b2). The rows of the groups up to the
// hero's are b plus the hero group's own row e, which is zero away from the cards of
// the group's holdings; their products are b's plus a short sum over those cards.
struct HeroRows {
  QRow all1, all2;
  RowSource b1, b2;
};

// The dense dot products of one hero hand in a single pass over the 52 cards, without
// storing a row: all1.all2 always; b1.all2 (VsFirst); all1.b2 (VsSecond); b1.b2
// (VsBoth). Each lane of each product adds its products in ascending card order (lane
// j takes k = j mod 4), then the lanes are summed (lane0 + lane1) + (lane2 + lane3).
// Fixed order, so every thread and every run gives the same bits.
struct HeroDots {
  double all = 0.0;
  double b1_all2 = 0.0;
  double all1_b2 = 0.0;
  double bb = 0.0;
};

template <bool VsFirst, bool VsSecond, bool VsBoth>
inline HeroDots hero_dots(const HeroRows& r) {
  const V4 z = {0.0, 0.0, 0.0, 0.0};
  V4 all = z, b1_all2 = z, all1_b2 = z, bb = z;
  for (std::size_t k = 0; k < N; k += 4) {
    const V4 x1 = row4(r.all1, k);
    const V4 x2 = row4(r.all2, k);
    all += x1 * x2;
    V4 xb1 = z, xb2 = z;
    if constexpr (VsFirst || VsBoth) xb1 = row4(r.b1, k);
    if constexpr (VsSecond || VsBoth) xb2 = row4(r.b2, k);
    if constexpr (VsFirst) b1_all2 += xb1 * x2;
    if constexpr (VsSecond) all1_b2 += x1 * xb2;
    if constexpr (VsBoth) bb += xb1 * xb2;
  }
  HeroDots d;
  d.all = lanes(all);
  if constexpr (VsFirst) d.b1_all2 = lanes(b1_all2);
  if constexpr (VsSecond) d.all1_b2 = lanes(all1_b2);
  if constexpr (VsBoth) d.bb = lanes(bb);
  return d;
}

// J(X, Y) from the product of the two rows, the unblocked weights of both opponents
// over their sets and the identical-holding term of the smaller set; xa, ya, xb and yb
// are the rows' entries at the hero's cards, whose products the full product holds.
inline double joint_at(double dot, double xa, double ya, double xb, double yb, double ux1, double uy2, double d) {
  return ux1 * uy2 - ((((dot - xa * ya) - xb * yb) - d));
}
// The same with the hero-card entries of each row from its sources.
template <class X, class Y>
inline double joint_of(double dot, const X& x1, double ux1, const Y& y2, double uy2, double d, Card a, Card b) {
  return joint_at(dot, row_at(x1, a), row_at(y2, a), row_at(x1, b), row_at(y2, b), ux1, uy2, d);
}

// J(all, all) of hero hand (a, b) holding reaches own1, own2 itself.
inline double joint_all(const JointSums& sums, const PairMatrices& m, Card a, Card b, double own1, double own2) {
  const CardSums& s1 = *sums.first;
  const CardSums& s2 = *sums.second;
  const CardSums& s12 = *sums.product;
  const double u1 = without_cards(s1.total, s1.card.data(), a, b) + own1;
  const double u2 = without_cards(s2.total, s2.card.data(), a, b) + own2;
  const double d = own1 * own2 + without_cards(s12.total, s12.card.data(), a, b);
  const QRow x1{sums.q1 + a * N, m.p1 + b * N};
  const QRow x2{sums.q2 + a * N, m.p2 + b * N};
  const RowSource unused{s1.card.data(), m.p1 + a * N, m.p1 + b * N};
  const HeroRows r{x1, x2, unused, unused};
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

// The sums a hero group's hands read: those of the groups strictly below it (B) and
// the group's own (E), whose pair matrices are pe1 and pe2; cards marks every card
// of the group's visited holdings (E is zero at every other card).
struct GroupSums {
  const double* sb1;
  const double* sb2;
  const double* sb12;
  const double* se1;
  const double* se2;
  const double* se12;
  const double* pe1;
  const double* pe2;
  double wb1, wb2, wb12, te1, te2, te12;
  CardMask cards;
};

// Unblocked weight and the asked shares of hero hand (a, b) at hero position i, with
// every sum in a fixed order. The groups up to the hero's are B + E: each product of
// an up-to row is B's product plus the products with E's row over the group's cards.
template <bool VsFirst, bool VsSecond, bool VsBoth>
void hero_shares(const JointSums& sums, const PairMatrices& m, const GroupSums& g, Card a, Card b, double own1,
                 double own2, std::size_t i, ShowdownShares& shares) {
  const CardSums& s1 = *sums.first;
  const CardSums& s2 = *sums.second;
  const CardSums& s12 = *sums.product;
  const double u1 = without_cards(s1.total, s1.card.data(), a, b) + own1;
  const double u2 = without_cards(s2.total, s2.card.data(), a, b) + own2;
  const double d = own1 * own2 + without_cards(s12.total, s12.card.data(), a, b);
  const HeroRows r{{sums.q1 + a * N, m.p1 + b * N},
                   {sums.q2 + a * N, m.p2 + b * N},
                   {g.sb1, m.pb1 + a * N, m.pb1 + b * N},
                   {g.sb2, m.pb2 + a * N, m.pb2 + b * N}};
  const HeroDots dots = hero_dots<VsFirst, VsSecond, VsBoth>(r);
  result_at(shares.unblocked, i) = joint_of(dots.all, r.all1, u1, r.all2, u2, d, a, b);
  if constexpr (VsFirst || VsSecond || VsBoth) {
    const double ub1 = without_cards(g.wb1, g.sb1, a, b);
    const double ub2 = without_cards(g.wb2, g.sb2, a, b);
    const double db = without_cards(g.wb12, g.sb12, a, b);
    const double ua1 = ub1 + (without_cards(g.te1, g.se1, a, b) + own1);
    const double ua2 = ub2 + (without_cards(g.te2, g.se2, a, b) + own2);
    const double da = db + (without_cards(g.te12, g.se12, a, b) + own1 * own2);
    const RowSource e1{g.se1, g.pe1 + a * N, g.pe1 + b * N};
    const RowSource e2{g.se2, g.pe2 + a * N, g.pe2 + b * N};
    // The products with E's rows, card by card in ascending order.
    double e1_all2 = 0.0, all1_e2 = 0.0, e1_b2 = 0.0, b1_e2 = 0.0, e1_e2 = 0.0;
    for (CardMask bits = g.cards; bits != 0; bits &= bits - 1) {
      const Card k = static_cast<Card>(std::countr_zero(bits));
      if constexpr (VsFirst) e1_all2 += row_at(e1, k) * row_at(r.all2, k);
      if constexpr (VsSecond) all1_e2 += row_at(r.all1, k) * row_at(e2, k);
      if constexpr (VsBoth) {
        const double x1 = row_at(e1, k);
        const double x2 = row_at(e2, k);
        e1_b2 += x1 * row_at(r.b2, k);
        b1_e2 += row_at(r.b1, k) * x2;
        e1_e2 += x1 * x2;
      }
    }
    if constexpr (VsFirst) {
      const double ja = joint_at(dots.b1_all2 + e1_all2, row_at(r.b1, a) + row_at(e1, a), row_at(r.all2, a),
                                 row_at(r.b1, b) + row_at(e1, b), row_at(r.all2, b), ua1, u2, da);
      result_at(shares.vs_first, i) = (joint_of(dots.b1_all2, r.b1, ub1, r.all2, u2, db, a, b) + ja) * 0.5;
    }
    if constexpr (VsSecond) {
      const double ja = joint_at(dots.all1_b2 + all1_e2, row_at(r.all1, a), row_at(r.b2, a) + row_at(e2, a),
                                 row_at(r.all1, b), row_at(r.b2, b) + row_at(e2, b), u1, ua2, da);
      result_at(shares.vs_second, i) = (joint_of(dots.all1_b2, r.all1, u1, r.b2, ub2, db, a, b) + ja) * 0.5;
    }
    if constexpr (VsBoth) {
      const double b1a = row_at(r.b1, a), b1b = row_at(r.b1, b);
      const double b2a = row_at(r.b2, a), b2b = row_at(r.b2, b);
      const double a1a = b1a + row_at(e1, a), a1b = b1b + row_at(e1, b);
      const double a2a = b2a + row_at(e2, a), a2b = b2b + row_at(e2, b);
      const double ab = dots.bb + e1_b2;
      const double ba = dots.bb + b1_e2;
      const double aa = ab + (b1_e2 + e1_e2);
      const double jbb = joint_at(dots.bb, b1a, b2a, b1b, b2b, ub1, ub2, db);
      const double jaa = joint_at(aa, a1a, a2a, a1b, a2b, ua1, ua2, da);
      const double jab = joint_at(ab, a1a, b2a, a1b, b2b, ua1, ub2, db);
      const double jba = joint_at(ba, b1a, a2a, b1b, a2b, ub1, ua2, db);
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

// The three sums of the opponents' reaches, and their pair matrices filled.
struct OpponentSums {
  CardSums first, second, product;
};

// Per thread, each opponent's first row differences q[a][k] = S[k] - P[a][k] for every
// card a: formed once per call and read by every hero hand holding a as its lower card.
// Nothing reads an entry the call did not write, so they need no clearing.
struct QRows {
  alignas(64) double q1[PAIR_MATRIX_SIZE];
  alignas(64) double q2[PAIR_MATRIX_SIZE];
};
struct QScratch {
  std::unique_ptr<QRows> q;
};
using QSlot = ThreadScratch<QScratch>;

// The q rows of both opponents for the cards in `cards`, four entries at a time (the
// entries of RowSource's first difference, bit for bit).
void fill_q_rows(QRows& q, const OpponentSums& s, const PairMatrices& m, CardMask cards) {
  for (CardMask bits = cards; bits != 0; bits &= bits - 1) {
    const std::size_t a = static_cast<std::size_t>(std::countr_zero(bits));
    for (std::size_t k = 0; k < N; k += 4) {
      store4(q.q1 + a * N + k, load4(s.first.card.data() + k) - load4(m.p1 + a * N + k));
      store4(q.q2 + a * N + k, load4(s.second.card.data() + k) - load4(m.p2 + a * N + k));
    }
  }
}

// Borrows the calling thread's q rows and fills them for the lower cards of the hero
// hands; the view of the sums with them.
class OpponentRows {
 public:
  OpponentRows(const OpponentSums& s, const PairMatrices& m, CardMask lower_cards)
      : s_(s), guard_(QSlot::borrow("q rows")) {
    if (!guard_->q) guard_->q = std::make_unique<QRows>();
    fill_q_rows(*guard_->q, s, m, lower_cards);
  }
  JointSums view() const { return JointSums{&s_.first, &s_.second, &s_.product, guard_->q->q1, guard_->q->q2}; }

 private:
  const OpponentSums& s_;
  QSlot::Guard guard_;
};

// Every card but the dead ones: the cards a served hero hand may hold.
CardMask live_cards(CardMask dead) { return ((CardMask{1} << N) - 1) & ~dead; }

// Adds weights at both cards of combinations and to a total, with the entry of the
// higher card held in a register while consecutive combinations share it (a list in
// ComboIndex order visits every combination of one high card in a row), so those adds
// do not wait on one another through memory. A combination's lower card is never the
// held card, so every entry gets the same adds in the same order as with
// add_at_cards; the held entry is written back when the high card changes and by
// flush().
class HighCardSums {
 public:
  explicit HighCardSums(CardSums& s) : s_(s.card.data()), total_(s.total) {}
  void add(const ComboCards& c, double x) {
    if (c[1] != held_) {
      if (held_ != NONE) s_[held_] = value_;
      held_ = c[1];
      value_ = s_[held_];
    }
    s_[c[0]] += x;
    value_ += x;
    total_ += x;
  }
  double total() const { return total_; }
  void flush() {
    if (held_ != NONE) s_[held_] = value_;
    held_ = NONE;
  }

 private:
  static constexpr unsigned NONE = 0xFFFFu;
  double* s_;
  double total_;
  unsigned held_ = NONE;
  double value_ = 0.0;
};

// Listed, one pass over each live list: the first list adds x1 to S1 and P1 (skipping
// an x1 that compares equal to 0.0) and x1 * x2 to S12 (skipping a product equal to
// 0.0), the second adds x2 to S2 and P2. Each sum and matrix entry gets the terms the
// separate builders give it, in the same order. mark(h) sees every entry of both
// lists first (the live walk's marks).
template <class Mark>
void fill_opponents(PairMatrices& m, const ReachLists& lists, bool listed, std::span<const double> first,
                    std::span<const double> second, OpponentSums& s, Mark&& mark) {
  if (!listed) {
    s.first = card_sums(first);
    s.second = card_sums(second);
    s.product = product_card_sums(first, second);
    add_pair_sums(m.p1, first);
    add_pair_sums(m.p2, second);
    return;
  }
  const ComboCards* cc = COMBO_CARDS.data();
  HighCardSums s1(s.first), s12(s.product);
  for (const std::uint16_t h : lists.first_live) {
    mark(h);
    const double x1 = reach_at(first, h);
    const double w = x1 * reach_at(second, h);
    const ComboCards& c = cards_at(cc, h);
    if (!(x1 == 0.0)) {
      s1.add(c, x1);
      add_pair(m.p1, c, x1);
    }
    if (!(w == 0.0)) s12.add(c, w);
  }
  s1.flush();
  s12.flush();
  s.first.total = s1.total();
  s.product.total = s12.total();
  HighCardSums s2(s.second);
  for (const std::uint16_t h : lists.second_live) {
    mark(h);
    const double x2 = reach_at(second, h);
    if (x2 == 0.0) continue;
    const ComboCards& c = cards_at(cc, h);
    s2.add(c, x2);
    add_pair(m.p2, c, x2);
  }
  s2.flush();
  s.second.total = s2.total();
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
                           std::span<const std::uint16_t> hero, CardMask dead, std::span<double> result) {
  if (result.size() < hero.size()) beyond_result(hero.size() - 1, result.size());
  const bool listed = lists.listed();
  const ComboCards* cc = COMBO_CARDS.data();

  BorrowedPairs scratch;
  PairMatrices& m = scratch.m();
  OpponentSums own;
  fill_opponents(m, lists, listed, first, second, own, [](std::uint16_t) {});
  const OpponentRows rows(own, m, live_cards(dead));
  const JointSums sums = rows.view();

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
                          std::span<const std::uint32_t> slot, bool shares_wanted, ShowdownShares& shares,
                          ShowdownParts parts) {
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

  // Listed reaches: the walk visits only the live combinations (showdown_live.h),
  // marked while the lists are summed.
  const bool live_walk = listed && live_walk_possible(ranking, slot);
  LiveCombos live;

  BorrowedPairs scratch;
  PairMatrices& m = scratch.m();
  OpponentSums own;
  // Whether every list entry has a place in the order (so the walk visits it).
  bool lists_placed = true;
  if (live_walk) {
    LiveMarks marks;
    fill_opponents(m, lists, listed, first, second, own, [&](std::uint16_t h) {
      if (h >= NUM_COMBOS) [[unlikely]]
        combo_out_of_range(h);
      if (!marks.mark(ranking, h)) lists_placed = false;
    });
    collect_marked(ranking, slot, marks, live);
  } else {
    fill_opponents(m, lists, listed, first, second, own, [](std::uint16_t) {});
  }
  const OpponentRows rows(own, m, live_cards(ranking.board));
  const JointSums sums = rows.view();

  // Running sums over the groups below the current one (B), and a hero group's own
  // sums (E), whose pair matrices live in pa1 and pa2 while its hands are served.
  alignas(32) double sb1[N] = {}, sb2[N] = {}, sb12[N] = {};
  alignas(32) double se1[N] = {}, se2[N] = {}, se12[N] = {};
  double wb1 = 0.0, wb2 = 0.0, wb12 = 0.0;
  double te1 = 0.0, te2 = 0.0, te12 = 0.0;

  // One tie group's members (all of it, or its live members), in walk order; inlined at
  // both calls so that the running totals stay in registers.
  // S1 and S2: whether the walk keeps the first and the second opponent's sums of the
  // groups below and of the hero group (B and E). A share against one opponent reads
  // only that opponent's and the product's; the other's are never read, so they are
  // not formed (the sums that are formed get the same terms in the same order).
  auto walk_group = [&]<bool S1, bool S2>(const std::uint16_t* members, std::size_t count)
      __attribute__((always_inline)) {
    bool has_hero = false;
    for (std::size_t p = 0; p < count && !has_hero; ++p) has_hero = slot_at(slot, members[p]) != NO_SLOT;

    if (!has_hero) {
      // No hand to serve: the group joins B.
      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t h = members[p];
        const double x1 = reach_at(first, h);
        const double x2 = reach_at(second, h);
        if (listed && x1 == 0.0 && x2 == 0.0) continue;
        const ComboCards& c = cards_at(cc, h);
        if constexpr (S1) add_at_cards(sb1, wb1, c, x1);
        if constexpr (S2) add_at_cards(sb2, wb2, c, x2);
        add_at_cards(sb12, wb12, c, x1 * x2);
        if (groups1) add_pair(m.pb1, c, x1);
        if (groups2) add_pair(m.pb2, c, x2);
      }
      return;
    }

    // A hero group: its own sums E first, which its hands read with B's.
    CardMask cards = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t h = members[p];
      const double x1 = reach_at(first, h);
      const double x2 = reach_at(second, h);
      if (listed && x1 == 0.0 && x2 == 0.0) continue;
      const ComboCards& c = cards_at(cc, h);
      if constexpr (S1) add_at_cards(se1, te1, c, x1);
      if constexpr (S2) add_at_cards(se2, te2, c, x2);
      add_at_cards(se12, te12, c, x1 * x2);
      if (groups1) add_pair(m.pa1, c, x1);
      if (groups2) add_pair(m.pa2, c, x2);
      cards |= card_bit(c[0]) | card_bit(c[1]);
    }

    const GroupSums group{sb1, sb2, sb12, se1, se2, se12, m.pa1, m.pa2, wb1, wb2, wb12, te1, te2, te12, cards};
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t h = members[p];
      const std::uint32_t i = slot_at(slot, h);
      if (i == NO_SLOT) continue;
      const auto [a, b] = cards_at(cc, h);
      hero_fn(sums, m, group, a, b, reach_at(first, h), reach_at(second, h), i, shares);
    }

    // E joins B card by card and goes back to zero (it is zero at every other card).
    for (CardMask bits = cards; bits != 0; bits &= bits - 1) {
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(bits));
      if constexpr (S1) {
        sb1[k] += se1[k];
        se1[k] = 0.0;
      }
      if constexpr (S2) {
        sb2[k] += se2[k];
        se2[k] = 0.0;
      }
      sb12[k] += se12[k];
      se12[k] = 0.0;
    }
    wb1 += te1;
    wb2 += te2;
    wb12 += te12;
    te1 = te2 = te12 = 0.0;
    if (groups1 || groups2) {
      for (std::size_t p = 0; p < count; ++p) {
        const std::uint16_t h = members[p];
        const double x1 = reach_at(first, h);
        const double x2 = reach_at(second, h);
        if (listed && x1 == 0.0 && x2 == 0.0) continue;
        const ComboCards& c = cards_at(cc, h);
        if (groups1) {
          add_pair(m.pb1, c, x1);
          clear_pair(m.pa1, c);
        }
        if (groups2) {
          add_pair(m.pb2, c, x2);
          clear_pair(m.pa2, c);
        }
      }
    }
  };

  auto walk_all = [&]<bool S1, bool S2>() {
    auto one = [&](const std::uint16_t* members, std::size_t count) __attribute__((always_inline)) {
      walk_group.template operator()<S1, S2>(members, count);
    };
    if (live_walk) {
      for_each_live_group(ranking, live, one);
    } else {
      for (std::size_t g = 0; g < groups; ++g) {
        const auto [begin, end] = group_range(starts, order.size(), g);
        one(order.data() + begin, end - begin);
      }
    }
  };
  // The unblocked weight alone reads none of the group sums; the product's are kept
  // for every share.
  if (groups1 && !groups2)
    walk_all.template operator()<true, false>();
  else if (groups2 && !groups1)
    walk_all.template operator()<false, true>();
  else
    walk_all.template operator()<true, true>();

  // Back to all zero. The matrices of the groups below are cleared at every
  // combination the walk visited (the same skip rule), which covers every entry written
  // even when a live list misses a combination of non-zero reach; each hero group
  // cleared its own. The opponents' matrices were written at list entries only: when
  // the live walk visited every one of them, they are cleared in the same pass.
  const bool opponents_in_visited = live_walk && lists_placed;
  if (!opponents_in_visited) clear_opponent_pairs(m, lists, listed, first, second);
  if (groups1 || groups2 || opponents_in_visited) {
    const std::span<const std::uint16_t> visited =
        live_walk ? std::span<const std::uint16_t>(live.combo, live.count) : order;
    for (const std::uint16_t h : visited) {
      const ComboCards& c = cards_at(cc, h);
      if (opponents_in_visited) {
        clear_pair(m.p1, c);
        clear_pair(m.p2, c);
      }
      if (listed && reach_at(first, h) == 0.0 && reach_at(second, h) == 0.0) continue;
      if (groups1) clear_pair(m.pb1, c);
      if (groups2) clear_pair(m.pb2, c);
    }
  }
  scratch.finished();
}

}  // namespace kv

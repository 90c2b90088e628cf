// Two-opponent reach kernels. With two opponents the compatible holdings are pairs
// (h1, h2) that avoid the hero hand H = (a, b) and each other. Their weight is
//   J = U1 * U2 - (sum over cards k not in H of pairs sharing k, minus D)
// where U are the one-opponent unblocked weights, the per-card pair count is
// R1[k] * R2[k] with R[k] = S[k] - P[a][k] - P[b][k] (the opponent's reach on
// holdings with card k and no hero card, from 52x52 pair matrices), and D is the
// weight of both opponents holding the very same combination (counted at both of
// its cards). Restricting an opponent to tie groups weaker than, or up to, the hero's
// group gives the showdown shares.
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

inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// out[k] = (s[k] - pa[k]) - pb[k]
inline void make_row(double* out, const double* s, const double* pa, const double* pb) {
#pragma GCC unroll 13
  for (std::size_t k = 0; k < N; k += 4) store4(out + k, (load4(s + k) - load4(pa + k)) - load4(pb + k));
}

// out[k] = x[k] - y[k]
inline void sub_rows(double* out, const double* x, const double* y) {
  for (std::size_t k = 0; k < N; k += 4) store4(out + k, load4(x + k) - load4(y + k));
}

inline void zero_row(double* out) {
  const V4 z = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < N; k += 4) store4(out + k, z);
}

// Sum over the 52 cards of x[k] * y[k]: four lanes (lane j takes k = j mod 4 in
// ascending order), then (lane0 + lane1) + (lane2 + lane3). Fixed order, so every
// thread and every run gives the same bits.
inline double dot52(const double* x, const double* y) {
  V4 acc = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 13
  for (std::size_t k = 0; k < N; k += 4) acc += load4(x + k) * load4(y + k);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// J(X, Y) from the rows and unblocked weights of both opponents over their sets, and
// the identical-holding term of the smaller set.
inline double joint(const double* rx1, double ux1, const double* ry2, double uy2, double d, Card a, Card b) {
  return ux1 * uy2 - ((((dot52(rx1, ry2) - rx1[a] * ry2[a]) - rx1[b] * ry2[b]) - d));
}

// The weight left after taking out both hero cards: (total - s[a]) - s[b].
inline double without_cards(double total, const double* s, Card a, Card b) { return (total - s[a]) - s[b]; }

// Adds x at both cards of c and to the total.
inline void add_at_cards(double* s, double& total, const ComboCards& c, double x) {
  s[c[0]] += x;
  s[c[1]] += x;
  total += x;
}

// J(all, all) of hero hand (a, b) holding reaches own1, own2 itself: fills r1 and r2
// (the rows over every holding of each opponent), sets u1 and u2 (the one-opponent
// unblocked weights) and returns the joint weight.
inline double joint_all(const JointSums& sums, const PairMatrices& m, Card a, Card b, double own1, double own2,
                        double* r1, double* r2, double& u1, double& u2) {
  const CardSums& s1 = *sums.first;
  const CardSums& s2 = *sums.second;
  const CardSums& s12 = *sums.product;
  u1 = without_cards(s1.total, s1.card.data(), a, b) + own1;
  u2 = without_cards(s2.total, s2.card.data(), a, b) + own2;
  const double d = own1 * own2 + without_cards(s12.total, s12.card.data(), a, b);
  make_row(r1, s1.card.data(), m.p1 + a * N, m.p1 + b * N);
  make_row(r2, s2.card.data(), m.p2 + a * N, m.p2 + b * N);
  return joint(r1, u1, r2, u2, d, a, b);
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

  alignas(32) double r1[N];
  alignas(32) double r2[N];
  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::uint16_t h = hero[i];
    const auto [a, b] = cards_at(cc, h);
    if (dead & (card_bit(a) | card_bit(b))) continue;
    double u1, u2;
    result[i] = joint_all(sums, m, a, b, reach_at(first, h), reach_at(second, h), r1, r2, u1, u2);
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
  const bool rows1 = parts.against_first || parts.against_both;   // RB1, RA1 needed
  const bool rows2 = parts.against_second || parts.against_both;  // RB2, RA2 needed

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
  // Rows of the current hero hand.
  alignas(32) double r1[N], r2[N], rb1[N], ra1[N], rb2[N], ra2[N];

  for (std::size_t g = 0; g < groups; ++g) {
    const auto [begin, end] = group_range(starts, order.size(), g);

    bool has_hero = false;
    for (std::size_t p = begin; p < end && !has_hero; ++p) has_hero = slot_at(slot, order[p]) != NO_SLOT;

    // First pass: this group joins A (and E when it holds a hero hand).
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t h = order[p];
      const double x1 = reach_at(first, h);
      const double x2 = reach_at(second, h);
      if (listed && x1 == 0.0 && x2 == 0.0) continue;
      const ComboCards& c = cards_at(cc, h);
      const double x12 = x1 * x2;
      add_at_cards(sa1, wa1, c, x1);
      add_at_cards(sa2, wa2, c, x2);
      add_at_cards(sa12, wa12, c, x12);
      if (shares_wanted) {
        add_pair(m.pa1, c, x1);
        add_pair(m.pa2, c, x2);
      }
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
      const double wb1 = wa1 - te1;
      const double wb2 = wa2 - te2;
      const double wb12 = wa12 - te12;

      for (std::size_t p = begin; p < end; ++p) {
        const std::uint16_t h = order[p];
        const std::uint32_t i = slot_at(slot, h);
        if (i == NO_SLOT) continue;
        const auto [a, b] = cards_at(cc, h);
        const double own1 = reach_at(first, h);
        const double own2 = reach_at(second, h);
        const double own12 = own1 * own2;

        double u1, u2;
        result_at(shares.unblocked, i) = joint_all(sums, m, a, b, own1, own2, r1, r2, u1, u2);
        if (!shares_wanted) continue;

        // Sets B (weaker groups; without the hero's own combination) and A (up to
        // this group; with it).
        const double ub1 = without_cards(wb1, sb1, a, b);
        const double ua1 = without_cards(wa1, sa1, a, b) + own1;
        const double ub2 = without_cards(wb2, sb2, a, b);
        const double ua2 = without_cards(wa2, sa2, a, b) + own2;
        const double db = without_cards(wb12, sb12, a, b);
        const double da = without_cards(wa12, sa12, a, b) + own12;
        if (rows1) {
          make_row(rb1, sb1, m.pb1 + a * N, m.pb1 + b * N);
          make_row(ra1, sa1, m.pa1 + a * N, m.pa1 + b * N);
        }
        if (rows2) {
          make_row(rb2, sb2, m.pb2 + a * N, m.pb2 + b * N);
          make_row(ra2, sa2, m.pa2 + a * N, m.pa2 + b * N);
        }
        if (parts.against_first) {
          result_at(shares.vs_first, i) = (joint(rb1, ub1, r2, u2, db, a, b) + joint(ra1, ua1, r2, u2, da, a, b)) * 0.5;
        }
        if (parts.against_second) {
          result_at(shares.vs_second, i) =
              (joint(r1, u1, rb2, ub2, db, a, b) + joint(r1, u1, ra2, ua2, da, a, b)) * 0.5;
        }
        if (parts.against_both) {
          const double jbb = joint(rb1, ub1, rb2, ub2, db, a, b);
          const double jaa = joint(ra1, ua1, ra2, ua2, da, a, b);
          const double jab = joint(ra1, ua1, rb2, ub2, db, a, b);
          const double jba = joint(rb1, ub1, ra2, ua2, db, a, b);
          result_at(shares.vs_both, i) = (jbb + ((jaa - jab) - jba)) / 3.0 + (jbb + ((jab - jbb) + (jba - jbb)) * 0.5);
        }
      }

      // E is only ever non-zero at this group's cards; clearing whole rows is the same.
      zero_row(se1);
      zero_row(se2);
      zero_row(se12);
      te1 = 0.0;
      te2 = 0.0;
      te12 = 0.0;
    }

    // Last pass: B catches up with A before the next group.
    if (shares_wanted) {
      for (std::size_t p = begin; p < end; ++p) {
        const std::uint16_t h = order[p];
        const double x1 = reach_at(first, h);
        const double x2 = reach_at(second, h);
        if (listed && x1 == 0.0 && x2 == 0.0) continue;
        const ComboCards& c = cards_at(cc, h);
        add_pair(m.pb1, c, x1);
        add_pair(m.pb2, c, x2);
      }
    }
  }

  // Back to all zero. The group matrices are cleared at every combination the walk
  // visited (the same skip rule), which covers every entry written even when a live
  // list misses a combination of non-zero reach.
  clear_opponent_pairs(m, lists, listed, first, second);
  if (shares_wanted) {
    for (std::size_t p = 0; p < order.size(); ++p) {
      const std::uint16_t h = order[p];
      if (listed && reach_at(first, h) == 0.0 && reach_at(second, h) == 0.0) continue;
      const ComboCards& c = cards_at(cc, h);
      clear_pair(m.pa1, c);
      clear_pair(m.pb1, c);
      clear_pair(m.pa2, c);
      clear_pair(m.pb2, c);
    }
  }
  scratch.finished();
}

}  // namespace kv

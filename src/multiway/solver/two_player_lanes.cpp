#include "multiway/solver/two_player_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/fatal.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/solver/two_player_terminal.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

using showdown_detail::ComboCards;

constexpr std::size_t MAX_LANES = 8;

// V groups of four lanes; every operation is the scalar walk's one operation, lane by lane.
template <int V>
struct Lanes {
  __m256d v[V];

  static Lanes zero() {
    Lanes x;
    for (int i = 0; i < V; ++i) x.v[i] = _mm256_setzero_pd();
    return x;
  }
  static Lanes load(const double* p) {
    Lanes x;
    for (int i = 0; i < V; ++i) x.v[i] = _mm256_load_pd(p + 4 * i);
    return x;
  }
  void store(double* p) const {
    for (int i = 0; i < V; ++i) _mm256_store_pd(p + 4 * i, v[i]);
  }
  friend Lanes operator+(const Lanes& a, const Lanes& b) {
    Lanes x;
    for (int i = 0; i < V; ++i) x.v[i] = _mm256_add_pd(a.v[i], b.v[i]);
    return x;
  }
  friend Lanes operator-(const Lanes& a, const Lanes& b) {
    Lanes x;
    for (int i = 0; i < V; ++i) x.v[i] = _mm256_sub_pd(a.v[i], b.v[i]);
    return x;
  }
  Lanes half() const {
    Lanes x;
    const __m256d h = _mm256_set1_pd(0.5);
    for (int i = 0; i < V; ++i) x.v[i] = _mm256_mul_pd(v[i], h);
    return x;
  }
};

// Adds x to the L lanes at p.
template <int V>
inline void add_at(double* p, const Lanes<V>& x) {
  (Lanes<V>::load(p) + x).store(p);
}

// Rows r0..r3 become the columns.
inline void transpose4(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// lanes[k * L + l] = src[l][k] for the n entries of each source; a lane without a
// source reads 0.
template <std::size_t L>
void interleave(const double* const* src, std::size_t count, std::size_t n, double* lanes) {
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t g = 0; g < L; g += 4) {
    const double* s0 = g + 0 < count ? src[g + 0] : nullptr;
    const double* s1 = g + 1 < count ? src[g + 1] : nullptr;
    const double* s2 = g + 2 < count ? src[g + 2] : nullptr;
    const double* s3 = g + 3 < count ? src[g + 3] : nullptr;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      __m256d v0 = s0 ? _mm256_loadu_pd(s0 + k) : zero;
      __m256d v1 = s1 ? _mm256_loadu_pd(s1 + k) : zero;
      __m256d v2 = s2 ? _mm256_loadu_pd(s2 + k) : zero;
      __m256d v3 = s3 ? _mm256_loadu_pd(s3 + k) : zero;
      transpose4(v0, v1, v2, v3);
      _mm256_store_pd(lanes + (k + 0) * L + g, v0);
      _mm256_store_pd(lanes + (k + 1) * L + g, v1);
      _mm256_store_pd(lanes + (k + 2) * L + g, v2);
      _mm256_store_pd(lanes + (k + 3) * L + g, v3);
    }
    for (; k < n; ++k) {
      lanes[k * L + g + 0] = s0 ? s0[k] : 0.0;
      lanes[k * L + g + 1] = s1 ? s1[k] : 0.0;
      lanes[k * L + g + 2] = s2 ? s2[k] : 0.0;
      lanes[k * L + g + 3] = s3 ? s3[k] : 0.0;
    }
  }
}

// dst[l][k] = lanes[k * L + l] for the lanes with a destination (a lane of a group of
// four without one is written to scratch).
template <std::size_t L>
void deinterleave(const double* lanes, std::size_t n, double* const* dst, std::size_t count, double* scratch) {
  for (std::size_t g = 0; g < L && g < count; g += 4) {
    double* d0 = g + 0 < count && dst[g + 0] ? dst[g + 0] : scratch;
    double* d1 = g + 1 < count && dst[g + 1] ? dst[g + 1] : scratch;
    double* d2 = g + 2 < count && dst[g + 2] ? dst[g + 2] : scratch;
    double* d3 = g + 3 < count && dst[g + 3] ? dst[g + 3] : scratch;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      __m256d v0 = _mm256_load_pd(lanes + (k + 0) * L + g);
      __m256d v1 = _mm256_load_pd(lanes + (k + 1) * L + g);
      __m256d v2 = _mm256_load_pd(lanes + (k + 2) * L + g);
      __m256d v3 = _mm256_load_pd(lanes + (k + 3) * L + g);
      transpose4(v0, v1, v2, v3);
      _mm256_storeu_pd(d0 + k, v0);
      _mm256_storeu_pd(d1 + k, v1);
      _mm256_storeu_pd(d2 + k, v2);
      _mm256_storeu_pd(d3 + k, v3);
    }
    for (; k < n; ++k) {
      d0[k] = lanes[k * L + g + 0];
      d1[k] = lanes[k * L + g + 1];
      d2[k] = lanes[k * L + g + 2];
      d3[k] = lanes[k * L + g + 3];
    }
  }
}

// n doubles at a 64-byte boundary (a cache line: an eight-lane row never straddles two).
double* alloc_lines(WalkFrame& frame, std::size_t n) {
  const auto p = reinterpret_cast<std::uintptr_t>(frame.alloc<double>(n + 8));
  return reinterpret_cast<double*>((p + 63) & ~std::uintptr_t{63});
}

// A pass's requests (all of the same dead cards) and their results.
struct Chunk {
  const LaneRequest* req[MAX_LANES];
  TerminalParts* out[MAX_LANES];
  std::size_t count = 0;
};

// The card sums in list order, into all (52 cards, then the total): a zero reach is
// added too, which changes no bit (the sums start at +0, so none is ever -0, and
// x + (+-0) is x for every other x). The higher card's lanes stay in registers while
// consecutive hands share it (a hand's lower card is never the held card). A function
// of its own so that the running sums stay in registers.
template <int V>
[[gnu::noinline]] void add_in_list_order(const ComboCards* cc, const uint16_t* combos, const double* r, std::size_t n,
                                         double* all) {
  constexpr std::size_t L = 4 * V;
  using X = Lanes<V>;
  X total = X::zero(), held_sum = X::zero();
  unsigned held = NUM_CARDS;
  for (std::size_t k = 0; k < n; ++k) {
    const ComboCards& c = showdown_detail::cards_at(cc, combos[k]);
    const X x = X::load(r + k * L);
    if (c[1] != held) {
      if (held != NUM_CARDS) held_sum.store(all + held * L);
      held = c[1];
      held_sum = X::load(all + held * L);
    }
    add_at(all + std::size_t{c[0]} * L, x);
    held_sum = held_sum + x;
    total = total + x;
  }
  if (held != NUM_CARDS) held_sum.store(all + held * L);
  total.store(all + NUM_CARDS * L);
}

struct LaneWalk {
  const ComboCards* cc;
  const uint16_t* hero;
  const uint16_t* opp;
  const uint32_t* opp_pos;
  const double* r;    // the opponent's reaches, interleaved
  const double* all;  // the list-order card sums and their total
  double* u;          // the unblocked weights, interleaved by hero hand
  double* s;          // the shares, interleaved by hero hand
};

// The showdown in strength order, tie group by tie group of the traverser's hands, as
// the one-terminal walk does it lane by lane. A function of its own so that the running
// total stays in registers.
template <int V>
[[gnu::noinline]] void walk_showdown(const LaneWalk& w, const StrengthEntry* hs, std::size_t nh,
                                     const StrengthEntry* os, std::size_t ns, double* seen, double* weaker) {
  constexpr std::size_t L = 4 * V;
  using X = Lanes<V>;
  // The walk's arrays in locals: the stores below could otherwise alias the fields.
  const ComboCards* const cc = w.cc;
  const uint16_t* const hero = w.hero;
  const uint16_t* const opp = w.opp;
  const uint32_t* const opp_pos = w.opp_pos;
  const double* const r = w.r;
  const double* const all = w.all;
  double* const u = w.u;
  double* const s = w.s;
  const X all_total = X::load(all + NUM_CARDS * L);
  X seen_total = X::zero();
  // An opponent's hand joins the hands already passed: its card sums and the total.
  const auto see = [&](std::size_t p) {
    const ComboCards& c = showdown_detail::cards_at(cc, opp[p]);
    const X x = X::load(r + p * L);
    add_at(seen + std::size_t{c[0]} * L, x);
    add_at(seen + std::size_t{c[1]} * L, x);
    seen_total = seen_total + x;
  };
  std::size_t j = 0;
  for (std::size_t i = 0; i < nh;) {
    const uint16_t g = hs[i].group;
    for (; j < ns && os[j].group < g; ++j) see(os[j].pos);
    std::size_t end = i;
    // Without an opponent's hand in the group, what a hand beats before the group's
    // adds is what it beats after them: the same operations on the same sums.
    const bool ties = j < ns && os[j].group == g;
    if (ties) {
      for (; end < nh && hs[end].group == g; ++end) {
        const ComboCards& c = showdown_detail::cards_at(cc, hero[hs[end].pos]);
        ((seen_total - X::load(seen + std::size_t{c[0]} * L)) - X::load(seen + std::size_t{c[1]} * L))
            .store(weaker + end * L);
      }
      for (; j < ns && os[j].group == g; ++j) see(os[j].pos);
    } else {
      while (end < nh && hs[end].group == g) ++end;
    }
    for (std::size_t k = i; k < end; ++k) {
      const std::size_t p = hs[k].pos;
      const uint16_t combo = hero[p];
      const ComboCards& c = showdown_detail::cards_at(cc, combo);
      const uint32_t q = opp_pos[combo];
      const X o = q == NO_COMBO_POSITION ? X::zero() : X::load(r + std::size_t{q} * L);
      (((all_total - X::load(all + std::size_t{c[0]} * L)) - X::load(all + std::size_t{c[1]} * L)) + o)
          .store(u + p * L);
      const X beats = (seen_total - X::load(seen + std::size_t{c[0]} * L)) - X::load(seen + std::size_t{c[1]} * L);
      (((ties ? X::load(weaker + k * L) : beats) + (o + beats)).half()).store(s + p * L);
    }
    i = end;
  }
}

template <int V>
void run_chunk(const ThreeWaySolver& solver, uint64_t traverser, uint64_t opponent, const Chunk& ch) {
  constexpr std::size_t L = 4 * V;
  using X = Lanes<V>;
  const ComboCards* cc = COMBO_CARDS.data();
  const std::vector<uint16_t>& hero = solver.combo_lists[traverser];
  const std::vector<uint16_t>& opp = solver.combo_lists[opponent];
  const uint32_t* opp_pos = solver.combo_positions[opponent].data();
  const std::size_t ht = hero.size(), no = opp.size();
  // A showdown's ranking covers the hands its board leaves live, so a fold of the same
  // board (the same dead cards) takes its unblocked weights from the showdown's pass.
  const LaneRequest* ranked = nullptr;
  for (std::size_t l = 0; l < ch.count && !ranked; ++l)
    if (ch.req[l]->showdown) ranked = ch.req[l];
  const bool showdown = ranked != nullptr;
  WalkFrame frame;

  const double* src[MAX_LANES];
  for (std::size_t l = 0; l < ch.count; ++l) src[l] = ch.req[l]->reach;
  double* r = alloc_lines(frame, no * L);
  interleave<L>(src, ch.count, no, r);
  double* all = alloc_lines(frame, (NUM_CARDS + 1) * L);
  std::fill(all, all + (NUM_CARDS + 1) * L, 0.0);
  add_in_list_order<V>(cc, opp.data(), r, no, all);

  double* u[MAX_LANES];
  double* s[MAX_LANES];
  for (std::size_t l = 0; l < ch.count; ++l) {
    TerminalParts& o = *ch.out[l];
    o.unblocked.resize(ht);
    u[l] = o.unblocked.data();
    s[l] = nullptr;
    if (ch.req[l]->showdown && ch.req[l]->vs_first) {
      o.vs_first.resize(ht);
      s[l] = o.vs_first.data();
    } else {
      o.vs_first.clear();
    }
    o.vs_second.clear();
    o.vs_both.clear();
  }
  double* ul = alloc_lines(frame, ht * L);
  double* scratch = frame.alloc<double>(ht);  // where lanes without a result go

  if (!showdown) {
    const CardMask dead = solver.board_mask | ch.req[0]->dealt;
    const X all_total = X::load(all + NUM_CARDS * L);
    for (std::size_t i = 0; i < ht; ++i) {
      const uint16_t combo = hero[i];
      const ComboCards& c = showdown_detail::cards_at(cc, combo);
      if (dead & (card_bit(c[0]) | card_bit(c[1]))) {
        X::zero().store(ul + i * L);
        continue;
      }
      const uint32_t q = opp_pos[combo];
      const X o = q == NO_COMBO_POSITION ? X::zero() : X::load(r + std::size_t{q} * L);
      (((all_total - X::load(all + std::size_t{c[0]} * L)) - X::load(all + std::size_t{c[1]} * L)) + o)
          .store(ul + i * L);
    }
    deinterleave<L>(ul, ht, u, ch.count, scratch);
    return;
  }

  auto it = solver.ranking_index.find(solver.tree.nodes.dealt(ranked->ranking_node));
  if (it == solver.ranking_index.end())
    internal_error("no showdown ranking for the board of node " + std::to_string(ranked->ranking_node));
  const std::vector<StrengthEntry>& hs = solver.strength_orders[it->second][traverser];
  const std::vector<StrengthEntry>& os = solver.strength_orders[it->second][opponent];
  double* sl = alloc_lines(frame, ht * L);
  if (hs.size() < ht) {
    // Hands outside the strength order (blocked by the board) keep weight and share 0.
    bool* walked = frame.alloc<bool>(ht);
    std::fill(walked, walked + ht, false);
    for (const StrengthEntry& e : hs) walked[e.pos] = true;
    for (std::size_t i = 0; i < ht; ++i)
      if (!walked[i]) {
        X::zero().store(ul + i * L);
        X::zero().store(sl + i * L);
      }
  }
  double* seen = alloc_lines(frame, NUM_CARDS * L);  // the opponent's hands of the groups walked so far
  std::fill(seen, seen + NUM_CARDS * L, 0.0);
  double* weaker = alloc_lines(frame, hs.size() * L);
  const LaneWalk w{cc, hero.data(), opp.data(), opp_pos, r, all, ul, sl};
  walk_showdown<V>(w, hs.data(), hs.size(), os.data(), os.size(), seen, weaker);
  deinterleave<L>(ul, ht, u, ch.count, scratch);
  deinterleave<L>(sl, ht, s, ch.count, scratch);
}

// The dead cards of a request: a showdown's whole board, else the board and the
// dealt cards. Requests of the same dead cards share their passes.
CardMask dead_cards(const ThreeWaySolver& solver, const LaneRequest& q) {
  return solver.board_mask | (q.showdown ? solver.tree.nodes.dealt(q.ranking_node) : q.dealt);
}

}  // namespace

void two_player_terminal_parts_lanes(const ThreeWaySolver& solver, uint64_t traverser, uint64_t opponent,
                                     std::span<const LaneRequest> requests, std::span<TerminalParts> out) {
  if (out.size() < requests.size()) internal_error("two-player lanes: fewer results than requests");
  if (solver.combo_positions[opponent].size() < NUM_COMBOS)
    internal_error("two-player lanes: position map shorter than the combinations");
  const std::size_t n = requests.size();
  WalkFrame frame;
  bool* taken = frame.alloc<bool>(n);
  std::fill(taken, taken + n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    const CardMask key = dead_cards(solver, requests[i]);
    // Showdowns first, so that folds left over fill passes without a showdown walk.
    Chunk ch;
    for (int showdowns = 1; showdowns >= 0 && ch.count < MAX_LANES; --showdowns)
      for (std::size_t k = i; k < n && ch.count < MAX_LANES; ++k) {
        if (taken[k] || requests[k].showdown != (showdowns == 1) || dead_cards(solver, requests[k]) != key) continue;
        taken[k] = true;
        ch.req[ch.count] = &requests[k];
        ch.out[ch.count] = &out[k];
        ++ch.count;
      }
    if (ch.count == 1) {
      const LaneRequest& q = *ch.req[0];
      SeatReaches reaches;
      reaches.r[opponent] = q.reach;
      *ch.out[0] = two_player_terminal_parts(solver, q.showdown, q.ranking_node, q.dealt, traverser, opponent, reaches,
                                             q.vs_first);
    } else if (ch.count <= 4) {
      run_chunk<1>(solver, traverser, opponent, ch);
    } else {
      run_chunk<2>(solver, traverser, opponent, ch);
    }
  }
}

}  // namespace kv

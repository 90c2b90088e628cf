// Batched terminal payoffs: eight terminals of one runout per pass over the hands.
//
// Lane k of every per-card sum belongs to terminal k, so each update covers all
// eight terminals at once: one eight-wide vector in single precision, two four-wide
// vectors in double precision. Every lane performs exactly the scalar operations of
// the single-terminal sweep, in the same order, so the double form reproduces the
// live single-terminal forms bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// The kernels assume exactly eight lanes: D8 splits them into two four-wide halves,
// store_transposed is an 8 x 8 transpose, and the lane-reach layout j * 8 + k fixes the stride.
constexpr std::size_t K = TERMINAL_LANES;
static_assert(K == 8);

#ifdef __AVX2__

// Eight single-precision lanes.
struct F8 {
  __m256 v;
  static F8 zero() { return {_mm256_setzero_ps()}; }
  static F8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static F8 of(const std::array<float, K>& x) { return {_mm256_loadu_ps(x.data())}; }
  friend F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  // Returns the vector unchanged so that fold_kernel and showdown_kernel can call to_single on
  // either lane type; single lanes are already single.
  F8 to_single() const { return *this; }
  void store(float* dst) const { _mm256_storeu_ps(dst, v); }
};

// Eight double-precision lanes (two four-wide halves).
struct D8 {
  __m256d lo, hi;
  static D8 zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  // Widening each single to double is exact, so the double sums start from the very values the
  // single-terminal forms read.
  static D8 load(const float* p) { return {_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 4))}; }
  static D8 of(const std::array<double, K>& x) { return {_mm256_loadu_pd(x.data()), _mm256_loadu_pd(x.data() + 4)}; }
  friend D8 operator+(D8 a, D8 b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  friend D8 operator-(D8 a, D8 b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  friend D8 operator*(D8 a, D8 b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  // Each lane rounded to the nearest single.
  F8 to_single() const { return {_mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo))}; }
  // Each lane is rounded to single on the way out: the lower four lanes go to dst[0..4), the upper
  // four to dst[4..8).
  void store(float* dst) const {
    _mm_storeu_ps(dst, _mm256_cvtpd_ps(lo));
    _mm_storeu_ps(dst + 4, _mm256_cvtpd_ps(hi));
  }
};

#else

// Portable lanes: the same per-lane operations without vector registers.
template <class T>
struct Lanes {
  // Each operator applies one IEEE operation per lane, lanes in order and independent of each
  // other, so every lane gets the same operation as in the vector form.
  std::array<T, K> x;
  static Lanes zero() { return {}; }
  static Lanes load(const float* p) {
    Lanes r;
    for (std::size_t k = 0; k < K; ++k) r.x[k] = static_cast<T>(p[k]);
    return r;
  }
  static Lanes of(const std::array<T, K>& a) { return {a}; }
  friend Lanes operator+(Lanes a, Lanes b) {
    for (std::size_t k = 0; k < K; ++k) a.x[k] = a.x[k] + b.x[k];
    return a;
  }
  friend Lanes operator-(Lanes a, Lanes b) {
    for (std::size_t k = 0; k < K; ++k) a.x[k] = a.x[k] - b.x[k];
    return a;
  }
  friend Lanes operator*(Lanes a, Lanes b) {
    for (std::size_t k = 0; k < K; ++k) a.x[k] = a.x[k] * b.x[k];
    return a;
  }
  Lanes<float> to_single() const {
    Lanes<float> r;
    for (std::size_t k = 0; k < K; ++k) r.x[k] = static_cast<float>(x[k]);
    return r;
  }
  void store(float* dst) const {
    for (std::size_t k = 0; k < K; ++k) dst[k] = static_cast<float>(x[k]);
  }
};
using F8 = Lanes<float>;
using D8 = Lanes<double>;

#endif

// Start of each lane's output row; checks that every row fits the table.
std::array<std::size_t, K> row_bases(std::span<const uint32_t, K> rows, std::size_t H, std::size_t out_size) {
  // Lane k's row starts at rows[k] x H; for example rows[k] = 3 with H = 100 covers out[300..400),
  // so out must hold at least 400 values or the process stops. Lanes may name the same row.
  std::array<std::size_t, K> base{};
  for (std::size_t k = 0; k < K; ++k) {
    base[k] = std::size_t{rows[k]} * H;
    if (base[k] + H > out_size) {
      internal_error("lane row " + fmt_u64(rows[k]) + " outside an output table of " + fmt_u64(out_size) + " values");
    }
  }
  return base;
}

// The sizes only: live_opponent_hands checks every card as it lists the live hands, and
// a batch is evaluated many times per list.
void check_lanes(const LiveHands& live, std::span<const float> lane_reach) {
  const std::size_t L = live.hands.size();
  if (live.strengths.size() != L || live.cards.size() != L) internal_error("live opponent lists differ in length");
  // lane_reach may be longer than L x 8; entries past the last live hand are never read.
  if (lane_reach.size() < L * K) internal_error("lane reach shorter than eight lanes of live hands");
}

// Writes lane k of v to out[base[k] + h], one element per lane row; this is the path for hands
// that do not fill a block of eight.
inline void scatter(F8 v, const std::array<std::size_t, K>& base, std::size_t h, std::span<float> out) {
  alignas(32) std::array<float, K> tmp;
  v.store(tmp.data());
  for (std::size_t k = 0; k < K; ++k) out[base[k] + h] = tmp[k];
}

// Eight hands' lane vectors (v[i]: hand h + i, lane k at k) stored as eight runs of
// eight hands, one per lane row.
inline void store_transposed(const std::array<F8, K>& v, const std::array<std::size_t, K>& base, std::size_t h,
                             std::span<float> out) {
#ifdef __AVX2__
  // An 8 x 8 transpose: the unpacks interleave pairs of hands, the shuffles gather four hands per
  // 128-bit half, and permute2f128 joins the low halves (0x20, lanes 0-3) or the high halves
  // (0x31, lanes 4-7) of hands h..h+3 and h+4..h+7, so the vector stored at base[k] + h holds lane
  // k of hands h through h+7.
  const __m256 t0 = _mm256_unpacklo_ps(v[0].v, v[1].v), t1 = _mm256_unpackhi_ps(v[0].v, v[1].v);
  const __m256 t2 = _mm256_unpacklo_ps(v[2].v, v[3].v), t3 = _mm256_unpackhi_ps(v[2].v, v[3].v);
  const __m256 t4 = _mm256_unpacklo_ps(v[4].v, v[5].v), t5 = _mm256_unpackhi_ps(v[4].v, v[5].v);
  const __m256 t6 = _mm256_unpacklo_ps(v[6].v, v[7].v), t7 = _mm256_unpackhi_ps(v[6].v, v[7].v);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  float* o = out.data();
  _mm256_storeu_ps(o + base[0] + h, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(o + base[1] + h, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(o + base[2] + h, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(o + base[3] + h, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(o + base[4] + h, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(o + base[5] + h, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(o + base[6] + h, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(o + base[7] + h, _mm256_permute2f128_ps(u3, u7, 0x31));
#else
  for (std::size_t i = 0; i < K; ++i) scatter(v[i], base, h + i, out);
#endif
}

// Lane vectors of hands written in any order (hand-major, eight lanes per hand),
// then moved into the lane rows eight hands at a time. Hands never written give 0.
class LaneTable {
 public:
  // Clears the table for H hands and returns it.
  static LaneTable& begin(std::size_t H) {
    // The buffer is thread_local and reused, so its capacity persists per thread; a second begin
    // on the same thread clears and resizes the table an earlier caller still holds, so each
    // thread may fill only one table at a time.
    thread_local LaneTable t;
    t.h_ = H;
    // Zeroing all H x 8 entries is what makes hands never put come out as 0.
    t.buf_.assign(H * K, 0.0f);
    return t;
  }
  // Row h of the buffer holds hand h's eight lanes; a later put for the same h replaces the
  // earlier one.
  void put(std::size_t h, F8 v) { v.store(buf_.data() + h * K); }
  void finish(const std::array<std::size_t, K>& base, std::span<float> out) const {
    std::size_t h = 0;
    std::array<F8, K> v;
    // Full blocks go out through the transpose: for H = 20 that is hands 0-15, and hands 16-19 are
    // scattered one at a time by the loop below.
    for (; h + K <= h_; h += K) {
      for (std::size_t i = 0; i < K; ++i) v[i] = F8::load(buf_.data() + (h + i) * K);
      store_transposed(v, base, h, out);
    }
    for (; h < h_; ++h) scatter(F8::load(buf_.data() + h * K), base, h, out);
  }

 private:
  std::vector<float> buf_;
  std::size_t h_ = 0;
};

template <class V>
void fold_kernel(std::span<const uint64_t> keys, std::size_t H, const LiveHands& live,
                 std::span<const float> lane_reach, std::span<const float, K> payoffs, std::span<float> out,
                 std::span<const uint32_t, K> rows) {
  check_lanes(live, lane_reach);
  if (keys.size() < H) internal_error("fewer removal keys than own hands");
  const std::array<std::size_t, K> base = row_bases(rows, H, out.size());
  const std::size_t L = live.hands.size();
  const float* reach = lane_reach.data();

  // cs[c] accumulates, per lane, the reach of the live opponent hands holding card c, and S the
  // reach of all live hands, both in live (strength) order; hands off the live list contribute
  // nothing, the same as reach 0.
  std::array<V, NUM_CARDS> cs;
  cs.fill(V::zero());
  V S = V::zero();
  for (std::size_t j = 0; j < L; ++j) {
    const V r = V::load(reach + j * K);
    cs[live.cards[j][0]] = cs[live.cards[j][0]] + r;
    cs[live.cards[j][1]] = cs[live.cards[j][1]] + r;
    S = S + r;
  }

  std::array<float, K> pay{};
  std::copy(payoffs.begin(), payoffs.end(), pay.begin());
  const F8 f = F8::of(pay);
  std::array<F8, K> block;
  for (std::size_t h = 0; h < H; ++h) {
    const uint64_t key = keys[h];
    // The removal key packs, from the low end, the same-index opponent hand number in 32 bits,
    // then the own hand's two cards in the next two bytes; bits 48-63 are not read.
    const uint32_t e = static_cast<uint32_t>(key & 0xFFFFFFFFu);
    const unsigned a = static_cast<unsigned>((key >> 32) & 0xFFu);
    const unsigned b = static_cast<unsigned>((key >> 40) & 0xFFu);
    if (a >= NUM_CARDS || b >= NUM_CARDS) internal_error("removal key card out of range");
    V x = V::zero();
    if (e != NO_SAME_HAND) {
      if (e >= live.index.size()) internal_error("removal key names a hand outside the opponent's list");
      const uint16_t j = live.index[e];
      if (j != NOT_LIVE) x = V::load(reach + std::size_t{j} * K);
    }
    // Subtracting both card sums removes every opponent hand sharing a card with the own hand, but
    // removes the identical combination twice; x adds it back once. Example: S = 1.0, cs[a] = 0.3,
    // cs[b] = 0.2 and the identical hand's reach 0.05 give (1.0 - 0.3) - 0.2 + 0.05 = 0.55.
    const V u = ((S - cs[a]) - cs[b]) + x;
    // Full blocks of eight hands go out transposed, the last few one by one.
    const std::size_t i = h % K;
    // The unblocked reach is rounded to single before the multiply by the single payoff in both
    // lane types, so the double and single forms differ only in how u was summed.
    block[i] = u.to_single() * f;
    // For H = 11, h = 7 stores hands 0-7 transposed and h = 10 (i = 2) scatters block[0..2] to
    // hands 8-10; when H is a multiple of 8 the last hand completes a block and the else branch
    // never runs.
    if (i == K - 1) {
      store_transposed(block, base, h + 1 - K, out);
    } else if (h + 1 == H) {
      for (std::size_t j = 0; j <= i; ++j) scatter(block[j], base, h - i + j, out);
    }
  }
}

template <class V>
void showdown_kernel(std::span<const RankedHand> own, std::size_t H, const LiveHands& live,
                     std::span<const float> lane_reach, const V& P, const V& half, const V& C, const V& tie,
                     std::span<float> out, std::span<const uint32_t, K> rows) {
  check_lanes(live, lane_reach);
  const std::array<std::size_t, K> base = row_bases(rows, H, out.size());
  LaneTable& table = LaneTable::begin(H);
  const std::size_t L = live.hands.size();
  const float* reach = lane_reach.data();
  const auto lane = [&](std::size_t j) { return V::load(reach + j * K); };

  // cs[c] starts at -C x the reach of the live hands holding c, each such hand's term before
  // strengths are compared. As the sweep passes weaker and tied hands it adds P x r or P/2 x r, so
  // cs[c] always equals the summed terms of the hands holding c, and subtracting it from the group
  // value removes exactly the hands that block the own hand.
  std::array<V, NUM_CARDS> cs;
  cs.fill(V::zero());
  V S = V::zero();
  for (std::size_t j = 0; j < L; ++j) {
    const V r = lane(j);
    const V t = C * r;
    cs[live.cards[j][0]] = cs[live.cards[j][0]] - t;
    cs[live.cards[j][1]] = cs[live.cards[j][1]] - t;
    S = S + r;
  }

  // W is the reach of live hands weaker than the current group and T the reach tied with it; ptr
  // only moves forward, so own must be in ascending strength, like the live list.
  V W = V::zero();
  std::size_t ptr = 0;
  std::size_t i = 0;
  while (i < own.size()) {
    const uint32_t g = own[i].strength;
    std::size_t end = i + 1;
    while (end < own.size() && own[end].strength == g) ++end;

    while (ptr < L && live.strengths[ptr] < g) {
      const V r = lane(ptr);
      const V t = P * r;
      cs[live.cards[ptr][0]] = cs[live.cards[ptr][0]] + t;
      cs[live.cards[ptr][1]] = cs[live.cards[ptr][1]] + t;
      W = W + r;
      ++ptr;
    }
    V T = V::zero();
    std::size_t tie_end = ptr;
    while (tie_end < L && live.strengths[tie_end] == g) {
      const V r = lane(tie_end);
      const V t = half * r;
      cs[live.cards[tie_end][0]] = cs[live.cards[tie_end][0]] + t;
      cs[live.cards[tie_end][1]] = cs[live.cards[tie_end][1]] + t;
      T = T + r;
      ++tie_end;
    }

    // Example: P = 10, C = 3, W = 0.4, T = 0.1 and S = 1.0 give (4 + 0.5) - 3 = 1.5 before card
    // removal. Products are rounded before the additions, in this order, in every lane.
    const V group = (P * W + half * T) - C * S;
    for (std::size_t k = i; k < end; ++k) {
      const RankedHand& rh = own[k];
      if (rh.lower >= NUM_CARDS || rh.higher >= NUM_CARDS) internal_error("ranked hand card out of range");
      if (rh.position >= H) internal_error("ranked hand outside the own hand list");
      V u = V::zero();
      if (rh.same != NO_SAME_HAND) {
        if (rh.same >= live.index.size()) internal_error("same-index entry outside the opponent's list");
        const uint16_t j = live.index[rh.same];
        if (j != NOT_LIVE) u = lane(j);
      }
      V v = group - cs[rh.lower];
      v = v - cs[rh.higher];
      // The identical combination was subtracted through both cards; it has the own hand's
      // strength on this runout, so its term was the tie term, and tie x u with tie = P/2 - C adds
      // it back once.
      v = v + tie * u;
      // Own hands absent from own are never put and keep 0 from LaneTable::begin.
      table.put(rh.position, v.to_single());
    }

    // The tied hands return to their -C term here, because the next group is stronger and the
    // weaker-hand loop will add P x r for them from ptr, which was not advanced past them.
    for (std::size_t j = ptr; j < tie_end; ++j) {
      const V t = half * lane(j);
      cs[live.cards[j][0]] = cs[live.cards[j][0]] - t;
      cs[live.cards[j][1]] = cs[live.cards[j][1]] - t;
    }
    i = end;
  }
  // Rows are written only here, after every group, so every lane receives all H values, zeros
  // included.
  table.finish(base, out);
}

}  // namespace

void batch_fold_values(std::span<const uint64_t> removal_keys, std::size_t H, const LiveHands& live,
                       std::span<const float> lane_reach, std::span<const float, TERMINAL_LANES> payoffs,
                       std::span<float> out, std::span<const uint32_t, TERMINAL_LANES> rows) {
  // Double lanes: sums in double, each unblocked reach rounded to single before the payoff
  // multiply.
  fold_kernel<D8>(removal_keys, H, live, lane_reach, payoffs, out, rows);
}

void batch_fold_values_single(std::span<const uint64_t> removal_keys, std::size_t H, const LiveHands& live,
                              std::span<const float> lane_reach, std::span<const float, TERMINAL_LANES> payoffs,
                              std::span<float> out, std::span<const uint32_t, TERMINAL_LANES> rows) {
  fold_kernel<F8>(removal_keys, H, live, lane_reach, payoffs, out, rows);
}

void batch_showdown_values(std::span<const RankedHand> own_order, std::size_t H, const LiveHands& live,
                           std::span<const float> lane_reach, std::span<const double, TERMINAL_LANES> pots,
                           std::span<const double, TERMINAL_LANES> own_chips, std::span<float> out,
                           std::span<const uint32_t, TERMINAL_LANES> rows) {
  // t is P/2 - C per lane, formed in double before the kernel sees it.
  std::array<double, K> p{}, h{}, c{}, t{};
  for (std::size_t k = 0; k < K; ++k) {
    p[k] = pots[k];
    h[k] = pots[k] / 2;
    c[k] = own_chips[k];
    t[k] = h[k] - c[k];
  }
  showdown_kernel<D8>(own_order, H, live, lane_reach, D8::of(p), D8::of(h), D8::of(c), D8::of(t), out, rows);
}

void batch_showdown_values_single(std::span<const RankedHand> own_order, std::size_t H, const LiveHands& live,
                                  std::span<const float> lane_reach, std::span<const double, TERMINAL_LANES> pots,
                                  std::span<const double, TERMINAL_LANES> own_chips, std::span<float> out,
                                  std::span<const uint32_t, TERMINAL_LANES> rows) {
  std::array<float, K> p{}, h{}, c{}, t{};
  for (std::size_t k = 0; k < K; ++k) {
    // Each constant is rounded from its double form on its own; t is rounded from the double
    // difference, so it may differ from h[k] - c[k] taken in single.
    p[k] = static_cast<float>(pots[k]);
    h[k] = static_cast<float>(pots[k] / 2);
    c[k] = static_cast<float>(own_chips[k]);
    t[k] = static_cast<float>(pots[k] / 2 - own_chips[k]);
  }
  showdown_kernel<F8>(own_order, H, live, lane_reach, F8::of(p), F8::of(h), F8::of(c), F8::of(t), out, rows);
}

}  // namespace kv

// The precision fronts of the three-way showdown and the single-precision path behind
// them: narrowing of the reaches, card sums and pair matrices of f32 reaches, the
// per-thread single-precision pair scratch, and the one-opponent computations (the
// two-opponent members are in showdown_prec_kernels.cpp).
#include "multiway/showdown/showdown_prec.h"

#include <immintrin.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "common/fatal.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/showdown/showdown_prec_ops.h"

namespace kv {

using namespace showdown_detail;
using namespace prec_detail;

namespace {

// The card count; one_showdown sizes its per-card accumulators with it and indexes them by each
// combination's two cards.
constexpr std::size_t N = NUM_CARDS;

// Adds w to both of the combination's cards and to the total, so that total minus S[c1] minus
// S[c2] plus the combination's own weight leaves the weight of the combinations sharing no card
// with it.
template <class Sums, class A>
inline void add_to_sums(Sums& s, const ComboCards& c, A w) {
  s.card[c[0]] += w;
  s.card[c[1]] += w;
  s.total += w;
}

// Accumulation in double yields CardSums, any other A (float here) yields CardSumsF32; the reaches
// themselves are always f32.
template <class A>
using SumsOf = std::conditional_t<std::is_same_v<A, double>, CardSums, CardSumsF32>;

// The reach routines: the zero test is on the f32 value, the additions in A.
template <class A>
SumsOf<A> reach_sums_listed(std::span<const float> reach, std::span<const std::uint16_t> list) {
  // Visits only the list's entries, so reach outside the list never reaches the sums.
  const ComboCards* cc = COMBO_CARDS.data();
  SumsOf<A> s;
  for (const std::uint16_t h : list) {
    const float x = reach_f(reach, h);
    // The zero test is on the f32 value before widening, so it picks the same entries whatever A
    // is.
    if (x == 0.0f) continue;
    add_to_sums(s, cards_at(cc, h), static_cast<A>(x));
  }
  return s;
}

template <class A>
SumsOf<A> reach_sums_dense(std::span<const float> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  SumsOf<A> s;
  // Walks every index of reach; unlike product_sums_dense, the span's length is not checked
  // against NUM_COMBOS here.
  for (std::size_t h = 0; h < reach.size(); ++h) {
    const float x = reach[h];
    if (x == 0.0f) continue;
    add_to_sums(s, cards_at(cc, h), static_cast<A>(x));
  }
  return s;
}

// The product routines: the product formed in A, the zero test on it.
template <class A>
SumsOf<A> product_sums_listed(std::span<const float> first, std::span<const float> second,
                              std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  SumsOf<A> s;
  for (const std::uint16_t h : list) {
    // The product is formed in A, so the zero test can differ by precision: two f32 reaches of
    // 1e-30 each underflow to 0 as a float product and are skipped, but give 1e-60 in double and
    // are added.
    const A w = static_cast<A>(reach_f(first, h)) * static_cast<A>(reach_f(second, h));
    if (w == 0) continue;
    add_to_sums(s, cards_at(cc, h), w);
  }
  return s;
}

template <class A>
SumsOf<A> product_sums_dense(std::span<const float> first, std::span<const float> second) {
  // Both spans must cover every combination before the unchecked indexing below; otherwise
  // beyond_reach is called.
  if (first.size() < NUM_COMBOS) beyond_reach(first.size(), first.size());
  if (second.size() < NUM_COMBOS) beyond_reach(second.size(), second.size());
  const ComboCards* cc = COMBO_CARDS.data();
  SumsOf<A> s;
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    const A w = static_cast<A>(first[h]) * static_cast<A>(second[h]);
    if (w == 0) continue;
    add_to_sums(s, cc[h], w);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Card sums
// ---------------------------------------------------------------------------

CardSums card_sums_listed(std::span<const float> reach, std::span<const std::uint16_t> list) {
  // The same f32 reaches summed in double here and in float below; the listed products walk only
  // the first opponent's list.
  return reach_sums_listed<double>(reach, list);
}
CardSumsF32 card_sums_listed_f32(std::span<const float> reach, std::span<const std::uint16_t> list) {
  return reach_sums_listed<float>(reach, list);
}
CardSums card_sums_dense(std::span<const float> reach) { return reach_sums_dense<double>(reach); }
CardSumsF32 card_sums_dense_f32(std::span<const float> reach) { return reach_sums_dense<float>(reach); }
CardSums product_card_sums_listed(std::span<const float> first, std::span<const float> second,
                                  std::span<const std::uint16_t> list) {
  return product_sums_listed<double>(first, second, list);
}
CardSumsF32 product_card_sums_listed_f32(std::span<const float> first, std::span<const float> second,
                                         std::span<const std::uint16_t> list) {
  return product_sums_listed<float>(first, second, list);
}
CardSums product_card_sums_dense(std::span<const float> first, std::span<const float> second) {
  return product_sums_dense<double>(first, second);
}
CardSumsF32 product_card_sums_dense_f32(std::span<const float> first, std::span<const float> second) {
  return product_sums_dense<float>(first, second);
}

// ---------------------------------------------------------------------------
// Pair matrices
// ---------------------------------------------------------------------------

void add_pair_sums_listed(float* matrix, std::span<const float> reach, std::span<const std::uint16_t> list) {
  // Each combination with nonzero reach hands its two cards and its reach to add_pair; zero
  // reaches leave the matrix untouched.
  const ComboCards* cc = COMBO_CARDS.data();
  for (const std::uint16_t h : list) {
    const float x = reach_f(reach, h);
    if (x == 0.0f) continue;
    add_pair(matrix, cards_at(cc, h), x);
  }
}

void add_pair_sums_dense(float* matrix, std::span<const float> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t h = 0; h < reach.size(); ++h) {
    const float x = reach[h];
    if (x == 0.0f) continue;
    add_pair(matrix, cards_at(cc, h), x);
  }
}

// Clears the entries of exactly the combinations whose reach is nonzero, the same set
// add_pair_sums_dense adds to for that reach.
void clear_pair_sums_dense(float* matrix, std::span<const float> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t h = 0; h < reach.size(); ++h) {
    if (reach[h] == 0.0f) continue;
    clear_pair(matrix, cards_at(cc, h));
  }
}

// Clears every list entry without looking at reach, which covers every entry add_pair_sums_listed
// could have touched for the same list.
void clear_pair_sums_listed(float* matrix, std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (const std::uint16_t h : list) clear_pair(matrix, cards_at(cc, h));
}

// ---------------------------------------------------------------------------
// Per-thread scratch
// ---------------------------------------------------------------------------

namespace {

// Set once the thread's scratch has been destroyed (the thread is ending); a trivial
// thread_local, so it stays readable after the scratch itself is gone.
thread_local bool t_scratch_gone = false;

// Its destructor raises t_scratch_gone, so a call made later in the same thread's teardown gets
// nullptr instead of the destroyed scratch.
struct ScratchHolder {
  SinglePairScratch scratch;
  ~ScratchHolder() { t_scratch_gone = true; }
};

// The flag is read before the holder is named, so the holder is built on first use in each thread
// and never handed out after its destruction.
SinglePairScratch* thread_scratch() {
  if (t_scratch_gone) return nullptr;
  thread_local ScratchHolder holder;
  return &holder.scratch;
}

}  // namespace

// mark 0 means free and -1 borrowed; a second borrow in the same thread, or one made during thread
// teardown, is an internal error.
SinglePairBorrow::SinglePairBorrow() {
  SinglePairScratch* s = thread_scratch();
  if (!s) internal_error("single-precision pair scratch used while its thread is ending");
  if (s->mark != 0) internal_error("thread scratch already borrowed: single-precision pair scratch");
  s->mark = -1;
  scratch_ = s;
  // The matrices are allocated on the first borrow only; if that throws, mark returns to 0 so the
  // scratch does not stay looking borrowed.
  if (!s->m) {
    try {
      s->m = std::make_unique<SinglePairMatrices>();  // value-initialised: all zero
    } catch (...) {
      s->mark = 0;
      throw;
    }
  }
}

SinglePairBorrow::~SinglePairBorrow() {
  // Unless finished_ is set, the whole matrices block is zeroed so the next borrower starts from
  // all-zero matrices; clearing mark then frees the scratch for the thread.
  if (!finished_) std::memset(static_cast<void*>(scratch_->m.get()), 0, sizeof(SinglePairMatrices));
  scratch_->mark = 0;
}

// True only once a borrow on this thread has allocated the matrices.
bool single_pair_scratch_created() {
  const SinglePairScratch* s = thread_scratch();
  return s && s->m;
}

bool single_pair_scratch_in_use() {
  const SinglePairScratch* s = thread_scratch();
  return s && s->mark != 0;
}

// False while borrowed or during teardown; true when nothing is allocated yet; otherwise every
// byte of the matrices must be zero.
bool single_pair_scratch_is_clear() {
  const SinglePairScratch* s = thread_scratch();
  if (!s || s->mark != 0) return false;
  if (!s->m) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s->m.get());
  for (std::size_t i = 0; i < sizeof(SinglePairMatrices); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Narrowing and stage tuples
// ---------------------------------------------------------------------------

std::vector<float> narrow_to_f32(std::span<const double> values) {
  // Four doubles per step go through the AVX convert; the leftover 0 to 3 values use to_f32.
  std::vector<float> out(values.size());
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4)
    _mm_storeu_ps(out.data() + i, _mm256_cvtpd_ps(_mm256_loadu_pd(values.data() + i)));
  for (; i < values.size(); ++i) out[i] = to_f32(values[i]);
  return out;
}

// Packs the four flags into four bits, sums highest and final lowest; only each flag's low bit
// counts. Example: sums and final single, the others not, gives 0b1001 = 9.
unsigned stage_tuple(const KernelPrecision& p) {
  return ((p.sums_single & 1u) << 3) | ((p.rows_single & 1u) << 2) | ((p.products_single & 1u) << 1) |
         (p.final_single & 1u);
}

namespace {

// Spells out the tuple from bit 3 down to bit 0, so 9 reads "(true, false, false, true)".
[[noreturn]] void unbuilt(unsigned tuple) {
  std::string s = "(";
  for (int bit = 3; bit >= 0; --bit) {
    s += ((tuple >> bit) & 1u) ? "true" : "false";
    if (bit > 0) s += ", ";
  }
  s += ")";
  internal_error("internal error: entered unreachable code: kernel precision " + s + " is not built");
}

// The card sums of the call, in the precision of the card-sums flag.
struct FrontSums {
  // Both precisions are held, but only the set chosen by the flag is filled; view points into this
  // object, which is why copying is deleted.
  CardSums first, second, product;
  CardSumsF32 first32, second32, product32;
  MemberSums view;

  // A null r2 means one opponent: only the first opponent's sums are made and view's other
  // pointers stay as they are. Listed products use the first opponent's list.
  FrontSums(bool single, const ReachLayout& layout, std::span<const float> r1, std::span<const float>* r2) {
    const bool listed = layout.listed();
    if (single) {
      first32 = listed ? card_sums_listed_f32(r1, layout.first_live) : card_sums_dense_f32(r1);
      view.first32 = &first32;
      if (r2) {
        second32 = listed ? card_sums_listed_f32(*r2, layout.second_live) : card_sums_dense_f32(*r2);
        product32 =
            listed ? product_card_sums_listed_f32(r1, *r2, layout.first_live) : product_card_sums_dense_f32(r1, *r2);
        view.second32 = &second32;
        view.product32 = &product32;
      }
    } else {
      first = listed ? card_sums_listed(r1, layout.first_live) : card_sums_dense(r1);
      view.first = &first;
      if (r2) {
        second = listed ? card_sums_listed(*r2, layout.second_live) : card_sums_dense(*r2);
        product = listed ? product_card_sums_listed(r1, *r2, layout.first_live) : product_card_sums_dense(r1, *r2);
        view.second = &second;
        view.product = &product;
      }
    }
  }
  FrontSums(const FrontSums&) = delete;
  FrontSums& operator=(const FrontSums&) = delete;
};

// One opponent, unblocked: ((T - S[c1]) - S[c2]) + r[h] in precision F.
template <class F, class Sums>
void one_unblocked(std::span<const std::uint16_t> hero, CardMask dead, std::span<const float> r1, const Sums& s,
                   std::vector<double>& result) {
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::uint16_t h = hero[i];
    const auto [c1, c2] = cards_at(cc, h);
    // Hero combinations sharing a card with dead are skipped, and their result stays at the 0 the
    // caller filled in.
    if (dead & (card_bit(c1) | card_bit(c2))) continue;
    // Example: total 10, S[c1] 3, S[c2] 4, own reach 1: the combination itself was taken off
    // twice, so 10 - 3 - 4 + 1 = 4.
    const F v = ((as<F>(s.total) - as<F>(s.card[c1])) - as<F>(s.card[c2])) + as<F>(reach_f(r1, h));
    result_at(result, i) = static_cast<double>(v);
  }
}

// One opponent, showdown: the tie-group walk with accumulators in precision S and
// per-hand values in precision F.
template <class S, class F, class Sums>
void one_showdown(const RiverRanking& ranking, std::span<const float> r1, const Sums& full,
                  std::span<const std::uint32_t> hero_map, bool against_first, ShowdownShares& out) {
  const ComboCards* cc = COMBO_CARDS.data();
  const std::span<const std::uint16_t> order(ranking.order);
  const std::span<const std::uint32_t> starts(ranking.group_start);
  // An empty group_start would make the group count below wrap around.
  if (starts.empty()) internal_error("river ranking without group starts");
  const std::size_t groups = starts.size() - 1;
  const F half = 0.5;

  // acc and w hold per-card and total reach of every combination in the groups walked so far;
  // before and w_before snapshot them at the start of a group holding a hero combination.
  alignas(32) S acc[N] = {};  // A: every group walked so far
  alignas(32) S before[N];    // Ab: A before the current group
  S w = 0, w_before = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto [begin, end] = group_range(starts, order.size(), g);
    bool has_hero = false;
    // The scan stops at the first hero combination found.
    for (std::size_t p = begin; p < end && !has_hero; ++p) has_hero = slot_at(hero_map, order[p]) != NO_SLOT;
    if (has_hero) {
      // The snapshot costs a copy of N accumulators, so it is taken only for groups that will be
      // read.
      std::memcpy(before, acc, sizeof acc);
      w_before = w;
    }
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t x = order[p];
      const float r = reach_f(r1, x);
      if (r == 0.0f) continue;
      const ComboCards& c = cards_at(cc, x);
      // Zero reaches are skipped, the same as the zero test in the card sums.
      acc[c[0]] += static_cast<S>(r);
      acc[c[1]] += static_cast<S>(r);
      w += static_cast<S>(r);
    }
    if (!has_hero) continue;
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t x = order[p];
      const std::uint32_t i = slot_at(hero_map, x);
      if (i == NO_SLOT) continue;
      const auto [c1, c2] = cards_at(cc, x);
      const F own = as<F>(reach_f(r1, x));
      // unblocked comes from the full card sums, not from the walk.
      const F unblocked = ((as<F>(full.total) - as<F>(full.card[c1])) - as<F>(full.card[c2])) + own;
      result_at(out.unblocked, i) = static_cast<double>(unblocked);
      if (!against_first) continue;
      // weaker is the opponent reach in strictly weaker groups sharing no card with the hero.
      // through adds the current group, with own undoing the double removal of the hero
      // combination itself. So the result is weaker plus half the tied reach: weaker 2 and tied 1
      // give through 3 and (2 + 3) * 0.5 = 2.5.
      const F weaker = (as<F>(w_before) - as<F>(before[c1])) - as<F>(before[c2]);
      const F through = ((as<F>(w) - as<F>(acc[c1])) - as<F>(acc[c2])) + own;
      result_at(out.vs_first, i) = static_cast<double>((weaker + through) * half);
    }
  }
}

template <class F>
void one_unblocked_in(std::span<const std::uint16_t> hero, CardMask dead, std::span<const float> r1,
                      const FrontSums& sums, std::vector<double>& result) {
  // Uses whichever sums FrontSums filled; F alone sets the precision of each hero value.
  if (sums.view.first32) {
    one_unblocked<F>(hero, dead, r1, *sums.view.first32, result);
  } else {
    one_unblocked<F>(hero, dead, r1, *sums.view.first, result);
  }
}

// The hero map of a dense layout: position i at each hero ComboIndex the board leaves possible.
void build_hero_map(const RiverRanking& ranking, std::span<const std::uint16_t> hero,
                    std::array<std::uint32_t, NUM_COMBOS>& map) {
  // Board-blocked hero combinations have NO_GROUP and get no slot, so the walk never writes them
  // and their outputs stay 0. A repeated hero combination keeps only its last index.
  map.fill(NO_SLOT);
  const std::span<const std::uint32_t> group_of(ranking.group_of);
  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::uint16_t h = hero[i];
    if (h >= NUM_COMBOS) combo_out_of_range(h);
    if (h >= group_of.size()) beyond_group_map(h, group_of.size());
    if (group_of[h] != NO_GROUP) map[h] = static_cast<std::uint32_t>(i);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Precision fronts
// ---------------------------------------------------------------------------

std::vector<double> three_way_unblocked_reach_prec(std::span<const std::uint16_t> hero, CardMask dead,
                                                   std::span<const double> first,
                                                   std::optional<std::span<const double>> second,
                                                   const ReachLists& lists, KernelPrecision precision) {
  // With no stage single, the call goes to the double-precision path unchanged.
  if (!precision.any()) return three_way_unblocked_reach(hero, dead, first, second, lists);
  const unsigned tuple = stage_tuple(precision);
  // The tuple must name a built kernel even on the one-opponent path, which does not call it.
  const UnblockedKernel member = unblocked_reach_kernel(tuple);
  if (!member) unbuilt(tuple);

  // Reaches are narrowed once, and every later zero test is on these f32 values; a double reach
  // too small for float reads as zero.
  const std::vector<float> r1f = narrow_to_f32(first);
  std::vector<float> r2f;
  if (second) r2f = narrow_to_f32(*second);
  std::span<const float> r2span(r2f);
  std::vector<double> result(hero.size(), 0.0);
  const FrontSums sums((precision.sums_single & 1u) != 0, lists, r1f, second ? &r2span : nullptr);

  // One opponent is handled here: only the sums and final flags matter, rows and products go
  // unused.
  if (!second) {
    if (precision.final_single & 1u) {
      one_unblocked_in<float>(hero, dead, r1f, sums, result);
    } else {
      one_unblocked_in<double>(hero, dead, r1f, sums, result);
    }
    return result;
  }
  // Two opponents: the kernel gets the layout, both narrowed reaches, the hero list, the dead
  // cards and the sums view.
  member(UnblockedKernelArgs{&lists, r1f, r2f, hero, dead, sums.view, result});
  return result;
}

ShowdownShares three_way_showdown_reach_prec(const RiverRanking& ranking, std::span<const std::uint16_t> hero,
                                             std::span<const double> first,
                                             std::optional<std::span<const double>> second, ShowdownParts parts,
                                             const ReachLists& lists, KernelPrecision precision) {
  if (!precision.any()) return three_way_showdown_reach(ranking, hero, first, second, parts, lists);
  const unsigned tuple = stage_tuple(precision);
  const ShowdownKernel member = showdown_reach_kernel(tuple);
  if (!member) unbuilt(tuple);

  const std::vector<float> r1f = narrow_to_f32(first);
  std::vector<float> r2f;
  if (second) r2f = narrow_to_f32(*second);
  std::span<const float> r2span(r2f);

  const std::size_t n = hero.size();
  ShowdownShares out;
  // Only the requested parts get vectors sized to the hero list; the others stay empty.
  out.unblocked.assign(n, 0.0);
  if (parts.against_first) out.vs_first.assign(n, 0.0);
  if (parts.against_second) out.vs_second.assign(n, 0.0);
  if (parts.against_both) out.vs_both.assign(n, 0.0);

  const bool listed = lists.listed();
  std::array<std::uint32_t, NUM_COMBOS> built;
  std::span<const std::uint32_t> hero_map;
  // A listed layout supplies its own hero slot map; a dense one gets a map built on this stack
  // frame, alive until the return.
  if (listed) {
    hero_map = *lists.hero_slot;
  } else {
    build_hero_map(ranking, hero, built);
    hero_map = built;
  }

  const bool sums_single = (precision.sums_single & 1u) != 0;
  const bool final_single = (precision.final_single & 1u) != 0;
  const FrontSums sums(sums_single, lists, r1f, second ? &r2span : nullptr);

  // one_showdown's accumulators follow the sums flag and its per-hand values the final flag, so
  // the four branches cover the four pairs.
  if (!second) {
    if (sums_single) {
      if (final_single) {
        one_showdown<float, float>(ranking, r1f, sums.first32, hero_map, parts.against_first, out);
      } else {
        one_showdown<float, double>(ranking, r1f, sums.first32, hero_map, parts.against_first, out);
      }
    } else if (final_single) {
      one_showdown<double, float>(ranking, r1f, sums.first, hero_map, parts.against_first, out);
    } else {
      one_showdown<double, double>(ranking, r1f, sums.first, hero_map, parts.against_first, out);
    }
    return out;
  }

  // The kernel receives the layout, reaches, ranking, hero map, sums view, outputs and requested
  // parts together with the constants it uses.
  ShowdownKernelArgs args;
  args.layout = &lists;
  args.listed = listed;
  args.r1 = r1f;
  args.r2 = r2f;
  args.ranking = &ranking;
  args.hero_map = hero_map;
  args.any_part = parts.any();
  args.sums = sums.view;
  args.out = &out;
  args.parts = parts;
  args.half = 0.5;
  args.third = 3.0;
  member(args);
  return out;
}

}  // namespace kv

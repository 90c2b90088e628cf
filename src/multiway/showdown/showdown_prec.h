// Reduced-precision three-way showdown: the single-precision path behind the
// precision fronts three_way_unblocked_reach_prec and three_way_showdown_reach_prec.
//
// The opponents' reaches are narrowed to f32 and the pair matrices are f32; each of
// the four stages of the two-opponent computation (card sums, row differences,
// products, final combination) runs in f32 or f64 as the KernelPrecision record
// asks. The formulas and the order of every sum are those of the double-precision
// kernels, so a member differs from them only by the roundings of its f32 stages.
//
// The members work in a per-thread SinglePairScratch (six 52x52 f32 matrices), which
// is all zero whenever no member runs on the thread. It is separate from the
// double-precision PairScratch.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "multiway/showdown/showdown.h"

namespace kv {

// ---------------------------------------------------------------------------
// Card sums of single-precision reaches
// ---------------------------------------------------------------------------

// The f32 form of CardSums: 52 per-card sums and the total.
struct alignas(32) CardSumsF32 {
  std::array<float, NUM_CARDS> card{};
  float total = 0.0f;
};

// Each routine visits its combinations once, in list order or by increasing index,
// skips a value that compares equal to zero (a NaN is added) and adds the value to
// both of its cards and to the total. The f64 forms widen every f32 value (and, for
// products, multiply in f64); the f32 forms add (and multiply) in f32. The dense
// product routines visit ComboIndex 0..1325 and need both reaches to hold 1326 entries.
CardSums card_sums_listed(std::span<const float> reach, std::span<const std::uint16_t> list);
CardSumsF32 card_sums_listed_f32(std::span<const float> reach, std::span<const std::uint16_t> list);
CardSums card_sums_dense(std::span<const float> reach);
CardSumsF32 card_sums_dense_f32(std::span<const float> reach);
CardSums product_card_sums_listed(std::span<const float> first, std::span<const float> second,
                                  std::span<const std::uint16_t> list);
CardSumsF32 product_card_sums_listed_f32(std::span<const float> first, std::span<const float> second,
                                         std::span<const std::uint16_t> list);
CardSums product_card_sums_dense(std::span<const float> first, std::span<const float> second);
CardSumsF32 product_card_sums_dense_f32(std::span<const float> first, std::span<const float> second);

// ---------------------------------------------------------------------------
// Single-precision pair matrices
// ---------------------------------------------------------------------------

// Pair-matrix routines on one 52x52 f32 matrix. add_*: [c][d] += r and [d][c] += r for
// every visited combination (c, d) whose reach is not zero. clear_pair_sums_dense
// zeroes the entries that add_pair_sums_dense with the same reach touched;
// clear_pair_sums_listed zeroes every listed combination whatever its reach.
void add_pair_sums_listed(float* matrix, std::span<const float> reach, std::span<const std::uint16_t> list);
void add_pair_sums_dense(float* matrix, std::span<const float> reach);
void clear_pair_sums_dense(float* matrix, std::span<const float> reach);
void clear_pair_sums_listed(float* matrix, std::span<const std::uint16_t> list);

// The six matrices: full reach of each opponent (mf1, mf2), the tie groups below the
// current one (mb1, mb2) and the groups up to and including it (ma1, ma2).
struct SinglePairMatrices {
  alignas(64) float mf1[PAIR_MATRIX_SIZE];
  alignas(64) float mf2[PAIR_MATRIX_SIZE];
  alignas(64) float mb1[PAIR_MATRIX_SIZE];
  alignas(64) float ma1[PAIR_MATRIX_SIZE];
  alignas(64) float mb2[PAIR_MATRIX_SIZE];
  alignas(64) float ma2[PAIR_MATRIX_SIZE];
};

// One per thread: the in-use mark (0 free, -1 while a member holds it) and the
// matrices, allocated zero-filled by the first member that runs on the thread.
struct SinglePairScratch {
  std::int64_t mark = 0;
  std::unique_ptr<SinglePairMatrices> m;
};

// Holds the calling thread's SinglePairScratch for one member call. Stops with an
// internal error when the scratch is already held or the thread is ending. A member
// that completes clears exactly what it wrote and calls finished(); if the call ends
// any other way (an internal error unwinding), the destructor zeroes every matrix
// before it clears the mark, so the next call on the thread starts from all zero.
class SinglePairBorrow {
 public:
  SinglePairBorrow();
  ~SinglePairBorrow();
  SinglePairBorrow(const SinglePairBorrow&) = delete;
  SinglePairBorrow& operator=(const SinglePairBorrow&) = delete;

  SinglePairMatrices& m() const { return *scratch_->m; }
  void finished() { finished_ = true; }

 private:
  SinglePairScratch* scratch_ = nullptr;
  bool finished_ = false;
};

// Diagnostics of the calling thread's scratch: whether its matrices exist yet, whether
// it is held, and whether it is free with every entry +0.0 (true before its creation).
bool single_pair_scratch_created();
bool single_pair_scratch_in_use();
bool single_pair_scratch_is_clear();

// ---------------------------------------------------------------------------
// Two-opponent members
// ---------------------------------------------------------------------------

// The card sums a member starts from, in the precision of its card-sums stage: the f64
// pointers for members whose card sums are double, the f32 ones otherwise.
struct MemberSums {
  const CardSums* first = nullptr;
  const CardSums* second = nullptr;
  const CardSums* product = nullptr;
  const CardSumsF32* first32 = nullptr;
  const CardSumsF32* second32 = nullptr;
  const CardSumsF32* product32 = nullptr;
};

struct UnblockedKernelArgs {
  const ReachLayout* layout = nullptr;
  std::span<const float> r1;
  std::span<const float> r2;
  std::span<const std::uint16_t> hero;
  CardMask dead = 0;
  MemberSums sums;
  std::span<double> result;  // one 0.0 per hero hand on entry
};

struct ShowdownKernelArgs {
  const ReachLayout* layout = nullptr;
  bool listed = false;
  std::span<const float> r1;
  std::span<const float> r2;
  const RiverRanking* ranking = nullptr;
  std::span<const std::uint32_t> hero_map;
  bool any_part = false;
  MemberSums sums;
  ShowdownShares* out = nullptr;  // vectors sized by the front, all 0.0
  ShowdownParts parts;
  double half = 0.5;  // in the final stage's precision when it is f32
  double third = 3.0;
};

using UnblockedKernel = void (*)(const UnblockedKernelArgs&);
using ShowdownKernel = void (*)(const ShowdownKernelArgs&);

// The member of a stage tuple: bit 3 card sums, bit 2 row differences, bit 1 products,
// bit 0 final combination (0b1000 = card sums alone). nullptr for the six tuples
// without a member (0101, 1001, 1010, 1011, 1100, 1101).
UnblockedKernel unblocked_reach_kernel(unsigned tuple);
ShowdownKernel showdown_reach_kernel(unsigned tuple);

// The stage tuple of a record, in the bit layout above.
unsigned stage_tuple(const KernelPrecision& precision);

// Narrows each value to the nearest f32 (ties to even; beyond the f32 range an
// infinity; NaN stays NaN), four at a time.
std::vector<float> narrow_to_f32(std::span<const double> values);

}  // namespace kv

// Three-way showdown: the opponents' reach that a hero hand does not block, and its
// showdown shares against one or two opponents, with exact card removal.
//
// Card removal is done with per-card sums instead of pairwise overlap tests: the
// weight of opponent holdings that avoid both hero cards is T - S[a] - S[b] + r[H]
// (inclusion-exclusion over the two hero cards). With two opponents the holdings
// must also avoid each other, which needs 52x52 pair matrices per opponent; those
// live in a per-thread PairScratch that is all zero between calls.
//
// These routines are the innermost loop of every three-way iteration and are called
// from every worker thread at once. Apart from the result vectors nothing allocates.
// Broken invariants (indices beyond a table) stop through kv::internal_error.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/cards.h"

namespace kv {

// ---------------------------------------------------------------------------
// Combination cards and river ranking
// ---------------------------------------------------------------------------

// The (low, high) cards of every ComboIndex, built once on first use under a
// one-time-initialisation guard and read-only afterwards. Indexing at 1326 or beyond
// is the internal error "combo index out of range: {}".
class ComboCardsTable {
 public:
  const std::array<Card, 2>& operator[](std::size_t index) const;
  // The whole table (1326 entries), forcing the initialisation; for inner loops that
  // check their indices themselves.
  const std::array<Card, 2>* data() const;
  static constexpr std::size_t size() { return NUM_COMBOS; }
};
inline constexpr ComboCardsTable COMBO_CARDS{};

// The (low, high) cards of ComboIndex first .. end - 1, in that order; empty when
// end <= first. An index above 1325 is the internal error "combo index out of range: {}".
std::vector<std::array<Card, 2>> combo_cards(ComboIndex first, ComboIndex end);
// The contents of COMBO_CARDS: combo_cards over 0 to 1326.
std::vector<std::array<Card, 2>> build_combo_cards();

// Group number of a combination that holds a board card; also the "no hero hand"
// entry of a hero slot map.
inline constexpr std::uint32_t NO_GROUP = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_SLOT = 0xFFFFFFFFu;
inline constexpr std::uint16_t NO_POSITION = 0xFFFFu;

// Every combination a complete board leaves possible, ordered by showdown strength
// and cut into tie groups (group 0 weakest).
struct RiverRanking {
  std::vector<std::uint32_t> group_of;     // 1326 entries by ComboIndex; NO_GROUP when blocked
  std::vector<std::uint16_t> order;        // the 1081 live combinations, weakest first,
                                           // ties by ascending ComboIndex
  std::vector<std::uint32_t> group_start;  // first position of each group in order, then order.size()
  std::vector<std::uint16_t> position_of;  // 1326 entries by ComboIndex: its place in order; NO_POSITION
                                           // when blocked (empty: the walks take every combination)
  std::vector<std::uint64_t> starts_mask;  // bit p set when position p of order starts a group
  CardMask board = 0;

  std::size_t group_count() const { return group_start.empty() ? 0 : group_start.size() - 1; }
};

// Ranks the combinations on a five-card board; any other card count is an internal error.
RiverRanking river_ranking(std::span<const Card> board);

// ---------------------------------------------------------------------------
// Unblocked and showdown reach
// ---------------------------------------------------------------------------

// How the opponents' reaches are handed over. Without hero_slot the reaches are dense
// (every combination is visited); with it they are listed: first_live and second_live
// name the combinations of non-zero reach, in ascending ComboIndex order, and
// hero_slot maps a ComboIndex to the hero's hand position (NO_SLOT for none). A listed
// two-opponent showdown walks only the combinations of the two lists and of the map.
struct ReachLists {
  std::optional<std::span<const std::uint32_t>> hero_slot;
  std::span<const std::uint16_t> first_live;
  std::span<const std::uint16_t> second_live;

  bool listed() const { return hero_slot.has_value(); }
};
// The names the solver and export use for the same record.
using ReachLayout = ReachLists;
using SparseReachLists = ReachLists;

// Which showdown shares a caller needs: the pot contested by the hero and the first
// opponent only, by the hero and the second only, and by all three. As a word the
// flags are bytes 0, 1 and 2; a byte counts as set when its lowest bit is 1.
struct ShowdownParts {
  bool against_first = false;
  bool against_second = false;
  bool against_both = false;

  static ShowdownParts from_word(std::uint32_t word) {
    return {(word & 1u) != 0, ((word >> 8) & 1u) != 0, ((word >> 16) & 1u) != 0};
  }
  std::uint32_t word() const {
    return std::uint32_t{against_first} | (std::uint32_t{against_second} << 8) | (std::uint32_t{against_both} << 16);
  }
  bool any() const { return against_first || against_second || against_both; }
  // The shares asked by either.
  ShowdownParts& operator|=(const ShowdownParts& o) {
    against_first = against_first || o.against_first;
    against_second = against_second || o.against_second;
    against_both = against_both || o.against_both;
    return *this;
  }
};

// Per hero hand: the unblocked weight and the three showdown shares. A vector whose
// share was not asked for (or needs a second opponent that is absent) is empty.
struct ShowdownShares {
  std::vector<double> unblocked;
  std::vector<double> vs_first;
  std::vector<double> vs_second;
  std::vector<double> vs_both;
};
using TerminalParts = ShowdownShares;

// Per-card sums of a weight over the 52 cards (a combination adds its weight to both
// of its cards) and the total.
struct alignas(32) CardSums {
  std::array<double, NUM_CARDS> card{};
  double total = 0.0;
};

// Sum builders. Each skips a weight that compares equal to 0.0 (a NaN is added).
// Dense: every index of the reach. Listed: the list's entries in order.
CardSums card_sums(std::span<const double> reach);
CardSums card_sums_listed(std::span<const double> reach, std::span<const std::uint16_t> list);
// Weight r1[h] * r2[h]: both opponents holding the very same combination. Dense visits
// h = 0..1325 and needs both reaches to hold 1326 entries.
CardSums product_card_sums(std::span<const double> first, std::span<const double> second);
CardSums product_card_sums_listed(std::span<const double> first, std::span<const double> second,
                                  std::span<const std::uint16_t> list);

// Per hero hand, the reach of the opponents' holdings that share no card with it
// (with two opponents: the weight r1[h1] * r2[h2] of disjoint pairs). 0 for a hero hand
// holding a dead card. Opponent reaches are indexed by ComboIndex and must already be
// zero wherever a dead card is held.
std::vector<double> three_way_unblocked_reach(std::span<const std::uint16_t> hero, CardMask dead,
                                              std::span<const double> first,
                                              std::optional<std::span<const double>> second, const ReachLists& lists);

// Unblocked weight and showdown shares on a complete board. Hero hands that hold a
// board card keep 0 everywhere. A share counts a compatible holding fully when it is
// weaker than the hero hand and splits evenly among tied hands.
ShowdownShares three_way_showdown_reach(const RiverRanking& ranking, std::span<const std::uint16_t> hero,
                                        std::span<const double> first, std::optional<std::span<const double>> second,
                                        ShowdownParts parts, const ReachLists& lists);

// ---------------------------------------------------------------------------
// Two-opponent kernels
// ---------------------------------------------------------------------------

inline constexpr std::size_t PAIR_MATRIX_SIZE = NUM_CARDS * NUM_CARDS;

// Per-thread pair matrices, 52x52 each, row-major with rows 52 doubles wide: entry
// [k][l] and [l][k] hold the reach of the combination of cards k and l. All zero
// between kernel calls; a kernel clears exactly what it wrote, and after a kernel
// ended by an internal error the whole scratch is cleared. The borrow flag lives in
// the ThreadScratch slot that owns it.
struct PairMatrices {
  alignas(64) double p1[PAIR_MATRIX_SIZE];   // first opponent, all combinations
  alignas(64) double p2[PAIR_MATRIX_SIZE];   // second opponent, all combinations
  alignas(64) double pb1[PAIR_MATRIX_SIZE];  // first opponent, groups below the current one
  alignas(64) double pa1[PAIR_MATRIX_SIZE];  // first opponent, the current hero group only
  alignas(64) double pb2[PAIR_MATRIX_SIZE];
  alignas(64) double pa2[PAIR_MATRIX_SIZE];
};
struct PairScratch {
  std::unique_ptr<PairMatrices> m;  // allocated (all zero) on the first kernel call of a thread
};

// Diagnostics for tests: whether the calling thread's pair scratch is not borrowed
// and every matrix entry is +0.0 (true before its first use).
bool pair_scratch_is_clear();

// Pair-matrix routines on one 52x52 matrix; each visits combinations whose reach does
// not compare equal to 0.0, except clear_pair_sums_listed, which clears every listed one.
void add_pair_sums(double* matrix, std::span<const double> reach);
void add_pair_sums_listed(double* matrix, std::span<const double> reach, std::span<const std::uint16_t> list);
void clear_pair_sums(double* matrix, std::span<const double> reach);
void clear_pair_sums_listed(double* matrix, std::span<const std::uint16_t> list);

// The three sums a two-opponent kernel starts from, and each opponent's first row
// differences S[k] - P[a][k] (52 x 52, row a for every card a a hero hand may hold).
struct JointSums {
  const CardSums* first;    // S1, T1
  const CardSums* second;   // S2, T2
  const CardSums* product;  // S12, T12
  const double* q1;         // S1[k] - P1[a][k] at [a][k]
  const double* q2;         // S2[k] - P2[a][k]
};

// Both kernels form the three sums themselves together with the opponents' pair
// matrices: dense, as card_sums and product_card_sums do; listed, in one pass over
// each live list that adds to each sum and matrix what card_sums_listed,
// product_card_sums_listed (over the first list) and add_pair_sums_listed add, in
// the same order, so the sums are theirs bit for bit.

// Joint unblocked weight of two opponents per hero hand, into result (one 0.0 entry
// per hero hand on entry). Called by three_way_unblocked_reach.
void joint_unblocked_reach(const ReachLists& lists, std::span<const double> first, std::span<const double> second,
                           std::span<const std::uint16_t> hero, CardMask dead, std::span<double> result);

// Walks the tie groups and fills the vectors of shares (created by the driver) with
// the joint unblocked weight and the asked shares. Called by three_way_showdown_reach.
// Listed, with a ranking that has positions and a full slot map, it walks only the
// combinations of the live lists and of the slot map in strength order (the others
// have no reach and no hero slot, so the sums are the same, added in the same order).
void joint_showdown_reach(const ReachLists& lists, bool listed, std::span<const double> first,
                          std::span<const double> second, const RiverRanking& ranking,
                          std::span<const std::uint32_t> slot, bool shares_wanted, ShowdownShares& shares,
                          ShowdownParts parts);

// ---------------------------------------------------------------------------
// Precision dispatch
// ---------------------------------------------------------------------------

// Asks for a reduced-precision showdown computation. Five flag bytes (bytes 0..4 of a
// 64-bit word); a flag is set when the lowest bit of its byte is 1. The first four are
// the stage flags. The solver creates its records all clear and nothing sets them.
struct KernelPrecision {
  std::uint8_t sums_single = 0;
  std::uint8_t rows_single = 0;
  std::uint8_t products_single = 0;
  std::uint8_t final_single = 0;
  std::uint8_t single_inputs = 0;

  static KernelPrecision from_word(std::uint64_t word) {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24),
            static_cast<std::uint8_t>(word >> 32)};
  }
  std::uint64_t word() const {
    return std::uint64_t{sums_single} | (std::uint64_t{rows_single} << 8) | (std::uint64_t{products_single} << 16) |
           (std::uint64_t{final_single} << 24) | (std::uint64_t{single_inputs} << 32);
  }
  bool any() const { return ((sums_single | rows_single | products_single | final_single | single_inputs) & 1u) != 0; }
};

// The solver's entry points (showdown_prec.cpp). With every flag clear they return the
// double-precision result unchanged. With a flag set they take the single-precision
// path: the reaches narrowed to f32, f32 pair matrices, and each stage in f32 or f64 as
// its flag says (single_inputs alone: every stage in f64). The six stage-flag
// combinations 0101, 1001, 1010, 1011, 1100 and 1101 have no kernel and stop with
// "internal error: entered unreachable code: kernel precision (..) is not built".
std::vector<double> three_way_unblocked_reach_prec(std::span<const std::uint16_t> hero, CardMask dead,
                                                   std::span<const double> first,
                                                   std::optional<std::span<const double>> second,
                                                   const ReachLists& lists, KernelPrecision precision);
ShowdownShares three_way_showdown_reach_prec(const RiverRanking& ranking, std::span<const std::uint16_t> hero,
                                             std::span<const double> first,
                                             std::optional<std::span<const double>> second, ShowdownParts parts,
                                             const ReachLists& lists, KernelPrecision precision);

}  // namespace kv

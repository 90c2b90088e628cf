// The three-way DCFR solver: its state, construction and the operations on its
// accumulator rows.
//
// Memory. Trees reach a billion nodes, so the accumulators are not one record of
// lists per node. The regret and strategy-sum rows of every decision node that
// holds rows (decision nodes that are not symmetry members) lie back to back in one
// flat arena per matrix, in node order; `row_offset` (one entry per node plus one)
// says where each node's rows start. The per-node scalars (two scales and the
// iteration of the last update) are parallel arrays. A node's rows hold A x W
// entries, action-major: entry (a, j) at a * W + j, W the node's bucket count or the
// actor's hand count.
//
// A traversal hands each child subtree a disjoint node range; since a subtree's rows
// are contiguous in the arena, every task writes only its own part of each array.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "common/schedule.h"
#include "multiway/showdown/showdown.h"
#include "multiway/solver/schedule.h"
#include "multiway/tree/abstraction.h"
#include "multiway/tree/buckets.h"
#include "multiway/tree/iso.h"
#include "multiway/tree/tree.h"

namespace kv {

enum class AccumulatorStorage : uint8_t { F32 = 0, Bits16 = 1 };
enum class TraversalMode : uint8_t { Train = 0, Evaluate = 1, BestResponse = 2 };

// A fixed-size array that starts zeroed without a pass over it: large blocks come
// straight from the operating system as zero pages, so building the rows of a big
// tree costs no memset and touches only the pages a solve uses.
template <class T>
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  explicit ZeroedBuffer(std::size_t n) : p_(n ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr), n_(n) {
    if (n && !p_) throw std::bad_alloc();
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_.get(); }
  T* end() { return p_.get() + n_; }
  const T* begin() const { return p_.get(); }
  const T* end() const { return p_.get() + n_; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> p_;
  std::size_t n_ = 0;
};

// The accumulator rows of every node (see the file comment).
struct SolverAccumulators {
  AccumulatorStorage storage = AccumulatorStorage::Bits16;
  bool allocated = false;            // the arenas hold row_offset.back() entries each
  std::vector<uint64_t> row_offset;  // nodes + 1 entries; a node's rows are [off[n], off[n+1])
  ZeroedBuffer<float> regrets_f32;   // f32 storage
  ZeroedBuffer<float> sums_f32;
  ZeroedBuffer<int16_t> regrets_i16;  // 16-bit storage
  ZeroedBuffer<int16_t> sums_i16;
  std::vector<float> regret_scale;  // per node; 16-bit storage
  std::vector<float> sum_scale;
  std::vector<uint32_t> last_update;                       // per node: iteration of the last discount and update
  std::unordered_map<uint64_t, std::vector<float>> fixed;  // node -> fixed A x H strategy

  uint64_t row_len(uint64_t node) const { return row_offset[node + 1] - row_offset[node]; }
  // Whether the node holds rows (decision, not a symmetry member, arenas allocated).
  bool has_rows(uint64_t node) const { return allocated && row_len(node) > 0; }
  bool bits16() const { return storage == AccumulatorStorage::Bits16; }
  const std::vector<float>* fixed_of(uint64_t node) const {
    if (fixed.empty()) return nullptr;
    auto it = fixed.find(node);
    return it == fixed.end() ? nullptr : &it->second;
  }
};

// A hand of one seat in a showdown board's strength order: its hand-list position
// and its tie group on that board.
struct StrengthEntry {
  uint16_t pos = 0;
  uint16_t group = 0;
};

struct ThreeWaySolver {
  std::array<std::optional<uint64_t>, 5> sample;  // sample size by board size before a deal
  ThreeWayTree tree;
  std::vector<HandList> hands;                     // per seat
  std::vector<std::vector<uint16_t>> combo_lists;  // per seat: ComboIndex of each hand
  std::vector<RiverRanking> showdown_rankings;     // per distinct dealt mask of showdowns
  // Two-player spots with ascending hand lists: per showdown ranking and seat, the
  // seat's hands the board leaves live, weakest first, ties by ascending ComboIndex
  // (the ranking's own order). Empty otherwise, or when they would take more than
  // STRENGTH_ORDER_LIMIT entries.
  std::vector<std::array<std::vector<StrengthEntry>, 2>> strength_orders;
  static constexpr uint64_t STRENGTH_ORDER_LIMIT = uint64_t{1} << 22;
  std::vector<uint32_t> bucket_id;                     // per node (empty: no node is bucketed)
  std::vector<BucketMap> bucket_pool;                  // shared maps, by (actor, dealt mask)
  DcfrState dcfr;                                      // schedule, discount table and the iteration count
  std::vector<std::vector<uint32_t>> combo_positions;  // per seat: 1326 entries, 0xFFFFFFFF absent
  std::optional<GameSymmetries> symmetries;
  std::unordered_map<CardMask, uint32_t> ranking_index;
  CardMask board_mask = 0;
  uint64_t min_parallel_subtree = 64;
  uint64_t seed = 0;
  bool fast = true;
  bool batch_terminals = true;
  bool precomputed_showdown = true;
  bool keep_positive = true;
  KernelPrecision train_precision{};
  KernelPrecision eval_precision{};
  bool f32_reach = false;
  SolverAccumulators acc;
  std::vector<uint64_t> update_order;

  uint64_t players() const { return tree.spot.players; }
  uint64_t iteration() const { return dcfr.iteration; }
  // The node's bucket map, or null.
  const BucketMap* bucket_map(uint64_t node) const {
    if (bucket_id.empty() || bucket_id[node] == NO_BUCKET_MAP) return nullptr;
    return &bucket_pool[bucket_id[node]];
  }
  bool is_member(uint64_t node) const { return symmetries && symmetries->member[node] != 0; }

  static constexpr uint32_t NO_BUCKET_MAP = 0xFFFFFFFFu;
};

inline constexpr uint32_t NO_COMBO_POSITION = 0xFFFFFFFFu;

// What a solver build takes from the program's settings (the protocol layer reads
// them afresh for every build); the defaults are those of unset variables.
struct ThreeWaySolverSettings {
  DcfrSchedule schedule = default_exponent_schedule();  // the default schedule installed
  // KESTRIVANE_MW_BATCH: bit 1 batches the terminals, bit 2 precomputes showdown
  // orders (when every hand list is ascending).
  uint64_t batch = 3;
  bool fast = true;           // KESTRIVANE_MW_FAST is not 0
  bool keep_positive = true;  // KESTRIVANE_MW_KEEP_POSITIVE is not "0"
  bool f32 = false;           // KESTRIVANE_MW_F32 is not 0: single-precision training
};

// Builds the solver over a tree (moved in). Internal errors: a player count that is
// not the spot's, isomorphism with k-means turn buckets.
ThreeWaySolver build_three_way_solver(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                      const BucketSettings& buckets, AccumulatorStorage storage, bool isomorphism,
                                      const ThreeWaySolverSettings& settings = {});
// Solvers whose rows a loader fills: f32 storage, the row layout set up but no row
// allocated (allocate_accumulator_rows gives them zeroed rows when the loader needs them).
ThreeWaySolver build_solver_for_strategies(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                           const BucketSettings& buckets, const ThreeWaySolverSettings& settings = {});
ThreeWaySolver build_solver_for_checkpoint(ThreeWayTree tree, const std::vector<Range>& ranges, uint64_t players,
                                           const BucketSettings& buckets, bool isomorphism,
                                           const ThreeWaySolverSettings& settings = {});
// Allocates zeroed rows of the given storage for every node that holds rows
// (replacing any rows held), scales 0 and last updates 0.
void allocate_accumulator_rows(ThreeWaySolver& solver, AccumulatorStorage storage);
// Releases every row (the layout stays).
void release_accumulator_rows(ThreeWaySolver& solver);

// Installs sample sizes and the seed; a present size of 0 is an internal error
// (and nothing changes).
void apply_sampling(ThreeWaySolver& solver, const std::array<std::optional<uint64_t>, 5>& sample, uint64_t seed);

// A x W for a decision node (also for a symmetry member, which holds no rows), else 0.
uint64_t node_value_count(const ThreeWaySolver& solver, uint64_t node);
// The bucket count of the node's map, else the player's hand count.
uint64_t node_row_width(const ThreeWaySolver& solver, uint64_t node, uint64_t player);
// Bytes of all rows: 4 per f32 entry, 2 per 16-bit entry, both matrices.
uint64_t solver_accumulator_bytes(const ThreeWaySolver& solver);
// Bytes per node of the per-node bookkeeping (offsets, scales, last updates).
uint64_t solver_per_node_bytes();

// 64-bit FNV-1a over every node's rows and scales, in node order.
uint64_t accumulator_digest(const ThreeWaySolver& solver);

// The solver's schedule state (multiway/schedule.h) under its own names.
inline void extend_log_discounts(ThreeWaySolver& solver, uint64_t t) {
  extend_discount_tables(solver.dcfr.schedule, solver.dcfr.logs, t);
}
inline void adopt_schedule(ThreeWaySolver& solver, const DcfrSchedule& schedule) {
  adopt_schedule(solver.dcfr, schedule);
}
inline void restore_dcfr_state(ThreeWaySolver& solver, uint64_t t, const DcfrSchedule& schedule) {
  restore_dcfr_state(solver.dcfr, t, schedule);
}

}  // namespace kv

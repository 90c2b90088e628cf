// The depth engine's solver object: one betting-line tree, both players' hand lists
// and all the per-node and per-runout state the iterations, the analysis and the
// saves read. The state is private: other layers read it through const accessors
// and change it through the operations declared here and in locks.h, which keep its
// invariants (see DepthSolver).
//
// Memory layout. Trees reach hundreds of millions of nodes, so the per-node state is
// a few flat arrays (structure of arrays, 32-bit entries):
//   row_slot       4 bytes  slot of the node's rows in the RowStore, NO_ROW_SLOT until
//                           first use; the slot carries both 16-bit rows, their two
//                           scales and the node's last-update iteration
//   iso_member     1 byte
//   solved         1 byte
//   showdown_rows  4 bytes
//   prune_offset   4 bytes  only when regret-based pruning is on: offset of the
//                           node's per-action entries in prune_until / prune_skip
// That is 10 bytes per node (14 with pruning) before rows. A node that never holds
// rows (terminals, chance nodes, isomorphism members, decision nodes not reached yet)
// reports row scales (0, 0) and the solver's default last-update iteration.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/iso.h"
#include "common/range.h"
#include "common/schedule.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth/rows.h"
#include "headsup/tree/line_tree.h"

namespace kv {

inline constexpr uint32_t NO_SHOWDOWN_ROW = 0xFFFFFFFFu;
inline constexpr uint32_t NO_PRUNE_ROW = 0xFFFFFFFFu;

// How the dealt cards of a chance node fall into isomorphism classes.
struct ChanceClasses {
  // One per dealt card, in child order. A member's permutation is its index in the
  // solver's SymmetrySet (symmetry_perms).
  std::vector<CardClass> classes;
  // Per child: for a representative, the SymmetrySet index of each member of its
  // class, in child order; empty for members.
  std::vector<std::vector<uint32_t>> represented;
};

// Values stored at a cut node of a trimmed tree: one counterfactual value per hand,
// OOP then IP.
struct BoundaryValues {
  std::array<std::vector<float>, 2> values;
};
// The 16-bit form in which a save stored a node's boundary values.
struct BoundaryValues16 {
  std::array<float, 2> scales{};
  std::array<std::vector<int16_t>, 2> codes;
};
// Off-tree best responses at one (node, action): (hand, value) pairs, ascending hand.
struct OffTreeBr {
  uint32_t node = 0;
  uint32_t action = 0;
  std::vector<std::pair<uint16_t, float>> values;
};

// The cache of the value walk. Its entries are spread over shards, each with its own
// lock, so that the threads of one walk rarely wait on one another. A shard holds
// entries for one change_counter value (its stamp) and drops them when it is used
// under another.
struct ValueCache {
  struct alignas(64) Shard {
    std::mutex mutex;
    uint64_t stamp = 0;
    // Key: node << 8 | player.
    std::unordered_map<uint64_t, std::shared_ptr<const std::vector<double>>> map;
  };
  static constexpr std::size_t SHARDS = 64;
  std::array<Shard, SHARDS> shards;
  // While above 0 the walks neither read nor fill the cache (ValueCachePause).
  std::atomic<uint32_t> paused{0};

  Shard& shard_of(uint64_t key) { return shards[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
  // Entries held for change_counter value `stamp`.
  std::size_t entries_for(uint64_t stamp) {
    std::size_t n = 0;
    for (Shard& sh : shards) {
      std::lock_guard<std::mutex> lock(sh.mutex);
      if (sh.stamp == stamp) n += sh.map.size();
    }
    return n;
  }
};

// The engine settings a solve runs with. build_depth_solver fills them from the
// program's settings (DepthSettings) and the build's pruning switch; nothing in the
// walks reads the environment. Tests set them directly to vary the engine in-process.
struct EngineOptions {
  bool rbp = false;             // regret-based pruning (set_rbp or KESTRIVANE_RBP at the build)
  bool rbp_no_river = false;    // KESTRIVANE_RBP_NO_RIVER: no pruning on complete boards
  float rbp_threshold = 0.05f;  // KESTRIVANE_RBP_THR in single precision
  uint32_t avg_delay = 0;       // KESTRIVANE_AVG_DELAY clamped to [0, 2^32 - 1], truncated (NaN 0)
  bool par_flop = false;        // KESTRIVANE_PAR_FLOP, and the tree has more than one street
  // Children on the pool where the tree is widest (the first deal; with par_flop the
  // root street's decisions). Off, every child is walked in order on the calling
  // thread: the reference the parallel walk must match bit for bit.
  bool parallel = true;
  bool river_batch = true;   // KESTRIVANE_RIVER_BATCH: terminal pre-pass below river deals
  bool river_engine = true;  // KESTRIVANE_RIVER_ENGINE: the two-pass river engine
  bool f32_lanes = true;     // KESTRIVANE_F32_LANES: single-precision terminal kernels
};

// The options of a build: the engine settings with the given pruning switch.
// par_flop is on only for a tree of more than one street.
EngineOptions engine_options_from_settings(const EngineSettings& settings, bool rbp, uint64_t streets);

// What a build takes from the program's settings (the protocol layer fills them).
struct DepthSettings {
  EngineSettings engine;                                // the engine's numeric settings
  DcfrSchedule schedule = default_exponent_schedule();  // installed at the build
  bool timing = false;                                  // KESTRIVANE_TIMING: "[timing]" lines for the build steps
};

// Everything a solver holds. DepthSolver keeps it private: the depth layer's own
// functions change it through DepthAccess (solver_access.h, visible to the depth layer
// only), every other layer reads it through DepthSolver's const accessors.
struct DepthState {
  LineTree tree;
  std::array<HandList, 2> hands;

  // ---- per node ----
  std::vector<uint32_t> row_slot;  // NO_ROW_SLOT: no rows yet
  std::vector<uint8_t> iso_member;
  std::vector<uint32_t> prune_offset;  // empty when rbp is off; NO_PRUNE_ROW: none
  std::vector<uint8_t> solved;
  std::vector<uint32_t> showdown_rows;  // NO_SHOWDOWN_ROW for non-showdown nodes

  // Pruning state of every node that has it, one entry per action.
  std::vector<uint32_t> prune_until;
  std::vector<uint8_t> prune_skip;

  // ---- per runout ----
  std::vector<RankTableRow> rank_rows;
  std::vector<StrengthOrderRow> strength_orders;

  // ---- per player ----
  std::array<std::array<std::vector<uint32_t>, NUM_CARDS>, 2> blocked;
  std::array<SameIndexTable, 2> same_index;
  std::array<std::vector<uint64_t>, 2> removal_keys;

  // The installed schedule, its strategy gamma and its discount tables.
  ScheduleState dcfr;

  std::vector<std::array<std::vector<uint32_t>, 2>> symmetry_hand_maps;
  std::vector<SuitPermutation> symmetry_perms;

  std::unordered_map<uint64_t, uint16_t> action_masks;
  std::unordered_map<uint64_t, std::vector<float>> locked;
  std::unordered_map<CardMask, uint32_t> rank_tables;
  std::unordered_map<CardMask, ChanceClasses> iso_classes;
  std::map<uint32_t, BoundaryValues> boundary_values;
  std::map<uint32_t, BoundaryValues16> boundary_values_16;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint16_t, float>>> off_tree;
  std::unique_ptr<ValueCache> value_cache = std::make_unique<ValueCache>();

  uint64_t change_counter = 0;
  double rake_fraction = 0.0;
  double rake_cap = 0.0;
  uint64_t iteration = 0;
  uint32_t clock = 0;
  // last_update of every node without rows (0, or the iteration of the last restore).
  uint32_t default_last_update = 0;

  EngineOptions options;
  bool has_off_tree = false;

  // All accumulator rows.
  std::unique_ptr<RowStore> rows = std::make_unique<RowStore>();
};

// The solver. It keeps these invariants together:
//   - the change counter moves whenever a value the walks or the analysis read
//     changes (rows outside a run, locks, masks, rake, boundary values): the value
//     walk's cache and the pending replies are keyed by it;
//   - a locked node's strategy-sum row and pruning entries match its locked strategy,
//     and its solved mark is set;
//   - the boundary values, their 16-bit copies and the off-tree best responses
//     describe the strategies that hold, and go when those change;
//   - the per-node arrays cover every node of the tree (growth extends them together),
//     and pruning state exists only when the build turned pruning on.
// Other layers read every part through the const accessors below and change the
// solver only through named operations: the depth functions of this header and
// locks.h (rows, locks, masks, solved marks, rake, boundary values), RowView for the
// walks' row updates during a run (whole_row_view, split_row_view), and the member
// operations below for the run loops' counters, the installed schedule, the engine
// options and the value walk's cache.
class DepthSolver {
 public:
  const LineTree& tree() const { return st_.tree; }
  const std::array<HandList, 2>& hands() const { return st_.hands; }
  const std::vector<uint32_t>& row_slot() const { return st_.row_slot; }
  const std::vector<uint8_t>& iso_member() const { return st_.iso_member; }
  const std::vector<uint32_t>& prune_offset() const { return st_.prune_offset; }
  const std::vector<uint8_t>& solved() const { return st_.solved; }
  const std::vector<uint32_t>& showdown_rows() const { return st_.showdown_rows; }
  const std::vector<uint32_t>& prune_until() const { return st_.prune_until; }
  const std::vector<uint8_t>& prune_skip() const { return st_.prune_skip; }
  const std::vector<RankTableRow>& rank_rows() const { return st_.rank_rows; }
  const std::vector<StrengthOrderRow>& strength_orders() const { return st_.strength_orders; }
  const std::array<std::array<std::vector<uint32_t>, NUM_CARDS>, 2>& blocked() const { return st_.blocked; }
  const std::array<SameIndexTable, 2>& same_index() const { return st_.same_index; }
  const std::array<std::vector<uint64_t>, 2>& removal_keys() const { return st_.removal_keys; }
  const ScheduleState& dcfr() const { return st_.dcfr; }
  const std::vector<std::array<std::vector<uint32_t>, 2>>& symmetry_hand_maps() const { return st_.symmetry_hand_maps; }
  const std::vector<SuitPermutation>& symmetry_perms() const { return st_.symmetry_perms; }
  const std::unordered_map<uint64_t, uint16_t>& action_masks() const { return st_.action_masks; }
  const std::unordered_map<uint64_t, std::vector<float>>& locked() const { return st_.locked; }
  const std::unordered_map<CardMask, uint32_t>& rank_tables() const { return st_.rank_tables; }
  const std::unordered_map<CardMask, ChanceClasses>& iso_classes() const { return st_.iso_classes; }
  const std::map<uint32_t, BoundaryValues>& boundary_values() const { return st_.boundary_values; }
  const std::map<uint32_t, BoundaryValues16>& boundary_values_16() const { return st_.boundary_values_16; }
  const std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint16_t, float>>>& off_tree() const {
    return st_.off_tree;
  }
  uint64_t change_counter() const { return st_.change_counter; }
  double rake_fraction() const { return st_.rake_fraction; }
  double rake_cap() const { return st_.rake_cap; }
  uint64_t iteration() const { return st_.iteration; }
  uint32_t clock() const { return st_.clock; }
  uint32_t default_last_update() const { return st_.default_last_update; }
  const EngineOptions& options() const { return st_.options; }
  bool has_off_tree() const { return st_.has_off_tree; }
  // All accumulator rows (null only in a moved-from solver).
  const RowStore* rows() const { return st_.rows.get(); }

  uint64_t node_count() const { return st_.row_slot.size(); }
  std::size_t hand_count(uint8_t player) const { return st_.hands[player].size(); }
  // Bytes of per-node solver state (the arrays that have one entry per node).
  uint64_t per_node_state_bytes() const;

  // ---- operations of the run loops and the command thread ----

  // The value walk's cache. It synchronises itself (per-shard locks) and is keyed by
  // the change counter, so a walk over a const solver may fill it. Null only in a
  // moved-from solver.
  ValueCache* value_cache() const { return st_.value_cache.get(); }

  // The count of finished iterations, set by the loops that run them.
  void set_iteration(uint64_t t) { st_.iteration = t; }
  // The iteration the walks are running (last-update stamps, averaging delay).
  void set_clock(uint32_t t) { st_.clock = t; }
  // Installs a DCFR schedule (nothing changes when it equals the installed one).
  void install_schedule(const DcfrSchedule& schedule);
  // Grows the installed schedule's discount tables to cover iteration t.
  void extend_discounts(uint64_t t);
  // Replaces the engine options. Whether pruning runs is fixed at the build (the
  // pruning entries exist or not), so `rbp` keeps the built value. The change counter
  // stays: a caller whose new options change the values the walks compute (the
  // precision of the terminal kernels) moves it with note_change.
  void set_engine_options(EngineOptions options);

 private:
  DepthState st_;
  friend struct DepthAccess;
  friend struct DepthTestAccess;
};

// Runs once per process at the start of the first solver build: makes sure the
// process-wide worker pool exists.
void init_thread_pool();

// Builds a solver over the tree. Refuses, before building anything, a spot where a
// player has no live hand ("OOP has no live hand on this board" / "IP has ...").
std::expected<DepthSolver, std::string> build_depth_solver(LineTree tree, HandList oop, HandList ip, bool isomorphism,
                                                           bool rbp, const DepthSettings& settings = {});

// The error text for a player without live hands, or nothing.
std::optional<std::string> check_live_hands(const HandList& oop, const HandList& ip);

// ---- construction steps (exposed for the lazy growth of a solver) ----

// Fills iso_member, symmetry_perms/hand_maps and iso_classes (isomorphism on).
void mark_isomorphism_members(DepthSolver& s);
// The chance classes of a dealt mask under a symmetry set (computed, not cached).
ChanceClasses compute_chance_classes(const SymmetrySet& set, CardMask dealt_mask, std::span<const Card> dealt_cards);
// Marks the member subtrees below chance node n from its classes.
void mark_member_children(DepthSolver& s, uint64_t n, const ChanceClasses& classes);
// Gives every decision node in [begin, end) that is no member and has two or more
// actions its zeroed pruning entries (rbp on only).
void allocate_prune_rows(DepthSolver& s, uint64_t begin, uint64_t end);

// ---- per-node row access ----

// The node's slot, or nullptr when it holds no rows yet.
RowSlot* node_slot(DepthSolver& s, uint64_t node);
const RowSlot* node_slot(const DepthSolver& s, uint64_t node);
// The node's rows (empty when none).
std::span<const int16_t> regret_codes(const DepthSolver& s, uint64_t node);
std::span<const int16_t> strategy_codes(const DepthSolver& s, uint64_t node);
// (regret scale, strategy-sum scale); (0, 0) for a node without rows.
std::array<float, 2> node_row_scales(const DepthSolver& s, uint64_t node);
uint32_t node_last_update(const DepthSolver& s, uint64_t node);
// Sets every node's last-update iteration (restore_clock).
void set_all_last_update(DepthSolver& s, uint32_t t);

// ---- RowView: the per-node rows of a contiguous node range during a run ----

struct RowView {
  uint64_t first = 0;
  std::span<uint32_t> row_slot;      // nodes first .. first + n - 1
  std::span<uint32_t> prune_offset;  // same range; empty when pruning is off
  RowStore* store = nullptr;
  uint32_t* prune_until = nullptr;  // the solver's flat pruning entries
  uint8_t* prune_skip = nullptr;
  const LineTree* tree = nullptr;
  uint32_t fresh_last_update = 0;  // last_update given to a slot made during the run

  uint64_t size() const { return row_slot.size(); }
  bool contains(uint64_t node) const { return node >= first && node - first < row_slot.size(); }
};

// A view of every node of the solver (first = 0).
RowView whole_row_view(DepthSolver& s);

struct PruneRows {
  std::span<uint32_t> until;
  std::span<uint8_t> skip;
};
// The node's pruning rows (both empty when it has none).
PruneRows prune_rows(const RowView& view, uint64_t node);
// Bit (a mod 16) set for every action a whose prune_until entry exceeds t.
uint16_t pruned_mask(const RowView& view, uint64_t node, uint32_t t);
// One view per child subtree, in the order of the given list.
std::vector<RowView> split_row_view(RowView view, const LineTree& tree, std::span<const uint64_t> children);

// The node's slot in the view, or nullptr.
RowSlot* view_slot(const RowView& view, uint64_t node);
// The node's slot, made (with the view's fresh_last_update) when it has none.
RowSlot& claim_view_slot(const RowView& view, uint64_t node);
// The node's slot with both rows present: a missing slot is made and a missing row
// becomes n zero codes (what a walk does before its first update of a node).
RowSlot& ensure_view_rows(const RowView& view, uint64_t node, std::size_t n);

// ---- edits from the command thread ----
//
// The rest of the program changes rows, locks, solved marks, rake and derived values
// through these functions and the lock operations (locks.h), which keep the solver's
// invariants together: the change counter moves whenever a value the walks or the
// analysis read changes (the value walk's cache and pending replies are keyed by it),
// a locked node's strategy-sum row and pruning entries match its locked strategy, and
// the boundary values with their 16-bit copies describe the strategies that hold.
// The walks themselves write rows through a RowView (iterations and re-solves), and
// the loops that run them keep the iteration count and clock.

// Moves the change counter: what was computed or cached under the earlier count no
// longer holds.
void note_change(DepthSolver& s);

// Gives a decision node that is no isomorphism member its two zeroed rows of
// actions x hands when it lacks them; false for other nodes or an empty shape.
bool ensure_node_rows(DepthSolver& s, uint64_t node);
// The decoded rows (empty when the node has none).
std::vector<float> regret_row_f32(const DepthSolver& s, uint64_t node);
std::vector<float> strategy_row_f32(const DepthSolver& s, uint64_t node);
// Nearest-code encoding of values into the node's row (length = values), scale
// stored; moves change_counter.
void store_regret_row(DepthSolver& s, uint64_t node, std::span<const float> values);
void store_strategy_row(DepthSolver& s, uint64_t node, std::span<const float> values);

struct LoadedRow {
  uint32_t node = 0;
  std::vector<float> values;
};
// Strategy entries, then regret entries, each encoded in order; change_counter
// moves once.
void store_loaded_rows(DepthSolver& s, std::vector<LoadedRow> strategies, std::vector<LoadedRow> regrets);
// Locks a node at the given action-major strategy: strategy-sum row and scale, pruning
// entries zeroed, locked map, solved mark; the regret row is left alone. Moves the
// change counter.
void set_locked_strategy(DepthSolver& s, uint64_t node, std::vector<float> values);
// Releases the node's lock; its rows stay as they are. The change counter moves
// whether or not the node was locked; false when it was not.
bool clear_lock(DepthSolver& s, uint64_t node);

// Zeroes the accumulators of the nodes [begin, end) for a fresh solve of them: both
// rows (a locked node keeps its strategy sums, which hold its locked strategy), the
// last-update iteration and the pruning entries. Rows keep their lengths and scales;
// a row of zero codes decodes to zeros whatever its scale.
void reset_accumulators(DepthSolver& s, uint64_t begin, uint64_t end);

// Marks the node, or the nodes [begin, end), as solved.
void mark_solved(DepthSolver& s, uint64_t node);
void mark_solved(DepthSolver& s, uint64_t begin, uint64_t end);
// Marks every node as solved or, for a trim that brings its own marks, as unsolved.
void mark_all_solved(DepthSolver& s, bool solved);

// Sets the rake the terminals pay; moves the change counter (values computed under
// the old rake no longer hold). A negative or NaN cap counts as 0.
void set_rake(DepthSolver& s, double fraction, double cap);

// The one writer of the boundary-value map: replaces the node's values, drops its
// 16-bit form and moves the change counter.
void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values);
// The same, keeping the 16-bit form the values were read from (a save's cut values).
void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values, BoundaryValues16 codes);

// Discards the stored boundary values (moving the change counter when there were
// any), their 16-bit copies and the off-tree best responses.
void discard_derived_values(DepthSolver& s);

}  // namespace kv

// The solver's edits from the command thread and the invariants each keeps by itself:
// how far the change counter moves, a lock's encoded sums and pruning entries, the reset
// of a range before a re-solve, the solved marks, and the boundary values with their
// 16-bit copies and the off-tree records they carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/solver_state.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

constexpr const char* BOARD = "Ks Qd 7h 4c 2s";
// OOP bets 50, bets 100 or checks at the root.
const std::vector<Line> THREE_ACTIONS = {{50, 50}, {100, 100}, {0, 0}};

// The OOP range has three hands of weight 1. The IP range has AcQc at weight 1 and JcTc at weight
// 2. Tests that dirty pruning entries pass true, and dirty_prune_entries asserts that the prune
// offsets exist.
DepthSolver spot(bool rbp) {
  SpotOptions o;
  o.rbp = rbp;
  return make_solver(BOARD, THREE_ACTIONS, weighted_range({{"KhKd", 1}, {"6h5h", 1}, {"AhAd", 1}}),
                     weighted_range({{"AcQc", 1}, {"JcTc", 2}}), o);
}

// Copies the span into a vector, so the snapshot survives later writes to the row and compares
// with EXPECT_EQ.
std::vector<int16_t> codes_of(std::span<const int16_t> row) { return {row.begin(), row.end()}; }

// The decision nodes below the root that hold rows, with two or more actions.
std::vector<uint64_t> deeper_decisions(const DepthSolver& s) {
  std::vector<uint64_t> out;
  // Starts at 1 to skip the root. The result is in ascending node order, so element 0 is the
  // lowest-numbered deeper decision.
  for (uint64_t n = 1; n < s.tree().node_count(); ++n) {
    if (s.tree().is_decision(n) && s.tree().num_children(n) >= 2 && node_slot(s, n) != nullptr) out.push_back(n);
  }
  return out;
}

// Sets every pruning entry of the node, so that a test can see them cleared.
void dirty_prune_entries(DepthSolver& s, uint64_t node) {
  // An ASSERT here returns only from this helper. The calling test goes on, so a failure shows up
  // again in its later checks.
  ASSERT_FALSE(s.prune_offset().empty());
  ASSERT_NE(s.prune_offset()[node], NO_PRUNE_ROW);
  for (uint32_t a = 0; a < s.tree().num_children(node); ++a) {
    // Entries sit at the node's offset plus the action index. 99 and 1 are any nonzero values that
    // prune_entries_clear can tell from a cleared entry.
    planted(s).prune_until[s.prune_offset()[node] + a] = 99;
    planted(s).prune_skip[s.prune_offset()[node] + a] = 1;
  }
}

// A node with no pruning storage, or no pruning row, counts as clear, so this check passes for it
// without reading anything.
bool prune_entries_clear(const DepthSolver& s, uint64_t node) {
  if (s.prune_offset().empty() || s.prune_offset()[node] == NO_PRUNE_ROW) return true;
  for (uint32_t a = 0; a < s.tree().num_children(node); ++a) {
    if (s.prune_until()[s.prune_offset()[node] + a] != 0 || s.prune_skip()[s.prune_offset()[node] + a] != 0)
      return false;
  }
  return true;
}

// Each player's 1326-entry input is stored as the per-hand EV times the hand's unblocked opponent
// reach, and no entry reaches 1.5. So each stored value is scaled down; 60 would come out at most
// 60 × 1.5 = 90.
TEST(SolverEdits, LockEncodesItsSumsClearsPruningAndMovesTheCounterOnce) {
  DepthSolver s = spot(true);
  // Twenty steps leave nonzero regret and strategy rows, so the lock has data it could disturb.
  run_steps(s, 20);
  const std::size_t A = s.tree().num_actions(0);
  const std::size_t H = s.hands()[0].size();
  ASSERT_EQ(A, 3u);
  dirty_prune_entries(s, 0);
  // Hand h plays action h mod 3 with 3/4 and the next one with 1/4.
  std::vector<float> lock(A * H, 0.0f);
  for (std::size_t h = 0; h < H; ++h) {
    // The row is action-major, index a*H + h. With H = 3, hand 2 gets 0.75 at 2*3+2 = 8 and 0.25
    // at 0*3+2 = 2. Each hand's entries sum to 1.
    lock[(h % A) * H + h] = 0.75f;
    lock[((h + 1) % A) * H + h] = 0.25f;
  }
  // Snapshot of the regret codes, to show that locking leaves the regrets untouched.
  const std::vector<int16_t> regrets = codes_of(regret_codes(s, 0));
  const uint64_t before = s.change_counter();
  set_locked_strategy(s, 0, lock);

  EXPECT_EQ(s.change_counter(), before + 1);
  EXPECT_EQ(s.locked().at(0), lock);
  EXPECT_EQ(s.solved()[0], 1);
  EXPECT_TRUE(prune_entries_clear(s, 0));
  EXPECT_EQ(codes_of(regret_codes(s, 0)), regrets);
  // The sums decode to the locked strategy within half a code, and so does the average.
  const std::vector<float> sums = strategy_row_f32(s, 0);
  ASSERT_EQ(sums.size(), lock.size());
  // Slot 1 of the scales is the strategy row's scale. One code is worth one scale step, so
  // rounding errs by at most half a step.
  const float half_code = node_row_scales(s, 0)[1] / 2;
  for (std::size_t i = 0; i < lock.size(); ++i) EXPECT_NEAR(sums[i], lock[i], half_code) << i;
  const std::vector<double> avg = stored_average_strategy(s, 0);
  for (std::size_t h = 0; h < H; ++h) {
    // The average is hand-major, h*A + a, while the lock is action-major, so the comparison
    // transposes the indices.
    for (std::size_t a = 0; a < A; ++a) EXPECT_NEAR(avg[h * A + a], lock[a * H + h], 1e-4) << h << " " << a;
  }

  // Releasing it leaves the rows bit for bit and moves the counter, locked or not.
  const std::vector<int16_t> locked_sums = codes_of(strategy_codes(s, 0));
  EXPECT_TRUE(clear_lock(s, 0));
  EXPECT_EQ(s.change_counter(), before + 2);
  EXPECT_FALSE(s.locked().contains(0));
  EXPECT_EQ(codes_of(strategy_codes(s, 0)), locked_sums);
  // Clearing a node that holds no lock returns false, yet the next line shows the counter still
  // moves.
  EXPECT_FALSE(clear_lock(s, 0));
  EXPECT_EQ(s.change_counter(), before + 3);
}

TEST(SolverEdits, ResetZeroesItsRangeOnlyAndKeepsLockedSums) {
  DepthSolver s = spot(true);
  run_steps(s, 30);
  const std::vector<uint64_t> deeper = deeper_decisions(s);
  ASSERT_GE(deeper.size(), 2u);
  // The range is the subtree of the first deeper decision; a node in it is locked.
  const uint64_t begin = deeper[0];
  const uint64_t end = s.tree().subtree_end(begin);
  const uint64_t locked = begin;
  // The row has the same length as the node's strategy row, with every entry 0.5.
  std::vector<float> uniform(strategy_row_f32(s, locked).size(), 0.5f);
  set_locked_strategy(s, locked, uniform);
  // Every deeper decision is dirtied, inside the range and outside it, so the test can check both
  // clearing and keeping.
  for (const uint64_t n : deeper) dirty_prune_entries(s, n);

  struct Before {
    std::vector<int16_t> regret, strategy;
    uint32_t last_update = 0;
  };
  // Indexed by node id. Nodes without a slot keep an empty default entry.
  std::vector<Before> before(s.tree().node_count());
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (const RowSlot* sl = node_slot(s, n)) {
      before[n] = {codes_of(sl->regret_row()), codes_of(sl->strategy_row()), sl->last_update};
    }
  }
  reset_accumulators(s, begin, end);

  bool saw_nonzero_reset = false;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    const RowSlot* sl = node_slot(s, n);
    if (sl == nullptr) continue;
    // The range is half-open: subtree_end gives the first node past the subtree.
    const bool inside = n >= begin && n < end;
    const std::vector<int16_t> zeros_r(sl->regret_len, 0), zeros_s(sl->strategy_len, 0);
    if (!inside) {
      EXPECT_EQ(codes_of(sl->regret_row()), before[n].regret) << n;
      EXPECT_EQ(codes_of(sl->strategy_row()), before[n].strategy) << n;
      EXPECT_EQ(sl->last_update, before[n].last_update) << n;
      continue;
    }
    // Guards against a vacuous pass, since at least one reset row must have held nonzero regrets.
    saw_nonzero_reset = saw_nonzero_reset || before[n].regret != zeros_r;
    EXPECT_EQ(codes_of(sl->regret_row()), zeros_r) << n;
    // The locked node keeps its strategy sums, while its regrets and last_update are still zeroed.
    EXPECT_EQ(codes_of(sl->strategy_row()), n == locked ? before[n].strategy : zeros_s) << n;
    EXPECT_EQ(sl->last_update, 0u) << n;
    EXPECT_TRUE(prune_entries_clear(s, n)) << n;
  }
  EXPECT_TRUE(saw_nonzero_reset);
  // Pruning entries outside the range stay.
  for (const uint64_t n : deeper) {
    if (n < begin || n >= end) {
      EXPECT_FALSE(prune_entries_clear(s, n)) << n;
    }
  }
}

TEST(SolverEdits, SolvedMarks) {
  struct Case {
    const char* name;
    std::function<void(DepthSolver&)> edit;
    std::function<bool(uint64_t)> solved;
  };
  const std::vector<Case> cases = {
      {"all solved", [](DepthSolver& s) { mark_all_solved(s, true); }, [](uint64_t) { return true; }},
      {"none solved", [](DepthSolver& s) { mark_all_solved(s, false); }, [](uint64_t) { return false; }},
      {"one node",
       [](DepthSolver& s) {
         mark_all_solved(s, false);
         mark_solved(s, 3);
       },
       [](uint64_t n) { return n == 3; }},
      {"a range",
       [](DepthSolver& s) {
         mark_all_solved(s, false);
         // The range is half-open, so nodes 2, 3 and 4 are marked and node 5 is not.
         mark_solved(s, 2, 5);
       },
       [](uint64_t n) { return n >= 2 && n < 5; }},
      {"an empty range",
       [](DepthSolver& s) {
         mark_all_solved(s, false);
         // When begin equals end, nothing is marked.
         mark_solved(s, 4, 4);
       },
       [](uint64_t) { return false; }},
  };
  for (const Case& c : cases) {
    DepthSolver s = spot(false);
    // At least six nodes, so that node 5, just past the marked range, exists to be checked.
    ASSERT_GE(s.node_count(), 6u);
    const uint64_t counter = s.change_counter();
    c.edit(s);
    for (uint64_t n = 0; n < s.node_count(); ++n) EXPECT_EQ(s.solved()[n] != 0, c.solved(n)) << c.name << " " << n;
    // No solved-mark edit moves the change counter.
    EXPECT_EQ(s.change_counter(), counter) << c.name;
  }
}

TEST(SolverEdits, BoundaryValuesTheirCopiesAndTheirDiscard) {
  DepthSolver s = spot(false);
  // One vector per player: three values for OOP's three hands and two for IP's two.
  const BoundaryValues first{{std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}}};
  const BoundaryValues second{{std::vector<float>{-1, 0, 1}, std::vector<float>{2, 2}}};
  BoundaryValues16 codes;
  // Each code times its player's scale gives first's values, for example 2 × 0.5 = 1 and 20 × 0.25
  // = 5.
  codes.scales = {0.5f, 0.25f};
  codes.codes = {std::vector<int16_t>{2, 4, 6}, std::vector<int16_t>{16, 20}};

  uint64_t counter = s.change_counter();
  store_boundary_values(s, 7, first, codes);
  EXPECT_EQ(s.change_counter(), ++counter);
  EXPECT_EQ(s.boundary_values().at(7).values, first.values);
  EXPECT_EQ(s.boundary_values_16().at(7).codes, codes.codes);
  EXPECT_EQ(s.boundary_values_16().at(7).scales, codes.scales);

  // Plain values replace both: the 16-bit copy no longer matches them.
  store_boundary_values(s, 7, second);
  EXPECT_EQ(s.change_counter(), ++counter);
  EXPECT_EQ(s.boundary_values().at(7).values, second.values);
  EXPECT_FALSE(s.boundary_values_16().contains(7));

  // Installing or clearing off-tree records leaves the counter where it is.
  install_off_tree(s, {OffTreeBr{0, 1, {{0, 1.5f}}}});
  EXPECT_TRUE(s.has_off_tree());
  EXPECT_EQ(s.change_counter(), counter);
  clear_off_tree(s);
  EXPECT_FALSE(s.has_off_tree());
  EXPECT_TRUE(s.off_tree().empty());
  EXPECT_EQ(s.change_counter(), counter);

  // Discarding stored values moves the counter; discarding nothing does not.
  store_boundary_values(s, 9, first, codes);
  install_off_tree(s, {OffTreeBr{0, 1, {{0, 1.5f}}}});
  counter = s.change_counter();
  discard_derived_values(s);
  EXPECT_EQ(s.change_counter(), counter + 1);
  EXPECT_TRUE(s.boundary_values().empty());
  EXPECT_TRUE(s.boundary_values_16().empty());
  EXPECT_TRUE(s.off_tree().empty());
  EXPECT_FALSE(s.has_off_tree());
  // With nothing left to discard, the counter stays at counter + 1.
  discard_derived_values(s);
  EXPECT_EQ(s.change_counter(), counter + 1);
}

// How far each edit moves the change counter: once per edit, however much it writes.
TEST(SolverEdits, CounterMovesOncePerEdit) {
  struct Case {
    const char* name;
    std::function<void(DepthSolver&)> edit;
    uint64_t moves;
  };
  const std::vector<Case> cases = {
      {"note_change", [](DepthSolver& s) { note_change(s); }, 1},
      {"set_rake", [](DepthSolver& s) { set_rake(s, 0.05, 3); }, 1},
      {"store_regret_row", [](DepthSolver& s) { store_regret_row(s, 0, regret_row_f32(s, 0)); }, 1},
      {"store_strategy_row", [](DepthSolver& s) { store_strategy_row(s, 0, strategy_row_f32(s, 0)); }, 1},
      {"store_loaded_rows of three rows",
       [](DepthSolver& s) {
         // Stores two strategy rows and one regret row in a single call, and expects one move.
         const uint64_t n = deeper_decisions(s).front();
         store_loaded_rows(s, {{0, strategy_row_f32(s, 0)}, {static_cast<uint32_t>(n), strategy_row_f32(s, n)}},
                           {{0, regret_row_f32(s, 0)}});
       },
       1},
      {"reset_accumulators", [](DepthSolver& s) { reset_accumulators(s, 0, s.node_count()); }, 0},
      {"clear_off_tree", [](DepthSolver& s) { clear_off_tree(s); }, 0},
  };
  for (const Case& c : cases) {
    DepthSolver s = spot(false);
    // A few steps first, so the rows written back hold trained data.
    run_steps(s, 5);
    const uint64_t before = s.change_counter();
    c.edit(s);
    EXPECT_EQ(s.change_counter(), before + c.moves) << c.name;
  }
}

TEST(SolverEdits, RakeCapIsNeverNegative) {
  struct Case {
    double fraction, cap, want_cap;
  };
  // A negative cap or a NaN cap reads back as 0, while the fraction reads back as given.
  for (const Case& c : std::vector<Case>{{0.05, 3, 3}, {0.1, -2, 0}, {0, 0, 0}, {0.05, NAN, 0}}) {
    DepthSolver s = spot(false);
    set_rake(s, c.fraction, c.cap);
    EXPECT_EQ(s.rake_fraction(), c.fraction);
    EXPECT_EQ(s.rake_cap(), c.want_cap) << c.cap;
  }
}

}  // namespace
}  // namespace kv

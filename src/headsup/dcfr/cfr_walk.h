// One Discounted CFR traversal over the depth solver's tree: the recursive walk with
// lazy discounting, the averaging delay, regret-based pruning, locks and disabled
// actions; chance layers with card removal and isomorphic deals; parallel children
// at the first deal and on the first street; the averaging-only walk; and the entries
// that hand the subtrees below a river deal to the river walk.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "headsup/dcfr/river_scratch.h"
#include "headsup/dcfr/walk_stack.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// The longest run of iterations for which regret-based pruning masks an action: skips
// double from 4 up to this cap (4, 8, 16, 32, 64, 64, ...).
inline constexpr uint32_t MAX_PRUNE_SKIP = 64;

// How a walk of the first street treats the subtrees below its first deals.
enum class DealStage : uint8_t {
  Walk,     // walks them where it meets them
  Collect,  // records them as pool tasks; forms no values and updates no row
  Replay,   // reads the values the finished tasks left
};

// One child of a first deal, walked as a pool task: in full (its values land in the
// plan's results) or averaging only. Small, since a traversal records thousands and
// the pool's threads read them.
struct DealTask {
  uint32_t child = 0;
  uint32_t group = 0;   // its DealGroup in the plan
  uint32_t result = 0;  // a full task's values: H floats from result * H in the plan's results
  uint16_t index = 0;   // child position at its chance node
  Card card = 0;
  bool sum_only = false;
};

// The tasks of one first deal, in child order.
struct DealGroup {
  uint64_t node = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t full = 0;        // tasks walked in full
  std::size_t sum = 0;         // the group's summed values (H) in the plan's sums, when full > 0
  std::size_t trav_input = 0;  // the traverser reach (H values) in the plan's inputs
  std::size_t opp_input = 0;   // the opponent reach before card removal (O values)
  bool river = false;          // a river deal: its children go through river_child_walk
};

// The first deals of one traversal: recorded in walk order, walked together on the
// pool, then read back in the same order. Kept across iterations so that its lists
// keep their capacity.
struct DealPlan {
  DealStage stage = DealStage::Walk;
  uint8_t traverser = 0;
  std::size_t O = 0;
  std::size_t H = 0;
  std::vector<float> inputs;
  std::vector<DealTask> tasks;
  std::vector<DealGroup> groups;
  std::vector<float> results;
  uint32_t full_tasks = 0;  // tasks walked in full so far
  // The values of each group's full tasks summed in child order, by the thread that
  // finishes the group's last task, so that the replay only copies them.
  std::vector<float> sums;
  std::unique_ptr<std::atomic<uint32_t>[]> pending;  // unfinished tasks per group
  std::size_t pending_size = 0;
  std::vector<uint32_t> order;       // the order in which the pool takes the tasks
  std::vector<uint64_t> order_kids;  // the task children `order` was sorted for
  std::size_t cursor = 0;            // next group to replay
};

// The traverser's counterfactual values at `node`, one per hand of the traverser's
// HandList, updating the traverser's decision rows below. The opponent reach
// (O values) and the traverser reach (H values) lie in `stack` below its length at
// entry. The result lies at the stack's length at entry, or names a row of the
// river scratch's terminal table (then the stack is left as found). `scratch` is
// given only inside a river subtree whose live hands it holds.
WalkResult cfr_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                    std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                    RiverScratch* scratch);

// cfr_walk from the root of a traversal. With parallel children and par_flop on, the
// first street is walked twice on the calling thread: once to record the reaches
// into its first deals, then, after every child of those deals has been walked as one
// batch of pool tasks, once more to form values and update rows. Each task writes only
// its own subtree's rows and values are combined in child order, so the result is the
// same as cfr_walk's, bit for bit.
WalkResult cfr_root_walk(const DepthSolver& s, uint64_t root, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                         std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                         DealPlan& plan);

// The averaging-only walk below a child the opponent cannot reach: discounts the
// traverser's rows and grows their strategy sums with the traverser reach at
// `reach_pos` (H values). Does nothing while t <= the averaging delay.
void strategy_sum_walk(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t reach_pos,
                       const RowView& view);

// One child of a river deal, walked in the calling thread's river scratch by the
// river walk (river_engine on, rbp off, a decision child) or by cfr_walk after the
// terminal pre-pass. Returns the position of the child's H values in `stack`.
std::size_t river_child_walk(const DepthSolver& s, uint64_t child, uint8_t opponent, WalkStack& stack,
                             std::size_t opp_pos, std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len,
                             uint8_t traverser, const RowView& view);

// cfr_walk for a view whose values land on the stack: a table-row result is copied
// to the top of the stack. Returns the position of the H values.
std::size_t walk_to_stack(const DepthSolver& s, uint64_t node, uint8_t traverser, WalkStack& stack, std::size_t opp_pos,
                          std::size_t opp_len, std::size_t trav_pos, std::size_t trav_len, const RowView& view,
                          RiverScratch* scratch);

}  // namespace kv

// Pieces of the value walk shared by its files: value_walk.cpp (the walk of one mode
// and the public entries), pair_walk.cpp (the side walk: both modes at once, for one
// player or for both players of a subtree side by side) and root_pairs.cpp (the
// measurement's batch of first deals). Not for other callers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/frame_stack.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/depth/depth_solver.h"

namespace kv::walk_parts {

// Chance nodes with at least this many children fan out (first deal only).
constexpr std::size_t PARALLEL_DEAL_CHILDREN = 8;

const ChanceClasses* chance_classes_of(const DepthSolver& s, uint64_t node);

// Whether the list's sum, formed in order from -0.0, is 0 (every hand unreached).
bool sums_to_zero(std::span<const double> r);

bool is_member_slot(const ChanceClasses* classes, std::size_t slot);

// A first deal below the root street with enough children to fan out.
bool pooled_deal(const LineTree& t, uint64_t n);

// Stored values answer the ev at a cut while the layer below is unsolved.
const std::vector<float>* cut_values(const DepthSolver& s, uint64_t n, uint8_t p);

// The rank-table row of a river decision node the river form walks, if it is one.
std::optional<uint32_t> river_form_row(const DepthSolver& s, uint64_t n);

// The opponent's reach after action a of its node (strat: the node's average strategy,
// hands x A) into out; returns the reach's sum, formed in hand order from +0.0, which
// is 0 when the action leaves no opponent hand.
inline double opponent_child_reach(std::span<const double> r, const std::vector<double>& strat, std::size_t A,
                                   std::size_t a, std::span<double> out) {
  double total = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) {
    out[j] = r[j] * strat[j * A + a];
    total += out[j];
  }
  return total;
}

// A walk's node inside the tree, its player 0 or 1, the opponent reach one entry per
// opponent hand.
void check_walk_arguments(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r);

// How a walk of the measurement treats the first deals below the root street.
enum class PlanStage : uint8_t {
  Collect,  // records each first deal's opponent reach; forms no values
  Replay,   // reads the values the pool left for each first deal
};

// One child of a first deal, walked as a pool task.
struct PairTask {
  uint64_t child = 0;
  uint32_t group = 0;
  uint32_t slot = 0;  // child position at its chance node
};

// A first deal of one player's walk: its tasks (its non-member children in child
// order) and, once the last of them has finished, their values summed as
// the side walk sums a chance node's children.
struct PairGroup {
  uint64_t node = 0;
  uint8_t player = 0;
  std::size_t reach = 0;  // the opponent reach at the node, from here in the plan's reaches
  std::size_t first = 0;
  std::size_t count = 0;
  ValuePair sum;
};

// The first deals of both players' walks from the root: recorded in walk order, walked
// together as one batch of pool tasks, then read back in the same order. One batch
// keeps every thread busy up to its end, where a batch per deal (walked as the walk
// meets it) ends each deal waiting on its last children while the walk above stands.
struct PairPlan {
  PlanStage stage = PlanStage::Collect;
  std::vector<double> reaches;
  std::vector<PairGroup> groups;
  std::vector<PairTask> tasks;
  // Per task that finished before an earlier child of its deal, its values until they
  // are added.
  std::vector<ValuePair> results;
  std::vector<uint8_t> ready;
  // Per group: guards its sum, its waiting results and its count of children added.
  std::unique_ptr<std::mutex[]> locks;
  std::vector<std::size_t> added;
  std::array<std::vector<uint32_t>, 2> walk_order;  // each player's groups in walk order
  std::array<std::size_t, 2> cursor{};              // next group to replay per player
};

// Working lists of the pair walk: a stack per thread, taken and given back in the
// order of the walk's calls (a pool body run on this thread while it waits runs
// inside the walk that waits), so a walk allocates nothing once the stack has grown
// to its deepest path.
FrameStack& pair_arena();

// Gives back every list taken since its making.
class ArenaFrame : public StackFrame {
 public:
  ArenaFrame() : StackFrame(pair_arena()) {}
  std::span<double> take(std::size_t n) { return {alloc<double>(n), n}; }
};

// Both lists of a pair walk's answer (H doubles each).
struct PairOut {
  std::span<double> ev;
  std::span<double> best_response;
};

// The players a side walk runs for: bit p for player p's side.
using Sides = uint8_t;
constexpr Sides BOTH_SIDES = 3;
constexpr Sides side(uint8_t p) { return static_cast<Sides>(1u << p); }

// The players of a side set in order, for range-for.
struct SideList {
  std::array<uint8_t, 2> players{};
  uint8_t count = 0;
  const uint8_t* begin() const { return players.data(); }
  const uint8_t* end() const { return players.data() + count; }
  uint8_t operator[](std::size_t i) const { return players[i]; }
};
constexpr SideList each_side(Sides sides) {
  switch (sides & BOTH_SIDES) {
    case 1:
      return SideList{{0, 0}, 1};
    case 2:
      return SideList{{1, 0}, 1};
    case 3:
      return SideList{{0, 1}, 2};
    default:
      return SideList{};
  }
}

// Per side its opponent reach and its two lists; entries of players outside the side
// set are not read.
using Reaches = std::array<std::span<const double>, 2>;
using Outs = std::array<PairOut, 2>;

// The pair walks of the sides in `sides` at node n: side p is player p's value_pair_walk
// against r[p] into out[p], the same bits whether it walks alone or beside the other;
// with a plan in its replay stage (one side) the first deals read its values.
void side_walk(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, PairPlan* plan, const Outs& out);
// side_walk of player p alone into new lists.
ValuePair pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan* plan);

// One child of a chance node for each side: the opponent reach without the hands
// holding the dealt card, the child's values with the player's hands holding it set
// to 0; zeros for a side with no opponent reach left. The sides that go on walk the
// child side by side.
void chance_child(const DepthSolver& s, uint64_t n, Sides sides, const Reaches& r, std::size_t slot, const Outs& out);

// add_chance_child of a child's two lists into the two sums, in one pass over the hands.
void add_chance_child_pair(const DepthSolver& s, const ChanceClasses* classes, uint8_t p, const PairOut& acc,
                           std::size_t slot, std::span<const double> ev, std::span<const double> br);

}  // namespace kv::walk_parts

// The pieces of one node's visit in the three-way walk, shared by the recursive walk
// (traverse.cpp) and the staged walk (staged_walk.cpp).
//
// A decision or chance node's visit is opened (strategy, terminal batch, deal slots),
// then its children are walked, each into its own slot of the visit's value buffer,
// then it is closed (the node's values, the update of the traverser's rows). Both
// walks open and close every node with these functions and hand each child the
// reaches built by decision_child_reach or deal_reach, so they compute the same values
// and rows bit for bit whatever order and thread the children run on.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/two_player_plan.h"
#include "multiway/solver/walk_stack.h"

namespace kv {

struct Walk {
  ThreeWaySolver& s;
  uint64_t traverser;
  TraversalMode mode;
  uint64_t t;
  const ValueRecorder* recorder = nullptr;  // non-training walks only
  // Whether the recursive walk may run children as pool tasks; off inside the staged
  // walk's tasks, which already fill the pool.
  bool nested = true;
  const TwoPlayerPlan* plan = nullptr;  // the planned river subtree being walked, if any
  // The iteration's weights (dcfr_weights of t, WeightForm::Plain), computed once per traversal; a walk
  // without them computes them at each update.
  const DcfrWeights* weights = nullptr;

  bool wants(uint64_t node) const {
    return recorder != nullptr && node < recorder->wanted.size() && recorder->wanted[node] != 0;
  }
};

// The recursive walk: the traverser's values at node into out. F32 = true is the
// single-precision training build (see traverse.h).
template <bool F32>
void walk(const Walk& w, uint64_t node, const SeatReaches& reach, double* out);

// The staged walk of the same values and rows (staged_walk.cpp): the decisions and
// chance nodes above the last deals are opened top-down, every child below them is one
// task of a single pool loop, and each node is closed as soon as its last child is done.
template <bool F32>
void staged_walk(const Walk& w, uint64_t node, const SeatReaches& reach, double* out);

// Whether the subtree of node may hold a deal: its board has fewer than five cards.
bool may_deal_below(const ThreeWaySolver& s, uint64_t node);

// The node's strategy (actions x the actor's hands), as traversal mode and storage ask;
// `regrets` receives the decoded 16-bit regrets when the update will need them.
void node_strategy(const Walk& w, uint64_t node, std::size_t a_count, std::size_t ha, StackFrame& frame, double* strat,
                   float*& regrets);

// Plans node's subtree for w's traverser (two_player_plan_fits must hold), the
// opponent's reach taken from reach and its strategies as w computes them. The plan's
// memory comes from frame.
void plan_for_walk(const Walk& w, uint64_t node, const SeatReaches& reach, WalkFrame& frame, TwoPlayerPlan& plan);

// Copies of every seat's reach in frame; mutable_out receives the copies.
SeatReaches copy_reaches(const ThreeWaySolver& s, const SeatReaches& reach, StackFrame& frame,
                         std::array<double*, 3>& mutable_out);

// An open decision node (steps 1 and 2 done: strategy, batched terminal children).
struct DecisionVisit {
  uint64_t node = 0;
  uint64_t actor = 0;
  std::size_t a_count = 0, ha = 0, ht = 0;
  const double* strat = nullptr;  // A x ha (a planned strategy is used where it lies)
  float* regrets = nullptr;       // decoded 16-bit regrets kept for the update
  double* cv = nullptr;           // A x ht child values
  bool* done = nullptr;           // per action: its values are in cv already
  bool scale = false;             // children scale the actor's reach by its strategy row
  bool parallel = false;          // the recursive walk runs the children as pool tasks
};

// Opens node: every buffer from frame, which must outlive the close.
template <bool F32>
DecisionVisit open_decision(const Walk& w, uint64_t node, const SeatReaches& reach, StackFrame& frame);
// The reaches child a is walked with (in frame).
template <bool F32>
SeatReaches decision_child_reach(const Walk& w, const DecisionVisit& v, const SeatReaches& reach, std::size_t a,
                                 StackFrame& frame);
// Steps 5 and 6 once every child's values are in v.cv: the node's values into out and,
// in training at the traverser's node, the update of its rows.
template <bool F32>
void close_decision(const Walk& w, const DecisionVisit& v, const SeatReaches& reach, double* out);

// An open chance node: the slots it walks and a value buffer for each.
struct ChanceVisit {
  uint64_t node = 0;
  uint64_t n = 0, k = 0;  // children; walked deals before symmetry
  bool sampled = false;
  const DealClasses* deal = nullptr;
  uint64_t* walked = nullptr;  // the walked child slots
  std::size_t walked_count = 0;
  double* weight = nullptr;  // per walked class, symmetric sampling
  double* vals = nullptr;    // walked_count x ht
  double divisor = 0;
  std::size_t ht = 0;
  bool parallel = false;  // the recursive walk runs the deals as pool tasks
};

// Opens node. With values_buffer false, vals is left null for the caller to provide
// (walked_count x ht doubles) before the first deal is walked.
ChanceVisit open_chance(const Walk& w, uint64_t node, StackFrame& frame, bool values_buffer = true);
// The reaches walked deal i is walked with (in frame): the dealt card's hands removed.
SeatReaches deal_reach(const Walk& w, const ChanceVisit& v, const SeatReaches& reach, std::size_t i, StackFrame& frame);
// The child node of walked deal i.
uint64_t deal_child(const Walk& w, const ChanceVisit& v, std::size_t i);
// The sum over the dealt cards divided by the card count, into out.
template <bool F32>
void close_chance(const Walk& w, const ChanceVisit& v, double* out);

}  // namespace kv

// The DCFR walk over the three-way tree: one recursive traversal that returns a
// traverser's counterfactual value per hand and, in training, updates the
// traverser's regrets and strategy sums. Evaluation (average strategies) and best
// response (the traverser maximises) use the same walk without updates.
//
// Determinism: a walk from a node whose board may still get a card is staged (see
// staged_walk.cpp): the decisions and chance nodes above the last deals are opened
// top-down, every child below them is a task of one pool loop, and each opened node
// is closed once its children are done. Below them (and in walks that deal no card)
// children run as parallel tasks only at chance nodes (and, when training with
// sampling, at decision nodes) with subtrees of at least min_parallel_subtree nodes.
// Each task writes only the rows of its own subtree and its own slot of the parent's
// value buffer, and the parent sums the slots in child order, so the result is the
// same on any number of threads and in either shape of the walk.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"

namespace kv {

// How a walk runs: staged over the pool (the default), or node by node with every
// child in order on the calling thread (the reference the staged walk is held to).
enum class WalkShape : uint8_t { Staged, Serial };

// Runs n iterations: each stores t = iteration + 1, extends the discount tables and
// walks the tree once per seat in update order, with traverse_subtree, or with
// traverse_subtree_f32 (the weights rounded to f32 first) when the solver's
// f32_reach is set.
void run_solver_iterations(ThreeWaySolver& solver, uint64_t n, WalkShape shape = WalkShape::Staged);

// The traverser's per-hand values at node (out: the traverser's hand count). The
// reaches are read, never written.
void traverse_subtree(ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const SeatReaches& reaches,
                      TraversalMode mode, uint64_t t, std::span<double> out, WalkShape shape = WalkShape::Staged);
// The same walk in single precision: in training every reach, strategy entry, value,
// aggregate and accumulator update is rounded to f32 as it is formed (the vectors
// keep double elements holding f32 values; the reaches must arrive rounded). The
// terminals' opponent weights come from the same precision fronts with the same
// record. In the other modes it computes exactly what traverse_subtree computes.
void traverse_subtree_f32(ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const SeatReaches& reaches,
                          TraversalMode mode, uint64_t t, std::span<double> out, WalkShape shape = WalkShape::Staged);
// The same for the non-training modes, on a solver that is only read.
std::vector<double> evaluate_subtree(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                     const std::vector<std::vector<double>>& reaches, TraversalMode mode);

// Chosen nodes whose values a non-training walk hands over as it forms them.
struct ValueRecorder {
  std::span<const uint8_t> wanted;  // per node; not 0: record the node's values
  // Called once for each wanted node the walk reaches, with every seat's reach at the
  // node and the traverser's values there: bit for bit what evaluate_subtree at that
  // node with those reaches returns. Called from several threads at once (for
  // different nodes) where the walk runs children in parallel.
  std::function<void(uint64_t node, const SeatReaches& reach, std::span<const double> values)> record;
};
// evaluate_subtree that also records the values of the wanted nodes below node (one
// walk instead of one per wanted node).
std::vector<double> evaluate_subtree_recording(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                               const std::vector<std::vector<double>>& reaches, TraversalMode mode,
                                               const ValueRecorder& recorder, WalkShape shape = WalkShape::Staged);

// The k distinct child slots (of n) a training walk enters at a chance node, ascending.
std::vector<uint64_t> sample_children(uint64_t seed, uint64_t t, uint64_t node, uint64_t n, uint64_t k);

}  // namespace kv

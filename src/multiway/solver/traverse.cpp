/*
 * Walks the game tree recursively for one traverser, filling each node's per-hand values.
 * Terminals use the layered terminal values, or parts already computed by a two-player plan.
 * Chance and decision nodes go through their open and close routines, walking the children into
 * per-child value rows, in parallel when the visit asks. The entry points check their arguments,
 * compute a training iteration's weights once and choose the staged or nested shape.
 * run_solver_iterations runs whole training iterations, walking from the root once per seat in
 * update order.
 */
#include "multiway/solver/traverse.h"

#include <string>

#include "common/fatal.h"
#include "common/pool.h"
#include "multiway/solver/round32.h"
#include "multiway/solver/two_player_plan.h"
#include "multiway/solver/walk_nodes.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

// Runs task(i) for i in [0, n): in parallel when asked, else in order.
template <class F>
void run_tasks(bool parallel, std::size_t n, F&& task) {
  // A single task gains nothing from the pool, so it runs inline.
  if (parallel && n >= 2) {
    pool::parallel_for(0, n, [&](size_t i) { task(i); });
  } else {
    for (std::size_t i = 0; i < n; ++i) task(i);
  }
}

template <bool F32>
void walk_decision(const Walk& w, uint64_t node, const SeatReaches& reach, double* out) {
  WalkFrame frame;
  // open_decision prepares the visit and marks in done the children whose values it already has.
  // Only the rest are walked, then close_decision combines the child rows into out.
  const DecisionVisit v = open_decision<F32>(w, node, reach, frame);
  const std::span<const uint32_t> children = w.s.tree.nodes.children(node);
  // 3-4. The other children, each with the actor's reach scaled by its action.
  std::size_t* todo = frame.alloc<std::size_t>(v.a_count);
  std::size_t todo_count = 0;
  for (std::size_t a = 0; a < v.a_count; ++a)
    if (!v.done[a]) todo[todo_count++] = a;
  run_tasks(v.parallel, todo_count, [&](std::size_t i) {
    const std::size_t a = todo[i];
    // Each task opens its own frame for the child's reach, released when the task returns.
    WalkFrame task_frame;
    const SeatReaches child_reach = decision_child_reach<F32>(w, v, reach, a, task_frame);
    // Child a writes row a of the visit's child values, ht entries from v.cv + a*ht.
    walk<F32>(w, children[a], child_reach, v.cv + a * v.ht);
  });
  close_decision<F32>(w, v, reach, out);
}

template <bool F32>
void walk_chance(const Walk& w, uint64_t node, const SeatReaches& reach, double* out) {
  WalkFrame frame;
  // Each walked deal gets its reach from deal_reach and writes row i of vals; close_chance then
  // combines the rows into out.
  const ChanceVisit v = open_chance(w, node, frame);
  run_tasks(v.parallel, v.walked_count, [&](std::size_t i) {
    WalkFrame task_frame;
    const SeatReaches child_reach = deal_reach(w, v, reach, i, task_frame);
    walk<F32>(w, deal_child(w, v, i), child_reach, v.vals + i * v.ht);
  });
  close_chance<F32>(w, v, out);
}

}  // namespace

template <bool F32>
void walk(const Walk& w, uint64_t node, const SeatReaches& reach, double* out) {
  const ThreeWayNodes& nodes = w.s.tree.nodes;
  // One entry per hand of the traverser; out must hold at least that many.
  const std::span<double> values(out, w.s.hands[w.traverser].size());
  switch (nodes.kind(node)) {
    case ThreeWayNodeKind::Terminal:
      // Single-precision walks always compute terminals directly. Double walks use a terminal's
      // planned parts when the active plan has them.
      if constexpr (F32)
        layered_terminal_values_f32(w.s, node, w.traverser, reach, values);
      else if (const TerminalParts* planned = w.plan ? w.plan->parts_at(node) : nullptr)
        combine_pot_layers(w.s, node, w.traverser, *planned, values);
      else
        layered_terminal_values(w.s, node, w.traverser, reach, w.mode, values);
      break;
    case ThreeWayNodeKind::Chance:
      walk_chance<F32>(w, node, reach, out);
      break;
    case ThreeWayNodeKind::Decision:
      if constexpr (!F32) {
        // A river subtree of two seats: its terminals computed together first.
        if (w.plan == nullptr && two_player_plan_fits(w.s, node, w.mode)) {
          WalkFrame frame;
          TwoPlayerPlan plan;
          plan_for_walk(w, node, reach, frame, plan);
          Walk planned = w;
          planned.plan = &plan;
          walk_decision<F32>(planned, node, reach, out);
          break;
        }
      }
      walk_decision<F32>(w, node, reach, out);
      break;
    default:
      internal_error("node " + std::to_string(node) + " of unknown kind");
  }
  // Recording comes after the node's values are complete, for every node kind.
  if (w.wants(node)) w.recorder->record(node, reach, values);
}

// Both walk variants are instantiated here so other files can call them.
template void walk<false>(const Walk&, uint64_t, const SeatReaches&, double*);
template void walk<true>(const Walk&, uint64_t, const SeatReaches&, double*);

namespace {

void check_walk_arguments(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser, std::span<double> out) {
  if (node >= solver.tree.nodes.size()) internal_error("node " + std::to_string(node) + " beyond the tree");
  if (traverser >= solver.hands.size()) internal_error("seat " + std::to_string(traverser) + " has no hand list");
  if (out.size() < solver.hands[traverser].size()) internal_error("value buffer shorter than the hand list");
}

// The walk from node in the given shape. A training walk's iteration weights are
// computed once here, for every update of the traversal.
template <bool F32>
void walk_in_shape(Walk w, uint64_t node, const SeatReaches& reach, double* out, WalkShape shape) {
  // weights is local and w is a copy, so the pointer stays valid for this whole walk and never
  // reaches the caller's Walk.
  DcfrWeights weights;
  if (w.mode == TraversalMode::Train && !w.s.dcfr.schedule.empty()) {
    weights = dcfr_weights(w.s.dcfr.schedule, w.t, WeightForm::Plain);
    w.weights = &weights;
  }
  if (shape == WalkShape::Staged) {
    staged_walk<F32>(w, node, reach, out);
    return;
  }
  w.nested = false;
  walk<F32>(w, node, reach, out);
}

}  // namespace

void traverse_subtree(ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const SeatReaches& reaches,
                      TraversalMode mode, uint64_t t, std::span<double> out, WalkShape shape) {
  check_walk_arguments(solver, node, traverser, out);
  const Walk w{solver, traverser, mode, t};
  walk_in_shape<false>(w, node, reaches, out.data(), shape);
}

void traverse_subtree_f32(ThreeWaySolver& solver, uint64_t node, uint64_t traverser, const SeatReaches& reaches,
                          TraversalMode mode, uint64_t t, std::span<double> out, WalkShape shape) {
  check_walk_arguments(solver, node, traverser, out);
  const Walk w{solver, traverser, mode, t};
  // The f32 walk serves only training; other modes walk in double.
  if (mode == TraversalMode::Train)
    walk_in_shape<true>(w, node, reaches, out.data(), shape);
  else
    walk_in_shape<false>(w, node, reaches, out.data(), shape);
}

std::vector<double> evaluate_subtree(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                     const std::vector<std::vector<double>>& reaches, TraversalMode mode) {
  return evaluate_subtree_recording(solver, node, traverser, reaches, mode, ValueRecorder{});
}

std::vector<double> evaluate_subtree_recording(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                                               const std::vector<std::vector<double>>& reaches, TraversalMode mode,
                                               const ValueRecorder& recorder, WalkShape shape) {
  if (mode == TraversalMode::Train) internal_error("evaluate_subtree in training mode");
  if (reaches.size() < solver.players()) internal_error("fewer reach vectors than seats");
  SeatReaches r;
  for (uint64_t p = 0; p < solver.players(); ++p) {
    if (reaches[p].size() < solver.hands[p].size()) internal_error("reach vector shorter than the hand list");
    r.r[p] = reaches[p].data();
  }
  if (traverser >= solver.hands.size()) internal_error("seat " + std::to_string(traverser) + " has no hand list");
  std::vector<double> out(solver.hands[traverser].size());
  // Non-training walks write nothing.
  ThreeWaySolver& s = const_cast<ThreeWaySolver&>(solver);
  const std::span<double> values(out);
  check_walk_arguments(s, node, traverser, values);
  // t is 0, and the recorder is passed only when recording is on with at least one wanted node.
  const Walk w{s, traverser, mode, 0, recorder.record && !recorder.wanted.empty() ? &recorder : nullptr};
  walk_in_shape<false>(w, node, r, out.data(), shape);
  return out;
}

void run_solver_iterations(ThreeWaySolver& solver, uint64_t n, WalkShape shape) {
  for (uint64_t i = 0; i < n; ++i) {
    // The iteration counter is advanced before the walks, so every seat's traversal in this
    // iteration uses the same t and the discounts extended for it.
    const uint64_t t = solver.dcfr.iteration + 1;
    solver.dcfr.iteration = t;
    extend_log_discounts(solver, t);
    for (uint64_t k = 0; k < solver.players(); ++k) {
      const uint64_t traverser = solver.update_order.at(k);
      // One frame per seat, so the rounded reach copies are released before the next seat.
      WalkFrame frame;
      SeatReaches r;
      for (uint64_t p = 0; p < solver.players(); ++p) {
        const std::vector<double>& weights = solver.hands[p].weights;
        // Without f32 reach the hand weights are used in place; with it, each seat gets a copy
        // rounded to f32.
        if (!solver.f32_reach) {
          r.r[p] = weights.data();
          continue;
        }
        double* rounded = frame.alloc<double>(weights.size());
        std::copy(weights.begin(), weights.end(), rounded);
        r32::round_all(rounded, weights.size());
        r.r[p] = rounded;
      }
      double* out = frame.alloc<double>(solver.hands.at(traverser).size());
      const std::span<double> values(out, solver.hands[traverser].size());
      if (solver.f32_reach)
        traverse_subtree_f32(solver, 0, traverser, r, TraversalMode::Train, t, values, shape);
      else
        traverse_subtree(solver, 0, traverser, r, TraversalMode::Train, t, values, shape);
    }
  }
}

}  // namespace kv

// Finish: the last step applied to a solved tree. It re-solves the subtrees below the
// turn and river deals (the cuts) that the solved strategies reach only rarely, or that
// purification closed, and purifies: it removes from every hand's average strategy the
// actions played with a positive frequency below a threshold and gives their weight to
// the hand's other actions. It answers with a one-line summary of what it did.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "headsup/analysis/resolve.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// What a finish does. The text form is read by the protocol (parse_finish_plan).
struct FinishPlan {
  double purify = 0.0;   // purification threshold, in [0, 0.5); 0 purifies nothing
  double rivers = 0.0;   // river cut: reach fraction below which a river deal is rare
  double turns = 0.0;    // turn cut: the same for the turn deals
  uint64_t steps = 200;  // iterations of each cut re-solve
  double safe = 0.0;     // safety weight of the re-solves
  bool closed = false;   // also re-solve the cuts that purification closed
  FinishAlt alt = FinishAlt::br;
};

// Runs the plan on the whole tree, or with `below` on the subtree of `node` only.
// Refuses cut re-solves on a lazily built tree and a step count above
// MAX_RESOLVE_STEPS when a cut would run, before changing anything. An error after
// purification or a first cut keeps what was done before it.
std::expected<std::string, std::string> finish(DepthSolver& s, const FinishPlan& plan, bool below, uint64_t node);

// Purifies the strategy sums of the decision nodes in [first, end) that have two or
// more actions, rows and no lock: per hand, every action whose frequency lies strictly
// between 0 and `threshold` drops to 0 and the others are scaled up so that the hand
// keeps its total (a hand whose every positive action lies below the threshold stays
// as it was). Returns the number of cells set to 0. Moves the change counter.
uint64_t purify_subtree(DepthSolver& s, double threshold, uint64_t first, uint64_t end);

}  // namespace kv

// The terminals of a two-player river subtree computed before its walk: the opponent's
// reach at every terminal is known top-down (the traverser's own updates never change
// it), so the terminals share their passes over the opponent's hands (the lanes of
// two_player_lanes.h) instead of walking them one by one.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"
#include "multiway/solver/walk_stack.h"

namespace kv {

struct TwoPlayerPlan {
  uint64_t first = 0, end = 0;        // the subtree's nodes
  int32_t* parts_index = nullptr;     // per node: its entry of parts, or -1
  const double** strategy = nullptr;  // per node: the opponent's strategy at its nodes, else null
  std::vector<TerminalParts> parts;   // taken from this thread's spare parts, given back at the end

  TwoPlayerPlan();
  ~TwoPlayerPlan();
  TwoPlayerPlan(const TwoPlayerPlan&) = delete;
  TwoPlayerPlan& operator=(const TwoPlayerPlan&) = delete;

  // The parts of a terminal walked alone, or of the terminal children of a traverser's
  // node that batches them; null where the walk computes none.
  const TerminalParts* parts_at(uint64_t node) const {
    if (node < first || node >= end || parts_index[node - first] < 0) return nullptr;
    return &parts[static_cast<std::size_t>(parts_index[node - first])];
  }
  // The strategy at an opponent's node (actions x hands), as the walk would compute it.
  const double* strategy_at(uint64_t node) const {
    return node < first || node >= end ? nullptr : strategy[node - first];
  }
};

// Whether the walk of this decision node may be planned: two seats, the two-player
// terminal parts in use, and no card left to deal below the node.
bool two_player_plan_fits(const ThreeWaySolver& solver, uint64_t node, TraversalMode mode);

// The opponent's strategy at a node, into strat (actions x the opponent's hands).
using PlanStrategy = std::function<void(uint64_t node, std::size_t actions, std::size_t hands, double* strat)>;

// Plans the subtree of node for the traverser, the opponent's reach at node given:
// walks it top-down as the walk would (the same batches of terminal children, the
// same strategies and reach products), then computes every terminal's parts in lanes.
// The plan's memory comes from frame.
void build_two_player_plan(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                           const double* opponent_reach, WalkFrame& frame, const PlanStrategy& strategy,
                           TwoPlayerPlan& plan);

}  // namespace kv

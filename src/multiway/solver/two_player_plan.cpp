#include "multiway/solver/two_player_plan.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include "common/fatal.h"
#include "multiway/solver/row_ops.h"
#include "multiway/solver/two_player_lanes.h"

namespace kv {
namespace {

struct Planner {
  const ThreeWaySolver& s;
  uint64_t traverser;
  uint64_t opponent;
  WalkFrame& frame;
  const PlanStrategy& strategy;
  TwoPlayerPlan& plan;
  std::vector<LaneRequest>& requests;

  // The parts of q, recorded at node, with the opponent's reach r.
  void request(uint64_t node, const PartsRequest& q, const double* r) {
    if (!q.any) return;
    plan.parts_index[node - plan.first] = static_cast<int32_t>(requests.size());
    requests.push_back({r, q.showdown, q.asked.against_first, q.ranking_node, q.dealt});
  }

  void visit(uint64_t node, const double* r) {
    const ThreeWayNodes& nodes = s.tree.nodes;
    switch (nodes.kind(node)) {
      case ThreeWayNodeKind::Terminal:
        // A terminal walked alone: what layered_terminal_values asks of terminal_parts.
        request(node, terminal_request(s, node, traverser), r);
        return;
      case ThreeWayNodeKind::Decision:
        break;
      default:
        internal_error("planned subtree holds node " + std::to_string(node) + ", neither decision nor terminal");
    }
    const std::span<const uint32_t> children = nodes.children(node);
    const std::size_t a_count = children.size();
    if (nodes.actor(node) == traverser) {
      // The terminal children in one computation where the walk batches them.
      const std::optional<PartsRequest> batch = terminal_batch(s, node, traverser);
      if (batch) request(node, *batch, r);
      const bool batched = batch.has_value();
      for (uint32_t c : children)
        if (!(batched && nodes.kind(c) == ThreeWayNodeKind::Terminal)) visit(c, r);
      return;
    }
    if (nodes.actor(node) != opponent) internal_error("actor beyond the seats at node " + std::to_string(node));
    const std::size_t ho = s.hands[opponent].size();
    double* strat = frame.alloc<double>(a_count * ho);
    strategy(node, a_count, ho, strat);
    plan.strategy[node - plan.first] = strat;
    for (std::size_t a = 0; a < a_count; ++a) {
      double* child = frame.alloc<double>(ho);
      rows64::product(child, r, strat + a * ho, ho);
      visit(children[a], child);
    }
  }
};

}  // namespace

namespace {

// Each thread's part vectors of finished plans, kept with their storage: a walk plans
// thousands of subtrees of the same hand counts, which then allocate nothing. A list,
// as plans on one thread may nest (a thread waiting for its tasks runs others).
std::vector<std::vector<TerminalParts>>& spare_parts() {
  thread_local std::vector<std::vector<TerminalParts>> spare;
  return spare;
}

}  // namespace

TwoPlayerPlan::TwoPlayerPlan() {
  std::vector<std::vector<TerminalParts>>& spare = spare_parts();
  if (!spare.empty()) {
    parts = std::move(spare.back());
    spare.pop_back();
  }
}

TwoPlayerPlan::~TwoPlayerPlan() { spare_parts().push_back(std::move(parts)); }

bool two_player_plan_fits(const ThreeWaySolver& solver, uint64_t node, TraversalMode mode) {
  const KernelPrecision prec = mode == TraversalMode::Train ? solver.train_precision : solver.eval_precision;
  if (solver.players() != 2 || prec.any() || !solver.precomputed_showdown || solver.strength_orders.empty())
    return false;
  if (solver.combo_positions.size() < 2 || solver.combo_positions[0].size() < NUM_COMBOS ||
      solver.combo_positions[1].size() < NUM_COMBOS)
    return false;
  const ThreeWayNodes& nodes = solver.tree.nodes;
  return nodes.kind(node) == ThreeWayNodeKind::Decision &&
         solver.tree.spot.board.size() + std::popcount(nodes.dealt(node)) >= 5;
}

void build_two_player_plan(const ThreeWaySolver& solver, uint64_t node, uint64_t traverser,
                           const double* opponent_reach, WalkFrame& frame, const PlanStrategy& strategy,
                           TwoPlayerPlan& plan) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  plan.first = node;
  plan.end = nodes.subtree_end(node);
  const std::size_t n = plan.end - plan.first;
  plan.parts_index = frame.alloc<int32_t>(n);
  plan.strategy = frame.alloc<const double*>(n);
  std::fill(plan.parts_index, plan.parts_index + n, -1);
  std::fill(plan.strategy, plan.strategy + n, nullptr);
  // The request list's storage is kept per thread (taken out while in use, so a
  // nested plan would only allocate its own).
  thread_local std::vector<LaneRequest> spare_requests;
  std::vector<LaneRequest> requests = std::move(spare_requests);
  requests.clear();
  const uint64_t opponent = opponent_seats(solver.players(), traverser).first;
  Planner p{solver, traverser, opponent, frame, strategy, plan, requests};
  p.visit(node, opponent_reach);
  plan.parts.resize(requests.size());
  two_player_terminal_parts_lanes(solver, traverser, opponent, requests, plan.parts);
  spare_requests = std::move(requests);
}

}  // namespace kv

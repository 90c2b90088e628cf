// The staged walk (one pool loop per traversal, nodes closed by the thread that
// finishes their last child) against the serial walk, bit for bit, on three-way flop
// trees: deals below deals (the subtrees under the first deals opened in a loop of
// their own), chance nodes at different depths (the flop's all-in runouts beside the
// lines that bet on), sampled and unsampled streets in one traversal, symmetric
// deals, and walks that start at a chance node or on the turn (the loop started
// with the opening).
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "common/pool.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::make_solver;
using test::make_spot;
using test::suit_blind_range;

void add_bits(Fnv64& f, std::span<const double> xs) {
  for (double x : xs) f.add(std::bit_cast<uint64_t>(x));
}

// A flop with all in on the flop and checks on the turn and the river: deals under
// deals below the checks, and the flop's all-in runouts, where the turn's chance nodes
// have chance nodes for children and the river's have terminals.
Spot flop_spot() {
  return make_spot(
      "Qc 9d 4h", {24, 40, 60}, 12,
      {StreetSettings{{}, {}, 0, true}, StreetSettings{{}, {}, 0, false}, StreetSettings{{}, {}, 0, false}});
}

struct Case {
  const char* name;
  std::optional<uint64_t> turn, river;  // sample sizes
  bool iso;
  bool single;  // the single-precision training walk
};

// What a solve and its value walks give: the rows after two iterations, and the
// values of two value walks with the values and reaches recorded at every decision
// and chance node.
struct Result {
  uint64_t rows = 0;
  std::vector<uint64_t> values;
  bool operator==(const Result&) const = default;
};

Result solve(const Case& c, WalkShape shape) {
  const std::vector<Range> ranges = {suit_blind_range(7, 2), suit_blind_range(8, 2), suit_blind_range(9, 2)};
  ThreeWaySolver solver = make_solver(flop_spot(), ranges, AccumulatorStorage::Bits16, c.iso);
  apply_sampling(solver, {std::nullopt, std::nullopt, std::nullopt, c.turn, c.river}, 11);
  solver.f32_reach = c.single;
  run_solver_iterations(solver, 2, shape);
  Result r;
  r.rows = accumulator_digest(solver);

  const ThreeWayNodes& nodes = solver.tree.nodes;
  uint64_t first_chance = 0;
  while (nodes.kind(first_chance) != ThreeWayNodeKind::Chance) ++first_chance;
  // The first decision and the first chance node on a four-card board: walks whose
  // pool loop starts while their opening runs.
  auto first_on_turn = [&](ThreeWayNodeKind kind) {
    uint64_t n = 0;
    while (nodes.kind(n) != kind || std::popcount(nodes.dealt(n)) != 1) ++n;
    return n;
  };
  const uint64_t turn_decision = first_on_turn(ThreeWayNodeKind::Decision);
  const uint64_t turn_chance = first_on_turn(ThreeWayNodeKind::Chance);
  std::vector<uint8_t> wanted(nodes.size(), 0);
  for (uint64_t n = 0; n < nodes.size(); ++n) wanted[n] = nodes.kind(n) != ThreeWayNodeKind::Terminal;
  std::vector<std::vector<double>> reaches;
  for (const HandList& h : solver.hands) reaches.push_back(h.weights);
  // Walks of every card: the evaluation from the root for one seat, the best response
  // from the first chance node for another, and both from nodes on the turn.
  const struct {
    uint64_t start;
    TraversalMode mode;
    uint64_t seat;
  } walks[] = {{0, TraversalMode::Evaluate, 0},
               {first_chance, TraversalMode::BestResponse, 2},
               {turn_decision, TraversalMode::Evaluate, 1},
               {turn_chance, TraversalMode::BestResponse, 0}};
  for (const auto& wk : walks) {
    // Each node is recorded once, from whichever thread closes it: one slot each.
    std::vector<uint64_t> recorded(nodes.size(), 0);
    ValueRecorder recorder;
    recorder.wanted = wanted;
    recorder.record = [&](uint64_t node, const SeatReaches& reach, std::span<const double> values) {
      Fnv64 f;
      add_bits(f, values);
      for (uint64_t q = 0; q < solver.players(); ++q)
        add_bits(f, std::span<const double>(reach.r[q], solver.hands[q].size()));
      recorded[node] = f.h;
    };
    Fnv64 f;
    add_bits(f, evaluate_subtree_recording(solver, wk.start, wk.seat, reaches, wk.mode, recorder, shape));
    r.values.push_back(f.h);
    Fnv64 all;
    for (uint64_t x : recorded) all.add(x);
    r.values.push_back(all.h);
  }
  return r;
}

TEST(StagedWalk, SameRowsAndValuesAsTheSerialWalkOnAnyThreadCount) {
  const std::vector<Case> cases = {
      {"every card", std::nullopt, std::nullopt, false, false},
      {"turn sampled, river every card", 3, std::nullopt, false, false},
      {"turn every card, river sampled", std::nullopt, 2, true, false},
      {"both sampled, symmetric deals", 3, 2, true, false},
      {"both sampled, single precision", 3, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result serial = solve(c, WalkShape::Serial);
    for (uint32_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Result staged;
      pool::PrivatePool pool(threads);
      pool.run([&] { staged = solve(c, WalkShape::Staged); });
      EXPECT_EQ(staged.rows, serial.rows);
      EXPECT_EQ(staged.values, serial.values);
    }
  }
}

}  // namespace
}  // namespace kv

// Subtree re-solves: the accumulated regrets and strategy sums below a node are thrown
// away and fresh DCFR iterations run on that subtree alone, with both players' reach
// at its root (from the average strategies above it) as the ranges that enter it.
//
// resolve_subtree re-solves one subtree on the command thread (its walk fans out as a
// full solve does). resolve_subtrees re-solves disjoint subtrees side by side on the
// worker pool, one task per root and iteration, optionally behind a safety gadget: one
// player may, hand by hand, take an alternative value instead of entering the subtree,
// so the re-solved opponent strategy cannot be much worse for that player than the old
// one.
//
// Both keep locked nodes' strategies (their strategy sums are never zeroed), refuse a
// subtree that holds a deal node not built yet (a lazily built tree), refuse a step
// count above MAX_RESOLVE_STEPS, and move the change counter before and after their
// iterations, so no value cached while they ran is served afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// The most iterations one re-solve runs: the iteration count a solve may reach.
inline constexpr uint64_t MAX_RESOLVE_STEPS = 10'000'000;

// The alternative values of a safety gadget: best-response values, or counterfactual
// values under the current average strategies.
enum class FinishAlt : uint8_t { br, cfv };

// One root of resolve_subtrees.
struct ResolveRoot {
  uint64_t node = 0;
  // OOP's and IP's reach at the root, one per hand of each HandList; absent: computed
  // from the average strategies above the root.
  std::optional<std::array<std::vector<double>, 2>> reaches;
};

// The gadget of one root: the gadget player chooses per hand between entering the
// subtree and taking alt_values; the regrets of both choices start at 0.
struct SafetyGadget {
  uint8_t gadget_player = 0;
  std::vector<double> gadget_reach;  // the player's reach at the root, widened
  std::vector<double> alt_values;
  std::vector<double> enter_regrets;
  std::vector<double> alt_regrets;
};

// The probability with which a gadget hand enters: regret matching over the two
// choices, 0.5 when neither regret is positive.
double gadget_enter_probability(double enter_regret, double alt_regret);

// Re-solves the subtree of `node` (an isomorphism member through its representative)
// with `steps` fresh iterations. Afterwards the solver's iteration count is the larger
// of its old value and steps, and every node of the subtree is marked solved.
std::expected<void, std::string> resolve_subtree(DepthSolver& s, uint64_t node, uint64_t steps);

// Re-solves the given disjoint subtrees, each with `steps` iterations, in parallel.
// A safety weight above 0 builds a SafetyGadget per root with the given alternative.
// Refuses roots that are decision isomorphism members and roots that lie under
// another root (or are given twice), before anything is reset. Afterwards iteration
// and clock are both the larger of the old iteration count and steps (also with no
// roots).
std::expected<void, std::string> resolve_subtrees(DepthSolver& s, std::span<const ResolveRoot> roots, uint64_t steps,
                                                  double safety, FinishAlt alt);

// The node ranges [begin, end) that make up the subtree of `node`: its own range and,
// in a lazily built tree, the ranges of the subtrees built on demand below it.
std::vector<std::pair<uint64_t, uint64_t>> subtree_ranges(const DepthSolver& s, uint64_t node);

// The first deal node of the subtree that is not built yet and is walked (no
// isomorphism member); none in a tree built whole.
std::optional<uint64_t> first_unbuilt_deal(const DepthSolver& s, uint64_t node);

}  // namespace kv

// The equity query wired to the analysis layer's path questions.
#include "headsup/analysis/node_paths.h"
#include "headsup/depth/rank_tables.h"

namespace kv {

// The lambdas hold s by reference, so the returned hooks must not outlive the solver.
EquityHooks analysis_equity_hooks(const DepthSolver& s) {
  EquityHooks hooks;
  hooks.representative = [&s](uint64_t node) -> std::expected<RepresentativeRef, std::string> {
    auto rep = representative_node(s, node);
    // A failed lookup passes representative_node's error text on unchanged.
    if (!rep) return std::unexpected(std::move(rep.error()));
    return RepresentativeRef{rep->node, rep->symmetry};
  };
  hooks.reach = [&s](uint64_t node, uint8_t player) { return reach_range(s, node, player); };
  return hooks;
}

// Runs the hook-taking overload with hooks that read this solver.
std::expected<std::vector<double>, std::string> hand_equities(const DepthSolver& s, uint64_t node, uint8_t player) {
  return hand_equities(s, node, player, analysis_equity_hooks(s));
}

std::expected<std::vector<double>, std::string> calc_equity_values(DepthSolver& s, uint64_t node, uint8_t player) {
  return calc_equity_values(s, node, player, analysis_equity_hooks(s));
}

}  // namespace kv

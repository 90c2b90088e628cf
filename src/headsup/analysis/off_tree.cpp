/*
 * Builds the off-tree best-response records. It visits every root-street decision of a flop-rooted
 * tree that has two or more actions, an iso_member entry of 0 and stored strategy codes. For each
 * action it picks the hands that reach the node yet take that action with average probability at
 * most RARE_ACTION_PROBABILITY. It then runs a best-response value_walk at the action's child
 * against the opponent's reach there. rare_action_hands selects the hands and finite_hand_values
 * keeps their finite values in single precision.
 */
#include "headsup/analysis/off_tree.h"

#include <cmath>
#include <utility>

#include "common/fatal.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"

namespace kv {

std::vector<uint32_t> rare_action_hands(std::span<const double> reach, std::span<const double> avg, std::size_t A,
                                        std::size_t action) {
  std::vector<uint32_t> out;
  for (std::size_t h = 0; h < reach.size(); ++h) {
    // avg must hold A entries for every hand the reach covers; a shorter list is an internal
    // error, not a skipped hand.
    if (h * A + action >= avg.size()) internal_error("average strategy shorter than the reach");
    if (reach[h] > 0.0 && avg[h * A + action] <= RARE_ACTION_PROBABILITY) out.push_back(static_cast<uint32_t>(h));
  }
  return out;
}

std::vector<std::pair<uint16_t, float>> finite_hand_values(std::vector<uint32_t> hands,
                                                           std::span<const double> values) {
  std::vector<std::pair<uint16_t, float>> out;
  for (const uint32_t h : hands) {
    if (h >= values.size()) internal_error("hand outside its value list");
    // Non-finite values are dropped, so a pair list can be shorter than the hand list or empty.
    if (std::isfinite(values[h])) out.emplace_back(static_cast<uint16_t>(h), static_cast<float>(values[h]));
  }
  return out;
}

std::expected<std::vector<OffTreeBr>, std::string> compute_off_tree_brs(const DepthSolver& s) {
  const LineTree& tree = s.tree();
  std::vector<OffTreeBr> out;
  // A non-flop root yields an empty list with no error.
  if (tree.board().size() != 3) return out;
  for (uint64_t i = 0; i < tree.node_count(); ++i) {
    // dealt_count 0 keeps the search on the root street; nodes below any deal are skipped.
    if (tree.dealt_count(i) != 0 || tree.num_children(i) < 2 || s.iso_member()[i] != 0 ||
        strategy_codes(s, i).empty() || !tree.is_decision(i)) {
      continue;
    }
    const uint8_t p = tree.player(i);
    const uint8_t q = static_cast<uint8_t>(1 - p);
    const std::size_t A = tree.num_children(i);
    const std::vector<double> avg = stored_average_strategy(s, i);
    auto reach = reach_range(s, i, p);
    if (!reach) return std::unexpected(std::move(reach.error()));
    for (std::size_t a = 0; a < A; ++a) {
      std::vector<uint32_t> rare = rare_action_hands(*reach, avg, A, a);
      if (rare.empty()) continue;
      const uint64_t c = tree.child(i, a);
      // The subtree checks and the walk run only for actions with at least one rare hand.
      if (auto ok = check_calc_br_subtree(s, c); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_trimmed_subtree(s, c); !ok) return std::unexpected(std::move(ok.error()));
      auto opp = reach_range(s, c, q);
      if (!opp) return std::unexpected(std::move(opp.error()));
      // The acting player p is walked against the opponent q's reach at the child, in
      // best-response mode.
      const std::vector<double> br = value_walk(s, c, p, *opp, ValueMode::best_response);
      auto pairs = finite_hand_values(std::move(rare), br);
      // Actions whose rare hands all have non-finite values leave no record.
      if (!pairs.empty())
        out.push_back(OffTreeBr{static_cast<uint32_t>(i), static_cast<uint32_t>(a), std::move(pairs)});
    }
  }
  return out;
}

}  // namespace kv

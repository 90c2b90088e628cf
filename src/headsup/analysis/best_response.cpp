/*
 * Answers best-response queries for one node and player. node_best_response resolves the node to
 * its representative, re-orders the representative's values through the symmetry's hand map when
 * needed, checks the subtree and walks it against the opponent's reach. off_tree_best_responses
 * reads, for each child of the node, the solver's off-tree entries keyed by (node, child index)
 * and divides each stored value by the hand's unblocked opponent reach at that child.
 */
#include "headsup/analysis/best_response.h"

#include <limits>

#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Marks hands that have no value to report.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<std::vector<double>, std::string> node_best_response(const DepthSolver& s, uint64_t node,
                                                                   uint8_t player) {
  auto rep = representative_node(s, node);
  if (!rep) return fail(std::move(rep.error()));
  // Recursion on the representative; with a symmetry, the values are re-ordered by the player's
  // hand map for that symmetry, otherwise returned as they are.
  if (rep->node != node || rep->symmetry) {
    auto values = node_best_response(s, rep->node, player);
    if (!values || !rep->symmetry) return values;
    return permute_hand_values(s.symmetry_hand_maps().at(*rep->symmetry)[player], *values);
  }
  // Both checks must pass before any walk; their error text is returned unchanged.
  if (auto ok = check_calc_br_subtree(s, node); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_trimmed_subtree(s, node); !ok) return fail(std::move(ok.error()));
  // The player's best response is valued against the opponent's reach at this node.
  auto opp = reach_range(s, node, static_cast<uint8_t>(1 - player));
  if (!opp) return fail(std::move(opp.error()));
  return normalised_node_values(s, node, player, *opp, ValueMode::best_response);
}

std::expected<std::optional<std::vector<std::vector<double>>>, std::string> off_tree_best_responses(
    const DepthSolver& s, uint64_t node, uint8_t player) {
  // An empty optional means no off-tree values exist, as distinct from an error.
  if (!s.has_off_tree()) return std::optional<std::vector<std::vector<double>>>{};
  const HandList& own = s.hands()[player];
  const HandList& opp_hands = s.hands()[1 - player];
  const uint32_t n_children = s.tree().num_children(node);
  std::vector<std::vector<double>> out;
  out.reserve(n_children);
  for (uint32_t a = 0; a < n_children; ++a) {
    std::vector<double> values(own.size(), NaN);
    // Entries are keyed by 32-bit node indices, so a larger node can have no entry.
    const auto stored = node <= 0xFFFFFFFFu ? s.off_tree().find({static_cast<uint32_t>(node), a}) : s.off_tree().end();
    if (stored != s.off_tree().end()) {
      // The reach is taken at the child, since the stored values belong to that action.
      auto opp = reach_range(s, s.tree().child(node, a), static_cast<uint8_t>(1 - player));
      if (!opp) return fail(std::move(opp.error()));
      std::vector<float> opp_f32(opp->size());
      for (std::size_t j = 0; j < opp->size(); ++j) opp_f32[j] = static_cast<float>((*opp)[j]);
      std::vector<float> unblocked(own.size());
      unblocked_reach(own, opp_hands, opp_f32, unblocked);
      for (const auto& [hand, value] : stored->second) {
        // Hands outside the list or with reach at most 1e-12 stay NaN; otherwise, e.g., a stored
        // 0.3 over an unblocked reach of 0.6 gives 0.5.
        if (hand < own.size() && unblocked[hand] > 1e-12f) {
          values[hand] = static_cast<double>(value) / static_cast<double>(unblocked[hand]);
        }
      }
    }
    out.push_back(std::move(values));
  }
  return std::optional{std::move(out)};
}

}  // namespace kv

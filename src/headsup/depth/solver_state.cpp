#include "headsup/depth/solver_state.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/fatal.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/analysis/node_paths.h"
#include "headsup/analysis/off_tree.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"

namespace kv {

std::vector<uint32_t> locked_node_ids(const DepthSolver& s) {
  std::vector<uint32_t> ids;
  ids.reserve(s.locked.size());
  for (const auto& entry : s.locked) ids.push_back(static_cast<uint32_t>(entry.first));
  std::sort(ids.begin(), ids.end());
  return ids;
}

void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records) {
  s.has_off_tree = true;
  decltype(s.off_tree) map;
  for (OffTreeBr& r : records) map[{r.node, r.action}] = std::move(r.values);
  s.off_tree = std::move(map);
}

std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s) {
  // The map is ordered by (node, action) already.
  std::vector<OffTreeBr> out;
  out.reserve(s.off_tree.size());
  for (const auto& [key, values] : s.off_tree) out.push_back(OffTreeBr{key.first, key.second, values});
  return out;
}

CutMasks cut_reach_masks(const DepthSolver& s, uint64_t cut_board) {
  const LineTree& tree = s.tree;
  std::vector<uint64_t> cut = collect_deal_nodes(tree, s.iso_member, 0, tree.node_count(), cut_board);
  std::sort(cut.begin(), cut.end());
  const auto in_cut = [&](uint64_t n) { return std::binary_search(cut.begin(), cut.end(), n); };
  const uint64_t root_cards = tree.board().size();

  // Lists are shared between entries until a decision marks a new hand, so the walk
  // copies them only where they change.
  using Shared = std::shared_ptr<const CutMaskPair>;
  auto start = std::make_shared<CutMaskPair>();
  (*start)[0].assign(s.hands[0].size(), 0);
  (*start)[1].assign(s.hands[1].size(), 0);
  std::vector<std::pair<uint64_t, Shared>> stack;
  stack.emplace_back(tree.root(), std::move(start));
  CutMasks out;
  while (!stack.empty()) {
    auto [node, lists] = std::move(stack.back());
    stack.pop_back();
    if (s.iso_member[node] != 0) continue;
    if (in_cut(node)) {
      out[node] = *lists;
      continue;
    }
    if (root_cards + tree.dealt_count(node) > cut_board) continue;
    if (tree.is_terminal(node)) continue;
    const std::span<const uint32_t> kids = tree.children(node);
    if (tree.is_decision(node) && kids.size() >= 2 && !strategy_codes(s, node).empty()) {
      const std::size_t A = kids.size();
      const uint8_t p = tree.player(node);
      const std::vector<double> avg = stored_average_strategy(s, node);
      const std::size_t H = s.hands[p].size();
      for (std::size_t a = 0; a < A; ++a) {
        Shared child_lists = lists;
        std::shared_ptr<CutMaskPair> copy;
        for (std::size_t h = 0; h < H; ++h) {
          if (!(avg[h * A + a] <= RARE_ACTION_PROBABILITY) || (*lists)[p][h] != 0) continue;
          if (!copy) copy = std::make_shared<CutMaskPair>(*lists);
          (*copy)[p][h] = 1;
        }
        if (copy) child_lists = std::move(copy);
        stack.emplace_back(kids[a], std::move(child_lists));
      }
      continue;
    }
    for (const uint32_t c : kids) stack.emplace_back(c, lists);
  }
  return out;
}

std::expected<BoundaryValues, std::string> node_boundary_values(const DepthSolver& s, uint64_t node,
                                                                const CutMaskPair* masks) {
  auto v = boundary_values_for_cut(s, node);
  if (!v) return v;
  if (node <= 0xFFFFFFFFu && s.boundary_values.contains(static_cast<uint32_t>(node))) return v;
  if (masks == nullptr) return v;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::vector<uint8_t>& marks = (*masks)[p];
    const std::size_t H = s.hands[p].size();
    if (marks.size() < H) internal_error("cut mask shorter than the player's hand list");
    if (std::none_of(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(H), [](uint8_t b) { return b == 1; }))
      continue;
    auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
    if (!opp) return std::unexpected(std::move(opp.error()));
    const std::vector<double> br = value_walk(s, node, p, *opp, ValueMode::best_response);
    for (std::size_t h = 0; h < H; ++h) {
      if (marks[h] == 1) v->values[p][h] = static_cast<float>(br[h]);
    }
  }
  return v;
}

}  // namespace kv

// Locks, off-tree best responses and cut values as the save code reads and writes them.
#include "headsup/save/solver_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/numtext.h"
#include "headsup/analysis/average_strategy.h"
#include "headsup/analysis/node_paths.h"
#include "headsup/analysis/value_walk.h"

namespace kv::save_state {

namespace {

// A hand whose average probability for an action is at most 0.001 counts as rarely taking it.
constexpr double RARE_PROBABILITY = 0.001;

// The board size at a node: root board plus the cards dealt above it.
uint64_t board_size_at(const DepthSolver& s, uint64_t node) { return s.tree.board().size() + s.tree.dealt_count(node); }

}  // namespace

std::vector<uint32_t> locked_node_ids(const DepthSolver& s) {
  std::vector<uint32_t> ids;
  // The ids come from the keys of s.locked, narrowed to 32 bits and then sorted.
  ids.reserve(s.locked.size());
  for (const auto& [node, values] : s.locked) ids.push_back(static_cast<uint32_t>(node));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> lock_node(DepthSolver& s, uint64_t node) {
  // Refuses out-of-range ids, non-decisions, nodes with fewer than two actions and isomorphic
  // members.
  if (node >= s.node_count() || !s.tree.is_decision(node) || s.tree.num_actions(node) < 2 || s.iso_member[node] != 0)
    return "node " + fmt_u64(node) + " cannot be locked";
  ensure_node_rows(s, node);
  std::vector<double> strategy;
  std::vector<double> totals;
  // The lock freezes the node's current average strategy, stored as float.
  decode_average_strategy(s, node, strategy, totals);
  std::vector<float> values(strategy.size());
  for (std::size_t i = 0; i < strategy.size(); ++i) values[i] = static_cast<float>(strategy[i]);
  set_locked_strategy(s, node, std::move(values));
  // Both forms of stored boundary values and all off-tree records are dropped. A later dump must
  // then compute them from the locked strategy instead of writing earlier ones.
  s.boundary_values.clear();
  s.boundary_values_16.clear();
  s.off_tree.clear();
  s.has_off_tree = false;
  return std::nullopt;
}

void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records) {
  // Set even when records is empty. Every earlier record is replaced, and a repeated (node,
  // action) keeps the last one.
  s.has_off_tree = true;
  s.off_tree.clear();
  for (OffTreeBr& r : records) s.off_tree[{r.node, r.action}] = std::move(r.values);
}

std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s) {
  std::vector<OffTreeBr> out;
  out.reserve(s.off_tree.size());
  // The map is ordered by (node, action) already.
  for (const auto& [key, values] : s.off_tree) out.push_back(OffTreeBr{key.first, key.second, values});
  return out;
}

// A depth-first walk from the root copies each player's hand mask into every child. At a solved
// decision node, each hand that plays the child's action at most RARE_PROBABILITY is marked 1 for
// the acting player, and a mark is never cleared below. Each cut node reached gets the masks of
// its path, and the walk stops there.
CutMasks cut_reach_masks(const DepthSolver& s, uint64_t b) {
  CutMasks out;
  const std::vector<uint64_t> cut = cut_nodes(s.tree, s.iso_member, b);
  struct Entry {
    uint64_t node;
    std::array<std::vector<uint8_t>, 2> masks;
  };
  std::vector<Entry> stack;
  stack.push_back({s.tree.root(), {std::vector<uint8_t>(s.hand_count(0), 0), std::vector<uint8_t>(s.hand_count(1), 0)}});
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    const uint64_t n = e.node;
    if (s.iso_member[n] != 0) continue;
    if (std::binary_search(cut.begin(), cut.end(), n)) {
      out[n] = std::move(e.masks);
      continue;
    }
    // Nodes beyond board size b are not entered; a cut node is recorded before this test.
    if (board_size_at(s, n) > b) continue;
    if (s.tree.is_terminal(n)) continue;
    const auto children = s.tree.children(n);
    // Unsolved decisions and chance nodes hand the masks on unchanged.
    if (s.tree.is_decision(n) && children.size() >= 2 && !strategy_codes(s, n).empty()) {
      const std::vector<double> avg = stored_average_strategy(s, n);
      const std::size_t A = children.size();
      const uint8_t p = s.tree.player(n);
      for (std::size_t a = 0; a < A; ++a) {
        Entry child{children[a], e.masks};
        for (std::size_t h = 0; h < s.hand_count(p); ++h)
          if (avg[h * A + a] <= RARE_PROBABILITY) child.masks[p][h] = 1;
        stack.push_back(std::move(child));
      }
    } else {
      for (uint32_t c : children) stack.push_back({c, e.masks});
    }
  }
  return out;
}

std::expected<BoundaryValues, std::string> boundary_values_for_cut(const DepthSolver& s, uint64_t node) {
  // Values already stored, from a file or store_boundary_values, take precedence over computing
  // them.
  if (auto it = s.boundary_values.find(static_cast<uint32_t>(node)); it != s.boundary_values.end()) return it->second;
  if (!layer_below_solved(s, node))
    return std::unexpected("node " + fmt_u64(node) + ": the layer below this cut is unsolved, so its values cannot be" +
                           std::string(18, ' ') +
                           "computed -- a trim cannot be given boundary values after the fact, only a" +
                           std::string(18, ' ') + "solve or a file that already carries them can supply them");
  BoundaryValues out;
  // Each player's EV is taken against the opponent's reach at the node.
  for (uint8_t p = 0; p < 2; ++p) {
    auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
    if (!opp) return std::unexpected(std::move(opp.error()));
    const std::vector<double> v = node_values(s, node, p, *opp, ValueMode::ev);
    out.values[p].resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.values[p][i] = static_cast<float>(v[i]);
  }
  return out;
}

std::expected<BoundaryValues, std::string> node_boundary_values(const DepthSolver& s, uint64_t node,
                                                                const std::array<std::vector<uint8_t>, 2>* masks) {
  auto v = boundary_values_for_cut(s, node);
  if (!v) return v;
  // Stored values are returned as they are, even when masks are given.
  if (s.boundary_values.contains(static_cast<uint32_t>(node)) || masks == nullptr) return v;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::vector<uint8_t>& mask = (*masks)[p];
    // A player with no marked hand keeps EV values; otherwise only the marked hands get
    // best-response values. A mask of [0, 1, 0] replaces hand 1 only.
    if (std::find(mask.begin(), mask.end(), uint8_t{1}) == mask.end()) continue;
    auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
    if (!opp) return std::unexpected(std::move(opp.error()));
    const std::vector<double> br = value_walk(s, node, p, *opp, ValueMode::best_response);
    for (std::size_t h = 0; h < mask.size() && h < br.size(); ++h)
      if (mask[h] == 1) v->values[p][h] = static_cast<float>(br[h]);
  }
  return v;
}

std::expected<std::vector<OffTreeBr>, std::string> compute_off_tree_brs(const DepthSolver& s) {
  std::vector<OffTreeBr> out;
  // A tree not rooted on a flop yields no records, which is a success and not an error.
  if (s.tree.board().size() != 3) return out;
  for (uint64_t i = 0; i < s.node_count(); ++i) {
    // Only nodes before any deal count, and only non-isomorphic solved decisions with two or more
    // children.
    if (s.tree.dealt_mask(i) != 0 || s.tree.num_children(i) < 2 || s.iso_member[i] != 0) continue;
    if (!s.tree.is_decision(i) || strategy_codes(s, i).empty()) continue;
    const uint8_t p = s.tree.player(i);
    const std::size_t A = s.tree.num_children(i);
    const std::vector<double> avg = stored_average_strategy(s, i);
    auto reach = reach_range(s, i, p);
    if (!reach) return std::unexpected(std::move(reach.error()));
    for (std::size_t a = 0; a < A; ++a) {
      std::vector<uint16_t> rare;
      for (std::size_t h = 0; h < reach->size(); ++h)
        if ((*reach)[h] > 0 && avg[h * A + a] <= RARE_PROBABILITY) rare.push_back(static_cast<uint16_t>(h));
      if (rare.empty()) continue;
      const uint64_t c = s.tree.child(i, a);
      if (auto ok = check_calc_br_subtree(s, c); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_trimmed_subtree(s, c); !ok) return std::unexpected(std::move(ok.error()));
      auto opp = reach_range(s, c, static_cast<uint8_t>(1 - p));
      if (!opp) return std::unexpected(std::move(opp.error()));
      // The acting player's best response in the child's subtree, against the opponent's reach at
      // the child.
      const std::vector<double> br = value_walk(s, c, p, *opp, ValueMode::best_response);
      // The record keeps this tree's node id; write_body translates it to the file's id.
      OffTreeBr record{static_cast<uint32_t>(i), static_cast<uint32_t>(a), {}};
      for (uint16_t h : rare)
        if (std::isfinite(br[h])) record.values.emplace_back(h, static_cast<float>(br[h]));
      if (!record.values.empty()) out.push_back(std::move(record));
    }
  }
  return out;
}

void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values) {
  // The counter rises and the 16-bit form is erased, so the float values just given are the only
  // ones held for node.
  s.change_counter += 1;
  s.boundary_values_16.erase(node);
  s.boundary_values[node] = std::move(values);
}

}  // namespace kv::save_state

/*
 * Reads and replaces the locked-node list and the off-tree best-response records through the depth
 * layer's write access. The off-tree records sit in a map keyed by (node, action), so exporting
 * them needs no sort but the locked ids do.
 */
#include "headsup/depth/solver_state.h"
#include "headsup/depth/solver_access.h"

#include <algorithm>
#include <utility>

namespace kv {

std::vector<uint32_t> locked_node_ids(const DepthSolver& s) {
  std::vector<uint32_t> ids;
  ids.reserve(s.locked().size());
  for (const auto& entry : s.locked()) ids.push_back(static_cast<uint32_t>(entry.first));
  // Sorting gives ascending ids whatever order locked() iterates in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void install_off_tree(DepthSolver& s, std::vector<OffTreeBr> records) {
  edit(s).has_off_tree = true;
  decltype(edit(s).off_tree) map;
  // Assigning by key lets the last of duplicate records win.
  for (OffTreeBr& r : records) map[{r.node, r.action}] = std::move(r.values);
  edit(s).off_tree = std::move(map);
}

void clear_off_tree(DepthSolver& s) {
  edit(s).off_tree.clear();
  edit(s).has_off_tree = false;
}

std::vector<OffTreeBr> off_tree_entries(const DepthSolver& s) {
  // The map is ordered by (node, action) already.
  std::vector<OffTreeBr> out;
  out.reserve(s.off_tree().size());
  for (const auto& [key, values] : s.off_tree()) out.push_back(OffTreeBr{key.first, key.second, values});
  return out;
}

}  // namespace kv

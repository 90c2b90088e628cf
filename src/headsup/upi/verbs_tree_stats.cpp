// tree_stats: what the depth-engine tree holds and what its accumulators take.
#include "common/numtext.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/verbs_tree_edit.h"

namespace kv {

// tree_stats: six lines of counts (nodes, decision nodes, accumulator bytes, unbuilt
// nodes, the accumulator scalar, boundary nodes); arguments are ignored; no ok line.
KV_VERB(verb_tree_stats) {
  if (session.tree.empty()) return std::unexpected(std::string("no tree"));
  const DepthSolver* s = session.tree.depth();
  if (s == nullptr) return std::unexpected(std::string("tree_stats needs the depth engine"));
  const LineTree& tree = s->tree;
  const uint64_t hands0 = s->hand_count(0);
  const uint64_t hands1 = s->hand_count(1);
  const TreeCounts counts = tree_counts(tree, s->iso_member, {hands0, hands1});
  const uint64_t unbuilt = tree.lazy() != nullptr ? tree.lazy()->unbuilt_nodes : 0;
  // The cut of a flop or turn tree is the river deal: chance nodes whose board before
  // the deal holds four cards (a river tree has none).
  const uint64_t cut_board = tree.board().size() >= 5 ? tree.board().size() : 4;
  const uint64_t boundary = cut_nodes(tree, s->iso_member, cut_board).size();
  // Values stored from a save in their 16-bit form count as stored too.
  const bool stored = !s->boundary_values.empty() || !s->boundary_values_16.empty();
  const double megabytes = static_cast<double>(boundary) * static_cast<double>(hands0 + hands1) * 4.0 / 1048576.0;
  return Lines{
      "nodes: " + fmt_u64(counts.nodes),
      "decision_nodes: " + fmt_u64(counts.decision_nodes),
      "accumulator_bytes: " + fmt_u64(counts.accumulator_bytes),
      "unbuilt_nodes: " + fmt_u64(unbuilt),
      "accumulator_scalar: i16",
      "boundary_nodes: " + fmt_u64(boundary) + " (stored " + (stored ? "some" : "none") + ", " +
          fmt_fixed(megabytes, 1) + " MB at f32)",
  };
}

}  // namespace kv

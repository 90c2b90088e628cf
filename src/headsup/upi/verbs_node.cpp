// The verbs that print nodes of the tree: show_node and show_children.
#include "common/numtext.h"
#include "headsup/upi/node_path.h"
#include "headsup/upi/verbs_query.h"

namespace kv {

// show_node <node>: the seven printout lines of one node; no ok line.
KV_VERB(verb_show_node) {
  auto node = resolve_node_path(session, args);
  if (!node) return std::unexpected(std::move(node.error()));
  return node_printout(session, *node, args);
}

// show_children <node>: "child {i}:" and the printout of each child under its own
// path; no ok line, and nothing at all for a node without children.
KV_VERB(verb_show_children) {
  auto node = resolve_node_path(session, args);
  if (!node) return std::unexpected(std::move(node.error()));
  const LineTree& tree = *slot_line_tree(session.tree);
  Lines out;
  const uint32_t n_children = tree.num_children(*node);
  for (uint32_t i = 0; i < n_children; ++i) {
    const std::string path = std::string(args) + ":" + child_token(tree, *node, i);
    out.push_back("child " + fmt_u64(i) + ":");
    Lines printout = node_printout(tree, tree.child(*node, i), path);
    for (std::string& line : printout) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kv

// The verbs that change or report on the tree held in the slot. Locks, disabled
// actions, boundary values and subtree re-solves make the checks they can make
// without a tree and otherwise answer "<verb> is not available yet"; tree_stats,
// free_tree and is_tree_present are complete.
#include "headsup/upi/verbs_tree_edit.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/tree/line_tree.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// set_strategy <node> pure <action> | <node> <values>: locks a node's strategy.
KV_VERB(verb_set_strategy) {
  const std::vector<std::string_view> tokens = split_ws(args);
  if (tokens.empty()) return fail("set_strategy <node> pure <action>");
  const bool pure_form = tokens.size() >= 3 && tokens[1] == "pure";
  const bool values_form = tokens.size() >= 2 && parse_f32(tokens[1]).has_value();
  if (!pure_form && !values_form) return fail("set_strategy <node> pure <action> | <n_actions x 1326 values>");
  return verb_needs_tree(session, verb);
}

// lock_node <node>: locks a node at its current average strategy.
KV_VERB(verb_lock_node) { return verb_needs_tree(session, verb); }

// unlock_node <node>: releases a locked node.
KV_VERB(verb_unlock_node) { return verb_needs_tree(session, verb); }

// disable_action <node> <action_index>: switches one action of a node off.
KV_VERB(verb_disable_action) {
  if (!split_first_ws(args).has_rest) return fail("disable_action <node> <action_index>");
  return verb_needs_tree(session, verb);
}

// enable_actions <node>: switches every disabled action of a node on again.
KV_VERB(verb_enable_actions) { return verb_needs_tree(session, verb); }

// set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>: stores values at a cut.
KV_VERB(verb_set_boundary_ev) {
  if (split_ws(args).empty()) return fail("set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>");
  return verb_needs_tree(session, verb);
}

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

// free_tree: empties the tree slot and drops lazily loaded turn blocks; never fails.
KV_VERB(verb_free_tree) {
  session.tree.clear();
  session.lazy_turns.reset();
  return ok_reply(verb);
}

// is_tree_present: "true" when the slot holds a solver of either engine, else "false".
KV_VERB(verb_is_tree_present) { return Lines{session.tree.empty() ? "false" : "true"}; }

}  // namespace kv

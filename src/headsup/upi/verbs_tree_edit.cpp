// The verbs that change or report on the tree held in the slot: locks and fixed
// strategies, disabled actions, boundary values at cuts, subtree re-solves and the
// tree's counts. Each checks, in this order, its usage, the node path, its numbers and
// the engine, then leaves the work to the depth engine's operations and passes their
// error texts on unchanged.
#include "headsup/upi/verbs_tree_edit.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/solver_state.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/node_path.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr const char* LOCKING_NEEDS_DEPTH = "node locking needs the depth engine";

// The depth engine's solver in the slot, or the verb's engine refusal. Callers have
// resolved a path first, so the slot is not empty.
std::expected<DepthSolver*, std::string> depth_solver(const HeadsUpSession& session, const char* street_error) {
  DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail(session.tree.empty() ? "no tree" : street_error);
  return s;
}

// The engine check, then one operation on the node: its error text is the reply, else
// the ok line. op returns std::expected<void, std::string>.
template <class Op>
Reply edit_node(const HeadsUpSession& session, std::string_view verb, const char* street_error, Op&& op) {
  auto s = depth_solver(session, street_error);
  if (!s) return fail(std::move(s.error()));
  if (auto r = op(**s); !r) return fail(std::move(r.error()));
  return ok_reply(verb);
}

}  // namespace

// set_strategy <node> pure <action> | <node> <values>: locks a node on one action for
// every hand, or at per-combination weights given action by action.
KV_VERB(verb_set_strategy) {
  const std::vector<std::string_view> tokens = split_ws(args);
  if (tokens.empty()) return fail("set_strategy <node> pure <action>");
  const bool pure_form = tokens.size() >= 3 && tokens[1] == "pure";
  const bool values_form = !pure_form && tokens.size() >= 2 && parse_f32(tokens[1]).has_value();
  if (!pure_form && !values_form) return fail("set_strategy <node> pure <action> | <n_actions x 1326 values>");
  auto node = resolve_node_path(session, tokens[0]);
  if (!node) return fail(std::move(node.error()));
  if (pure_form) {
    auto action = parse_u64(tokens[2]);
    if (!action) return fail("set_strategy action: " + action.error());
    return edit_node(session, verb, LOCKING_NEEDS_DEPTH,
                     [&](DepthSolver& s) { return set_strategy_pure(s, *node, *action); });
  }
  std::vector<float> values;
  values.reserve(tokens.size() - 1);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    auto v = parse_f32(tokens[i]);
    if (!v) return fail("set_strategy value: " + v.error());
    values.push_back(*v);
  }
  return edit_node(session, verb, LOCKING_NEEDS_DEPTH,
                   [&](DepthSolver& s) { return set_strategy_values(s, *node, values); });
}

// lock_node <node>: locks a node at its current average strategy.
KV_VERB(verb_lock_node) {
  auto node = resolve_node_path(session, args);
  if (!node) return fail(std::move(node.error()));
  return edit_node(session, verb, LOCKING_NEEDS_DEPTH, [&](DepthSolver& s) { return lock_node(s, *node); });
}

// unlock_node <node>: releases a locked node; its rows go on from where the lock left them.
KV_VERB(verb_unlock_node) {
  auto node = resolve_node_path(session, args);
  if (!node) return fail(std::move(node.error()));
  return edit_node(session, verb, LOCKING_NEEDS_DEPTH, [&](DepthSolver& s) { return unlock_node(s, *node); });
}

// disable_action <node> <action_index>: switches one action of a node off.
KV_VERB(verb_disable_action) {
  const FirstSplit split = split_first_ws(args);
  if (!split.has_rest) return fail("disable_action <node> <action_index>");
  auto node = resolve_node_path(session, split.head);
  if (!node) return fail(std::move(node.error()));
  auto action = parse_u64(trim_ws(split.rest));
  if (!action) return fail("disable_action: " + action.error());
  return edit_node(session, verb, "disable_action needs the depth engine",
                   [&](DepthSolver& s) { return disable_action(s, *node, *action); });
}

// enable_actions <node>: switches every disabled action of a node on again.
KV_VERB(verb_enable_actions) {
  auto node = resolve_node_path(session, args);
  if (!node) return fail(std::move(node.error()));
  return edit_node(session, verb, "enable_actions needs the depth engine", [&](DepthSolver& s) {
    enable_actions(s, *node);
    return std::expected<void, std::string>{};
  });
}

// set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>: stores per-combination values at
// a cut deal node; the off-tree best responses, computed without them, are dropped.
KV_VERB(verb_set_boundary_ev) {
  const std::vector<std::string_view> tokens = split_ws(args);
  if (tokens.empty()) return fail("set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>");
  auto node = resolve_node_path(session, tokens[0]);
  if (!node) return fail(std::move(node.error()));
  std::vector<double> values;
  values.reserve(tokens.size() - 1);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    auto v = parse_f64(tokens[i]);
    if (!v) return fail("set_boundary_ev value " + debug_quote(tokens[i]) + ": " + v.error());
    values.push_back(*v);
  }
  if (values.size() != 2 * BOUNDARY_EV_VALUES) {
    return fail("set_boundary_ev: expected " + fmt_u64(2 * BOUNDARY_EV_VALUES) + " values, got " +
                fmt_u64(values.size()));
  }
  return edit_node(session, verb, "set_boundary_ev needs the depth engine",
                   [&](DepthSolver& s) -> std::expected<void, std::string> {
                     const std::span<const double> all(values);
                     auto r = set_boundary_ev(s, *node, all.first(BOUNDARY_EV_VALUES), all.subspan(BOUNDARY_EV_VALUES));
                     if (!r) return r;
                     // The stored best responses were computed without these values.
                     clear_off_tree(s);
                     return {};
                   });
}

// tree_stats: six lines of counts (nodes, decision nodes, accumulator bytes, unbuilt
// nodes, the accumulator scalar, boundary nodes); arguments are ignored; no ok line.
KV_VERB(verb_tree_stats) {
  if (session.tree.empty()) return std::unexpected(std::string("no tree"));
  const DepthSolver* s = session.tree.depth();
  if (s == nullptr) return std::unexpected(std::string("tree_stats needs the depth engine"));
  const LineTree& tree = s->tree();
  const uint64_t hands0 = s->hand_count(0);
  const uint64_t hands1 = s->hand_count(1);
  const TreeCounts counts = tree_counts(tree, s->iso_member(), {hands0, hands1});
  const uint64_t unbuilt = tree.lazy() != nullptr ? tree.lazy()->unbuilt_nodes : 0;
  // The cut of a flop or turn tree is the river deal: chance nodes whose board before
  // the deal holds four cards (a river tree has none).
  const uint64_t cut_board = tree.board().size() >= 5 ? tree.board().size() : 4;
  const uint64_t boundary = cut_nodes(tree, s->iso_member(), cut_board).size();
  // Values stored from a save in their 16-bit form count as stored too.
  const bool stored = !s->boundary_values().empty() || !s->boundary_values_16().empty();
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

// The value query verbs: strategies, reaches, expected values, best responses, the
// values of never-taken actions, action values and equities of one node, each
// printed as per-combination lines (one number per two-card combination).
//
// Every "<pos> <node>" verb checks, in this order: its usage (a position word and a
// path separated by white space), the position word, the path, then the engine and
// the node; the first failure is the reply. None of them prints an ok line and none
// changes the session.
//
// Also here: the node printouts (show_node, show_children) and the report of the last
// solve (calc_results, wait_for_solver).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/text.h"
#include "headsup/analysis/best_response.h"
#include "headsup/analysis/equity.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/street/street_solver.h"
#include "headsup/upi/combo_lines.h"
#include "headsup/upi/node_path.h"
#include "headsup/upi/verbs_input.h"
#include "headsup/upi/verbs_query.h"
#include "headsup/upi/verbs_solve.h"

namespace kv {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The player and node named by the arguments of a "<pos> <node>" verb.
struct PosNode {
  uint8_t player = 0;
  uint64_t node = 0;
  std::string_view path;  // as resolved, trimmed
};

// Usage, position word, then the path.
std::expected<PosNode, std::string> parse_pos_node(const HeadsUpSession& session, std::string_view verb,
                                                   std::string_view args) {
  const FirstSplit split = split_first_ws(args);
  if (!split.has_rest) return fail(std::string(verb) + " <pos> <node>");
  auto player = parse_position(split.head);
  if (!player) return fail(std::move(player.error()));
  const std::string_view path = trim_ws(split.rest);
  auto node = resolve_node_path(session, path);
  if (!node) return fail(std::move(node.error()));
  return PosNode{static_cast<uint8_t>(*player), *node, path};
}

// The depth engine's solver of a slot that holds a tree: `street_error` when the
// slot holds the street engine instead.
std::expected<DepthSolver*, std::string> depth_solver_or(const HeadsUpSession& session, std::string_view street_error) {
  if (session.tree.empty()) return fail("no tree");
  DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail(std::string(street_error));
  return s;
}

constexpr std::string_view NEEDS_DEPTH = "this verb needs the depth engine";

// A per-hand result of one player spread over the 1326 combinations.
std::string combo_line(const DepthSolver& s, uint8_t player, std::span<const double> values, double fill,
                       NumberForm form) {
  return expand_to_combos(s.hands()[player], values, fill, form);
}

// show_range and show_range_exact: the player's reach, fill 0.
Reply range_reply(HeadsUpSession& session, std::string_view verb, std::string_view args, NumberForm form) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  auto reach = reach_range(**s, q->node, q->player);
  if (!reach) return fail(std::move(reach.error()));
  return Lines{combo_line(**s, q->player, *reach, 0.0, form)};
}

// calc_ev and calc_ev_exact: the expected values (fill NaN), then the reach (fill 0).
Reply ev_reply(HeadsUpSession& session, std::string_view verb, std::string_view args, NumberForm form) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  if (const StreetSolver* street = session.tree.street()) {
    if (q->path != "r:0") return fail("street engine: calc_ev only at r:0");
    const HandList& hands = street->hands[q->player];
    const std::vector<double> ev = street_root_hand_evs(*street, q->player);
    return Lines{expand_to_combos(hands, ev, NaN, form), expand_to_combos(hands, hands.weights, 0.0, form)};
  }
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  auto ev = node_ev(**s, q->node, q->player);
  if (!ev) return fail(std::move(ev.error()));
  auto reach = reach_range(**s, q->node, q->player);
  if (!reach) return fail(std::move(reach.error()));
  return Lines{combo_line(**s, q->player, *ev, NaN, form), combo_line(**s, q->player, *reach, 0.0, form)};
}

// show_strategy on the street engine: one line per action of the acting player's
// average strategy. The engine keeps a single strategy only where no card has been
// dealt below the root; deeper nodes hold one per board and are refused.
Reply street_strategy_lines(const StreetSolver& s, uint64_t node, std::string_view path) {
  const LineTree& tree = s.tree;
  if (!tree.is_decision(node)) return fail("no strategy at a non-decision node");
  if (s.dims[node] != 1) {
    return fail("street engine: no single strategy at " + std::string(path) +
                ": the node lies below a dealt card and holds one strategy per board");
  }
  const std::vector<double> strategy = average_strategy(s, node);
  const uint8_t player = tree.player(node);
  const std::size_t n_actions = tree.num_children(node);
  const HandList& hands = s.hands[player];
  Lines out;
  std::vector<double> column(hands.size());
  for (std::size_t a = 0; a < n_actions; ++a) {
    for (std::size_t h = 0; h < hands.size(); ++h) column[h] = strategy[h * n_actions + a];
    out.push_back(expand_to_combos(hands, column, 0.0, NumberForm::Fixed));
  }
  return out;
}

}  // namespace

// show_strategy <node>: the acting player's average strategy, one line per action
// in the node's order (fill 0).
KV_VERB(verb_show_strategy) {
  auto node = resolve_node_path(session, args);
  if (!node) return fail(std::move(node.error()));
  if (const StreetSolver* street = session.tree.street()) return street_strategy_lines(*street, *node, args);
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  const LineTree& tree = (*s)->tree();
  if (!tree.is_decision(*node)) return fail("no strategy at a non-decision node");
  auto strategy = node_strategy(**s, *node);
  if (!strategy) return fail(std::move(strategy.error()));
  const uint8_t player = tree.player(*node);
  const std::size_t n_actions = tree.num_children(*node);
  const std::size_t n_hands = (*s)->hands()[player].size();
  if (strategy->size() != n_hands * n_actions) internal_error("show_strategy: strategy size does not match the node");
  Lines out;
  std::vector<double> column(n_hands);
  for (std::size_t a = 0; a < n_actions; ++a) {
    for (std::size_t h = 0; h < n_hands; ++h) column[h] = (*strategy)[h * n_actions + a];
    out.push_back(combo_line(**s, player, column, 0.0, NumberForm::Fixed));
  }
  return out;
}

// show_range <pos> <node>: the player's reach at a node.
KV_VERB(verb_show_range) { return range_reply(session, verb, args, NumberForm::Fixed); }

// show_range_exact <pos> <node>: the reach in the exact number form.
KV_VERB(verb_show_range_exact) { return range_reply(session, verb, args, NumberForm::Exact); }

// calc_ev <pos> <node>: expected values and reach at a node.
KV_VERB(verb_calc_ev) { return ev_reply(session, verb, args, NumberForm::Fixed); }

// calc_ev_exact <pos> <node>: calc_ev in the exact number form.
KV_VERB(verb_calc_ev_exact) { return ev_reply(session, verb, args, NumberForm::Exact); }

// calc_br <pos> <node>: best-response values (fill NaN) and reach (fill 0), both exact.
KV_VERB(verb_calc_br) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  auto s = depth_solver_or(session, "calc_br needs the depth engine");
  if (!s) return fail(std::move(s.error()));
  auto br = node_best_response(**s, q->node, q->player);
  if (!br) return fail(std::move(br.error()));
  auto reach = reach_range(**s, q->node, q->player);
  if (!reach) return fail(std::move(reach.error()));
  return Lines{combo_line(**s, q->player, *br, NaN, NumberForm::Exact),
               combo_line(**s, q->player, *reach, 0.0, NumberForm::Exact)};
}

// calc_never_br <pos> <node>: per child of the player's decision node, the stored
// best-response values of the hands that never take that action (fill NaN).
KV_VERB(verb_calc_never_br) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  const LineTree& tree = (*s)->tree();
  if (!tree.is_decision(q->node)) return fail("calc_never_br: not a decision node");
  if (tree.player(q->node) != q->player) return fail("calc_never_br: node belongs to the other player");
  auto lists = off_tree_best_responses(**s, q->node, q->player);
  if (!lists) return fail(std::move(lists.error()));
  if (!*lists) return fail("calc_never_br: this tree carries no off-tree best responses (written without off_tree_br)");
  Lines out;
  for (const std::vector<double>& values : **lists) {
    out.push_back(combo_line(**s, q->player, values, NaN, NumberForm::Fixed));
  }
  return out;
}

// calc_action_ev <pos> <node>: the player's expected values at each child of their
// decision node, one line per child (fill NaN).
KV_VERB(verb_calc_action_ev) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  const LineTree& tree = (*s)->tree();
  if (!tree.is_decision(q->node)) return fail("calc_action_ev: not a decision node");
  if (tree.player(q->node) != q->player) return fail("calc_action_ev: node belongs to the other player");
  Lines out;
  const uint32_t n_children = tree.num_children(q->node);
  for (uint32_t a = 0; a < n_children; ++a) {
    auto ev = node_ev(**s, tree.child(q->node, a), q->player);
    if (!ev) return fail(std::move(ev.error()));
    out.push_back(combo_line(**s, q->player, *ev, NaN, NumberForm::Fixed));
  }
  return out;
}

// calc_equity <pos> <node>: the player's pot share per combination (fill NaN) and
// its reach-weighted total over the hands whose share is finite.
KV_VERB(verb_calc_equity) {
  auto q = parse_pos_node(session, verb, args);
  if (!q) return fail(std::move(q.error()));
  auto s = depth_solver_or(session, NEEDS_DEPTH);
  if (!s) return fail(std::move(s.error()));
  // Builds the rank tables of every runout first (a lazily built tree has only some).
  auto equities = calc_equity_values(**s, q->node, q->player);
  if (!equities) return fail(std::move(equities.error()));
  auto reach = reach_range(**s, q->node, q->player);
  if (!reach) return fail(std::move(reach.error()));
  double weight = 0.0;
  double weighted = 0.0;
  const std::size_t n = std::min(equities->size(), reach->size());
  for (std::size_t h = 0; h < n; ++h) {
    const double e = (*equities)[h];
    if (!std::isfinite(e)) continue;
    weight += (*reach)[h];
    weighted += e * (*reach)[h];
  }
  const double total = weight > 0.0 ? weighted / weight : NaN;
  return Lines{combo_line(**s, q->player, *equities, NaN, NumberForm::Fixed), "total: " + fmt_fixed(total, 6)};
}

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

// calc_results: the kept solve report, or "calc_results ok!" before any solve.
KV_VERB(verb_calc_results) {
  const Lines& report = kept_solve_report(session);
  if (report.empty()) return ok_reply(verb);
  return report;
}

// wait_for_solver: the kept report, then "wait_for_solver ok!" (a solve never outlives its line).
KV_VERB(verb_wait_for_solver) {
  Lines out = kept_solve_report(session);
  out.push_back(std::string(verb) + " ok!");
  return out;
}

}  // namespace kv

// The result verbs: calc_gains, calc_results, calc_ev, show_children, show_strategy.
#include <bit>
#include <limits>
#include <memory>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/text.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/values.h"
#include "multiway/upi/node_paths.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// Per player, what a strategies-only save stored as the root gains; NaN (printed "-")
// when it stored none.
std::vector<double> stored_gains(const StrategiesOnlySave& held) {
  if (held.gains) return *held.gains;
  return std::vector<double>(held.root_evs.size(), std::numeric_limits<double>::quiet_NaN());
}

// Player k's stored EV row at a node of a strategies-only save.
const std::vector<std::optional<double>>& stored_ev_row(const EvRows& rows, uint64_t k) {
  if (k >= rows.size()) internal_error("stored EV rows hold no row for the player");
  return rows[k];
}

}  // namespace

std::expected<std::vector<double>, std::string> session_root_gains(ThreeWaySession& session) {
  if (session.strategies_only) return stored_gains(*session.strategies_only);
  auto solver = require_tree(session);
  if (!solver) return std::unexpected(solver.error());
  auto gains = std::make_shared<PlayerGains>(solver_root_gains(**solver));
  session.gains_cache = GainsCache{(*solver)->iteration(), gains};
  return gains->gains;
}

// calc_gains [<path>]: the gains at the root, or of the subgame below the node in
// percent of the pot there.
KV_MW_VERB(verb_calc_gains) {
  if (rest.empty()) {
    auto gains = session_root_gains(session);
    if (!gains) return fail(gains.error());
    return gain_lines(*gains);
  }
  if (session.strategies_only && session.strategies_only->trim_classes)
    return fail(
        "calc_gains below the root needs every node under it, and this save is trimmed (its rivers and heads-up "
        "lines are cut): the root's gains are in calc_gains; a full save (save_strategies <path> full) answers "
        "this");
  auto walked = walk_node_path(session, rest);
  if (!walked) return fail(walked.error());
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  if ((*solver)->tree.nodes.kind(walked->node) == ThreeWayNodeKind::Terminal)
    return fail("a terminal has no subgame to measure");
  return gain_lines(subgame_gains(**solver, walked->node, walked->reaches).gains);
}

// calc_results: every player's EV and best-response gain at the root, and the
// iteration count. A strategies-only save answers from its file.
KV_MW_VERB(verb_calc_results) {
  if (const StrategiesOnlySave* held = session.strategies_only.get()) {
    Lines out = ev_lines(held->root_evs);
    for (std::string& l : gain_lines(stored_gains(*held))) out.push_back(std::move(l));
    out.push_back("iterations: " + fmt_u64(held->iterations));
    return out;
  }
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const std::vector<double> evs = player_root_evs(**solver);
  auto gains = session_root_gains(session);
  if (!gains) return fail(gains.error());
  Lines out = ev_lines(evs);
  for (std::string& l : gain_lines(*gains)) out.push_back(std::move(l));
  out.push_back("iterations: " + fmt_u64((*solver)->iteration()));
  return out;
}

// calc_ev P<k> <path>: player k's EV per hand at the node.
KV_MW_VERB(verb_calc_ev) {
  const FirstSplit split = split_first_ws(rest);
  if (rest.empty() || !split.has_rest) return fail("calc_ev P<k> <path>");
  auto k = parse_player(split.head);
  if (!k) return fail(k.error());
  if (*k >= session.players) return fail("no player P" + fmt_u64(*k));
  auto walked = walk_node_path(session, split.rest);
  if (!walked) return fail(walked.error());
  // A strategies-only save answers from the EV rows it stored for the node; a node
  // below a cut has none to compute from.
  if (const StrategiesOnlySave* held = session.strategies_only.get()) {
    if (auto it = held->ev_map.find(walked->node); it != held->ev_map.end()) {
      auto solver = require_tree(session);
      if (!solver) return fail(solver.error());
      return Lines{per_hand_row((*solver)->combo_lists[*k], stored_ev_row(it->second, *k))};
    }
    if (auto cut = cut_point_of_path(session, split.rest)) return fail(cut_message(cut->first, cut->second));
  }
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const ThreeWaySolver& s = **solver;
  if (*k >= s.players()) return fail("no player P" + fmt_u64(*k));
  return Lines{per_hand_row(s.combo_lists[*k], hand_evs_at_node(s, walked->node, walked->reaches, *k))};
}

// show_strategy <path>: the actor's average strategy per action and hand.
KV_MW_VERB(verb_show_strategy) {
  auto node = find_path_node(session, rest);
  if (!node) return fail(node.error());
  if (auto cut = cut_point_of_path(session, rest)) return fail(cut_message(cut->first, cut->second));
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const ThreeWaySolver& s = **solver;
  if (s.tree.nodes.kind(*node) != ThreeWayNodeKind::Decision) return fail("not a decision node");
  const uint64_t actor = s.tree.nodes.actor(*node);
  const std::vector<double> strategy = node_average_strategy(s, *node);
  const std::size_t hands = s.hands[actor].size();
  const std::vector<std::string> labels = action_labels(s.tree, *node);
  Lines out{"P" + fmt_u64(actor)};
  std::vector<std::optional<double>> row(hands);
  for (std::size_t a = 0; a < labels.size(); ++a) {
    for (std::size_t h = 0; h < hands; ++h) row[h] = strategy[a * hands + h];
    out.push_back(labels[a] + " " + per_hand_row(s.combo_lists[actor], row));
  }
  return out;
}

// show_children <path>: what the node is and where it leads.
KV_MW_VERB(verb_show_children) {
  auto node = find_path_node(session, rest);
  if (!node) return fail(node.error());
  const auto cut = cut_point_of_path(session, rest);
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const ThreeWayTree& tree = (*solver)->tree;
  const ThreeWayNodes& nodes = tree.nodes;
  const std::string pot = chip_text(node_pot(tree, *node));
  Lines out;
  if (cut) {
    out.push_back(std::string("cut ") + (cut->first == 1 ? "river" : "headsup") + " at " + cut->second);
    out.push_back("pot " + pot);
    std::string stacks;
    for (const std::string& t : remaining_stack_texts(tree, *node)) stacks += (stacks.empty() ? "" : " ") + t;
    out.push_back("stacks " + stacks);
  }
  switch (nodes.kind(*node)) {
    case ThreeWayNodeKind::Decision:
      out.push_back("P" + fmt_u64(nodes.actor(*node)) + " to act, pot " + pot);
      for (std::string& l : action_labels(tree, *node)) out.push_back(std::move(l));
      break;
    case ThreeWayNodeKind::Chance: {
      std::string deal = "deal:";
      const auto cards = nodes.edge_card(*node);
      for (std::size_t j = 0; j < cards.size() && j < nodes.child_count(*node); ++j)
        deal += " " + format_card(cards[j]);
      out.push_back(std::move(deal));
      break;
    }
    case ThreeWayNodeKind::Terminal: {
      const int live = std::popcount(static_cast<unsigned>(live_seats(tree.spot.players, nodes.folded(*node))));
      out.push_back("terminal, pot " + pot + (live >= 2 ? ", showdown" : ""));
      break;
    }
  }
  return out;
}

}  // namespace kv::mw

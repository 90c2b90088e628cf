// The result verbs: calc_gains, calc_results, calc_ev, show_children, show_strategy.
#include <bit>
#include <memory>

#include "common/numtext.h"
#include "common/text.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/values.h"
#include "multiway/upi/node_paths.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

std::string cut_message(uint64_t kind, const std::string& path) {
  if (kind == 1 || kind == 3)
    return "cut river at " + path +
           ": this river is not in the save (a trimmed save keeps the 3-way streets before the river) -- "
           "subgame_spec at a river card's node prints its re-solve";
  return "cut headsup at " + path +
         ": this heads-up line is not in the save -- the heads-up engine re-solves it from the 3-way reach at the fold";
}

}  // namespace

std::expected<std::vector<double>, std::string> session_root_gains(ThreeWaySession& session) {
  if (session.strategies_only) return std::unexpected(std::string("the gains of a strategies-only save are not available yet"));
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
  auto walked = walk_node_path(session, rest);
  if (!walked) return fail(walked.error());
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  if ((*solver)->tree.nodes.kind(walked->node) == ThreeWayNodeKind::Terminal)
    return fail("a terminal has no subgame to measure");
  return gain_lines(subgame_gains(**solver, walked->node, walked->reaches).gains);
}

// calc_results: every player's EV and best-response gain at the root, and the
// iteration count.
KV_MW_VERB(verb_calc_results) {
  if (session.strategies_only) return not_available(verb);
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
  if (session.strategies_only) {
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
      for (std::size_t j = 0; j < cards.size() && j < nodes.child_count(*node); ++j) deal += " " + format_card(cards[j]);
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

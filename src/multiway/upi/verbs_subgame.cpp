// subgame_spec <path>: the set_ lines of the game that starts right after a deal,
// with each player's range replaced by that player's reach there under the solved
// strategies, read back by this program to build and solve the subgame on its own.
#include <algorithm>
#include <bit>
#include <cmath>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/text.h"
#include "multiway/solver/solver.h"
#include "multiway/upi/node_paths.h"
#include "multiway/upi/spec_lines.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

template <class T>
void drop_front(std::vector<T>& v, std::size_t k) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size())));
}

}  // namespace

KV_MW_VERB(verb_subgame_spec) {
  if (!session.committed) return fail(NO_TREE);
  auto walked = walk_node_path(session, rest);
  if (!walked) return fail(walked.error());
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const ThreeWaySolver& s = **solver;
  const ThreeWayTree& tree = s.tree;
  const ThreeWayNodes& nodes = tree.nodes;
  auto path = resolve_path(tree, rest);
  if (!path) return fail(path.error());
  if (path->children.empty() || !path->last_step_deal)
    return fail("subgame_spec needs a node right after a deal (the path ends with the card dealt)");
  const uint64_t node = walked->node;
  if (nodes.kind(node) != ThreeWayNodeKind::Decision)
    return fail("nothing to re-solve from here: no decision follows this deal (an all-in runout or the end)");
  const Spot& spot = tree.spot;
  const auto& contrib = nodes.contrib(node);
  const uint8_t folded = nodes.folded(node);
  double most = -INFINITY;
  for (uint64_t p = 0; p < spot.players; ++p)
    if (!(folded >> p & 1)) most = std::max(most, contrib[p]);
  for (uint64_t p = 0; p < spot.players; ++p)
    if (!(folded >> p & 1) && std::fabs(contrib[p] - most) > 1e-9)
      return fail(
          "a side pot formed before this street (a player is all-in for less); a subgame's starting pot is "
          "contested by every live player, so it cannot carry it");
  for (uint64_t p = 0; p < spot.players; ++p) {
    const std::vector<double>& r = walked->reaches.at(p);
    if (!std::any_of(r.begin(), r.end(), [](double w) { return w > 0.0; }))
      return fail("P" + fmt_u64(p) + " never reaches this line under the build's strategies");
  }

  Lines out;
  out.push_back("# subgame of spec " + session.committed->spec_hash + " at " + std::string(trim_ws(rest)));
  out.push_back("set_players " + fmt_u64(spot.players));
  out.push_back("set_pot " + format_number(node_pot(tree, node)));
  std::vector<double> stacks;
  for (uint64_t p = 0; p < spot.stacks.size(); ++p) stacks.push_back(std::max(spot.stacks[p] - contrib.at(p), 0.0));
  out.push_back("set_stacks " + format_numbers(stacks));
  std::vector<Card> board = spot.board;
  board.insert(board.end(), path->dealt.begin(), path->dealt.end());
  out.push_back("set_board " + card_list_text(board));
  for (uint64_t p = 0; p < spot.players; ++p) {
    std::vector<double> weights(NUM_COMBOS, 0.0);
    const std::vector<uint16_t>& combos = s.combo_lists.at(p);
    const std::vector<double>& r = walked->reaches.at(p);
    for (std::size_t h = 0; h < combos.size() && h < r.size(); ++h) {
      if (combos[h] >= NUM_COMBOS) internal_error("combination index beyond 1325");
      weights[combos[h]] = r[h];
    }
    out.push_back("set_range P" + fmt_u64(p) + " " + format_numbers(weights));
  }
  std::string fold_line = "set_folded ";
  const std::vector<std::string> labels = player_labels(folded, spot.players);
  for (std::size_t i = 0; i < labels.size(); ++i) fold_line += (i ? " " : "") + labels[i];
  out.push_back(std::move(fold_line));
  const std::size_t k = static_cast<std::size_t>(std::popcount(nodes.dealt(node)));
  if (k > spot.streets.size()) internal_error("fewer streets left than cards dealt");
  Spot rest_spot = spot;
  drop_front(rest_spot.streets, k);
  drop_front(rest_spot.seat_sizes, k);
  drop_front(rest_spot.allin_below, k);
  for (std::string& l : street_lines(rest_spot)) out.push_back(std::move(l));
  out.push_back("set_bb " + format_number(spot.bb));
  out.push_back("set_buckets exact");
  out.push_back(session.committed->storage16 ? "set_accumulators 16" : "set_accumulators f32");
  if (session.positions.size() == spot.players) {
    std::string line = "set_positions";
    for (const std::string& l : session.positions) line += " " + l;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kv::mw

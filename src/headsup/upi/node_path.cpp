// Node paths and the node printout.
#include "headsup/upi/node_path.h"

#include "common/cards.h"
#include "common/fatal.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_solver.h"

namespace kv {

// A slot that is neither empty nor holding a depth solver holds a street solver, so street() is
// not null on the last line.
const LineTree* slot_line_tree(const TreeSlot& slot) {
  if (slot.empty()) return nullptr;
  if (const DepthSolver* s = slot.depth()) return &s->tree();
  return &slot.street()->tree;
}

// Check and call share the token "c". For a bet or raise the token carries the bettor's cumulative
// chips at the child, not the size of the bet. For example, 20 committed on the flop and a turn
// bet of 30 gives "b50".
std::string action_token(const LineTree& tree, uint64_t node, uint8_t player, std::size_t action) {
  switch (tree.action_kind(node, action)) {
    case ActionKind::Check:
    case ActionKind::Call:
      return "c";
    case ActionKind::Fold:
      return "f";
    case ActionKind::Bet:
    case ActionKind::Raise:
      break;
  }
  // The chips are read for the `player` the caller passes, which is the bettor at `node`. The
  // child's own acting player would usually be the opponent.
  const double committed = tree.committed(tree.child(node, action), player);
  return "b" + fmt_i64(saturating_i64(committed));
}

std::string child_token(const LineTree& tree, uint64_t node, std::size_t i) {
  if (tree.is_decision(node)) return action_token(tree, node, tree.player(node), i);
  if (tree.is_chance(node)) return format_card(tree.dealt_card(node, i));
  // Only decision and chance nodes have children, so a caller that reaches here has asked for a
  // child of a terminal node.
  internal_error("child_token: node " + fmt_u64(node) + " is terminal");
}

// The result is never empty. "" gives one empty piece, and "r:0:" gives "r", "0" and "", so a
// trailing colon adds a step that must also match.
std::vector<std::string_view> split_path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
}

// The scan is linear and the first matching child wins. An unbuilt chance node (no children) and a
// terminal node both fall through to nothing.
std::optional<uint64_t> match_path_step(const LineTree& tree, uint64_t node, std::string_view piece) {
  const uint32_t n_children = tree.num_children(node);
  if (tree.is_decision(node)) {
    const uint8_t player = tree.player(node);
    for (uint32_t i = 0; i < n_children; ++i) {
      if (action_token(tree, node, player, i) == piece) return tree.child(node, i);
    }
    return std::nullopt;
  }
  if (tree.is_chance(node) && n_children > 0) {
    const DealtCards cards = tree.dealt_cards(node);
    // Card i is paired with child i. If the counts differ, a match could return the wrong child,
    // so the mismatch is an internal error.
    if (cards.size() != n_children) {
      internal_error("match_path_step: chance node " + fmt_u64(node) + " has " + fmt_u64(n_children) +
                     " children for " + fmt_u64(cards.size()) + " cards");
    }
    for (uint32_t i = 0; i < n_children; ++i) {
      if (format_card(cards[i]) == piece) return tree.child(node, i);
    }
  }
  return std::nullopt;
}

std::expected<uint64_t, std::string> resolve_path_in_tree(const LineTree& tree, std::string_view path) {
  const auto no_such_node = [&] { return std::unexpected("no such node: " + std::string(path)); };
  const std::vector<std::string_view> pieces = split_path_pieces(path);
  // The path must start with exactly "r" and "0". "r", "r:1" and "R:0" all fail. "r:0" alone names
  // the root.
  if (pieces.size() < 2 || pieces[0] != "r" || pieces[1] != "0") return no_such_node();
  uint64_t node = tree.root();
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::optional<uint64_t> next = match_path_step(tree, node, pieces[i]);
    // The whole path text is reported, not the step that failed.
    if (!next) return no_such_node();
    node = *next;
  }
  return node;
}

std::expected<uint64_t, std::string> resolve_node_path(const HeadsUpSession& session, std::string_view path) {
  const LineTree* tree = slot_line_tree(session.tree);
  if (tree == nullptr) return std::unexpected(std::string("no tree"));
  return resolve_path_in_tree(*tree, path);
}

namespace {

// Player 0 is "OOP_DEC" and any other player is "IP_DEC". Showdown and fold both break out to
// "END_NODE", as would any kind not listed.
const char* kind_word(const LineTree& tree, uint64_t node) {
  switch (tree.kind(node)) {
    case NodeKind::Decision:
      return tree.player(node) == 0 ? "OOP_DEC" : "IP_DEC";
    case NodeKind::Chance:
      return "SPLIT_NODE";
    case NodeKind::Showdown:
    case NodeKind::Fold:
      break;
  }
  return "END_NODE";
}

}  // namespace

Lines node_printout(const LineTree& tree, uint64_t node, std::string_view path) {
  // The node index is checked before any tree query, so a bad node ends the process instead of
  // reading outside the tree.
  if (node >= tree.node_count()) {
    internal_error("node_printout: node " + fmt_u64(node) + " outside the tree's " + fmt_u64(tree.node_count()) +
                   " nodes");
  }
  std::string cards;
  // Every card is followed by a space, so a non-empty cards line ends in a space.
  for (Card c : tree.board()) {
    cards += format_card(c);
    cards += ' ';
  }
  const CardMask dealt = tree.dealt_mask(node);
  // Scanning card indices from 0 upward lists the dealt cards in ascending index order, whatever
  // order they were dealt in.
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    if (dealt & card_bit(static_cast<Card>(c))) {
      cards += format_card(static_cast<Card>(c));
      cards += ' ';
    }
  }
  const std::array<double, 2> committed = tree.committed(node);
  // The line holds OOP chips, IP chips, then the starting pot, each followed by a space.
  std::string chips = fmt_f64(committed[0]) + ' ' + fmt_f64(committed[1]) + ' ' + fmt_f64(tree.starting_pot()) + ' ';
  return Lines{std::string(path),
               kind_word(tree, node),
               std::move(cards),
               std::move(chips),
               fmt_u64(tree.num_children(node)) + " children",
               "flags: ",
               ""};
}

Lines node_printout(const HeadsUpSession& session, uint64_t node, std::string_view path) {
  const LineTree* tree = slot_line_tree(session.tree);
  // An empty slot is an internal error here. Callers resolve the path first, and that step already
  // answers "no tree".
  if (tree == nullptr) internal_error("node_printout: the session holds no tree");
  return node_printout(*tree, node, path);
}

}  // namespace kv

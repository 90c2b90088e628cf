/*
 * Turns tree nodes into reply text, and text node paths into tree positions, for the three-way
 * protocol. resolve_path walks a path such as r:0:x:b50:Kd from the root. It matches decision
 * steps against action_label text and chance steps against edge cards, recording each step's child
 * index. walk_node_path and cut_point_of_path replay those indices against the trim classes of a
 * held trimmed save, so a walk that would leave a decision node at or inside a cut is refused with
 * cut_message text.
 */
#include "multiway/upi/node_paths.h"

#include <cmath>
#include <cstdint>

#include "common/numtext.h"
#include "common/text.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"

namespace kv::mw {

// Finite values get six decimals. NaN and infinities print as "-", the same mark per_hand_row uses
// for missing cells.
std::string value_text(double v) { return std::isfinite(v) ? fmt_fixed(v, 6) : "-"; }

std::string chip_text(double chips) {
  const double r = std::round(chips);
  // Values within 1e-9 of a whole number print without decimals: 12.0000000001 gives "12", and
  // 12.5 gives "12.50".
  if (std::fabs(chips - r) < 1e-9) {
    // 9.2233720368547758e18 is 2^63. Casting a double at or past it to long long is undefined, so
    // the result is pinned to the int64 limits instead.
    if (r >= 9.2233720368547758e18) return fmt_i64(INT64_MAX);
    if (r <= -9.2233720368547758e18) return fmt_i64(INT64_MIN);
    return fmt_i64(static_cast<long long>(r));
  }
  return fmt_fixed(chips, 2);
}

std::string action_label(const ThreeWayAction& action) {
  std::string label = action_letter(action.kind);
  // Bet and raise labels carry the amount as chip_text gives it, e.g. b50 or r12.50. These exact
  // strings are what resolve_path compares path pieces to.
  if (action.kind == ActionKind::Bet || action.kind == ActionKind::Raise) label += chip_text(action.amount);
  return label;
}

std::vector<std::string> action_labels(const ThreeWayTree& tree, uint64_t node) {
  std::vector<std::string> out;
  for (const ThreeWayAction& a : tree.nodes.actions(node)) out.push_back(action_label(a));
  return out;
}

std::vector<std::string> remaining_stack_texts(const ThreeWayTree& tree, uint64_t node) {
  std::vector<std::string> out;
  const auto& c = tree.nodes.contrib(node);
  for (std::size_t p = 0; p < tree.spot.stacks.size(); ++p)
    out.push_back(chip_text(std::max(0.0, tree.spot.stacks[p] - (p < c.size() ? c[p] : 0.0))));
  return out;
}

std::vector<std::string> gain_lines(const std::vector<double>& gains) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < gains.size(); ++p)
    out.push_back("BR gain P" + fmt_u64(p) + ": " + value_text(gains[p]) + " % pot");
  return out;
}

std::vector<std::string> ev_lines(const std::vector<double>& evs) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < evs.size(); ++p) out.push_back("EV P" + fmt_u64(p) + ": " + value_text(evs[p]));
  return out;
}

std::string per_hand_row(const std::vector<uint16_t>& combos, const std::vector<std::optional<double>>& values) {
  // One cell per combo, in combo order. A cell with no hand, an out-of-range combo index or no
  // value stays "-". A later hand with the same combo overwrites an earlier one.
  std::vector<std::string> cells(NUM_COMBOS, "-");
  for (std::size_t h = 0; h < combos.size() && h < values.size(); ++h)
    if (combos[h] < NUM_COMBOS && values[h]) cells[combos[h]] = value_text(*values[h]);
  std::string out;
  out.reserve(NUM_COMBOS * 9);
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    if (i) out += ' ';
    out += cells[i];
  }
  return out;
}

namespace {

// The path trimmed and split at every ':'; the pieces are not trimmed.
std::vector<std::string_view> path_pieces(std::string_view path) {
  const std::string_view text = trim_ws(path);
  std::vector<std::string_view> pieces;
  // A path with no colon yields one piece, and a trailing colon yields a final empty piece.
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return pieces;
}

}  // namespace

std::expected<ResolvedPath, std::string> resolve_path(const ThreeWayTree& tree, std::string_view path) {
  const std::vector<std::string_view> pieces = path_pieces(path);
  // Only "r:0" names the root, and "r:0" alone resolves to the root with no steps.
  if (pieces.size() < 2 || pieces[0] != "r" || pieces[1] != "0")
    return std::unexpected("node path must start r:0, got " + std::string(path));
  const ThreeWayNodes& nodes = tree.nodes;
  ResolvedPath r;
  r.node = tree.root;
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    uint64_t child = 0;
    switch (nodes.kind(r.node)) {
      case ThreeWayNodeKind::Terminal:
        return std::unexpected("path continues past a terminal at " + std::string(piece));
      case ThreeWayNodeKind::Chance: {
        const auto card = parse_card(piece);
        if (!card) return std::unexpected("bad card " + std::string(piece));
        const auto cards = nodes.edge_card(r.node);
        std::size_t q = 0;
        while (q < cards.size() && cards[q] != *card) ++q;
        // The card's position among the edge cards is used as the child index, so it must also be
        // below child_count.
        if (q == cards.size() || q >= nodes.child_count(r.node))
          return std::unexpected(std::string(piece) + " cannot be dealt here");
        child = q;
        r.dealt.push_back(*card);
        break;
      }
      case ThreeWayNodeKind::Decision: {
        const std::vector<std::string> labels = action_labels(tree, r.node);
        std::size_t q = 0;
        while (q < labels.size() && labels[q] != piece) ++q;
        if (q == labels.size()) {
          std::string have;
          for (std::size_t k = 0; k < labels.size(); ++k) have += (k ? " " : "") + labels[k];
          return std::unexpected("no action " + std::string(piece) + " here; have " + have);
        }
        child = q;
        break;
      }
    }
    // This is set at every step, so after the loop it tells whether the final step was a deal.
    // With no steps it keeps its initial value.
    r.last_step_deal = nodes.kind(r.node) == ThreeWayNodeKind::Chance;
    r.children.push_back(child);
    r.node = nodes.children(r.node)[child];
  }
  return r;
}

std::expected<uint64_t, std::string> find_path_node(ThreeWaySession& session, std::string_view path) {
  auto solver = require_tree(session);
  if (!solver) return std::unexpected(solver.error());
  auto r = resolve_path((*solver)->tree, path);
  if (!r) return std::unexpected(r.error());
  return r->node;
}

namespace {

// The pieces of a path after "r:0".
std::vector<std::string_view> step_pieces(std::string_view path) {
  std::vector<std::string_view> pieces = path_pieces(path);
  if (pieces.size() >= 2) pieces.erase(pieces.begin(), pieces.begin() + 2);
  return pieces;
}

// The trim classes of a held trimmed save that match the held tree, or null.
const std::vector<TrimClass>* held_trim_classes(const ThreeWaySession& session) {
  // Classes are returned only when a trimmed save and a solver are both held. The list is not
  // compared with the tree here, and class_of treats any index past the list's end as kept.
  const StrategiesOnlySave* held = session.strategies_only.get();
  if (!held || !held->trim_classes || !session.solver) return nullptr;
  return &*held->trim_classes;
}

TrimClass class_of(const std::vector<TrimClass>& classes, uint64_t node) {
  return node < classes.size() ? classes[node] : TRIM_KEPT;
}

}  // namespace

std::string cut_message(uint64_t kind, const std::string& path) {
  // Only the two river classes give the river message. Every other class, a heads-up cut point or
  // a node inside one, gives the heads-up message.
  if (kind == TRIM_RIVER || kind == TRIM_IN_RIVER)
    return "cut river at " + path +
           ": this river is not in the save (a trimmed save keeps the 3-way streets before the river) -- "
           "subgame_spec at a river card's node prints its re-solve";
  return "cut headsup at " + path +
         ": this heads-up line is not in the save -- the heads-up engine re-solves it from the 3-way reach at the fold";
}

std::expected<PathReaches, std::string> walk_node_path(ThreeWaySession& session, std::string_view path) {
  auto solver = require_tree(session);
  if (!solver) return std::unexpected(solver.error());
  const ThreeWayTree& tree = (*solver)->tree;
  auto r = resolve_path(tree, path);
  if (!r) return std::unexpected(r.error());
  // A trimmed save holds no strategies at or inside its cuts, so no step may leave a
  // decision node there: the reach below would be made up.
  if (const std::vector<TrimClass>* classes = held_trim_classes(session)) {
    const std::vector<std::string_view> pieces = step_pieces(path);
    std::string so_far = "r:0";
    uint64_t node = tree.root;
    // Each node is checked before it is left, so a path that merely ends at a cut point resolves;
    // leaving a decision node there is what is refused. If the decision node at r:0:x:x is a
    // heads-up cut point, r:0:x:x passes but r:0:x:x:c does not.
    for (std::size_t i = 0; i < r->children.size(); ++i) {
      const TrimClass c = class_of(*classes, node);
      if (tree.nodes.kind(node) == ThreeWayNodeKind::Decision && c != TRIM_KEPT) {
        // The message names the first cut point on the path, not the inside node where the walk
        // stopped, so it shows where the save's cut begins.
        if (auto cut = cut_point_of_path(session, so_far)) return std::unexpected(cut_message(cut->first, cut->second));
        return std::unexpected(cut_message(c, so_far));
      }
      so_far += ":";
      // pieces[i] is the step taken from node. resolve_path succeeded, so pieces and children have
      // the same count.
      so_far += pieces[i];
      node = tree.nodes.children(node)[r->children[i]];
    }
  }
  auto w = walk_child_path(**solver, r->children);
  if (!w) return std::unexpected(w.error());
  return PathReaches{w->node, std::move(w->reaches)};
}

std::optional<std::pair<uint64_t, std::string>> cut_point_of_path(ThreeWaySession& session, std::string_view path) {
  const std::vector<TrimClass>* classes = held_trim_classes(session);
  if (!classes) return std::nullopt;
  const ThreeWayTree& tree = session.solver->tree;
  auto r = resolve_path(tree, path);
  if (!r) return std::nullopt;
  const std::vector<std::string_view> pieces = step_pieces(path);
  std::optional<std::pair<uint64_t, std::string>> point;
  std::string so_far = "r:0";
  uint64_t node = tree.root;
  // The loop runs children.size() + 1 times, so the final node's own class is checked for a cut
  // point too.
  for (std::size_t i = 0;; ++i) {
    const TrimClass c = class_of(*classes, node);
    // Only the first cut point on the path is kept, and inside classes never start one.
    if (!point && (c == TRIM_RIVER || c == TRIM_HEADSUP)) point.emplace(c, so_far);
    if (i == r->children.size()) break;
    so_far += ":";
    so_far += pieces[i];
    node = tree.nodes.children(node)[r->children[i]];
  }
  // A path ending at a kept node gives nothing. Otherwise the result is the first cut point found,
  // which is also nothing if no cut point class lies on the path.
  if (class_of(*classes, node) == TRIM_KEPT) return std::nullopt;
  return point;
}

}  // namespace kv::mw

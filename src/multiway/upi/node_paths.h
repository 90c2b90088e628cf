// Node paths of the three-way protocol ("r:0" then one ":"-separated step per edge:
// an action label at a decision, the dealt card at a chance node) and the texts every
// result line uses.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multiway/tree/tree.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// "{:.6}" when finite, "-" otherwise.
std::string value_text(double v);
// The nearest integer when within 1e-9 of it (saturated to the i64 range), else "{:.2}".
std::string chip_text(double chips);
// "x", "f", "c", "b{chips}", "r{chips}" (the chips the actor adds).
std::string action_label(const ThreeWayAction& action);
// The labels of a decision node's actions, in action order.
std::vector<std::string> action_labels(const ThreeWayTree& tree, uint64_t node);
// Per player, chip_text of max(0, stack - contribution at the node).
std::vector<std::string> remaining_stack_texts(const ThreeWayTree& tree, uint64_t node);
// "BR gain P{}: {} % pot" and "EV P{}: {}", one line per player.
std::vector<std::string> gain_lines(const std::vector<double>& gains);
std::vector<std::string> ev_lines(const std::vector<double>& evs);
// 1326 entries in ComboIndex order joined by blanks: value_text of each of the
// player's hands that has a value, "-" everywhere else.
std::string per_hand_row(const std::vector<uint16_t>& combos, const std::vector<std::optional<double>>& values);

// A path resolved on the held tree: the node, the child position of every step and
// the cards dealt along it (path order).
struct ResolvedPath {
  uint64_t node = 0;
  std::vector<uint64_t> children;
  std::vector<Card> dealt;
  bool last_step_deal = false;
};
// Resolves a path on a tree (the path trimmed, split at every ':' without trimming
// the pieces). Refusals: "node path must start r:0, got {}", "path continues past a
// terminal at {}", "bad card {}", "{} cannot be dealt here", "no action {} here; have {}".
std::expected<ResolvedPath, std::string> resolve_path(const ThreeWayTree& tree, std::string_view path);

// The node a path names on the held tree, or "no tree: build_tree first" / the
// resolver's refusal.
std::expected<uint64_t, std::string> find_path_node(ThreeWaySession& session, std::string_view path);
// The node and every player's reach there under the average strategies. With a trimmed
// strategies-only save, a step out of a decision node at or inside a cut is refused
// with the cut message.
struct PathReaches {
  uint64_t node = 0;
  std::vector<std::vector<double>> reaches;
};
std::expected<PathReaches, std::string> walk_node_path(ThreeWaySession& session, std::string_view path);
// The cut point a path lies at or under, (kind 1 river or 2 heads-up, cut path): the
// first river or heads-up cut point on the path when the node it names is not kept.
// Only a trimmed strategies-only save has cuts, so anything else answers none.
std::optional<std::pair<uint64_t, std::string>> cut_point_of_path(ThreeWaySession& session, std::string_view path);
// The refusal of a question whose answer lies below a cut: kind 1 or 3 a river cut, 2 or
// 4 a heads-up cut, with the cut point's path.
std::string cut_message(uint64_t kind, const std::string& path);

// Every player's best-response gain at the root, measured now; the gains cache keeps
// them with the iteration they were measured at.
std::expected<std::vector<double>, std::string> session_root_gains(ThreeWaySession& session);

}  // namespace kv::mw

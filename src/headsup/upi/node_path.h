// Node paths: the text form "r:0:step:step..." that names one node of the tree held
// in the session, and the node printout that the query verbs show for a node.
//
// A decision step is "f" (fold), "c" (check or call) or "b" followed by the acting
// player's chips committed since the root once the bet or raise is made (cumulative
// over streets, truncated to a whole number). A chance step is the dealt card's
// two-character text ("Ah"). Resolution matches pieces byte for byte against the
// children the tree holds right now: it never maps isomorphic cards and never builds
// subtrees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headsup/tree/line_tree.h"
#include "headsup/upi/session.h"

namespace kv {

// The betting-line tree of the solver in the slot; nullptr for an empty slot.
const LineTree* slot_line_tree(const TreeSlot& slot);

// The token of the child behind action `action` of decision node `node`: "c" for a
// check or call, "f" for a fold, "b{}" with `player`'s committed chips at that child
// for a bet or raise. Callers pass the node's own acting player.
std::string action_token(const LineTree& tree, uint64_t node, uint8_t player, std::size_t action);

// The token of child i of a decision node (action_token with its acting player) or of
// a built chance node (the dealt card's text). Other nodes have no children.
std::string child_token(const LineTree& tree, uint64_t node, std::size_t i);

// The pieces of a path split at every ':'; empty pieces are kept.
std::vector<std::string_view> split_path_pieces(std::string_view path);

// The child of `node` whose token equals `piece`, the first in child order; nothing
// at a terminal, an unbuilt chance node or when no token matches.
std::optional<uint64_t> match_path_step(const LineTree& tree, uint64_t node, std::string_view piece);

// The node a path names in `tree`, or "no such node: {}" with the path as given.
std::expected<uint64_t, std::string> resolve_path_in_tree(const LineTree& tree, std::string_view path);

// The node a path names in the session's tree: "no tree" for an empty slot, else as
// resolve_path_in_tree. Reads only.
std::expected<uint64_t, std::string> resolve_node_path(const HeadsUpSession& session, std::string_view path);

// The seven printout lines of a node: the path text, the kind word, the tree's board
// (order as given) then the cards dealt above the node (ascending), the committed
// chips of both players and the starting pot, the children count, "flags: " and an
// empty line.
Lines node_printout(const LineTree& tree, uint64_t node, std::string_view path);
// The same for the tree held in the session (the slot must hold one).
Lines node_printout(const HeadsUpSession& session, uint64_t node, std::string_view path);

}  // namespace kv

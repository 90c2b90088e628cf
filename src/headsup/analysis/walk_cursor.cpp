/*
 * Builds cursors step by step from root_cursor. walk_chance_child zeroes both players' hands
 * blocked by the dealt card and records the suit permutation onto the stored representative, and
 * walk_decision_child scales the actor's reach by its average strategy. The child queries run
 * check_walk_child first, then call the value walk with the opponent's stored-order reach and
 * reorder the answer through the cursor's hand map. Unsolved decisions met on the way are recorded
 * rather than refused, so walking continues and only reach and value queries fail.
 */
#include "headsup/analysis/walk_cursor.h"

#include <algorithm>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Nodes past the end of iso_member count as non-members.
bool is_member(const DepthSolver& s, uint64_t node) {
  return node < s.iso_member().size() && s.iso_member()[node] != 0;
}

void check_node(const DepthSolver& s, uint64_t node) {
  if (node >= s.tree().node_count()) internal_error("walk cursor on node " + fmt_u64(node) + " outside the tree");
}

// The hand map that turns a stored-order list of `player` into real order.
const std::vector<uint32_t>& hand_map(const DepthSolver& s, uint64_t perm, uint8_t player) {
  if (perm >= s.symmetry_hand_maps().size()) internal_error("walk cursor permutation outside the symmetry list");
  return s.symmetry_hand_maps()[perm][player];
}

// A stored-order list of `player` in real order (a copy without a permutation).
std::vector<double> to_real_order(const DepthSolver& s, const WalkCursor& c, uint8_t player,
                                  std::vector<double> values) {
  // Without a permutation the stored order is already the real order, so the list is returned as
  // given.
  if (!c.perm) return values;
  return permute_hand_values(hand_map(s, *c.perm, player), values);
}

}  // namespace

// Both reaches start as the players' range weights; perm and first_unsolved start empty, and suits
// is the identity.
WalkCursor root_cursor(const DepthSolver& s) {
  WalkCursor c;
  c.reach[0] = std::make_shared<const std::vector<double>>(s.hands()[0].weights);
  c.reach[1] = std::make_shared<const std::vector<double>>(s.hands()[1].weights);
  c.node = s.tree().root();
  return c;
}

std::expected<WalkCursor, std::string> walk_chance_child(const DepthSolver& s, const WalkCursor& cursor, Card card) {
  check_node(s, cursor.node);
  const LineTree& t = s.tree();
  const uint64_t n = cursor.node;
  if (!t.is_chance(n)) return fail("walk_chance_child: node " + fmt_u64(n) + " is not a chance node");
  // The real card is first mapped to a stored card through the cursor's permutation;
  // representative_deal then gives the stored slot and the permutation to carry below it.
  auto deal = representative_deal(s, n, permute_card(cursor.suits, card), cursor.suits);
  if (!deal) return fail(std::move(deal.error()));
  const std::size_t j = deal->slot;
  const SuitPermutation suits = deal->suits;
  // x is the stored card in slot j; blocking uses it because the reach lists are in stored order.
  const Card x = t.dealt_card(n, j);
  WalkCursor out;
  for (uint8_t p = 0; p < 2; ++p) {
    // Each parent list is copied before zeroing, so lists shared with other cursors are never
    // written.
    std::vector<double> reach = *cursor.reach[p];
    for (const uint32_t h : s.blocked()[p][x]) {
      if (h >= reach.size()) internal_error("blocked hand outside the reach list");
      reach[h] = 0.0;
    }
    out.reach[p] = std::make_shared<const std::vector<double>>(std::move(reach));
  }
  // perm is set only for a non-identity permutation, keeping it present exactly when suits is not
  // the identity; its value is the permutation's position in symmetry_perms.
  if (!is_identity(suits)) {
    const auto it = std::find(s.symmetry_perms().begin(), s.symmetry_perms().end(), suits);
    if (it == s.symmetry_perms().end()) return fail("composed permutation not in the symmetry list");
    out.perm = static_cast<uint64_t>(it - s.symmetry_perms().begin());
  }
  // An unsolved decision recorded above stays recorded across chance steps.
  out.first_unsolved = cursor.first_unsolved;
  out.node = t.child(n, j);
  out.suits = suits;
  return out;
}

std::expected<WalkCursor, std::string> walk_decision_child(const DepthSolver& s, const WalkCursor& cursor,
                                                           std::size_t action, const std::vector<double>* strategy) {
  check_node(s, cursor.node);
  const LineTree& t = s.tree();
  const uint64_t n = cursor.node;
  if (!t.is_decision(n)) return fail("walk_decision_child: node " + fmt_u64(n) + " is not a decision");
  const std::size_t k = t.num_children(n);
  if (action >= k) internal_error("walk_decision_child: action " + fmt_u64(action) + " past node " + fmt_u64(n));
  WalkCursor out = cursor;
  // A single-action node leaves both reach lists shared with the parent, since the actor takes
  // that action with probability 1.
  if (k >= 2) {
    // Members are refused only at nodes with two or more actions, the only ones where a stored
    // strategy is read.
    if (is_member(s, n)) return fail("node " + fmt_u64(n) + " is inside an isomorphism-member subtree");
    // Only the first unsolved decision is kept; later ones do not overwrite it.
    if (!out.first_unsolved && s.solved()[n] == 0) out.first_unsolved = n;
    std::vector<double> decoded;
    if (strategy == nullptr) {
      decoded = stored_average_strategy(s, n);
      strategy = &decoded;
    }
    const uint8_t p = t.player(n);
    const std::vector<double>& old = *cursor.reach[p];
    // The strategy needs k entries per acting-player hand; e.g. 3 actions over 100 hands need 300
    // entries.
    if (strategy->size() != old.size() * k) internal_error("walk_decision_child: strategy does not fit the node");
    std::vector<double> reach(old.size());
    // Hand h's new reach is its old reach times its probability of the chosen action, entry h * k
    // + action.
    for (std::size_t h = 0; h < old.size(); ++h) reach[h] = old[h] * (*strategy)[h * k + action];
    out.reach[p] = std::make_shared<const std::vector<double>>(std::move(reach));
  }
  out.node = t.child(n, action);
  return out;
}

std::expected<std::pair<uint64_t, uint8_t>, std::string> check_walk_child(const DepthSolver& s,
                                                                          const WalkCursor& cursor, std::size_t action,
                                                                          std::string_view name) {
  check_node(s, cursor.node);
  const LineTree& t = s.tree();
  const uint64_t n = cursor.node;
  if (!t.is_decision(n)) return fail(std::string(name) + ": node " + fmt_u64(n) + " is not a decision");
  if (action >= t.num_children(n)) internal_error(std::string(name) + ": action past the node's actions");
  const uint64_t child = t.child(n, action);
  // The trimmed-subtree check runs before the unsolved checks, so a trimmed child is reported with
  // its own text first.
  if (auto ok = check_trimmed_subtree(s, child); !ok) return fail(std::move(ok.error()));
  if (cursor.first_unsolved) return fail(unsolved_path_error(*cursor.first_unsolved));
  // The node itself counts only when it has two or more actions, the same rule walk_decision_child
  // uses to record first_unsolved.
  if (t.num_children(n) >= 2 && s.solved()[n] == 0) return fail(unsolved_path_error(n));
  return std::pair{child, t.player(n)};
}

std::expected<ChildValues, std::string> walk_child_values(const DepthSolver& s, const WalkCursor& cursor,
                                                          std::size_t action) {
  auto checked = check_walk_child(s, cursor, action, "walk_child_values");
  if (!checked) return fail(std::move(checked.error()));
  const auto [child, p] = *checked;
  // The opponent reach is passed in stored order, as the value walk expects; only the results are
  // reordered.
  const std::vector<double>& opp = *cursor.reach[1 - p];
  ChildValues out;
  out.values = to_real_order(s, cursor, p, node_values(s, child, p, opp, ValueMode::ev));
  // The weights come from the same opponent reach and go through the same hand map as the values,
  // so entry h of both lists refers to the same real hand.
  out.weights = to_real_order(s, cursor, p, unblocked_reach_f64(s.hands()[p], s.hands()[1 - p], opp));
  return out;
}

std::expected<std::vector<double>, std::string> walk_child_evs(const DepthSolver& s, const WalkCursor& cursor,
                                                               std::size_t action) {
  auto checked = check_walk_child(s, cursor, action, "walk_child_evs");
  if (!checked) return fail(std::move(checked.error()));
  const auto [child, p] = *checked;
  // Goes through node_values, so these ev queries share the value cache with walk_child_values for
  // the same child and player.
  return to_real_order(s, cursor, p, normalised_node_values(s, child, p, *cursor.reach[1 - p], ValueMode::ev));
}

CursorStrategy cursor_strategy(const DepthSolver& s, const WalkCursor& cursor) {
  check_node(s, cursor.node);
  const LineTree& t = s.tree();
  if (!t.is_decision(cursor.node)) internal_error("node " + fmt_u64(cursor.node) + " is not a decision node");
  CursorStrategy out;
  out.stored = stored_average_strategy(s, cursor.node);
  // Without a permutation only the stored list is filled, and in_real_order returns it.
  if (!cursor.perm) return out;
  const uint8_t p = t.player(cursor.node);
  const std::size_t k = t.num_children(cursor.node);
  // Row i of the real list is row map[i] of the stored list, k entries per hand; e.g. with k = 2
  // and map[0] = 3, stored entries 6 and 7 become real entries 0 and 1.
  const std::vector<uint32_t>& map = hand_map(s, *cursor.perm, p);
  std::vector<double> real(out.stored.size(), 0.0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    const std::size_t from = std::size_t{map[i]} * k;
    if (from + k > out.stored.size() || (i + 1) * k > real.size()) internal_error("hand map entry past the strategy");
    std::copy_n(out.stored.begin() + static_cast<std::ptrdiff_t>(from), k,
                real.begin() + static_cast<std::ptrdiff_t>(i * k));
  }
  out.real = std::move(real);
  return out;
}

std::expected<std::vector<double>, std::string> cursor_reach(const DepthSolver& s, const WalkCursor& cursor,
                                                             uint8_t player) {
  if (player > 1) internal_error("player outside 0 and 1");
  // The cursor carries reach even past an unsolved decision, but hands it out only when no
  // unsolved decision was met on the path.
  if (cursor.first_unsolved) return fail(unsolved_path_error(*cursor.first_unsolved));
  return to_real_order(s, cursor, player, *cursor.reach[player]);
}

}  // namespace kv

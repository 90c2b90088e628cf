/*
 * Carries out locking, pure and weighted fixed strategies, and disabling and re-enabling actions
 * on a DepthSolver's decision nodes. Each strategy change goes through begin_strategy_change,
 * which yields (H, A) or a refusal. Locked strategies are built action-major (a * H + h) and
 * handed to set_locked_strategy. disable_action instead sets a bit in the node's action mask and
 * edits the node's 16-bit strategy-sum and regret rows in place before note_change. Refusals come
 * back as error text, while a node index outside the tree stops with internal_error.
 */
#include "headsup/depth/locks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/solver_access.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string node_text(uint64_t node) { return "node " + fmt_u64(node); }

std::string no_action_error(uint64_t node, std::size_t A, uint64_t action) {
  return node_text(node) + " has " + fmt_u64(A) + " actions, no action " + fmt_u64(action);
}

void check_node_index(const DepthSolver& s, uint64_t node) {
  if (node >= s.tree().node_count()) {
    internal_error(node_text(node) + " outside the tree's " + fmt_u64(s.tree().node_count()) + " nodes");
  }
}

// A weight as set_strategy_values counts it: negative, NaN and infinite weights are 0.
float usable_weight(float v) { return std::isfinite(v) && v > 0.0f ? v : 0.0f; }

}  // namespace

std::expected<std::pair<std::size_t, std::size_t>, std::string> decision_shape(const DepthSolver& s, uint64_t node) {
  check_node_index(s, node);
  if (!s.tree().is_decision(node)) return fail(node_text(node) + " is not a decision node");
  // A nonzero iso_member entry marks a node whose strategy lives at its representative, so it is
  // refused here rather than given rows of its own.
  if (s.iso_member()[node] != 0) {
    return fail(node_text(node) + " holds no strategy here (isomorphism member?) -- lock its representative");
  }
  return std::pair<std::size_t, std::size_t>{s.hands()[s.tree().player(node)].size(), s.tree().num_actions(node)};
}

namespace {

// The common start of every operation that changes a node's strategy or action set:
// the derived values go first (even when the operation then refuses), the node's rows
// exist, and the node must hold a strategy. Answers (hands, actions).
std::expected<std::pair<std::size_t, std::size_t>, std::string> begin_strategy_change(DepthSolver& s, uint64_t node) {
  discard_derived_values(s);
  check_node_index(s, node);
  // The rows are created before decision_shape answers, so they exist even when the shape check
  // then refuses the node.
  ensure_node_rows(s, node);
  return decision_shape(s, node);
}

}  // namespace

std::expected<void, std::string> lock_node(DepthSolver& s, uint64_t node) {
  auto shape = begin_strategy_change(s, node);
  if (!shape) return fail(std::move(shape.error()));
  const auto [H, A] = *shape;
  // The average is hand-major (h * A + a) and the lock is action-major (a * H + h). For example,
  // with H = 3 and A = 2, hand 1's second action moves from avg[3] to locked[4], narrowed to
  // float.
  const std::vector<double> avg = stored_average_strategy(s, node);  // hand-major
  std::vector<float> locked(A * H);
  for (std::size_t a = 0; a < A; ++a) {
    for (std::size_t h = 0; h < H; ++h) locked[a * H + h] = static_cast<float>(avg[h * A + a]);
  }
  set_locked_strategy(s, node, std::move(locked));
  return {};
}

std::expected<void, std::string> unlock_node(DepthSolver& s, uint64_t node) {
  discard_derived_values(s);
  // Derived values are discarded before clear_lock answers, so unlocking a node that was not
  // locked still drops them.
  if (!clear_lock(s, node)) return fail(node_text(node) + " is not locked");
  return {};
}

std::expected<void, std::string> set_strategy_pure(DepthSolver& s, uint64_t node, uint64_t action) {
  auto shape = begin_strategy_change(s, node);
  if (!shape) return fail(std::move(shape.error()));
  const auto [H, A] = *shape;
  if (action >= A) return fail(no_action_error(node, A, action));
  std::vector<float> locked(A * H, 0.0f);
  // Only the chosen action's block of H entries becomes 1. For example, H = 4 and action 2 fill
  // locked[8..11] and leave the rest 0.
  std::fill_n(locked.begin() + static_cast<std::ptrdiff_t>(action * H), H, 1.0f);
  set_locked_strategy(s, node, std::move(locked));
  return {};
}

std::expected<void, std::string> set_strategy_values(DepthSolver& s, uint64_t node, std::span<const float> values) {
  auto shape = begin_strategy_change(s, node);
  if (!shape) return fail(std::move(shape.error()));
  const auto [H, A] = *shape;
  // The input is indexed by combination (NUM_COMBOS per action), not by the player's hands, so
  // each hand reads its entries through hands.combos[h].
  if (values.size() != A * NUM_COMBOS) {
    return fail(node_text(node) + " has " + fmt_u64(A) + " actions: expected " + fmt_u64(A * NUM_COMBOS) +
                " values, got " + fmt_u64(values.size()));
  }
  const HandList& hands = s.hands()[s.tree().player(node)];
  const float uniform = 1.0f / static_cast<float>(A);
  std::vector<float> locked(A * H);
  for (std::size_t h = 0; h < H; ++h) {
    const std::size_t c = hands.combos[h];
    float t = 0.0f;
    // For example, weights 2, -1 and NaN give t = 2 and shares 1, 0 and 0.
    for (std::size_t a = 0; a < A; ++a) t += usable_weight(values[a * NUM_COMBOS + c]);
    // A sum that overflows counts like an empty one: the weights hold no usable ratio
    // in single precision, and an infinite total would make every share 0.
    const bool usable = t > 0.0f && std::isfinite(t);
    for (std::size_t a = 0; a < A; ++a) {
      locked[a * H + h] = usable ? usable_weight(values[a * NUM_COMBOS + c]) / t : uniform;
    }
  }
  set_locked_strategy(s, node, std::move(locked));
  return {};
}

std::expected<void, std::string> disable_action(DepthSolver& s, uint64_t node, uint64_t action) {
  auto shape = begin_strategy_change(s, node);
  if (!shape) return fail(std::move(shape.error()));
  const auto [H, A] = *shape;
  if (action >= A) return fail(no_action_error(node, A, action));
  // The mask is a uint16_t with one bit per action, so a node with more actions cannot be masked.
  if (A > MAX_NODE_ACTIONS) return fail(node_text(node) + " has " + fmt_u64(A) + " actions, mask limit is 16");
  const auto found = s.action_masks().find(node);
  // A node without a mask entry has no disabled action.
  const uint16_t before = found == s.action_masks().end() ? uint16_t{0} : found->second;
  const uint16_t w = static_cast<uint16_t>(before | (1u << action));
  // A mask covering all A actions is refused. For example, with A = 3 and bits 0 and 1 already
  // set, disabling action 2 fails. Disabling an already disabled action leaves w unchanged and
  // passes.
  if (static_cast<std::size_t>(std::popcount(w)) >= A)
    return fail(node_text(node) + ": refusing to disable every action");
  edit(s).action_masks[node] = w;

  RowSlot* slot = node_slot(s, node);
  // After ensure_node_rows both rows must hold A * H codes; anything else is a broken invariant.
  if (slot == nullptr || slot->strategy_len != A * H || slot->regret_len != A * H) {
    internal_error(node_text(node) + " lacks its rows after ensure_node_rows");
  }
  const std::span<int16_t> sums = slot->strategy_row();
  const std::span<int16_t> regrets = slot->regret_row();
  // The disabled action's block is zeroed in both rows, so it contributes nothing to the average
  // or to future regret matching.
  std::fill_n(sums.begin() + static_cast<std::ptrdiff_t>(action * H), H, int16_t{0});
  std::fill_n(regrets.begin() + static_cast<std::ptrdiff_t>(action * H), H, int16_t{0});
  // A hand left without any strategy sum averages uniformly over the enabled actions.
  for (std::size_t h = 0; h < H; ++h) {
    bool empty = true;
    // A hand counts as empty when every code is 0, including the disabled action's block just
    // cleared.
    for (std::size_t a = 0; a < A && empty; ++a) empty = sums[a * H + h] == 0;
    if (!empty) continue;
    for (std::size_t a = 0; a < A; ++a) {
      // Only enabled actions receive 1. For example, A = 3 and w = 0b010 give an empty hand sums
      // 1, 0, 1, so it averages 1/2 on actions 0 and 2.
      if (((w >> a) & 1u) == 0) sums[a * H + h] = 1;
    }
  }
  note_change(s);
  return {};
}

void enable_actions(DepthSolver& s, uint64_t node) {
  discard_derived_values(s);
  // Erasing the entry enables all actions at once; disable_action then reads the node as mask 0,
  // while the cleared rows stay zero.
  edit(s).action_masks.erase(node);
  note_change(s);
}

}  // namespace kv

// Walk cursors: a position in a solved tree reached from the root by real cards and
// action choices, carrying both players' reach, so that a caller can walk the whole
// game tree top-down without recomputing reach from the root at every node.
//
// With suit isomorphism most chance children are not stored: a cursor then stands on
// the stored representative node and carries the suit permutation that maps the real
// cards onto the stored ones. Reach lists are kept in the stored hands' order; every
// per-hand answer is handed back in the real hands' order.
//
// A step never changes a reach list in place: a decision step makes a new list for
// the acting player and shares the other one with its parent cursor, a chance step
// makes two new lists. Many cursors can share one list, so a depth-first walk holds
// memory proportional to its depth times the hand count.
//
// Everything here only reads the solver; it runs on the command thread (the value
// walks it calls may use the worker pool).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/iso.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

using ReachList = std::shared_ptr<const std::vector<double>>;

struct WalkCursor {
  // Index into symmetry_perms / symmetry_hand_maps; present exactly when `suits` is
  // not the identity.
  std::optional<uint64_t> perm;
  // The first decision with two or more actions on the path whose solved byte was 0.
  std::optional<uint64_t> first_unsolved;
  // OOP then IP, one weight per hand of the player's HandList, in stored order.
  std::array<ReachList, 2> reach;
  // The stored node the cursor stands on.
  uint64_t node = 0;
  // Maps a real card to the stored card.
  SuitPermutation suits = IDENTITY_PERMUTATION;
};

// At the root: the root ranges, no permutation.
WalkCursor root_cursor(const DepthSolver& s);

// The child of a chance node that deals the real card.
std::expected<WalkCursor, std::string> walk_chance_child(const DepthSolver& s, const WalkCursor& cursor, Card card);

// The child behind action `action` of a decision node. `strategy`, when given, is the
// node's average strategy hand-major in stored order (the first list of
// cursor_strategy); otherwise it is decoded here. An action past the node's actions
// is a broken invariant.
std::expected<WalkCursor, std::string> walk_decision_child(const DepthSolver& s, const WalkCursor& cursor,
                                                           std::size_t action,
                                                           const std::vector<double>* strategy = nullptr);

// The checks shared by the child queries: the cursor's node is a decision ("{name}:
// node {} is not a decision"), the child's subtree is solved, and no decision on the
// path or at the node is unsolved. Returns (child node, acting player).
std::expected<std::pair<uint64_t, uint8_t>, std::string> check_walk_child(const DepthSolver& s,
                                                                          const WalkCursor& cursor, std::size_t action,
                                                                          std::string_view name);

// The acting player's raw values at the child (not divided by anything) and per hand
// the opponent reach it is not blocked from, both in real order.
struct ChildValues {
  std::vector<double> values;
  std::vector<double> weights;
};
std::expected<ChildValues, std::string> walk_child_values(const DepthSolver& s, const WalkCursor& cursor,
                                                          std::size_t action);

// The acting player's values at the child over each hand's unblocked opponent reach
// (NaN where that reach is at most 1e-12), in real order.
std::expected<std::vector<double>, std::string> walk_child_evs(const DepthSolver& s, const WalkCursor& cursor,
                                                               std::size_t action);

// The average strategy at the cursor's decision node, hand-major: in stored order,
// and in real order when a permutation is present.
struct CursorStrategy {
  std::vector<double> stored;
  std::optional<std::vector<double>> real;
  // The real-order one when present, else the stored one.
  const std::vector<double>& in_real_order() const { return real ? *real : stored; }
};
// Asking at a node that is no decision is a broken invariant.
CursorStrategy cursor_strategy(const DepthSolver& s, const WalkCursor& cursor);

// The player's reach in real order; fails with the unsolved-path text when a decision
// on the path was unsolved.
std::expected<std::vector<double>, std::string> cursor_reach(const DepthSolver& s, const WalkCursor& cursor,
                                                             uint8_t player);

}  // namespace kv

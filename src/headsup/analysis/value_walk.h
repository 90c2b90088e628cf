// The value walk: one player's per-hand counterfactual values below a node for a
// given opponent reach, with the player following the average strategies (ev) or
// answering with a best response (best_response); the opponent always follows the
// average strategies.
//
// Values are in chips and include the starting pot (a terminal pays the chips
// received minus the chips the player committed since the root). They are not
// divided by the reach: a hand whose opponent hands are all blocked or unreached is
// worth 0.
//
// The walk recurses over the tree, hands river-rooted decision subtrees to the
// river form (river_values.h) when the solver's river engine is on, evaluates the
// children of the first deal below the root street on the worker pool, and caches ev
// results of the first two streets in the solver until its change counter moves.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "headsup/analysis/value_mode.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// The uncached walk (H doubles, H = the player's hand count).
std::vector<double> value_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                               ValueMode mode);

// value_walk in both modes at once, uncached: each list is the same bits as the walk
// of its mode gives. The walks share the opponent's reach, every terminal and the
// opponent's strategies; they differ only at the player's own decisions.
ValuePair value_pair_walk(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach);

// value_pair_walk of both players at one node, side by side: player p's lists against
// the opponent reach opp_reach[p], each the same bits as its own walk gives. Below the
// first deal the two walks go down together, so each river subtree's strategy rows are
// read by the second walk from the caches the first filled.
std::array<ValuePair, 2> value_pair_walks(const DepthSolver& s, uint64_t node,
                                          const std::array<std::span<const double>, 2>& opp_reach);

// value_pair_walk of each player at the root against the opponent's root range, the
// same bits, with the children of every first deal of both walks walked as one batch
// of pool tasks (a child both walks take by both side by side).
std::array<ValuePair, 2> root_value_pairs(const DepthSolver& s);

// The entry for everyone: value_walk with the cache in front of it (ev mode, nodes
// with at most one card dealt below the root). A cached list answers every later ev
// call on the same node and player, whatever reach it passes, until the change
// counter moves: callers pass the reach the average strategies produce at the node.
std::vector<double> node_values(const DepthSolver& s, uint64_t node, uint8_t player, std::span<const double> opp_reach,
                                ValueMode mode);

// Walks that go past the value cache while it lives: for callers whose values are
// never asked again under the same change counter, such as a solve measuring itself
// after every batch of iterations. Their entries would never be read, and filling
// the cache costs locks, copies and memory.
class ValueCachePause {
 public:
  explicit ValueCachePause(const DepthSolver& s) : cache_(s.value_cache()) {
    if (cache_ != nullptr) cache_->paused.fetch_add(1, std::memory_order_relaxed);
  }
  ~ValueCachePause() {
    if (cache_ != nullptr) cache_->paused.fetch_sub(1, std::memory_order_relaxed);
  }
  ValueCachePause(const ValueCachePause&) = delete;
  ValueCachePause& operator=(const ValueCachePause&) = delete;

 private:
  ValueCache* cache_;
};

// One child of a chance node: the opponent reach without the hands holding the dealt
// card, the child's values with the player's hands holding it set to 0; zeros (child
// not visited) when no opponent reach is left.
std::vector<double> chance_child_values(const DepthSolver& s, uint64_t chance_node, uint8_t player,
                                        std::span<const double> opp_reach, ValueMode mode, std::size_t slot,
                                        uint64_t child);

// Adds a representative child's values to acc, once for itself and once through the
// hand map of every member it stands for.
void add_chance_child(const DepthSolver& s, const ChanceClasses* classes, uint8_t player, std::span<double> acc,
                      std::size_t slot, std::span<const double> values);

// chance_child_values of every slot on the worker pool (none for member slots).
std::vector<std::optional<std::vector<double>>> collect_chance_children(const DepthSolver& s, uint64_t chance_node,
                                                                        uint8_t player,
                                                                        std::span<const double> opp_reach,
                                                                        ValueMode mode);

// node_values divided by each hand's unblocked opponent reach; NaN where that reach
// is not above the single-precision number nearest 1e-12.
std::vector<double> normalised_node_values(const DepthSolver& s, uint64_t node, uint8_t player,
                                           std::span<const double> opp_reach, ValueMode mode);

// The root values of the player against the opponent's root range, dotted with the
// player's root weights.
double root_value_sum(const DepthSolver& s, uint8_t player, ValueMode mode);

// The player's expected value per hand at a node under the average strategies, per
// unit of unblocked opponent reach (NaN where that reach is at most 1e-12). A member
// is answered through its representative.
std::expected<std::vector<double>, std::string> node_ev(const DepthSolver& s, uint64_t node, uint8_t player);

}  // namespace kv

// The three-way betting tree: one flat node array in preorder (every subtree is the
// index range [node, subtree_end)), built by a recursive walk over the betting
// state of one line of play.
//
// Storage. Trees reach 1,000,000,000 nodes, so a node is not a struct of lists:
// the per-node fields live in parallel arrays and everything that repeats across
// nodes is interned in small shared pools:
//   - tag (1 byte): kind, actor and the showdown flag;
//   - dealt id (2 bytes): index into the pool of distinct dealt-card sets (at most
//     1 + 49 + 1176 of them), which also holds a chance node's edge cards;
//   - line id (4 bytes): index into the pool of distinct (contributions, folded)
//     pairs, which also holds the side-pot layers of terminals;
//   - subtree end (4 bytes);
//   - child offset (4 bytes) into the child pool (4 bytes per edge, one edge per
//     non-root node);
//   - action-list id (4 bytes): index of the first action of a decision node's
//     interned action list.
// That is 23 bytes per node plus the pools. `ThreeWayNode` is a read-only view
// assembled on demand; hot paths use the per-field accessors of `ThreeWayNodes`.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/cards.h"
#include "multiway/tree/pot.h"
#include "multiway/tree/spot.h"

namespace kv {

enum class ThreeWayNodeKind : uint64_t { Decision = 0, Chance = 1, Terminal = 2 };
enum class ActionKind : uint64_t { Check = 0, Fold = 1, Call = 2, Bet = 3, Raise = 4 };

// The one-letter name of an action kind in betting dumps and node paths: x f c b r.
constexpr const char* action_letter(ActionKind kind) {
  switch (kind) {
    case ActionKind::Check:
      return "x";
    case ActionKind::Fold:
      return "f";
    case ActionKind::Call:
      return "c";
    case ActionKind::Bet:
      return "b";
    case ActionKind::Raise:
      return "r";
  }
  return "?";
}

struct ThreeWayAction {
  ActionKind kind = ActionKind::Check;
  double amount = 0.0;  // bet and raise: the chips the actor adds; 0 otherwise

  bool operator==(const ThreeWayAction&) const = default;
};

inline constexpr uint64_t NO_NODE_LIMIT = std::numeric_limits<uint64_t>::max();
inline constexpr uint8_t ALL_SEATS = 0xFF;
inline constexpr double CHIP_EPS = 1e-9;

// One node, as a view into the tree's arrays (valid while the tree lives).
struct ThreeWayNode {
  ThreeWayNodeKind kind = ThreeWayNodeKind::Terminal;
  uint64_t actor = 0;                       // decision only
  std::span<const ThreeWayAction> actions;  // decision: one per child
  std::span<const uint32_t> children;       // decision: per action; chance: per dealt card
  std::span<const Card> edge_card;          // chance: the card on each child edge
  std::span<const PotLayer> layers;         // terminal only
  std::array<double, 3> contrib{};          // chips each seat put in since the spot began
  CardMask dealt = 0;                       // cards dealt by chance nodes above this node
  uint64_t subtree_end = 0;                 // one past the last node of the subtree
  bool showdown = false;                    // terminal with two or more live seats
  uint8_t folded = 0;                       // seats folded here (pre-spot folds included)
};

// The betting state of one line; every child gets its own copy.
struct LineState {
  std::array<double, 3> contrib{};
  uint64_t raises = 0;   // raises on the current street (bets are not counted)
  uint64_t street = 0;   // index into the spot's streets
  CardMask dealt = 0;    // cards dealt by chance nodes so far
  double largest = 0.0;  // largest bet or full raise increment on this street
  uint8_t folded = 0;
  uint8_t to_act = 0;  // seats still to act before this street's betting is over
  uint8_t acted = 0;   // seats that acted since the last bet or full raise
  uint8_t may_raise = ALL_SEATS;
};

// The node array of a tree, stored flat (see the file comment).
class ThreeWayNodes {
 public:
  std::size_t size() const { return tag_.size(); }
  bool empty() const { return tag_.empty(); }
  ThreeWayNode operator[](std::size_t i) const { return node(i); }
  ThreeWayNode node(std::size_t i) const;

  ThreeWayNodeKind kind(std::size_t i) const { return static_cast<ThreeWayNodeKind>(tag_[i] & 3u); }
  uint64_t actor(std::size_t i) const { return (tag_[i] >> 2) & 3u; }
  bool showdown(std::size_t i) const { return (tag_[i] >> 4) & 1u; }
  uint8_t folded(std::size_t i) const { return lines_[line_[i]].folded; }
  const std::array<double, 3>& contrib(std::size_t i) const { return lines_[line_[i]].contrib; }
  CardMask dealt(std::size_t i) const { return dealts_[dealt_[i]].mask; }
  uint64_t subtree_end(std::size_t i) const { return subtree_end_[i]; }
  std::size_t child_count(std::size_t i) const { return child_off_[i + 1] - child_off_[i]; }
  std::span<const uint32_t> children(std::size_t i) const {
    return {child_pool_.data() + child_off_[i], child_count(i)};
  }
  std::span<const ThreeWayAction> actions(std::size_t i) const;
  std::span<const Card> edge_card(std::size_t i) const;
  std::span<const PotLayer> layers(std::size_t i) const;

  // Compact ids, for callers that key tables by them: equal ids mean equal values.
  uint32_t line_id(std::size_t i) const { return line_[i]; }
  uint16_t dealt_id(std::size_t i) const { return dealt_[i]; }
  std::size_t distinct_lines() const { return lines_.size(); }
  std::size_t distinct_dealt() const { return dealts_.size(); }

  // Bytes held by the arrays and pools (capacity, not length).
  std::size_t memory_bytes() const;

 private:
  friend class ThreeWayTreeBuilder;

  struct LineInfo {
    std::array<double, 3> contrib{};
    uint8_t folded = 0;
    uint8_t layer_count = 0;
    bool has_layers = false;
    uint32_t layer_off = 0;
  };
  struct DealtInfo {
    CardMask mask = 0;
    uint32_t edge_off = 0;
    uint8_t edge_count = 0;
  };

  std::vector<uint8_t> tag_;
  std::vector<uint16_t> dealt_;
  std::vector<uint32_t> line_;
  std::vector<uint32_t> subtree_end_;
  std::vector<uint32_t> child_off_ = std::vector<uint32_t>(1, 0);  // size() + 1 entries
  std::vector<uint32_t> action_id_;
  std::vector<uint32_t> child_pool_;

  std::vector<LineInfo> lines_;
  std::vector<DealtInfo> dealts_;
  std::vector<Card> edge_pool_;
  std::vector<PotLayer> layer_pool_;
  std::vector<ThreeWayAction> action_pool_;
};

struct ThreeWayTree {
  ThreeWayNodes nodes;
  Spot spot;
  uint64_t root = 0;
  uint64_t node_limit = NO_NODE_LIMIT;
  bool truncated = false;  // the limit stopped the walk: incomplete, never solved
};

// Builds the tree of a validated spot. Stops (truncated set) when the node array
// would pass node_limit. A spot that breaks an invariant is an internal error.
ThreeWayTree build_betting_tree(const Spot& spot, uint64_t node_limit);
// The same, reserving room for expected_nodes up front (the exact count from the
// size check), so that a large tree is not copied while its arrays grow.
ThreeWayTree build_betting_tree(const Spot& spot, uint64_t node_limit, uint64_t expected_nodes);

// ((contrib0 + contrib1) + contrib2) + the starting pot.
double node_pot(const ThreeWayTree& tree, uint64_t node);
// Live seats whose contribution is more than 1e-9 below their stack.
uint8_t players_to_act(const Spot& spot, const LineState& state);
// The chip amounts offered for a size list: each size above 0 times base, clamped
// to [minimum, maximum] (maximum wins), the maximum itself when flag is set;
// ascending, amounts within 1e-9 of the previous kept amount dropped. Empty when
// maximum is not above 1e-9.
std::vector<double> bet_amounts(std::span<const double> sizes, bool flag, double base, double maximum, double minimum);

}  // namespace kv

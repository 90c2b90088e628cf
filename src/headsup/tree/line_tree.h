// The heads-up betting-line tree.
//
// A tree is given as a list of betting lines (chip totals the players reach one
// action after the other). This module validates such a tree description, counts the
// tree it makes without building it, builds it (whole, or lazily with the subtrees
// below one street left for later), and answers a few questions about lines.
//
// Layout: the nodes are numbered in build preorder; each node's subtree is the
// contiguous index range [n, subtree_end(n)). Nodes are stored as flat arrays
// (structure of arrays, 32-bit indices); the children of every node sit in one
// shared pool, with the kind of the action leading to each child beside it.
// Commitment pairs are interned in a small table; a node's dealt cards are kept as
// two card bytes. Subtrees built on demand are appended at the end, so no index
// ever changes. Callers go through the inline accessors only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cards.h"

namespace kv {

// A betting line: chip totals since the root, one per action. A line starting
// with -1 is a removal record for the rest of the line.
using Line = std::vector<int64_t>;

// Limits of a tree description (LineTreeSpec).
inline constexpr uint64_t MAX_TREE_LINES = 50000;
inline constexpr uint64_t MAX_LINE_AMOUNTS = 64;
inline constexpr uint64_t MAX_PREFIX_AMOUNTS = 2000000;
inline constexpr uint64_t MAX_TREE_NODES = 400000000;
// The solver keeps per-action state in 16-bit masks.
inline constexpr uint64_t MAX_NODE_ACTIONS = 16;

struct LineTreeSpec {
  std::vector<Card> board;  // 3, 4 or 5 cards
  std::vector<Line> lines;  // ordinary lines and removal records
  double starting_pot = 0;  // pot before the first action
  double all_in_cap = 0;    // effective stack: largest total either player may commit
  uint64_t streets = 0;     // betting streets: 6 - board size
};

// The effective stack as whole chips (truncated toward zero, NaN 0, saturating).
int64_t cap_chips(double all_in_cap);

// The lines as a trie of prefixes: which amounts follow a prefix in some line
// (continuations) and which lines were removed. Trie node 0 is the empty prefix.
struct PrefixSets {
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  // Per trie node: its edges are [first_edge[t], first_edge[t + 1]), ascending amount.
  std::vector<uint32_t> first_edge;
  std::vector<int64_t> edge_amount;
  std::vector<uint32_t> edge_child;
  std::vector<uint8_t> edge_continues;  // 1: the amount follows the prefix in an ordinary line
  std::vector<uint8_t> removed;         // per trie node: the line ending here is removed
  bool any_removed = false;

  // Trie node of prefix t extended by amount; NONE when t is NONE or has no such edge.
  uint32_t child(uint32_t t, int64_t amount) const;
  // Trie node of a whole prefix (NONE when no line holds it).
  uint32_t find(std::span<const int64_t> prefix) const;
  // Whether the line t + v is a removed line.
  bool is_removed(uint32_t t, int64_t v) const {
    if (!any_removed) return false;
    const uint32_t c = child(t, v);
    return c != NONE && removed[c] != 0;
  }
  size_t memory_bytes() const;
};

PrefixSets build_prefix_sets(std::span<const Line> lines);
// Whether prefix + v is a removed line (false at once when nothing was removed).
bool is_removed_line(const PrefixSets& sets, std::span<const int64_t> prefix, int64_t v);
// The amounts following prefix in some ordinary line, ascending, removed lines left out.
std::vector<int64_t> line_continuations(const PrefixSets& sets, std::span<const int64_t> prefix);

// Node counts of the tree a LineTreeSpec makes, memoised on (prefix, commitments,
// street, player): the subtrees under the cards of a chance node share one entry.
// With a truncation street t the chance nodes dealing street t count as one node
// each (the trunk of a lazily built tree).
class NodeCounter {
 public:
  NodeCounter(const PrefixSets& sets, int64_t cap, uint64_t streets, uint64_t board_size,
              std::optional<uint64_t> truncate_at = std::nullopt);
  uint64_t count_decision_nodes(uint8_t player, std::array<int64_t, 2> committed, uint64_t street,
                                std::span<const int64_t> line);
  uint64_t count_street_end_nodes(std::array<int64_t, 2> committed, uint64_t street, std::span<const int64_t> line);
  // Same, with the prefix given as its trie node.
  uint64_t decision(uint8_t player, std::array<int64_t, 2> c, uint64_t street, uint32_t trie);
  uint64_t street_end(std::array<int64_t, 2> c, uint64_t street, uint32_t trie);
  // The most actions any decision node counted so far has.
  uint64_t max_actions() const { return max_actions_; }

 private:
  struct Key {
    int64_t c0, c1;
    uint32_t trie;
    uint8_t street, player;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  const PrefixSets* sets_;
  int64_t cap_;
  uint64_t streets_;
  uint64_t board_size_;
  std::optional<uint64_t> truncate_at_;
  uint64_t max_actions_ = 0;
  std::unordered_map<Key, uint64_t, KeyHash> memo_;
};

struct TreeSpecSummary {
  uint64_t lines = 0;           // number of lines, removal records included
  uint64_t longest_line = 0;    // most values in one line
  uint64_t prefix_amounts = 0;  // sum of n(n+1)/2 over the lines
  uint64_t nodes = 0;           // node count of the full tree
};

// Checks the limits in order and returns the first failure's text.
std::expected<TreeSpecSummary, std::string> validate_tree_spec(const LineTreeSpec& spec);
// The refusal of a description of `count` lines, more than MAX_TREE_LINES.
std::string too_many_lines_text(uint64_t count);

enum class NodeKind : uint8_t { Decision = 0, Chance = 1, Showdown = 2, Fold = 3 };
enum class ActionKind : uint64_t { Check = 0, Fold = 1, Call = 2, Bet = 3, Raise = 4 };

struct Action {
  ActionKind kind = ActionKind::Check;
  double amount = 0;  // bet/raise: chips the action adds; 0 for check, call, fold
};

// One node as a plain record (for printouts and tests; the solver uses the accessors).
struct TreeNode {
  std::vector<Action> actions;
  std::vector<uint64_t> children;
  std::vector<Card> dealt_cards;
  std::array<double, 2> committed{};
  CardMask dealt_mask = 0;
  uint64_t subtree_end = 0;
  NodeKind kind = NodeKind::Decision;
  uint8_t player = 0;
};

// The cards a chance node deals, highest card first.
struct DealtCards {
  std::array<Card, 52> cards{};
  uint32_t count = 0;
  std::span<const Card> span() const { return {cards.data(), count}; }
  const Card* begin() const { return cards.data(); }
  const Card* end() const { return cards.data() + count; }
  size_t size() const { return count; }
  Card operator[](size_t i) const { return cards[i]; }
};

// A chance node left unbuilt by a truncated build.
struct UnbuiltSubtree {
  uint64_t node = 0;                   // the chance node
  Line line;                           // line prefix at the node
  std::array<int64_t, 2> committed{};  // OOP, IP
  uint64_t street = 0;                 // street that closed at the node
};

// A child subtree built on demand.
struct BuiltSubtree {
  uint64_t start = 0;        // the child (subtree root)
  uint64_t end = 0;          // one past its last node
  uint64_t chance_node = 0;  // its parent chance node
  uint64_t slot = 0;         // position among the chance node's children
  bool operator==(const BuiltSubtree&) const = default;
};

struct LazyBuild {
  std::vector<uint32_t> trunk_to_full;       // per trunk node: its index in the full tree (ascending)
  std::vector<BuiltSubtree> built_subtrees;  // in build order = ascending start
  PrefixSets prefix_sets;
  std::unordered_map<uint64_t, UnbuiltSubtree> unbuilt;  // chance node -> record
  uint64_t streets = 0;
  uint64_t truncate_at = 0;
  uint64_t trunk_len = 0;
  uint64_t unbuilt_nodes = 0;  // full-tree nodes not built yet

  // Trunk index of a full-tree index (bisection over trunk_to_full); none when
  // that node is not in the trunk.
  std::optional<uint32_t> full_to_trunk(uint64_t full) const;
  // The built subtree containing node n (n >= trunk_len); none when n lies in none.
  std::optional<size_t> built_subtree_of(uint64_t n) const;
};

class LineTree;

// Build options (the parallel first layer can be switched off for comparisons).
struct LineTreeBuildOptions {
  bool parallel = true;
};

// Validates, then builds every street.
std::expected<LineTree, std::string> build_tree_full(LineTreeSpec spec, LineTreeBuildOptions opts = {});
// Validates, then builds with the chance nodes dealing street truncate_at left
// unbuilt (1 <= truncate_at < streets).
std::expected<LineTree, std::string> build_tree_truncated(LineTreeSpec spec, uint64_t truncate_at,
                                                          LineTreeBuildOptions opts = {});
// Builds the unbuilt subtree under chance node n, appending its nodes.
// Returns (first new index, new node count).
std::expected<std::pair<uint64_t, uint64_t>, std::string> expand_unbuilt_subtree(LineTree& tree, uint64_t n);

// Vector with default-initialised elements (no zero fill of huge arrays).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using FlatArray = std::vector<T, DefaultInitAllocator<T>>;

class LineTree {
 public:
  LineTree() = default;
  LineTree(LineTree&&) noexcept = default;
  LineTree& operator=(LineTree&&) noexcept = default;
  // A deep copy (lazy records included).
  LineTree clone() const;

  // --- tree-wide ---
  uint64_t size() const { return a_.subtree_end.size(); }
  uint64_t node_count() const { return a_.subtree_end.size(); }
  uint64_t root() const { return 0; }
  uint64_t streets() const { return streets_; }
  std::span<const Card> board() const { return board_; }
  CardMask board_mask() const { return board_mask_; }
  double starting_pot() const { return starting_pot_; }
  double all_in_cap() const { return all_in_cap_; }
  int64_t cap() const { return cap_; }  // the cap as whole chips
  const LazyBuild* lazy() const { return lazy_.get(); }
  LazyBuild* lazy() { return lazy_.get(); }
  // Bytes held by the node arrays, pools and tables (lazy records included).
  size_t memory_bytes() const;

  // --- per node ---
  NodeKind kind(uint64_t n) const { return static_cast<NodeKind>(a_.kind_player[n] & 3u); }
  // Acting player at a decision node, folding player at a fold node.
  uint8_t player(uint64_t n) const { return static_cast<uint8_t>(a_.kind_player[n] >> 2); }
  bool is_decision(uint64_t n) const { return (a_.kind_player[n] & 3u) == 0; }
  bool is_chance(uint64_t n) const { return (a_.kind_player[n] & 3u) == 1; }
  bool is_terminal(uint64_t n) const { return (a_.kind_player[n] & 3u) >= 2; }
  uint64_t subtree_end(uint64_t n) const { return a_.subtree_end[n]; }
  // Children: one per action (decision) or per dealt card (built chance node).
  uint32_t num_children(uint64_t n) const { return a_.child_count[n]; }
  std::span<const uint32_t> children(uint64_t n) const {
    return {a_.pool_child.data() + a_.child_first[n], a_.child_count[n]};
  }
  uint64_t child(uint64_t n, size_t i) const { return a_.pool_child[a_.child_first[n] + i]; }
  // Actions of a decision node, parallel to its children.
  uint32_t num_actions(uint64_t n) const { return is_decision(n) ? a_.child_count[n] : 0; }
  ActionKind action_kind(uint64_t n, size_t i) const {
    return static_cast<ActionKind>(a_.pool_action[a_.child_first[n] + i]);
  }
  Action action(uint64_t n, size_t i) const {
    const ActionKind k = action_kind(n, i);
    if (k != ActionKind::Bet && k != ActionKind::Raise) return {k, 0.0};
    const uint8_t p = player(n);
    const int64_t after = commits_[a_.commit[child(n, i)]][p];
    const int64_t before = commits_[a_.commit[n]][p];
    return {k, static_cast<double>(after - before)};
  }
  std::vector<Action> actions(uint64_t n) const;
  // Chips committed since the root (starting pot not counted), OOP first.
  std::array<int64_t, 2> committed_chips(uint64_t n) const { return commits_[a_.commit[n]]; }
  std::array<double, 2> committed(uint64_t n) const {
    const auto& c = commits_[a_.commit[n]];
    return {static_cast<double>(c[0]), static_cast<double>(c[1])};
  }
  double committed(uint64_t n, uint8_t p) const { return static_cast<double>(commits_[a_.commit[n]][p]); }
  // The pot at the node: starting pot plus both players' commitments.
  double pot(uint64_t n) const {
    const auto& c = commits_[a_.commit[n]];
    return starting_pot_ + static_cast<double>(c[0]) + static_cast<double>(c[1]);
  }
  // A chance node of a lazily built tree whose children are not built yet.
  bool is_unbuilt(uint64_t n) const { return lazy_ != nullptr && lazy_->unbuilt.contains(n); }
  // Cards dealt by chance nodes above the node (not the board).
  CardMask dealt_mask(uint64_t n) const {
    const uint16_t d = a_.dealt[n];
    CardMask m = 0;
    if (d & 0xFFu) m |= card_bit(static_cast<Card>((d & 0xFFu) - 1));
    if (d >> 8) m |= card_bit(static_cast<Card>((d >> 8) - 1));
    return m;
  }
  // Number of cards dealt above the node.
  uint32_t dealt_count(uint64_t n) const {
    const uint16_t d = a_.dealt[n];
    return ((d & 0xFFu) ? 1u : 0u) + ((d >> 8) ? 1u : 0u);
  }
  // The cards a chance node deals (also when unbuilt), 51 first, in child order.
  DealtCards dealt_cards(uint64_t n) const;
  // The card of child slot i of a chance node.
  Card dealt_card(uint64_t n, size_t i) const { return dealt_cards(n)[i]; }
  // The node as one plain record.
  TreeNode node(uint64_t n) const;

  // Raw arrays, for tests comparing two builds and for memory figures.
  struct Arrays {
    FlatArray<uint8_t> kind_player;  // kind | player << 2
    FlatArray<uint32_t> subtree_end;
    FlatArray<uint32_t> child_first;  // first pool slot of the node's children
    FlatArray<uint8_t> child_count;
    FlatArray<uint32_t> commit;      // index into the commitment table
    FlatArray<uint16_t> dealt;       // (card1 + 1) | (card2 + 1) << 8, 0 = none
    FlatArray<uint32_t> pool_child;  // children of all nodes
    FlatArray<uint8_t> pool_action;  // ActionKind of the action leading to each child
  };
  const Arrays& arrays() const { return a_; }
  std::span<const std::array<int64_t, 2>> commit_table() const { return commits_; }
  // Equality of the node arrays and the commitment table (not the lazy records).
  bool same_arrays(const LineTree& o) const;

 private:
  friend struct LineTreeBuilderAccess;
  Arrays a_;
  std::vector<std::array<int64_t, 2>> commits_;  // distinct commitment pairs

  uint64_t streets_ = 0;
  std::vector<Card> board_;
  CardMask board_mask_ = 0;
  double starting_pot_ = 0;
  double all_in_cap_ = 0;
  int64_t cap_ = 0;
  std::unique_ptr<LazyBuild> lazy_;
};

// Builds the tree of an already validated LineTreeSpec (no limits checked here beyond
// broken invariants). Exposed for tests; the entry points above validate first.
LineTree build_line_tree(const LineTreeSpec& spec, std::optional<uint64_t> truncate_at, LineTreeBuildOptions opts = {});

// ---- Line queries ----

// The removal record of a line: -1 followed by the line.
Line removal_record(std::span<const int64_t> line);

struct SubminRaise {
  Line line;
  uint64_t action_index = 0;  // 0-based position of the raise in the line
  int64_t amount = 0;         // the raise-to total
  int64_t faced = 0;          // the total it answered
  int64_t minimum = 0;        // smallest legal raise-to total
};
// The first raise below the minimum (lines in order, actions in order); raises
// to the cap or beyond are all-ins and always allowed.
std::optional<SubminRaise> find_submin_raise(std::span<const Line> lines, int64_t cap);

enum class LastActionClass : uint8_t { Check = 0, Call = 1, Fold = 2, BetOrRaise = 3, Illegal = 4 };
LastActionClass classify_last_action(std::span<const int64_t> line);

// ---- Tree counts ----
// iso_member: one mark per node (1 = isomorphism member); an empty span marks none.

struct TreeCounts {
  uint64_t nodes = 0;
  uint64_t decision_nodes = 0;     // non-member decision nodes with at least 2 actions
  uint64_t accumulator_bytes = 0;  // sum over non-member decision nodes: actions x hands x 4
};
TreeCounts tree_counts(const LineTree& tree, std::span<const uint8_t> iso_member, std::array<uint64_t, 2> hand_counts);
// Non-member chance nodes in [begin, end) whose root board plus dealt cards hold
// exactly board_size cards, ascending.
std::vector<uint64_t> collect_deal_nodes(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t begin,
                                         uint64_t end, uint64_t board_size);
// collect_deal_nodes over the whole tree.
std::vector<uint64_t> cut_nodes(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t board_size);

}  // namespace kv

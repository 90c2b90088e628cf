// Exact node count of a three-way tree without building it: every distinct street
// line is built once as a one-street tree and multiplied by the cards dealt.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "multiway/tree/spot.h"
#include "multiway/tree/tree.h"

namespace kv {

inline constexpr uint64_t TREE_NODE_LIMIT = 1'000'000'000;
inline constexpr uint64_t LINE_NODE_LIMIT = 1'000'000;

// The start of a street line: street index, each seat's chips before the street,
// the folded mask. Contributions compare by their 64-bit patterns.
struct LineKey {
  uint64_t street = 0;
  std::array<double, 3> contrib{};
  uint8_t folded = 0;
  bool operator==(const LineKey& o) const;
};
struct LineKeyHash {
  std::size_t operator()(const LineKey& k) const;
};

// What the count of one call shares across its lines.
struct CountContext {
  const Spot* spot = nullptr;
  std::vector<Card> full_board;  // the board completed to five cards by the lowest free cards
  uint64_t deck = 0;             // cards not on the spot's board
  std::unordered_map<LineKey, uint64_t, LineKeyHash> memo;
};
CountContext make_count_context(const Spot& spot);

// The one-street spot that plays street key.street from the key's contributions.
Spot line_spot(const CountContext& ctx, const LineKey& key);

enum class CountFailure { Tree, Street };

// The node count of everything from the line on, or which limit was passed.
std::expected<uint64_t, CountFailure> count_tree_nodes(CountContext& ctx, const LineKey& key, uint64_t budget);

// The node count of the tree build_betting_tree would make, or the refusal text.
std::expected<uint64_t, std::string> check_tree_size(const Spot& spot, uint64_t limit);

// The size check at 1,000,000,000 nodes, then the tree built without a limit.
std::expected<ThreeWayTree, std::string> build_tree_checked(const Spot& spot);

}  // namespace kv

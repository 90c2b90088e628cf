// What a three-way tree would cost, without building it: nodes by kind, street and
// line kind, the memory of the tree, the solver's state, accumulators and tables,
// and what a trimmed strategies save would keep.
//
// estimate_line builds each distinct street line once as a one-street tree (as the
// size check and the betting dump do), classifies its nodes by the trim rules and
// recurses into the next street's line at every street end; it returns the counts of
// one sequence of dealt cards per street. estimate_tree multiplies them by the
// number of such sequences and turns the decision classes into bytes under the card
// abstraction and accumulator width.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "multiway/tree/buckets.h"
#include "multiway/tree/size_check.h"
#include "multiway/tree/spot.h"
#include "multiway/tree/tree.h"

namespace kv {

// The bytes the allocator hands out for a request of n bytes: up to 64 bytes in
// steps of 8; up to 64 KiB in size classes of an eighth of the power of two (in
// 8-byte words); above that in whole 4 KiB pages.
uint64_t allocation_size(uint64_t n);

// The room of a list grown one entry at a time: 4 entries at the first append,
// doubled whenever an append finds it full.
uint64_t grown_room(uint64_t entries);

// Line kinds and street names of the estimate's arrays.
inline constexpr std::size_t KIND_3WAY = 0;
inline constexpr std::size_t KIND_HU = 1;

// Trim marks of a line start.
inline constexpr uint8_t MARK_NONE = 0;      // nodes are classified by the trim rules
inline constexpr uint8_t MARK_IN_CUT = 1;    // below a river or heads-up cut point
inline constexpr uint8_t MARK_SIDE_POT = 2;  // below a street start whose live totals differ

struct DecisionClass {
  uint64_t actor = 0;
  uint64_t actions = 0;
  uint8_t kind = 0;  // KIND_3WAY or KIND_HU
  uint8_t kept = 0;  // 1 when a trimmed save keeps the node's strategy
  auto operator<=>(const DecisionClass&) const = default;
};

// The counts of one street for one sequence of dealt cards.
struct StreetCounts {
  std::map<DecisionClass, uint64_t> classes;
  uint64_t decisions = 0;
  uint64_t fold_terminals = 0;
  uint64_t showdowns = 0;  // showdown terminals, or street ends before the last street
  uint64_t heap_bytes = 0;
  std::array<uint64_t, 2> nodes{};  // by line kind
  std::array<uint64_t, 2> cuts{};   // river, heads-up
  uint64_t ev_nodes = 0;

  void add(const StreetCounts& o);
};

// One StreetCounts per street of the spot; streets before the line's own stay empty.
using LineResult = std::vector<StreetCounts>;

struct EstimateKey {
  LineKey line;
  uint8_t mark = MARK_NONE;
  bool operator==(const EstimateKey&) const = default;
};
struct EstimateKeyHash {
  std::size_t operator()(const EstimateKey& k) const { return LineKeyHash{}(k.line) * 31 + k.mark; }
};

struct EstimateContext {
  CountContext count;                 // spot, completed board, deck size
  std::vector<uint64_t> chance_heap;  // per street: the heap of the chance node that ends it
  std::unordered_map<EstimateKey, LineResult, EstimateKeyHash> memo;
};
EstimateContext make_estimate_context(const Spot& spot);

// Everything from the street line on: its own nodes in record key.street, the nodes
// of later streets below it in the later records.
LineResult estimate_line(EstimateContext& ctx, const EstimateKey& key);

// The heap bytes of a decision node's lists as the builder grows them.
uint64_t decision_heap_bytes(uint64_t actions);

struct TreeEstimate {
  uint64_t memory_nodes_bytes = 0;
  uint64_t memory_node_heap_bytes = 0;
  uint64_t memory_state_bytes = 0;
  uint64_t memory_accumulators_bytes = 0;
  uint64_t memory_tables_bytes = 0;
  uint64_t memory_process_bytes = 0;
  std::array<std::array<uint64_t, 2>, 3> nodes_by_street{};  // [flop, turn, river][3way, hu]
  std::array<std::array<uint64_t, 2>, 3> decisions_by_street{};
  std::array<std::array<uint64_t, 2>, 3> accumulator_bytes_by_street{};
  uint64_t trim_kept_decisions = 0;
  uint64_t trim_cut_river = 0;
  uint64_t trim_cut_headsup = 0;
  uint64_t trim_ev_nodes = 0;
  uint64_t trim_strategy_bytes = 0;
  uint64_t full_strategy_bytes = 0;
  uint64_t decisions = 0;
  uint64_t chance = 0;
  uint64_t terminals = 0;
  uint64_t accumulator_bytes = 0;

  uint64_t nodes() const { return decisions + chance + terminals; }
};

// The card masks of every k-card subset of the cards, lexicographic by position.
std::vector<CardMask> runout_masks(std::span<const Card> cards, uint64_t k);

struct RunoutFigures {
  std::vector<uint32_t> buckets;  // per player
  uint64_t table_bytes = 0;       // the runout's river ranking
};
RunoutFigures runout_figures(const Spot& spot, std::span<const HandList> hands, uint64_t river_k, CardMask runout);

// The estimate of a spot that the size check accepted, with one range per player.
// thread_count 0 counts as 1.
TreeEstimate estimate_tree(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets, bool acc16,
                           uint64_t thread_count);

}  // namespace kv

// The street engine: a second heads-up solver that runs Discounted CFR over the same
// betting-line tree as the depth engine, street by street. It keeps state only for
// the template nodes (the nodes reached when every chance node follows its first
// dealt card) and, at each of them, one piece of per-hand numbers per possible board
// of the node's street (a board slot). Every pass handles each template node once
// for all its boards.
//
// Spots: a river spot (five board cards, no deal), a turn spot (one river card dealt
// from the 48 live cards) and a flop spot (turn and river dealt from 49 live cards).
// A template node with k cards dealt above it has u^k board slots (u the live card
// count); on a flop spot the slots (i, i) of the river nodes stand for impossible
// boards and hold zero reach throughout.
//
// Rows are slot-major: a per-hand row of player p is dims × H_p floats, entry
// slot × H_p + hand; an accumulator row of a decision node is dims × A × H_actor
// floats, entry (slot × A + action) × H_actor + hand.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "common/schedule.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/tree/line_tree.h"

namespace kv {

inline constexpr uint32_t NO_TEMPLATE = 0xFFFFFFFFu;

// A row of the engine: allocated without a fill, so that the zero fill of rows of
// hundreds of megabytes runs in parallel pieces instead of on one thread.
template <class T>
using StreetRow = FlatArray<T>;

// Both players' rankings on one runout, player 0 first.
using RankingPair = std::array<RunoutRanking, 2>;

struct StreetSolver {
  // The spot both heads-up solvers begin with: the tree and the two hand lists
  // (player 0, OOP, first) with their range weights.
  LineTree tree;
  std::array<HandList, 2> hands;

  std::array<SameIndexTable, 2> same_index;
  // ---- per tree node ----
  std::vector<uint8_t> template_flags;  // 1 for a template node
  std::vector<uint32_t> dims;           // board slots of a template node, 0 elsewhere
  std::vector<uint32_t> ordinal;        // index into `templates`, NO_TEMPLATE elsewhere
  // The template nodes in ascending index order (parents before children).
  std::vector<uint64_t> templates;

  std::vector<Card> live_cards;                  // cards off the root board, ascending; empty on a river
  std::vector<RankingPair> river_card_rankings;  // turn spot: per live card
  std::vector<RankingPair> card_pair_rankings;   // flop spot: per live pair lo < hi at hi (hi - 1) / 2 + lo
  std::optional<RankingPair> base_ranks;         // river spot: the root board itself
  std::array<std::array<std::vector<uint32_t>, NUM_CARDS>, 2> card_hands;  // per player and card: hands holding it

  // ---- per template node (indexed by ordinal) ----
  std::vector<StreetRow<float>> regrets;               // decision nodes: accumulator row
  std::vector<StreetRow<float>> strategy_sums;         // shaped like regrets
  std::vector<StreetRow<uint32_t>> last_update;        // decision nodes: one stamp per slot
  std::array<std::vector<StreetRow<float>>, 2> reach;  // per player: per-hand row
  std::vector<StreetRow<float>> values;                // the traverser of the last backward pass

  DiscountTables tables;
  DcfrSchedule schedule;
  double strategy_gamma = 0.0;
  uint64_t iteration = 0;

  uint32_t live_count() const { return static_cast<uint32_t>(live_cards.size()); }
  std::size_t hand_count(uint8_t player) const { return hands[player].size(); }
  // Cards dealt above a template node (0 to 2).
  uint32_t dealt_above(uint64_t node) const { return tree.dealt_count(node); }
};

// What a street solver of a tree and two hand lists will hold, in bytes, worked out
// before anything of it is allocated.
struct StreetMemory {
  uint64_t tree_bytes = 0;         // the line tree, the per-node arrays and the rankings
  uint64_t reach_bytes = 0;        // both players' reach rows and the value rows
  uint64_t accumulator_bytes = 0;  // regrets, strategy sums and stamps
  uint64_t total() const { return tree_bytes + reach_bytes + accumulator_bytes; }
};
StreetMemory street_memory_estimate(const LineTree& tree, const HandList& oop, const HandList& ip);

// Builds the solver, taking over the tree and both lists (each must hold at least
// one hand); the board is only read. No iterations are run. The schedule is the one
// installed (the program's default schedule).
StreetSolver build_street_solver(LineTree tree, HandList oop, HandList ip, std::span<const Card> board,
                                 const DcfrSchedule& schedule = default_exponent_schedule());

// Installs a schedule: nothing when it equals the installed one; otherwise copies it,
// takes its gamma and resets both discount tables (accumulators, stamps and the
// iteration count stay).
void install_street_schedule(StreetSolver& s, const DcfrSchedule& schedule);

// Both rankings of a board slot of a node with k cards dealt above it.
const RankingPair& slot_rankings(const StreetSolver& s, uint32_t k, uint32_t slot);

// Runs n iterations (each: both players' forward pass and backward update). With
// phase_times (STREET_PHASE_TIMES set), writes the time of both kinds of pass to
// standard error.
void run_street_iterations(StreetSolver& s, uint64_t n, bool phase_times = false);

// Recomputes player p's reach rows of every template node from the current strategies.
void street_propagate(StreetSolver& s, uint8_t p);
// Recomputes traverser d's counterfactual values and updates d's accumulators at
// iteration t.
void street_backward(StreetSolver& s, uint8_t d, uint32_t t);

enum class StreetValueMode : uint8_t { Average, BestResponse };

// Player p's counterfactual values per hand at the root, against the opponent's
// average strategy, playing the average strategy or a best response.
std::vector<double> street_player_values(const StreetSolver& s, uint8_t p, StreetValueMode mode);
// Player p's expected value per unit of matchup weight (0 when that weight is not
// above 0).
double street_ev(const StreetSolver& s, uint8_t p);
// Exploitability of the average strategies, chips per unit of matchup weight.
double street_exploitability(const StreetSolver& s);
// The average strategy of a decision node of dimension 1, hand-major (hand × A +
// action). Another node is a broken invariant: callers check street_node_dims first.
std::vector<double> average_strategy(const StreetSolver& s, uint64_t node);
// Per hand of p: the root value over the hand's unblocked opponent weight (0 where
// that weight is at most 1e-12).
std::vector<double> street_root_hand_evs(const StreetSolver& s, uint8_t p);

}  // namespace kv

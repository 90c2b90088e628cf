// Rank tables of runouts and per-hand showdown equities.
//
// The solver keeps one rankings row per complete runout its showdowns reach
// (DepthSolver::rank_rows, looked up through rank_tables by the mask of the cards
// dealt below the root, with strength_orders beside them). More rows are added on
// demand: when a lazily built tree grows, and before every equity query, which
// needs the rows of every runout below the node it asks about.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"

namespace kv {

struct DepthSolver;

// The runout masks of a root board with the given number of betting streets, in
// table order: {0} for one street; one mask per live card (ascending) for two;
// one per pair of live cards {a < b}, ordered by a then b, for three (1,176 on a
// flop); none for any other count.
std::vector<CardMask> all_runout_masks(std::span<const Card> board, uint64_t streets);

// Adds a row for every listed runout that has none yet (repeats in the list are
// added once). Rows and strength orders of the new runouts are built in parallel
// and appended in list order; showdown_rows is left to the caller.
void build_rank_tables(DepthSolver& s, std::span<const CardMask> masks);

// Adds the rows of every runout of the root board that has none yet. Calling it
// again adds nothing. Every equity query runs it first.
void ensure_all_runout_tables(DepthSolver& s);

// ---- equities ----

// What the equity query needs from the analysis layer.
struct RepresentativeRef {
  uint64_t node = 0;                   // the node that holds the values
  std::optional<uint64_t> symmetry;    // index into symmetry_hand_maps, if a permutation applies
};
struct EquityHooks {
  // The isomorphism representative of a node, or an error text.
  std::function<std::expected<RepresentativeRef, std::string>(uint64_t node)> representative;
  // A player's own range at a node (one double per hand), or an error text.
  std::function<std::expected<std::vector<double>, std::string>(uint64_t node, uint8_t player)> reach;
};

// Each of the player's hands' share of the pot at the node against the opponent's
// range there, pooled over every runout from the node (wins 1, ties 1/2, each runout
// weighted by the unblocked opponent reach left on it). NaN where the hand's own
// reach is not above 0 or where no opponent reach is left to compare with. Errors:
// "no rank tables reachable from this node", "rank tables cover {} of the {}
// runouts from this node (ensure_all_runout_tables first)", and the hooks' errors.
std::expected<std::vector<double>, std::string> hand_equities(const DepthSolver& s, uint64_t node, uint8_t player,
                                                              const EquityHooks& hooks);

// The pooling of hand_equities from given reaches (opponent's, then own), without
// the isomorphism step.
std::expected<std::vector<double>, std::string> hand_equities_from_reach(const DepthSolver& s, uint64_t node,
                                                                         uint8_t player,
                                                                         std::span<const double> opp_reach,
                                                                         std::span<const double> own_reach);

// The calc_equity entry: ensures the rows of every runout (on every tree, built in
// full or lazily), then hand_equities.
std::expected<std::vector<double>, std::string> calc_equity_values(DepthSolver& s, uint64_t node, uint8_t player,
                                                                   const EquityHooks& hooks);

// The hooks answered by the analysis layer (representative_node, reach_range).
EquityHooks analysis_equity_hooks(const DepthSolver& s);
// hand_equities and calc_equity_values with the analysis layer's hooks.
std::expected<std::vector<double>, std::string> hand_equities(const DepthSolver& s, uint64_t node, uint8_t player);
std::expected<std::vector<double>, std::string> calc_equity_values(DepthSolver& s, uint64_t node, uint8_t player);

}  // namespace kv

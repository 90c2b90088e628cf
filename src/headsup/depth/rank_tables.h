// Rank tables of runouts.
//
// The solver keeps one rankings row per complete runout its showdowns reach
// (DepthSolver::rank_rows, looked up through rank_tables by the mask of the cards
// dealt below the root, with strength_orders beside them). More rows are added on
// demand: when a lazily built tree grows, and before every equity query (see
// analysis/equity.h), which needs the rows of every runout below the node it asks
// about.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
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

}  // namespace kv

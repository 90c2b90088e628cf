/*
 * Builds the ranking rows the solver needs at showdowns, one per runout. all_runout_masks lists
 * the cards still to come below the root board as masks. build_rank_tables gives each unseen mask
 * the next row number at once, one after another, then fills the rows and their strength orders in
 * parallel and appends both. ensure_all_runout_tables feeds the first function's list into the
 * second.
 */
#include "headsup/depth/rank_tables.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth/solver_access.h"

namespace kv {

std::vector<CardMask> all_runout_masks(std::span<const Card> board, uint64_t streets) {
  const CardMask on_board = card_mask(board);
  std::vector<Card> live;
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    if ((on_board & card_bit(static_cast<Card>(c))) == 0) live.push_back(static_cast<Card>(c));
  }
  std::vector<CardMask> out;
  if (streets == 1) {
    out.push_back(0);
  } else if (streets == 2) {
    for (const Card c : live) out.push_back(card_bit(c));
  } else if (streets == 3) {
    // Pairs of live cards: with 49 live cards on a flop this reserves 49 * 48 / 2 = 1,176 masks.
    out.reserve(live.size() * (live.size() - 1) / 2);
    for (std::size_t a = 0; a < live.size(); ++a) {
      for (std::size_t b = a + 1; b < live.size(); ++b) out.push_back(card_bit(live[a]) | card_bit(live[b]));
    }
  }
  return out;
}

void build_rank_tables(DepthSolver& s, std::span<const CardMask> masks) {
  const std::size_t first = s.rank_rows().size();
  // Rank rows and strength orders share row numbers, so the two lists must have the same length.
  if (s.strength_orders().size() != first) internal_error("strength orders out of step with the rank rows");
  std::vector<CardMask> fresh;
  for (const CardMask m : masks) {
    if (s.rank_tables().contains(m)) continue;
    // New rows are numbered in list order from the current end; a mask already in the map or seen
    // earlier in the list is skipped above.
    const std::size_t row = first + fresh.size();
    if (row >= NO_SHOWDOWN_ROW) internal_error("too many rank rows for 32-bit row numbers");
    edit(s).rank_tables.emplace(m, static_cast<uint32_t>(row));
    fresh.push_back(m);
  }
  if (fresh.empty()) return;

  std::vector<RankTableRow> rows(fresh.size());
  pool::parallel_for(0, fresh.size(), [&](std::size_t i) {
    rows[i] = rank_table_row(s.tree().board(), s.hands()[0], s.hands()[1], fresh[i]);
  });
  std::vector<StrengthOrderRow> orders(fresh.size());
  // Each strength order is built from rows[i], so this pass runs only after the rank rows are
  // filled.
  pool::parallel_for(0, fresh.size(), [&](std::size_t i) {
    orders[i] = strength_order_row(rows[i], s.hands()[0], s.hands()[1], s.same_index()[0], s.same_index()[1]);
  });
  edit(s).rank_rows.reserve(first + fresh.size());
  edit(s).strength_orders.reserve(first + fresh.size());
  // Appending in fresh order puts each row at first + i, the number given to its mask in the map
  // above.
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    edit(s).rank_rows.push_back(std::move(rows[i]));
    edit(s).strength_orders.push_back(std::move(orders[i]));
  }
}

void ensure_all_runout_tables(DepthSolver& s) {
  const std::vector<CardMask> masks = all_runout_masks(s.tree().board(), s.tree().streets());
  build_rank_tables(s, masks);
}

}  // namespace kv

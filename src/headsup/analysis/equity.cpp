/*
 * Computes each hand's showdown equity at a node by going over the built rank tables whose runout
 * contains the cards dealt so far. For each such runout it sums the hand's showdown payoff against
 * the opponent's reach, with runout cards removed, and the hand's unblocked opponent reach; equity
 * is the payoff sum over the reach sum. hand_equities fetches both players' reaches and sends
 * river nodes in isomorphism member subtrees through their representatives, with a bounded number
 * of hops. The result is refused unless every remaining runout has a table; calc_equity_values
 * builds all runout tables first.
 */
#include "headsup/analysis/equity.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/rank_tables.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Binomial coefficient for the small counts of unseen cards.
uint64_t choose(uint64_t n, uint64_t m) {
  if (m > n) return 0;
  uint64_t r = 1;
  // Each step leaves r equal to C(n-m+i, i), so the division is exact: choose(5,2) gives r = 4,
  // then 4*5/2 = 10.
  for (uint64_t i = 1; i <= m; ++i) r = r * (n - m + i) / i;
  return r;
}

// out[i] = values[map[i]]; a map entry past the values is a broken invariant.
std::vector<double> permute_equity_values(std::span<const uint32_t> map, std::span<const double> values) {
  std::vector<double> out(map.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] >= values.size()) internal_error("hand map entry past the values");
    out[i] = values[map[i]];
  }
  return out;
}

// Hands with less unblocked weight than this get NaN rather than a noisy ratio.
constexpr double MIN_EQUITY_WEIGHT = 1e-12;
constexpr int MAX_REPRESENTATIVE_HOPS = 4;

std::expected<std::vector<double>, std::string> equities_at(const DepthSolver& s, uint64_t node, uint8_t player,
                                                            int hops) {
  if (player > 1) internal_error("player " + fmt_u64(player) + " is no player");
  if (node >= s.tree().node_count()) internal_error("node " + fmt_u64(node) + " outside the tree");

  // A river node of an isomorphism member subtree answers through its representative.
  const uint64_t on_board = s.tree().board().size() + std::popcount(s.tree().dealt_mask(node));
  if (!s.iso_classes().empty() && on_board == 5) {
    auto rep = representative_node(s, node);
    if (!rep) return std::unexpected(std::move(rep.error()));
    if (rep->node != node || rep->symmetry.has_value()) {
      // A representative chain longer than four hops is a broken invariant.
      if (hops >= MAX_REPRESENTATIVE_HOPS) {
        internal_error("representative of node " + fmt_u64(node) + " does not settle");
      }
      auto e = equities_at(s, rep->node, player, hops + 1);
      if (!e || !rep->symmetry.has_value()) return e;
      const uint64_t k = *rep->symmetry;
      if (k >= s.symmetry_hand_maps().size()) internal_error("symmetry index outside the symmetry list");
      // Representative values are re-ordered by the player's hand map for the symmetry.
      return permute_equity_values(s.symmetry_hand_maps()[k][player], *e);
    }
  }

  auto opp_reach = reach_range(s, node, static_cast<uint8_t>(1 - player));
  if (!opp_reach) return std::unexpected(std::move(opp_reach.error()));
  auto own_reach = reach_range(s, node, player);
  if (!own_reach) return std::unexpected(std::move(own_reach.error()));
  return hand_equities_from_reach(s, node, player, *opp_reach, *own_reach);
}

}  // namespace

std::expected<std::vector<double>, std::string> hand_equities(const DepthSolver& s, uint64_t node, uint8_t player) {
  return equities_at(s, node, player, 0);
}

std::expected<std::vector<double>, std::string> hand_equities_from_reach(const DepthSolver& s, uint64_t node,
                                                                         uint8_t player,
                                                                         std::span<const double> opp_reach,
                                                                         std::span<const double> own_reach) {
  if (player > 1) internal_error("player " + fmt_u64(player) + " is no player");
  if (node >= s.tree().node_count()) internal_error("node " + fmt_u64(node) + " outside the tree");
  const uint8_t opp = static_cast<uint8_t>(1 - player);
  const HandList& own_hands = s.hands()[player];
  const HandList& opp_hands = s.hands()[opp];
  const std::size_t H = own_hands.size();
  if (opp_reach.size() != opp_hands.size() || own_reach.size() != H) {
    internal_error("reach does not match the hand lists");
  }
  if (s.strength_orders().size() != s.rank_rows().size())
    internal_error("strength orders out of step with the rank rows");

  // The runout of each row, so rows are visited in creation order (fixed, whatever
  // the map's layout).
  std::vector<CardMask> row_mask(s.rank_rows().size());
  std::vector<uint8_t> row_named(s.rank_rows().size(), 0);
  // Each row index must appear once; a duplicate or out-of-range index is an internal error, and
  // rows with no map entry are skipped below.
  for (const auto& [mask, row] : s.rank_tables()) {
    if (row >= s.rank_rows().size() || row_named[row]) internal_error("rank table map out of step with its rows");
    row_mask[row] = mask;
    row_named[row] = 1;
  }

  std::vector<float> r(opp_hands.size());
  for (std::size_t j = 0; j < r.size(); ++j) r[j] = static_cast<float>(opp_reach[j]);
  std::vector<double> S(H, 0.0);
  std::vector<double> W(H, 0.0);

  const CardMask dealt = s.tree().dealt_mask(node);
  std::vector<float> rr(opp_hands.size());
  std::vector<float> v(H);
  std::vector<float> u(H);
  std::vector<uint8_t> excluded(H);
  uint64_t covered = 0;
  for (std::size_t k = 0; k < s.rank_rows().size(); ++k) {
    if (!row_named[k]) continue;
    const CardMask m = row_mask[k];
    // A runout counts only if its card mask holds every card dealt on the path to this node.
    if ((m & dealt) != dealt) continue;
    ++covered;
    rr = r;
    std::fill(excluded.begin(), excluded.end(), uint8_t{0});
    // Cards still to come in this runout: opponent hands holding them lose their reach, and own
    // hands holding them are left out of this runout's sums.
    for (const Card c : mask_cards(m & ~dealt)) {
      for (const uint32_t j : s.blocked()[opp][c]) {
        if (j >= rr.size()) internal_error("card list names a hand outside the opponent's list");
        rr[j] = 0.0f;
      }
      for (const uint32_t h : s.blocked()[player][c]) {
        if (h >= H) internal_error("card list names a hand outside the own list");
        excluded[h] = 1;
      }
    }
    const RankTableRow& row = s.rank_rows()[k];
    // v gets each own hand's payoff against the pruned reach, and u its unblocked reach.
    showdown_payoffs(own_hands, row[player], opp_hands, row[opp], s.same_index()[player], rr, 1.0, 0.0, v);
    unblocked_reach(own_hands, opp_hands, rr, u);
    for (std::size_t h = 0; h < H; ++h) {
      if (excluded[h]) continue;
      S[h] += static_cast<double>(v[h]);
      W[h] += static_cast<double>(u[h]);
    }
  }
  // Not one runout of this node has a table.
  if (covered == 0) return std::unexpected(std::string("no rank tables reachable from this node"));

  // Runouts the tables must cover: at a turn node (4 cards seen) one card is to come, so expected
  // is NUM_CARDS - 4; at a river node it is 1.
  const uint64_t seen = s.tree().board().size() + static_cast<uint64_t>(std::popcount(dealt));
  const uint64_t to_come = seen >= 5 ? 0 : 5 - seen;
  const uint64_t unseen = seen >= NUM_CARDS ? 0 : NUM_CARDS - seen;
  const uint64_t expected = to_come == 0 ? 1 : choose(unseen, to_come);
  if (covered != expected) {
    return std::unexpected("rank tables cover " + fmt_u64(covered) + " of the " + fmt_u64(expected) +
                           " runouts from this node (ensure_all_runout_tables first)");
  }

  std::vector<double> out(H);
  for (std::size_t h = 0; h < H; ++h) {
    // NaN where the player does not reach the node, including a NaN reach, or where the weight is
    // at most 1e-12.
    if (!(own_reach[h] > 0.0) || W[h] <= MIN_EQUITY_WEIGHT) {
      out[h] = std::numeric_limits<double>::quiet_NaN();
    } else {
      out[h] = S[h] / W[h];
    }
  }
  return out;
}

std::expected<std::vector<double>, std::string> calc_equity_values(DepthSolver& s, uint64_t node, uint8_t player) {
  // Builds every runout table first, which changes the solver, so the coverage check in
  // hand_equities_from_reach can pass.
  ensure_all_runout_tables(s);
  return hand_equities(s, node, player);
}

}  // namespace kv

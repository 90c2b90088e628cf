/*
 * Turns evaluation and best-response walks into per-seat measures: a walk's per-hand values are
 * dotted with a seat's reach, and EVs and gains divide those totals by the compatible deal weight,
 * which is seat 0's weights against the opponents' reach on hands sharing no card with it or the
 * dead cards. Node measures take caller reaches, one per seat, and send a symmetry member to its
 * image node with the reaches mapped onto it.
 */
#include "multiway/solver/values.h"

#include <algorithm>
#include <string>

#include "common/fatal.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/traverse.h"

namespace kv {
namespace {

// Each seat's root reach is its range weights, one entry per hand in hand-list order.
std::vector<std::vector<double>> root_reaches(const ThreeWaySolver& solver) {
  std::vector<std::vector<double>> r;
  for (const HandList& h : solver.hands) r.push_back(h.weights);
  return r;
}

// Starts at -0.0, the identity of addition, so a single product passes through bit for bit, even a
// -0 one; only the shorter vector's length is summed.
double dot(const std::vector<double>& v, const std::vector<double>& w) {
  double sum = -0.0;
  const std::size_t n = std::min(v.size(), w.size());
  for (std::size_t h = 0; h < n; ++h) sum += v[h] * w[h];
  return sum;
}

// Per hand of the player: the opponents' reach over holdings that share no card
// with it, the board or the dealt cards (joint weight of disjoint pairs with two).
// Reach(p) gives seat p's reach and its length.
template <class Reach>
std::vector<double> unblocked_with(const ThreeWaySolver& solver, uint64_t player, CardMask dead, Reach reach) {
  // One dense vector per other seat, indexed by combination, with 0 for combinations outside that
  // seat's list; entries are copied only up to the shorter of the list and the reach. With two
  // seats only dense[0] exists and no second reach is passed.
  std::vector<std::vector<double>> dense;
  for (uint64_t p = 0; p < solver.players(); ++p) {
    if (p == player) continue;
    std::vector<double> d(NUM_COMBOS, 0.0);
    const std::vector<uint16_t>& combos = solver.combo_lists[p];
    const auto [r, len] = reach(p);
    for (std::size_t k = 0; k < combos.size() && k < len; ++k) d[combos[k]] = r[k];
    dense.push_back(std::move(d));
  }
  std::optional<std::span<const double>> second;
  if (dense.size() > 1) second = std::span<const double>(dense[1]);
  return three_way_unblocked_reach(solver.combo_lists[player], dead, dense[0], second, ReachLists{});
}

std::vector<double> unblocked_for(const ThreeWaySolver& solver, uint64_t player, CardMask dead,
                                  const std::vector<std::vector<double>>& reaches) {
  return unblocked_with(solver, player, dead, [&](uint64_t p) {
    return std::pair<const double*, std::size_t>(reaches[p].data(), reaches[p].size());
  });
}

// EV = value over unblocked reach where that reach is above 1e-12.
std::vector<std::optional<double>> evs_of(const ThreeWaySolver& solver, uint64_t player, std::span<const double> v,
                                          const std::vector<double>& u) {
  // Sized to the player's hand count; hands past the shorter of v and u stay empty. Example: value
  // 3 over unblocked reach 6 gives 0.5, while a reach of 1e-13 leaves the entry empty.
  std::vector<std::optional<double>> ev(solver.hands[player].size());
  const std::size_t n = std::min(v.size(), u.size());
  for (std::size_t h = 0; h < n; ++h)
    if (u[h] > 1e-12) ev[h] = v[h] / u[h];
  return ev;
}

void check_reaches(const ThreeWaySolver& solver, const std::vector<std::vector<double>>& reaches) {
  // Both bounds hold because the node measures index reaches[p] for every seat p.
  if (reaches.size() < 2 || reaches.size() < solver.players()) internal_error("fewer than two reach vectors");
}

}  // namespace

double root_player_value(const ThreeWaySolver& solver, uint64_t player, TraversalMode mode) {
  // The walk starts at node 0 with every seat's range weights as reach, and its per-hand values
  // are weighted once more by the player's own range weights.
  if (player >= solver.players()) internal_error("player " + std::to_string(player) + " beyond the spot");
  const auto reaches = root_reaches(solver);
  const std::vector<double> v = evaluate_subtree(solver, 0, player, reaches, mode);
  return dot(v, solver.hands[player].weights);
}

double compatible_deal_weight(const ThreeWaySolver& solver) {
  if (solver.players() < 2) internal_error("compatible deal weight needs two players");
  // For two seats this sums w0 x w1 over hand pairs that share no card with each other or the
  // board.
  const std::vector<double> u = unblocked_for(solver, 0, solver.board_mask, root_reaches(solver));
  return dot(solver.hands[0].weights, u);
}

std::vector<double> player_root_evs(const ThreeWaySolver& solver) {
  const double w = compatible_deal_weight(solver);
  std::vector<double> evs;
  for (uint64_t p = 0; p < solver.players(); ++p)
    evs.push_back(root_player_value(solver, p, TraversalMode::Evaluate) / w);
  return evs;
}

PlayerGains solver_root_gains(const ThreeWaySolver& solver) {
  const double pot = solver.tree.spot.pot;
  const double w = compatible_deal_weight(solver);
  PlayerGains gains;
  for (uint64_t p = 0; p < solver.players(); ++p) {
    const double br = root_player_value(solver, p, TraversalMode::BestResponse);
    const double ev = root_player_value(solver, p, TraversalMode::Evaluate);
    // Example: best response 12 and evaluation 10 over a compatible weight of 4 give 0.5 chips,
    // which against a pot of 10 is 5 percent.
    const double g = (br - ev) / w;
    gains.gains.push_back(100.0 * g / pot);
  }
  return gains;
}

double node_compatible_weight(const ThreeWaySolver& solver, uint64_t node,
                              const std::vector<std::vector<double>>& reaches) {
  check_reaches(solver, reaches);
  const CardMask dead = solver.board_mask | solver.tree.nodes.dealt(node);
  return dot(reaches[0], unblocked_for(solver, 0, dead, reaches));
}

double node_player_value(const ThreeWaySolver& solver, uint64_t node, const std::vector<std::vector<double>>& reaches,
                         uint64_t player, TraversalMode mode) {
  check_reaches(solver, reaches);
  const std::vector<double> v = evaluate_subtree(solver, node, player, reaches, mode);
  return dot(v, reaches[player]);
}

PlayerGains subgame_gains(const ThreeWaySolver& solver, uint64_t node,
                          const std::vector<std::vector<double>>& reaches) {
  // A symmetry member has no walk of its own: its gains are those of its image node, with the
  // reaches carried onto the image.
  if (solver.is_member(node)) {
    const NodeImages& img = node_images(solver);
    return subgame_gains(solver, img.image[node], reaches_onto_image(solver, img.symmetry[node], reaches));
  }
  const double w = node_compatible_weight(solver, node, reaches);
  const auto& c = solver.tree.nodes.contrib(node);
  // The pot at the node is the three seats' contributions so far, summed in this order, plus the
  // starting pot.
  const double pot = ((c[0] + c[1]) + c[2]) + solver.tree.spot.pot;
  PlayerGains gains;
  for (uint64_t p = 0; p < solver.players(); ++p) {
    const double br = node_player_value(solver, node, reaches, p, TraversalMode::BestResponse);
    const double ev = node_player_value(solver, node, reaches, p, TraversalMode::Evaluate);
    gains.gains.push_back(((br - ev) / w) * 100.0 / pot);
  }
  return gains;
}

std::vector<std::optional<double>> hand_evs_at_node(const ThreeWaySolver& solver, uint64_t node,
                                                    const std::vector<std::vector<double>>& reaches, uint64_t player) {
  check_reaches(solver, reaches);
  if (solver.is_member(node)) {
    const NodeImages& img = node_images(solver);
    const uint64_t sym = img.symmetry[node];
    const auto e = hand_evs_at_node(solver, img.image[node], reaches_onto_image(solver, sym, reaches), player);
    // map[h] is the image node's hand that stands for the member's hand h; an index past the
    // image's EVs is an internal error.
    const std::vector<uint32_t>& map = solver.symmetries->hand_maps.at(sym).at(player);
    std::vector<std::optional<double>> ev(solver.hands[player].size());
    for (std::size_t h = 0; h < map.size() && h < ev.size(); ++h) {
      if (map[h] >= e.size()) internal_error("iso: image hand beyond the EVs");
      ev[h] = e[map[h]];
    }
    return ev;
  }
  const CardMask dead = solver.board_mask | solver.tree.nodes.dealt(node);
  const std::vector<double> u = unblocked_for(solver, player, dead, reaches);
  const std::vector<double> v = evaluate_subtree(solver, node, player, reaches, TraversalMode::Evaluate);
  return evs_of(solver, player, v, u);
}

std::vector<std::optional<double>> hand_evs_from_values(const ThreeWaySolver& solver, uint64_t node,
                                                        const SeatReaches& reaches, uint64_t player,
                                                        std::span<const double> values) {
  if (solver.is_member(node)) internal_error("hand EVs from values at a symmetry member");
  if (player >= solver.players()) internal_error("player " + std::to_string(player) + " beyond the spot");
  const CardMask dead = solver.board_mask | solver.tree.nodes.dealt(node);
  // Each seat's reach is read as a raw array of that seat's hand count, so reaches.r must hold at
  // least that many entries per seat.
  const std::vector<double> u = unblocked_with(solver, player, dead, [&](uint64_t p) {
    return std::pair<const double*, std::size_t>(reaches.r[p], solver.hands[p].size());
  });
  return evs_of(solver, player, values, u);
}

}  // namespace kv

// Helpers of the re-solve and finish tests: small spots whose equilibria are known,
// average-strategy probabilities read from the rows, and a bit-exact dump of rows.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/fixtures.h"

namespace kv {

// Average-strategy probability of action `a` for one hand at decision node n, from the
// strategy sums (uniform when the hand has none).
inline double avg_prob(const DepthSolver& s, uint64_t n, const char* hand, std::size_t a) {
  const uint8_t p = s.tree().player(n);
  const auto c = board_of(hand);
  const uint64_t h = s.hands()[p].hand_of(combo_index(c[0], c[1]));
  EXPECT_NE(h, NO_HAND) << hand;
  const std::size_t H = s.hands()[p].size();
  const std::size_t A = s.tree().num_children(n);
  const std::vector<float> sums = strategy_row_f32(s, n);
  double total = 0;
  for (std::size_t k = 0; k < A && !sums.empty(); ++k) total += sums[k * H + h];
  return total > 0 ? sums[a * H + h] / total : 1.0 / static_cast<double>(A);
}

inline std::size_t action_of(const DepthSolver& s, uint64_t n, ActionKind k) {
  for (std::size_t a = 0; a < s.tree().num_children(n); ++a) {
    if (s.tree().action_kind(n, a) == k) return a;
  }
  ADD_FAILURE() << "node " << n << " has no such action";
  return 0;
}

// The first node at or below n, following single-action decisions, that is no such
// decision.
inline uint64_t next_choice(const DepthSolver& s, uint64_t n) {
  while (s.tree().is_decision(n) && s.tree().num_children(n) == 1) n = s.tree().child(n, 0);
  return n;
}

// Every node's rows as stored (codes and scales), its last update and solved mark.
struct NodeState {
  std::vector<int16_t> regrets, sums;
  std::array<uint32_t, 2> scales{};
  uint32_t last_update = 0;
  uint8_t solved = 0;
  bool operator==(const NodeState&) const = default;
};

inline std::vector<NodeState> node_states(const DepthSolver& s) {
  std::vector<NodeState> out;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    NodeState st;
    const auto r = regret_codes(s, n);
    const auto m = strategy_codes(s, n);
    st.regrets.assign(r.begin(), r.end());
    st.sums.assign(m.begin(), m.end());
    const auto sc = node_row_scales(s, n);
    st.scales = {std::bit_cast<uint32_t>(sc[0]), std::bit_cast<uint32_t>(sc[1])};
    st.last_update = node_last_update(s, n);
    st.solved = s.solved()[n];
    out.push_back(std::move(st));
  }
  return out;
}

// The polarised river game: pot 100, OOP bets 100 or checks, IP calls or folds a bet
// and checks behind. OOP holds the nuts (KhKd) or air (6h5h), IP a bluff-catcher
// (AhQh) that beats air only. At equilibrium OOP bets the nuts always and air half the
// time, IP calls half the time; OOP is worth 150 with the nuts and 0 with air, 75 per
// matchup, IP 25.
inline DepthSolver polar_river() {
  return make_solver("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, range_of({"KhKd", "6h5h"}), range_of({"AhQh"}));
}

// The same game on every river below a turn: on As Ks Qs Js OOP holds a royal flush
// made on any river (Ts8s) or air (3h3d), IP a spade flush that beats air (9s2h). The
// turn is checked through (or, with `turn_bets`, IP may also bet 50 and OOP call or
// fold), so every river deal below opens the polar game on most rivers.
inline DepthSolver polar_turn(bool turn_bets = false, const SpotOptions& o = {}) {
  std::vector<Line> lines{{0, 0, 100, 100}, {0, 0, 0, 0}};
  if (turn_bets) {
    lines.push_back({0, 50, 50, 150, 150});
    lines.push_back({0, 50, 50, 50, 50});
  }
  return make_solver("As Ks Qs Js", lines, range_of({"Ts8s", "3h3d"}), range_of({"9s2h"}), o);
}

}  // namespace kv

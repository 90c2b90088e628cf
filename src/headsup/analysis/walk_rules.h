// Rules every walk of the measurement applies the same way (value_walk.cpp, the side
// walk of pair_walk.cpp, root_pairs.cpp and the river form of river_values.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "headsup/depth/depth_solver.h"

namespace kv::walk_parts {

// The weight of each child of chance node n: 1 / (the cards that can fall), the deck
// less the board, the cards dealt above n and the four hole cards.
inline double chance_weight(const LineTree& t, uint64_t n) {
  const double cards = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  return 1.0 / cards;
}

// The actions a player's best response may take at a decision node: all but those
// disabled there (bit a % 16 of the node's mask).
class EnabledActions {
 public:
  EnabledActions(const DepthSolver& s, uint64_t n) {
    const auto it = s.action_masks().find(n);
    disabled_ = it == s.action_masks().end() ? uint16_t{0} : it->second;
  }
  bool operator()(std::size_t a) const { return ((disabled_ >> (a % 16)) & 1u) == 0; }

 private:
  uint16_t disabled_ = 0;
};

}  // namespace kv::walk_parts

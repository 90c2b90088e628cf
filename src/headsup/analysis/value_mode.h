// How the value walk treats the evaluated player's own decisions.
#pragma once
#include <cstdint>
#include <vector>

namespace kv {

// ev: the player follows the average strategy. best_response: the player takes, per
// hand, the best enabled action. The opponent always follows the average strategy.
enum class ValueMode : uint8_t { ev = 0, best_response = 1 };

// A player's values per hand in both modes, from one walk: the opponent's reach, the
// terminal values and the opponent's strategies are the same in both, only the
// player's own decisions differ.
struct ValuePair {
  std::vector<double> ev;
  std::vector<double> best_response;
};

}  // namespace kv

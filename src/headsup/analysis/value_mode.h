// How the value walk treats the evaluated player's own decisions.
#pragma once
#include <cstdint>

namespace kv {

// ev: the player follows the average strategy. best_response: the player takes, per
// hand, the best enabled action. The opponent always follows the average strategy.
enum class ValueMode : uint8_t { ev = 0, best_response = 1 };

}  // namespace kv

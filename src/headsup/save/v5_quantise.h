// Strategy shares of a flop file: a hand's action probabilities as integer shares of
// 65535 that sum to 65535 whenever some probability is positive.
#pragma once
#include <cstdint>
#include <span>

namespace kv {

// Fills the first probs.size() slots of `out`. Negative and NaN probabilities count as
// 0. Largest remainders bring the total to 65535; every action played with positive
// probability keeps at least one unit, and each share stays on the side of the 0.001
// line its probability is on (66 units and more above it, 65 and fewer at or below it)
// whenever the other actions can pay for the change.
void quantise_shares(std::span<const double> probs, std::span<uint16_t> out);

}  // namespace kv

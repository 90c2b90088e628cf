// Regret matching and average strategies: a decision node's regret or strategy-sum
// matrix turned into one probability row per hand of the acting player.
#pragma once
#include <cstdint>
#include <span>

#include "multiway/solver/solver.h"

namespace kv {

enum class StrategyKind { Current, Average };

// A x W probabilities from an A x W matrix (action-major). Current: positive parts of
// the regrets; average: the sums as they are. A column whose sum is not above 0
// (NaN included) gets 1/A. `fast` picks the row-wise loop; results are identical.
void normalize_strategy_rows(StrategyKind kind, bool fast, uint64_t actions, std::span<const float> matrix,
                             uint64_t width, std::span<double> out);
// A x H probabilities from the node's A x W matrix, spread over the hands through the
// node's bucket map when it has one.
void strategy_from_rows(const ThreeWaySolver& solver, uint64_t node, std::span<const float> matrix, uint64_t actions,
                        uint64_t hands, StrategyKind kind, std::span<double> out);
// The node's strategy of the given kind: its fixed strategy when it has one, else from
// its f32 rows or its decoded 16-bit rows. A node without rows plays uniformly.
void decode_node_accumulators(const ThreeWaySolver& solver, uint64_t node, uint64_t actions, uint64_t hands,
                              StrategyKind kind, std::span<double> out);

}  // namespace kv

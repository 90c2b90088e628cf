// Regret matching and average strategies: a decision node's regret or strategy-sum
// matrix turned into one probability row per hand of the acting player.
#pragma once
#include <cstdint>
#include <span>

#include "common/schedule.h"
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

// The value of a node over the traverser's hands from its children's values cv (A rows
// of H): out[h] = 0 + p[0][h] cv[0][h] + p[1][h] cv[1][h] + ... with the strategy rows p
// (rows of stride ha) at the traverser's own node, or 0 + cv[0][h] + cv[1][h] + ... with
// p null. Each hand's terms in action order, four hands at a time.
void action_value_sum(const double* p, std::size_t ha, const double* cv, std::size_t ht, std::size_t actions,
                      double* out);

// The update of the A x H regret and strategy-sum rows R, S of a node without a bucket
// map, per entry: x = (R + cv) - v, R = f32(x > 0 ? x pos : x neg), S = f32(strat x (S +
// reach p)), each operation in double, four hands at a time.
void update_plain_rows(const DcfrWeights& wt, std::size_t actions, std::size_t ha, std::size_t ht, const double* strat,
                       const double* cv, const double* v, const double* reach, float* R, float* S);

}  // namespace kv

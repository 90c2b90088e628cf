// The strategy a decision node plays in the current iteration.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Writes, from `start` on, the node's current strategy (A x H probabilities,
// action-major) followed by H per-hand totals of positive regret codes. A locked
// node plays its locked strategy (totals 0); otherwise regret matching over the
// codes with the node's disabled actions and the `extra` actions held at 0 (action a
// is excluded when bit a mod 16 is set). A hand without positive regret plays the
// enabled actions uniformly; an empty regret row plays them uniformly for every hand.
// With a list of hands, regret matching runs for the listed hands only (their entries
// come out exactly as without the list) and the other entries of the strategy and of
// the totals are left as they were. Allocates nothing.
void current_strategy(const DepthSolver& s, uint64_t node, std::span<const int16_t> regrets, std::span<float> out,
                      std::size_t start, uint16_t extra, std::span<const uint16_t> hands = {});

}  // namespace kv

// When a timed solve measures its gains next. A gain check costs several whole-tree
// walks, so checks come after a warm-up, then spaced in proportion to the work done,
// and with a gain target at the iteration count a power-law fit of the worst gain
// predicts for the target.
#pragma once
#include <cstdint>
#include <span>

namespace kv {

// One gain check of a solve: the iteration count and the worst player's gain.
struct GainCheck {
  uint64_t iteration = 0;
  double worst_gain = 0.0;  // percent of the pot
};

// Iterations to run before the next check (at least 1), after `done` iterations,
// given the checks so far (only the last two are read), the gain target (not above 0
// or NaN: none) and x, the cost of one check in iterations (not positive and finite:
// 3.3).
uint64_t iterations_until_check(uint64_t done, std::span<const GainCheck> history, double target, double x);

}  // namespace kv

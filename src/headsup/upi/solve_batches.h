// How many iterations the next batch of a timed solve plans: batches grow with the
// solve so that measuring after each one stays a small share of the run, and with an
// accuracy target they are sized from the measured rate of convergence.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace kv {

// (total iteration count of the solver, exploitability) after each batch of one go.
using SolveHistory = std::vector<std::pair<uint64_t, double>>;

// Planned iterations of the next batch, given the planned total n of the batches run
// so far, the averaging delay d, the accuracy target and this go's measurements:
// first d + 8 - n; without a target (or fewer than two measurements) n; with a
// falling exploitability the iterations the convergence slope predicts to reach the
// target (times 0.95), kept within [max(2, 2 % of n), n].
uint64_t batch_size(uint64_t n, uint32_t d, double accuracy, const SolveHistory& history);

}  // namespace kv

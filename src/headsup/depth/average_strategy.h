// The average strategy of a stored decision node, decoded from its 16-bit strategy
// sums (the row's scale cancels). Two layouts, one decoder each:
//   decode_average_strategy  action-major (a * H + h), the walks' layout (this file);
//   stored_average_strategy  hand-major (h * A + a), the queries' layout (node_paths.h),
//                            the transpose of the first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// Action-major (entry a * H + h) into the reused buffer: per hand the sums divided by
// their total (summed in action order, in double precision), 1/A for a hand whose
// total is not above 0 and for every hand of a node without a row. With a list of
// hands only the listed hands are decoded; the others keep 1/A. A node that is no
// decision stops the process.
void decode_average_strategy(const DepthSolver& s, uint64_t node, std::vector<double>& strategy,
                             std::vector<double>& totals, std::span<const uint16_t> hands = {});
// Every hand, into the caller's lists: strategy A * H entries, totals H.
void decode_average_strategy(const DepthSolver& s, uint64_t node, std::span<double> strategy, std::span<double> totals);

// totals[h] = the sum over actions of codes[a * H + h], for h < H. The sums are formed
// in 32-bit integers, eight hands at a time: a sum of whole numbers this small is exact
// both there and in double precision, so each total is the same double as the sum in
// action order in double precision (and the divisions by it the same shares).
void sum_strategy_codes(const int16_t* codes, std::size_t A, std::size_t H, double* totals);

}  // namespace kv

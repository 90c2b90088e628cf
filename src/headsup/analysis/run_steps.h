// The stepped run of the solve verb: a given number of iterations without stop
// checks, after discarding the values derived from the current strategies.
#pragma once
#include <cstdint>

#include "headsup/depth/depth_solver.h"

namespace kv {

// The zero-iteration form of the stepped run: discards the stored boundary values
// (moving the change counter when there were any), their 16-bit copies and the
// off-tree best responses, moves the change counter and marks every node solved,
// so that a report can follow on a tree that was never iterated. It stands in for
// run_steps (headsup/depth/walk/run.h) where the iterations are not linked in;
// asking it for iterations stops the process.
void run_steps_shell(DepthSolver& s, uint64_t n);

}  // namespace kv

// The iteration loop shared by the timed and the stepped runs.
#pragma once
#include <cstdint>

#include "headsup/dcfr/stop_checks.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// Moves the change counter, runs at most n iterations (none numbered above
// MAX_TOTAL_ITERATIONS), tests `checks` after each one when given, and marks every
// node solved.
StopReason run_iterations(DepthSolver& s, uint64_t n, const StopChecks* checks);

// The first stop check that holds now, if any (Count when none holds).
StopReason evaluate_stop_checks(const StopChecks& checks);

}  // namespace kv

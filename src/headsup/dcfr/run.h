// The DCFR iteration loops of the depth engine: the timed run with its stop checks,
// the stepped run without checks, and the reset of the DCFR clock.
#pragma once
#include <cstdint>

#include "headsup/dcfr/stop_checks.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// Runs at most n iterations, testing the stop checks after each one, and never runs
// an iteration numbered above MAX_TOTAL_ITERATIONS (returns IterationCap once the
// solver has reached it, also when no iteration ran). s.iteration() tells how many
// iterations have been completed in all. Marks every node solved and moves the change
// counter, also for n = 0. Keeps the stored boundary values and off-tree responses.
StopReason run_until_stop(DepthSolver& s, uint64_t n, const StopChecks& checks);

// discard_derived_values (depth_solver.h), then runs n iterations without checks (but
// never past MAX_TOTAL_ITERATIONS: iteration_cap_reached tells whether the run was cut
// there). Marks every node solved.
void run_steps(DepthSolver& s, uint64_t n);

// True when the solver has completed MAX_TOTAL_ITERATIONS iterations (no further
// iteration will run).
bool iteration_cap_reached(const DepthSolver& s);

// Sets the DCFR clock of a solver whose rows were carried over from another solve:
// extends the discount tables to t, sets iteration and clock to t and every node's
// last-update iteration to t (low 32 bits). Moves the change counter.
void restore_clock(DepthSolver& s, uint64_t t);

}  // namespace kv

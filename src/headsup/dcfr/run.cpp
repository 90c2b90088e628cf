/*
 * Thin entries over run_iterations (timed with checks, stepped without), plus the clock reset for
 * rows carried over from another solve.
 */
#include "headsup/dcfr/run.h"

#include "common/schedule.h"
#include "headsup/dcfr/run_loop.h"

namespace kv {

StopReason run_until_stop(DepthSolver& s, uint64_t n, const StopChecks& checks) {
  return run_iterations(s, n, &checks);
}

void run_steps(DepthSolver& s, uint64_t n) {
  discard_derived_values(s);
  run_iterations(s, n, nullptr);
}

bool iteration_cap_reached(const DepthSolver& s) { return s.iteration() >= MAX_TOTAL_ITERATIONS; }

void restore_clock(DepthSolver& s, uint64_t t) {
  note_change(s);
  // The discount tables are extended before the clock moves to t, as run_iterations also does.
  s.extend_discounts(t);
  s.set_iteration(t);
  s.set_clock(static_cast<uint32_t>(t));
  set_all_last_update(s, static_cast<uint32_t>(t));
}

}  // namespace kv

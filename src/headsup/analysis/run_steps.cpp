/*
 * Resets the solver to a reportable state without iterating: derived values are cleared and every
 * node is marked solved.
 */
#include "headsup/analysis/run_steps.h"

#include <algorithm>

#include "common/fatal.h"

namespace kv {

void run_steps_shell(DepthSolver& s, uint64_t n) {
  if (n != 0) internal_error("run_steps_shell: iterations need the DCFR walk");
  if (!s.boundary_values.empty()) {
    s.change_counter += 1;
    s.boundary_values.clear();
  }
  s.boundary_values_16.clear();
  s.has_off_tree = false;
  s.off_tree.clear();
  // Moving the counter always invalidates value-cache shards stamped with the old value.
  s.change_counter += 1;
  std::fill(s.solved.begin(), s.solved.end(), uint8_t{1});
}

}  // namespace kv

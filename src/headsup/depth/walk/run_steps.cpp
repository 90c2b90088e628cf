// Kept in a file of its own: the stepped run is the only definition here.
#include "headsup/depth/walk/run.h"
#include "headsup/depth/walk/run_loop.h"

namespace kv {

void run_steps(DepthSolver& s, uint64_t n) {
  if (!s.boundary_values.empty()) {
    s.change_counter += 1;
    s.boundary_values.clear();
  }
  s.boundary_values_16.clear();
  s.has_off_tree = false;
  s.off_tree.clear();
  run_iterations(s, n, nullptr);
}

}  // namespace kv

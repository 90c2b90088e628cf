// Write access to a solver's state for the depth layer's own functions (construction,
// growth, rows, locks and the other edits of depth_solver.h and locks.h), which keep
// the invariants DepthSolver documents. Only the depth layer's sources may include
// this header: its build defines KV_DEPTH_LAYER, every other layer is refused here
// and changes a solver through the depth operations.
#pragma once
#ifndef KV_DEPTH_LAYER
#error "solver_access.h is the depth layer's own: other layers use the depth operations"
#endif

#include "headsup/depth/depth_solver.h"

namespace kv {

struct DepthAccess {
  static DepthState& state(DepthSolver& s) { return s.st_; }
  static const DepthState& state(const DepthSolver& s) { return s.st_; }
};

// The solver's state, writable.
inline DepthState& edit(DepthSolver& s) { return DepthAccess::state(s); }

}  // namespace kv

// Test-only access to a solver's state, for tests that plant a state on purpose: a
// broken invariant a check must catch, or a fixture the public operations do not
// make. Everything else in the tests reads through the accessors and changes a solver
// through the depth operations.
#pragma once
#include "headsup/depth/depth_solver.h"

namespace kv {

struct DepthTestAccess {
  static DepthState& state(DepthSolver& s) { return s.st_; }
};

// The solver's state, writable.
inline DepthState& planted(DepthSolver& s) { return DepthTestAccess::state(s); }

// Changes the solver's engine options through set_engine_options.
template <class Edit>
void edit_options(DepthSolver& s, Edit edit) {
  EngineOptions o = s.options();
  edit(o);
  s.set_engine_options(o);
}

}  // namespace kv

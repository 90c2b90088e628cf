/*
 * Installs or restores a solver's DCFR schedule and rebuilds its discount-log table from scratch,
 * so the table matches the installed schedule.
 */
#include "multiway/solver/schedule.h"

#include "common/fatal.h"

namespace kv {

PhaseExponents phase_exponents_at(const DcfrSchedule& schedule, uint64_t t) {
  if (schedule.empty()) internal_error("DCFR schedule has no phase");
  const DcfrPhase& p = governing_phase(schedule, t);
  return PhaseExponents{p.alpha, p.beta, p.gamma};
}

void adopt_schedule(DcfrState& state, const DcfrSchedule& schedule) {
  // An equal schedule keeps the existing table; any change clears it and refills it up to the
  // current iteration.
  if (state.schedule == schedule) return;
  state.schedule = schedule;
  state.logs = DiscountLogTable{};
  extend_discount_tables(state.schedule, state.logs, state.iteration);
}

void restore_dcfr_state(DcfrState& state, uint64_t t, const DcfrSchedule& schedule) {
  state.schedule = schedule;
  state.logs = DiscountLogTable{};
  state.iteration = t;
  extend_discount_tables(state.schedule, state.logs, t);
}

}  // namespace kv

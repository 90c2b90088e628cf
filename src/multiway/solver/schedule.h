// The DCFR schedule state of the three-way solver: the installed schedule and the
// table of running log-discounts (DiscountLogTable) that lets a node untouched for
// many iterations be discounted in one step when it is next visited.
//
// The schedule text, its parser and printer, the default schedule from the settings,
// the weights (WeightForm::Plain) and the table extender are the common ones
// (common/schedule.h).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/schedule.h"

namespace kv {

struct PhaseExponents {
  double alpha = 0.0;
  double beta = 0.0;
  double gamma = 0.0;
};
// The exponents of the phase in force at iteration t.
PhaseExponents phase_exponents_at(const DcfrSchedule& schedule, uint64_t t);

// The schedule state of a solver: what adopt_schedule and restore_dcfr_state change.
struct DcfrState {
  DcfrSchedule schedule;
  DiscountLogTable logs;
  uint64_t iteration = 0;
};

// Installs a schedule in a live solver: nothing when it equals the installed one
// phase by phase; otherwise the schedule is copied and the table rebuilt from entry 0
// up to the current iteration. Accumulators are not touched.
void adopt_schedule(DcfrState& state, const DcfrSchedule& schedule);

// Resuming a checkpoint: the schedule replaces the installed one, the iteration
// becomes t and the table is rebuilt up to t.
void restore_dcfr_state(DcfrState& state, uint64_t t, const DcfrSchedule& schedule);

}  // namespace kv

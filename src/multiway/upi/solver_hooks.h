// What the setting verbs need of a held ThreeWaySolver. The solver's own module
// defines these; the setting verbs call them only while the session holds a solver.
#pragma once
#include <cstdint>
#include <optional>

#include "common/schedule.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// Installs the sampling plan (make_sampling_plan of the counts and seed) at once; the
// next iterations sample with it.
void solver_set_sampling(ThreeWaySolver& solver, std::optional<uint64_t> turn, std::optional<uint64_t> river,
                         uint64_t seed);
// adopt_schedule on the solver's schedule state.
void solver_adopt_schedule(ThreeWaySolver& solver, const DcfrSchedule& schedule);
// The schedule installed in the solver.
const DcfrSchedule& solver_schedule(const ThreeWaySolver& solver);

}  // namespace kv::mw

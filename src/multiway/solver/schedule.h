// The DCFR schedule of the three-way solver: where it comes from (the environment,
// or the session's override), the per-iteration weights, and the table of running
// log-discounts that lets a node untouched for many iterations be discounted in one
// step when it is next visited.
//
// The schedule text, its parser and printer are the common ones (common/schedule.h).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/schedule.h"

namespace kv {

inline constexpr const char* MW_SCHEDULE_VAR = "KESTRIVANE_MW_SCHEDULE";
inline constexpr double MW_DEFAULT_ALPHA = 1.2;
inline constexpr double MW_DEFAULT_BETA = 0.4;
inline constexpr double MW_DEFAULT_GAMMA = 4.0;

// The schedule of the environment, read afresh at every call:
//   KESTRIVANE_MW_SCHEDULE when set, valid UTF-8 and not blank: the value parsed as
//     a schedule text; failure "KESTRIVANE_MW_SCHEDULE: {parser's message}";
//   otherwise one endless phase of KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA
//     (each the whole untrimmed value as a number, else 1.2, 0.4, 4). The phase must
//     pass the checks of a schedule text (finite exponents, gamma in range); failure
//     "KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: {parser's message}".
std::expected<DcfrSchedule, std::string> schedule_from_env();

// When KESTRIVANE_MW_SCHEDULE is set and not blank and any of KESTRIVANE_ALPHA,
// KESTRIVANE_BETA, KESTRIVANE_GAMMA is present (also empty): the start-up note
// "note: KESTRIVANE_MW_SCHEDULE ({schedule}) replaces {names}" without a line feed.
std::optional<std::string> superseded_exponents_note(const DcfrSchedule& schedule);

// One endless phase.
DcfrSchedule single_phase_schedule(double alpha, double beta, double gamma);

struct PhaseExponents {
  double alpha = 0.0;
  double beta = 0.0;
  double gamma = 0.0;
};
// The exponents of the phase in force at iteration t.
PhaseExponents phase_exponents_at(const DcfrSchedule& schedule, uint64_t t);

// The three factors of iteration t, straight from the phase in force:
// t^a / (t^a + 1), t^b / (t^b + 1), (t / (t + 1))^g.
DcfrWeights phase_weights(const DcfrSchedule& schedule, uint64_t t);

// Running sums of the logarithms of the three factors; entry 0 is (0, 0, 0) and the
// table covers iterations 0..size()-1. A node last updated at iteration L and next
// updated at t is discounted by exp(entry[t-1] - entry[L]) per component.
struct LogDiscount {
  double pos = 0.0;
  double neg = 0.0;
  double strat = 0.0;
  bool operator==(const LogDiscount&) const = default;
};
struct DiscountLogTable {
  std::vector<LogDiscount> entries{LogDiscount{}};
};

// Appends the entries up to and including iteration t (nothing when covered).
void extend_log_discounts(DiscountLogTable& table, const DcfrSchedule& schedule, uint64_t t);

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

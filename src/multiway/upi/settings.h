// The three-way program's settings record: every value the program takes from its
// environment. The process-wide ones are read once, at program start; the schedule and
// the solver switches are read afresh by each verb that needs them, through the
// functions below. Only this layer reads the environment; the solver gets plain values.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/schedule.h"
#include "common/settings.h"

namespace kv {
struct ThreeWaySolverSettings;
}

namespace kv::mw {

struct MultiwaySettings {
  // KESTRIVANE_THREADS under pool::thread_count_setting (nothing: the usable cores).
  std::optional<uint32_t> threads;
  // KESTRIVANE_MW_ISO under iso_switch_value: a new session's isomorphism switch.
  bool isomorphism = false;
  // The start-up note of a schedule variable that replaces exponent variables
  // (without its line feed).
  std::optional<std::string> schedule_note;
};

// The process-wide settings from the lookup's values, with the start-up check of the
// schedule (three_way_schedule's error text when it fails).
std::expected<MultiwaySettings, std::string> read_multiway_settings(const SettingLookup& lookup);

// The default schedule: KESTRIVANE_MW_SCHEDULE, else the exponent variables
// (schedule_from_variables under THREE_WAY_SCHEDULE_SOURCE).
std::expected<VariableSchedule, std::string> three_way_schedule(const SettingLookup& lookup);

// What a solver build takes: the default schedule, KESTRIVANE_MW_BATCH (3),
// KESTRIVANE_MW_FAST (1), KESTRIVANE_MW_F32 (0), each under setting_u64 and a switch
// when not 0, and KESTRIVANE_MW_KEEP_POSITIVE (on unless its trimmed value is "0").
// An invalid schedule is a broken invariant: the program refuses it at start.
ThreeWaySolverSettings read_solver_settings(const SettingLookup& lookup);

// A setting's raw value as a u64: valid UTF-8, an optional "+" then decimal digits (no
// blanks, no overflow); anything else, or unset, gives the default.
uint64_t setting_u64(const std::optional<std::string>& raw, uint64_t dflt);

}  // namespace kv::mw

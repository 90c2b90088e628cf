// The heads-up program's settings record: every value the program takes from its
// environment. The process-wide ones are read once, at program start; the ones a
// build or a solve reads afresh are read by the verb that uses them, through the
// functions below. Only this layer reads the environment; the engine gets plain values.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/schedule.h"
#include "common/settings.h"

namespace kv {

struct HeadsUpSettings {
  // KESTRIVANE_THREADS under pool::thread_count_setting (nothing: the usable cores).
  std::optional<uint32_t> threads;
  // KESTRIVANE_RIVER_BATCH, _RIVER_ENGINE, _PAR_FLOP, _F32_LANES, _RBP_NO_RIVER,
  // _RBP_THR, _AVG_DELAY.
  EngineSettings engine;
  // KESTRIVANE_SCHEDULE, else KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA.
  DcfrSchedule schedule = default_exponent_schedule();
  // The note of a schedule variable that replaces exponent variables (with its line
  // feed), written to standard error when the default schedule is first used.
  std::optional<std::string> schedule_note;
};

// The process-wide settings from the lookup's values, with the start-up checks: the
// schedule (or the exponents) as a schedule text would be checked, then
// KESTRIVANE_AVG_DELAY (check_avg_delay); the error text of the first that fails.
std::expected<HeadsUpSettings, std::string> read_heads_up_settings(const SettingLookup& lookup);

// Read afresh at each use.
// KESTRIVANE_TIMING is set: "[timing]" lines for the steps of a build.
bool timing_setting(const SettingLookup& lookup);
// KESTRIVANE_ENGINE is exactly "street": builds use the street engine.
bool street_engine_setting(const SettingLookup& lookup);
// KESTRIVANE_RBP is exactly "1": builds prune as under set_rbp.
bool rbp_setting(const SettingLookup& lookup);
// KESTRIVANE_LAZY_RIVERS is set: flop files are loaded without their river blocks.
bool lazy_rivers_setting(const SettingLookup& lookup);
// STREET_PHASE_TIMES is set: street-engine solves time their passes.
bool street_phase_times_setting(const SettingLookup& lookup);

}  // namespace kv

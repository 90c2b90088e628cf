// The heads-up program's settings from its environment.
#include "headsup/upi/settings.h"

#include <string_view>

#include "common/pool.h"

namespace kv {

namespace {

// Presence alone counts: a variable set to an empty value is still set.
bool is_set(const SettingLookup& lookup, const char* name) { return lookup(name).has_value(); }

// The comparison is exact, with no trimming or case folding, so "Street" or "1 " does not match.
bool equals(const SettingLookup& lookup, const char* name, std::string_view value) {
  const std::optional<std::string> raw = lookup(name);
  return raw && *raw == value;
}

}  // namespace

std::expected<HeadsUpSettings, std::string> read_heads_up_settings(const SettingLookup& lookup) {
  HeadsUpSettings s;
  // The same source is passed both for reading the variables and for naming them in errors.
  auto schedule =
      schedule_from_variables(read_schedule_variables(HEADS_UP_SCHEDULE_SOURCE, lookup), HEADS_UP_SCHEDULE_SOURCE);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // The schedule is checked before KESTRIVANE_AVG_DELAY, so when both are bad only the schedule
  // error is returned. Nothing is stored in `s` until both pass.
  if (auto error = check_avg_delay(lookup("KESTRIVANE_AVG_DELAY"))) return std::unexpected(std::move(*error));
  s.schedule = std::move(schedule->schedule);
  s.schedule_note = std::move(schedule->note);
  // The engine settings and the thread count have no failure path here.
  s.engine = read_engine_settings(lookup);
  s.threads = pool::thread_count_setting(lookup("KESTRIVANE_THREADS"));
  return s;
}

bool timing_setting(const SettingLookup& lookup) { return is_set(lookup, "KESTRIVANE_TIMING"); }
bool street_engine_setting(const SettingLookup& lookup) { return equals(lookup, "KESTRIVANE_ENGINE", "street"); }
bool rbp_setting(const SettingLookup& lookup) { return equals(lookup, "KESTRIVANE_RBP", "1"); }
bool lazy_rivers_setting(const SettingLookup& lookup) { return is_set(lookup, "KESTRIVANE_LAZY_RIVERS"); }
bool street_phase_times_setting(const SettingLookup& lookup) { return is_set(lookup, "STREET_PHASE_TIMES"); }

}  // namespace kv

// The three-way program's settings from its environment.
#include "multiway/upi/settings.h"

#include <string_view>

#include "common/fatal.h"
#include "common/pool.h"
#include "common/text.h"
#include "multiway/solver/solver.h"
#include "multiway/tree/iso.h"

namespace kv::mw {

// A schedule error fails the whole read. An absent KESTRIVANE_MW_ISO reaches iso_switch_value as
// null.
std::expected<MultiwaySettings, std::string> read_multiway_settings(const SettingLookup& lookup) {
  MultiwaySettings s;
  auto schedule = three_way_schedule(lookup);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  s.schedule_note = std::move(schedule->note);
  s.threads = pool::thread_count_setting(lookup("KESTRIVANE_THREADS"));
  const std::optional<std::string> iso = lookup("KESTRIVANE_MW_ISO");
  s.isomorphism = iso_switch_value(iso ? iso->c_str() : nullptr);
  return s;
}

std::expected<VariableSchedule, std::string> three_way_schedule(const SettingLookup& lookup) {
  return schedule_from_variables(read_schedule_variables(THREE_WAY_SCHEDULE_SOURCE, lookup), THREE_WAY_SCHEDULE_SOURCE);
}

// Accepts an optional '+' followed by decimal digits only. An absent value, invalid UTF-8, an
// empty string, any other character, or a value above UINT64_MAX all give dflt; for example, "+42"
// gives 42 and "4 2" gives dflt.
uint64_t setting_u64(const std::optional<std::string>& raw, uint64_t dflt) {
  if (!raw || !is_valid_utf8(*raw)) return dflt;
  std::string_view s = *raw;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return dflt;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return dflt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: x*10+d fits only while x is at most (UINT64_MAX-d)/10.
    if (x > (UINT64_MAX - d) / 10) return dflt;
    x = x * 10 + d;
  }
  return x;
}

ThreeWaySolverSettings read_solver_settings(const SettingLookup& lookup) {
  ThreeWaySolverSettings s;
  auto schedule = three_way_schedule(lookup);
  // Here a bad schedule is an internal error, not a returned refusal.
  if (!schedule) internal_error(schedule.error());
  s.schedule = std::move(schedule->schedule);
  // Defaults are batch 3, fast on and f32 off. Any nonzero number turns a switch on, and an
  // unparsable value falls back to the default.
  s.batch = setting_u64(lookup("KESTRIVANE_MW_BATCH"), 3);
  s.fast = setting_u64(lookup("KESTRIVANE_MW_FAST"), 1) != 0;
  s.f32 = setting_u64(lookup("KESTRIVANE_MW_F32"), 0) != 0;
  const std::optional<std::string> keep = lookup("KESTRIVANE_MW_KEEP_POSITIVE");
  // keep_positive stays on unless the variable is valid UTF-8 that trims to exactly "0".
  s.keep_positive = !keep || !is_valid_utf8(*keep) || trim_ws(*keep) != "0";
  return s;
}

}  // namespace kv::mw

// The engine settings of the programs and the rule that turns a setting's raw text
// into a number. The values come from the protocol layers, which read the variables
// (platform::environment_value) and hand the values down; nothing here reads them.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace kv {

// The raw value of a named setting: nothing when it is unset. The protocol layers
// pass platform::environment_value; tests pass a table.
using SettingLookup = std::function<std::optional<std::string>(const char* name)>;

// A setting's raw value as a double, read from the whole, untrimmed value; the default
// when it is absent, not valid UTF-8, or does not parse.
double setting_f64(const std::optional<std::string>& raw, double dflt);

// The heads-up engine's numeric settings, each with the value it has when unset.
struct EngineSettings {
  double river_batch = 1.0;   // KESTRIVANE_RIVER_BATCH
  double river_engine = 1.0;  // KESTRIVANE_RIVER_ENGINE
  double par_flop = 1.0;      // KESTRIVANE_PAR_FLOP
  double f32_lanes = 1.0;     // KESTRIVANE_F32_LANES
  double rbp_no_river = 0.0;  // KESTRIVANE_RBP_NO_RIVER
  double rbp_thr = 0.05;      // KESTRIVANE_RBP_THR
  double avg_delay = 0.0;     // KESTRIVANE_AVG_DELAY: max(value, 0), NaN gives 0
};

// Each field from its variable under setting_f64.
EngineSettings read_engine_settings(const SettingLookup& lookup);

// The start-up check of KESTRIVANE_AVG_DELAY (its raw value), under the rule of a
// schedule text's numbers: a value that parses must be finite ("KESTRIVANE_AVG_DELAY:
// {} is not a finite number of iterations", the value as given). Nothing when it is
// fine, unset or unparsable (the default applies then).
std::optional<std::string> check_avg_delay(const std::optional<std::string>& raw);

// A setting used as a flag is on when value != 0 (so NaN is on).
inline bool setting_on(double v) { return v != 0.0; }

// Processor counts (forwarded from the platform layer).
unsigned physical_core_count();
unsigned logical_processor_count();

}  // namespace kv

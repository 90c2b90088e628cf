// Engine settings read once per process from the environment.
#pragma once
#include <optional>
#include <string>

namespace kv {

// Reads a variable as a double from its whole, untrimmed value; the default when it
// is absent, not valid UTF-8, or does not parse.
double env_f64(const char* name, double dflt);

// One read-once accessor per setting; each reads its variable at its first call.
double setting_alpha();         // KESTRIVANE_ALPHA, 1.2
double setting_beta();          // KESTRIVANE_BETA, 0.4
double setting_gamma();         // KESTRIVANE_GAMMA, 4
double setting_river_batch();   // KESTRIVANE_RIVER_BATCH, 1
double setting_river_engine();  // KESTRIVANE_RIVER_ENGINE, 1
double setting_par_flop();      // KESTRIVANE_PAR_FLOP, 1
double setting_f32_lanes();     // KESTRIVANE_F32_LANES, 1
double setting_rbp_no_river();  // KESTRIVANE_RBP_NO_RIVER, 0
double setting_rbp_thr();       // KESTRIVANE_RBP_THR, 0.05
double setting_avg_delay();     // KESTRIVANE_AVG_DELAY, 0; max(value, 0), NaN gives 0

// The start-up check of KESTRIVANE_AVG_DELAY, under the rule of a schedule text's
// numbers: a value that parses must be finite ("KESTRIVANE_AVG_DELAY: {} is not a
// finite number of iterations", the value as given). Nothing when it is fine, unset
// or unparsable (the default applies then).
std::optional<std::string> check_avg_delay_environment();

// A setting used as a flag is on when value != 0 (so NaN is on).
inline bool setting_on(double v) { return v != 0.0; }

// Processor counts (forwarded from the platform layer).
unsigned physical_core_count();
unsigned logical_processor_count();

}  // namespace kv

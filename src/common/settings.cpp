// Engine settings: each read from the environment once, at its first use.
#include "common/settings.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"

namespace kv {

double env_f64(const char* name, double dflt) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return dflt;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return dflt;
  // The whole value, untrimmed: a blank anywhere makes it fail.
  auto v = parse_f64(value);
  if (!v) return dflt;
  return *v;
}

// Function-local statics: the first call reads the variable, concurrent first
// calls wait for that one read, every later call sees the same value.
double setting_alpha() {
  static const double v = env_f64("KESTRIVANE_ALPHA", 1.2);
  return v;
}
double setting_beta() {
  static const double v = env_f64("KESTRIVANE_BETA", 0.4);
  return v;
}
double setting_gamma() {
  static const double v = env_f64("KESTRIVANE_GAMMA", 4.0);
  return v;
}
double setting_river_batch() {
  static const double v = env_f64("KESTRIVANE_RIVER_BATCH", 1.0);
  return v;
}
double setting_river_engine() {
  static const double v = env_f64("KESTRIVANE_RIVER_ENGINE", 1.0);
  return v;
}
double setting_par_flop() {
  static const double v = env_f64("KESTRIVANE_PAR_FLOP", 1.0);
  return v;
}
double setting_f32_lanes() {
  static const double v = env_f64("KESTRIVANE_F32_LANES", 1.0);
  return v;
}
double setting_rbp_no_river() {
  static const double v = env_f64("KESTRIVANE_RBP_NO_RIVER", 0.0);
  return v;
}
double setting_rbp_thr() {
  static const double v = env_f64("KESTRIVANE_RBP_THR", 0.05);
  return v;
}
double setting_avg_delay() {
  // The larger of the value and 0: a negative value, -0 or NaN gives 0.
  static const double v = [] {
    const double r = env_f64("KESTRIVANE_AVG_DELAY", 0.0);
    return r > 0.0 ? r : 0.0;
  }();
  return v;
}

std::optional<std::string> check_avg_delay_environment() {
  const char* raw = std::getenv("KESTRIVANE_AVG_DELAY");
  if (raw == nullptr) return std::nullopt;
  // An infinite delay would keep the average strategy empty for the whole solve.
  const double v = env_f64("KESTRIVANE_AVG_DELAY", 0.0);
  if (std::isfinite(v)) return std::nullopt;
  return "KESTRIVANE_AVG_DELAY: " + std::string(raw) + " is not a finite number of iterations";
}

unsigned physical_core_count() { return platform::physical_core_count(); }
unsigned logical_processor_count() { return platform::logical_processor_count(); }

}  // namespace kv

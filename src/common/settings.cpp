// The engine settings: numbers from raw setting values.
#include "common/settings.h"

#include <cmath>
#include <string_view>

#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"

namespace kv {

double setting_f64(const std::optional<std::string>& raw, double dflt) {
  if (!raw) return dflt;
  const std::string_view value(*raw);
  if (!is_valid_utf8(value)) return dflt;
  // The whole value, untrimmed: a blank anywhere makes it fail.
  auto v = parse_f64(value);
  if (!v) return dflt;
  return *v;
}

EngineSettings read_engine_settings(const SettingLookup& lookup) {
  EngineSettings s;
  s.river_batch = setting_f64(lookup("KESTRIVANE_RIVER_BATCH"), s.river_batch);
  s.river_engine = setting_f64(lookup("KESTRIVANE_RIVER_ENGINE"), s.river_engine);
  s.par_flop = setting_f64(lookup("KESTRIVANE_PAR_FLOP"), s.par_flop);
  s.f32_lanes = setting_f64(lookup("KESTRIVANE_F32_LANES"), s.f32_lanes);
  s.rbp_no_river = setting_f64(lookup("KESTRIVANE_RBP_NO_RIVER"), s.rbp_no_river);
  s.rbp_thr = setting_f64(lookup("KESTRIVANE_RBP_THR"), s.rbp_thr);
  // The larger of the value and 0: a negative value, -0 or NaN gives 0.
  const double delay = setting_f64(lookup("KESTRIVANE_AVG_DELAY"), 0.0);
  s.avg_delay = delay > 0.0 ? delay : 0.0;
  return s;
}

std::optional<std::string> check_avg_delay(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // An infinite delay would keep the average strategy empty for the whole solve.
  const double v = setting_f64(raw, 0.0);
  if (std::isfinite(v)) return std::nullopt;
  return "KESTRIVANE_AVG_DELAY: " + *raw + " is not a finite number of iterations";
}

unsigned physical_core_count() { return platform::physical_core_count(); }
unsigned logical_processor_count() { return platform::logical_processor_count(); }

}  // namespace kv

#include "multiway/solver/schedule.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/fatal.h"
#include "common/settings.h"
#include "common/text.h"

namespace kv {

namespace {

constexpr const char* EXPONENT_VARS[3] = {"KESTRIVANE_ALPHA", "KESTRIVANE_BETA", "KESTRIVANE_GAMMA"};

// The value of KESTRIVANE_MW_SCHEDULE when it names a schedule (set, UTF-8, not blank).
std::optional<std::string_view> schedule_var() {
  const char* raw = std::getenv(MW_SCHEDULE_VAR);
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (!is_valid_utf8(value) || trim_ws(value).empty()) return std::nullopt;
  return value;
}

const DcfrPhase& phase_at(const DcfrSchedule& schedule, uint64_t t) {
  if (schedule.empty()) internal_error("DCFR schedule has no phase");
  return governing_phase(schedule, t);
}

}  // namespace

std::expected<DcfrSchedule, std::string> schedule_from_env() {
  if (auto text = schedule_var()) {
    auto parsed = parse_dcfr_schedule(*text);
    if (!parsed) return std::unexpected(std::string(MW_SCHEDULE_VAR) + ": " + parsed.error());
    return std::move(*parsed);
  }
  const DcfrSchedule phase =
      single_phase_schedule(env_f64(EXPONENT_VARS[0], MW_DEFAULT_ALPHA), env_f64(EXPONENT_VARS[1], MW_DEFAULT_BETA),
                            env_f64(EXPONENT_VARS[2], MW_DEFAULT_GAMMA));
  // Exponents from the variables meet the same rules as a schedule text: an infinite
  // or NaN exponent would turn every discount into NaN.
  auto checked = parse_dcfr_schedule(format_dcfr_schedule(phase));
  if (!checked) {
    return std::unexpected(std::string(EXPONENT_VARS[0]) + ", " + EXPONENT_VARS[1] + ", " + EXPONENT_VARS[2] + ": " +
                           checked.error());
  }
  return phase;
}

std::optional<std::string> superseded_exponents_note(const DcfrSchedule& schedule) {
  if (!schedule_var()) return std::nullopt;
  std::string present;
  for (const char* name : EXPONENT_VARS) {
    if (std::getenv(name) == nullptr) continue;
    if (!present.empty()) present += ", ";
    present += name;
  }
  if (present.empty()) return std::nullopt;
  return "note: " + std::string(MW_SCHEDULE_VAR) + " (" + format_dcfr_schedule(schedule) + ") replaces " + present;
}

DcfrSchedule single_phase_schedule(double alpha, double beta, double gamma) {
  DcfrPhase p;
  p.alpha = alpha;
  p.beta = beta;
  p.gamma = gamma;
  return DcfrSchedule{p};
}

PhaseExponents phase_exponents_at(const DcfrSchedule& schedule, uint64_t t) {
  const DcfrPhase& p = phase_at(schedule, t);
  return PhaseExponents{p.alpha, p.beta, p.gamma};
}

DcfrWeights phase_weights(const DcfrSchedule& schedule, uint64_t t) {
  const DcfrPhase& p = phase_at(schedule, t);
  const double x = static_cast<double>(t);
  const double pa = std::pow(x, p.alpha);
  const double pb = std::pow(x, p.beta);
  DcfrWeights w;
  w.pos = pa / (pa + 1.0);
  w.neg = pb / (pb + 1.0);
  w.strat = std::pow(x / (x + 1.0), p.gamma);
  return w;
}

void extend_log_discounts(DiscountLogTable& table, const DcfrSchedule& schedule, uint64_t t) {
  if (table.entries.empty()) internal_error("discount log table has no entry 0");
  uint64_t i = table.entries.size();
  if (t < i) return;
  if (t >= table.entries.max_size()) internal_error("discount log table cannot cover the requested iteration");
  if (t + 1 > table.entries.capacity()) table.entries.reserve(std::max<uint64_t>(t + 1, 2 * table.entries.capacity()));
  for (; i <= t; ++i) {
    const DcfrPhase& p = phase_at(schedule, i);
    const LogDiscount& prev = table.entries[i - 1];
    const double x = static_cast<double>(i);
    // log_discount_factor is ln(i^a / (1 + i^a)) evaluated as written whenever i^a is
    // a normal double, and stays finite where the power overflows or underflows.
    LogDiscount e;
    e.pos = prev.pos + log_discount_factor(i, p.alpha);
    e.neg = prev.neg + log_discount_factor(i, p.beta);
    e.strat = prev.strat + std::log(std::pow(x / (x + 1.0), p.gamma));
    table.entries.push_back(e);
  }
}

void adopt_schedule(DcfrState& state, const DcfrSchedule& schedule) {
  if (state.schedule == schedule) return;
  state.schedule = schedule;
  state.logs = DiscountLogTable{};
  extend_log_discounts(state.logs, state.schedule, state.iteration);
}

void restore_dcfr_state(DcfrState& state, uint64_t t, const DcfrSchedule& schedule) {
  state.schedule = schedule;
  state.logs = DiscountLogTable{};
  state.iteration = t;
  extend_log_discounts(state.logs, state.schedule, t);
}

}  // namespace kv

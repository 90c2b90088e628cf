#include "common/schedule.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "common/settings.h"
#include "common/text.h"

namespace kv {

namespace {

constexpr const char* MSG_SHAPE = "each phase is alpha:beta:gamma[@last_iteration]";
constexpr const char* MSG_ENDS = "phase ends must be >= 1 and increasing";
constexpr const char* MSG_FINITE = "exponents must be finite";
constexpr const char* MSG_LAST_ENDLESS = "the last phase runs to the end (no @last_iteration)";
constexpr const char* MSG_NEEDS_END = "every phase but the last needs @last_iteration";
constexpr const char* MSG_ONE_GAMMA =
    "every phase must share one gamma: kestrivane carries strategy sums by the closed form "
    "((s+1)/(t+1))^gamma, which holds for one gamma only";

// Trims Unicode white space; bytes that are not UTF-8 are left as they are (such a
// text can never parse as numbers, so the failure message decides nothing else).
std::string_view trim(std::string_view s) { return is_valid_utf8(s) ? trim_ws(s) : s; }

std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool same_bits(double a, double b) {
  uint64_t x = 0;
  uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// One phase text, trimmed; an error is the bare message.
std::expected<DcfrPhase, std::string> parse_phase(std::string_view phase, std::size_t number) {
  const std::size_t at = phase.find('@');
  const std::string_view exponents = phase.substr(0, at);
  const bool has_end = at != std::string_view::npos;
  const std::string_view end_text = has_end ? trim(phase.substr(at + 1)) : std::string_view{};

  const std::vector<std::string_view> pieces = split_all(exponents, ':');
  if (pieces.size() != 3 || (has_end && end_text.empty())) return std::unexpected(std::string(MSG_SHAPE));

  const std::string not_numbers = "not numbers in '" + std::string(phase) + "'";
  double values[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = parse_f64(trim(pieces[i]));
    if (!v) return std::unexpected(not_numbers);
    values[i] = *v;
  }

  DcfrPhase out;
  out.alpha = values[0];
  out.beta = values[1];
  out.gamma = values[2];
  if (has_end) {
    const auto end = parse_i64(end_text);
    if (!end) return std::unexpected(not_numbers);
    if (*end < 1) return std::unexpected(std::string(MSG_ENDS));
    out.has_end = true;
    out.last_iteration = static_cast<uint64_t>(*end);
  }
  if (!std::isfinite(out.alpha) || !std::isfinite(out.beta) || !std::isfinite(out.gamma)) {
    return std::unexpected(std::string(MSG_FINITE));
  }
  if (std::fabs(out.gamma) > MAX_STRATEGY_GAMMA) {
    return std::unexpected("phase " + fmt_u64(number) + ": gamma " + format_schedule_number(out.gamma) +
                           " is too large: the strategy weights cannot be represented");
  }
  return out;
}

std::expected<DcfrSchedule, std::string> validate(std::string_view text) {
  DcfrSchedule phases;
  const std::string_view trimmed = trim(text);
  // Counted before any phase is read: a text of a hundred thousand phases would
  // otherwise be parsed, stored and printed whole.
  const std::size_t count = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '>')) + 1;
  if (count > MAX_SCHEDULE_PHASES)
    return std::unexpected("a schedule has at most " + fmt_u64(MAX_SCHEDULE_PHASES) + " phases; this one has " +
                           fmt_u64(count));
  const std::vector<std::string_view> texts = split_all(trimmed, '>');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto phase = parse_phase(trim(texts[i]), i + 1);
    if (!phase) return std::unexpected(std::move(phase.error()));
    phases.push_back(*phase);
  }
  if (phases.back().has_end) return std::unexpected(std::string(MSG_LAST_ENDLESS));
  for (std::size_t i = 0; i + 1 < phases.size(); ++i) {
    if (!phases[i].has_end) return std::unexpected(std::string(MSG_NEEDS_END));
  }
  bool have_prev = false;
  uint64_t prev = 0;
  for (const DcfrPhase& p : phases) {
    if (!p.has_end) continue;
    if (have_prev && p.last_iteration <= prev) return std::unexpected(std::string(MSG_ENDS));
    have_prev = true;
    prev = p.last_iteration;
  }
  for (const DcfrPhase& p : phases) {
    if (!same_bits(p.gamma, phases.front().gamma)) return std::unexpected(std::string(MSG_ONE_GAMMA));
  }
  return phases;
}

// The iteration index into a table, or a broken invariant when out of range.
void check_index(const std::vector<double>& v, uint64_t i) {
  if (i >= v.size()) internal_error("discount table index out of range");
}

}  // namespace

bool operator==(const DcfrPhase& a, const DcfrPhase& b) {
  if (a.has_end != b.has_end) return false;
  if (a.has_end && a.last_iteration != b.last_iteration) return false;
  return a.alpha == b.alpha && a.beta == b.beta && a.gamma == b.gamma;
}

std::expected<DcfrSchedule, std::string> parse_dcfr_schedule(std::string_view text) {
  auto parsed = validate(text);
  if (!parsed) return std::unexpected("DCFR schedule '" + std::string(text) + "': " + parsed.error());
  return parsed;
}

std::string format_schedule_number(double x) {
  if (x == 0.0 || !std::isfinite(x)) return fmt_f64(x);
  const double mag = std::fabs(x);
  if (mag >= 1e-4 && mag < 1e16) return fmt_f64(x);
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX" (at least two
  // exponent digits, as std::to_chars writes them).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (r.ec != std::errc()) internal_error("format_schedule_number: buffer too small");
  return std::string(buf, r.ptr);
}

std::vector<std::string> format_dcfr_phases(const std::vector<DcfrPhase>& phases) {
  std::vector<std::string> out;
  out.reserve(phases.size());
  for (const DcfrPhase& p : phases) {
    std::string s =
        format_schedule_number(p.alpha) + ":" + format_schedule_number(p.beta) + ":" + format_schedule_number(p.gamma);
    if (p.has_end) s += "@" + fmt_u64(p.last_iteration);
    out.push_back(std::move(s));
  }
  return out;
}

std::string format_dcfr_schedule(const DcfrSchedule& schedule) {
  std::string out;
  for (const std::string& s : format_dcfr_phases(schedule)) {
    if (!out.empty()) out += '>';
    out += s;
  }
  return out;
}

DcfrSchedule single_phase_schedule(double alpha, double beta, double gamma) {
  DcfrPhase p;
  p.alpha = alpha;
  p.beta = beta;
  p.gamma = gamma;
  return DcfrSchedule{p};
}

ScheduleVariables read_schedule_variables(const ScheduleSource& source, const SettingLookup& lookup) {
  ScheduleVariables v;
  v.schedule = lookup(source.variable);
  v.alpha = lookup("KESTRIVANE_ALPHA");
  v.beta = lookup("KESTRIVANE_BETA");
  v.gamma = lookup("KESTRIVANE_GAMMA");
  return v;
}

std::expected<VariableSchedule, std::string> schedule_from_variables(const ScheduleVariables& variables,
                                                                     const ScheduleSource& source) {
  VariableSchedule out;
  const std::optional<std::string>& text = variables.schedule;
  // An unset, non-UTF-8 or blank schedule variable leaves the exponent variables in force.
  if (text && is_valid_utf8(*text) && !trim_ws(*text).empty()) {
    auto parsed = parse_dcfr_schedule(*text);
    if (!parsed) return std::unexpected(std::string(source.variable) + ": " + parsed.error());
    out.schedule = std::move(*parsed);
    std::string present;
    const std::pair<const char*, const std::optional<std::string>*> exponents[] = {
        {"KESTRIVANE_ALPHA", &variables.alpha},
        {"KESTRIVANE_BETA", &variables.beta},
        {"KESTRIVANE_GAMMA", &variables.gamma}};
    for (const auto& [name, value] : exponents) {
      if (!value->has_value()) continue;
      if (!present.empty()) present += ", ";
      present += name;
    }
    if (!present.empty()) {
      out.note = "note: " + std::string(source.variable) + " (" + format_dcfr_schedule(out.schedule) + ") replaces " +
                 present + (source.note_line_feed ? "\n" : "");
    }
    return out;
  }
  out.schedule =
      single_phase_schedule(setting_f64(variables.alpha, DEFAULT_ALPHA), setting_f64(variables.beta, DEFAULT_BETA),
                            setting_f64(variables.gamma, DEFAULT_GAMMA));
  // The exponents meet the same rules as a schedule text, printed losslessly and read
  // back: an infinite or NaN exponent would turn every discount into NaN.
  auto checked = parse_dcfr_schedule(format_dcfr_schedule(out.schedule));
  if (!checked) return std::unexpected("KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: " + checked.error());
  return out;
}

const DcfrPhase& governing_phase(const DcfrSchedule& schedule, uint64_t s) {
  if (schedule.empty()) internal_error("DCFR schedule index out of range: empty schedule");
  for (const DcfrPhase& p : schedule) {
    if (!p.has_end || p.last_iteration >= s) return p;
  }
  return schedule.back();
}

double log_discount_factor(uint64_t s, double a) {
  const double base = static_cast<double>(s);
  const double p = std::pow(base, a);
  // The usual case, evaluated exactly as the definition reads.
  if (std::isnormal(p)) return std::log(p / (1.0 + p));
  if (std::isnan(p)) return p;          // only an unchecked exponent can be NaN
  const double x = a * std::log(base);  // ln p, possibly +-inf for huge |a|
  // p overflowed: ln(p / (1 + p)) = -ln(1 + 1/p), a tiny negative number or -0.
  if (p > 1.0) return -std::log1p(std::exp(-x));
  // p underflowed (subnormal or 0): ln p - ln(1 + p) with ln p = x, clamped so that
  // the running sums stay finite; the factor is exactly 0 either way.
  return std::fmax(x - std::log1p(p), MIN_LOG_DISCOUNT);
}

namespace {

// The two layouts seen by the one extender: how many iterations they cover, room for
// more, and the append of one iteration's logarithms.
struct SplitColumns {
  DiscountTables& t;
  static constexpr bool strategy = false;
  bool well_formed() const { return !t.positive.empty() && t.negative.size() == t.positive.size(); }
  uint64_t size() const { return t.positive.size(); }
  uint64_t max_size() const { return t.positive.max_size(); }
  uint64_t capacity() const { return t.positive.capacity(); }
  void reserve(uint64_t n) {
    t.positive.reserve(n);
    t.negative.reserve(n);
  }
  void append(const LogDiscount& step) {
    t.positive.push_back(t.positive.back() + step.pos);
    t.negative.push_back(t.negative.back() + step.neg);
  }
};

struct RowEntries {
  DiscountLogTable& t;
  static constexpr bool strategy = true;
  bool well_formed() const { return !t.entries.empty(); }
  uint64_t size() const { return t.entries.size(); }
  uint64_t max_size() const { return t.entries.max_size(); }
  uint64_t capacity() const { return t.entries.capacity(); }
  void reserve(uint64_t n) { t.entries.reserve(n); }
  void append(const LogDiscount& step) {
    const LogDiscount& prev = t.entries.back();
    t.entries.push_back(LogDiscount{prev.pos + step.pos, prev.neg + step.neg, prev.strat + step.strat});
  }
};

template <class Columns>
void extend_columns(const DcfrSchedule& schedule, Columns cols, uint64_t t) {
  if (schedule.empty()) internal_error("DCFR schedule index out of range: empty schedule");
  if (!cols.well_formed()) internal_error("discount tables are malformed: lists empty or of different lengths");
  const uint64_t n = cols.size();
  if (t < n) return;
  if (t >= cols.max_size()) internal_error("discount tables cannot cover the requested iteration");
  // Grow geometrically: the solvers extend the tables by one iteration at a time, and
  // an exact reserve would copy the whole table on every call.
  if (t + 1 > cols.capacity()) cols.reserve(std::max<uint64_t>(t + 1, 2 * cols.capacity()));
  for (uint64_t s = n; s <= t; ++s) {
    const DcfrPhase& phase = governing_phase(schedule, s);
    LogDiscount step;
    step.pos = log_discount_factor(s, phase.alpha);
    step.neg = log_discount_factor(s, phase.beta);
    if constexpr (Columns::strategy) {
      const double x = static_cast<double>(s);
      step.strat = std::log(std::pow(x / (x + 1.0), phase.gamma));
    }
    cols.append(step);
  }
}

}  // namespace

void extend_discount_tables(const DcfrSchedule& schedule, DiscountTables& tables, uint64_t t) {
  extend_columns(schedule, SplitColumns{tables}, t);
}

void extend_discount_tables(const DcfrSchedule& schedule, DiscountLogTable& table, uint64_t t) {
  extend_columns(schedule, RowEntries{table}, t);
}

double strategy_power(double b, double gamma) {
  if (gamma == 4.0) return (b * b) * (b * b);
  if (gamma == 2.0) return b * b;
  return std::pow(b, gamma);
}

double discount_factor(uint64_t s, double a) {
  const double p = std::pow(static_cast<double>(s), a);
  if (std::isnormal(p) && std::isfinite(1.0 + p)) return p / (1.0 + p);
  return std::exp(log_discount_factor(s, a));
}

DcfrWeights dcfr_weights(const DcfrSchedule& schedule, uint64_t t, WeightForm form, const DiscountTables* tables) {
  if (schedule.empty()) internal_error("DCFR schedule index out of range: empty schedule");
  if (t == 0) internal_error("discount table index out of range: iteration 0 has no weights");
  const DcfrPhase& phase = governing_phase(schedule, t);
  DcfrWeights w;
  if (form == WeightForm::Plain) {
    const double x = static_cast<double>(t);
    const double pa = std::pow(x, phase.alpha);
    const double pb = std::pow(x, phase.beta);
    w.pos = pa / (pa + 1.0);
    w.neg = pb / (pb + 1.0);
    w.strat = std::pow(x / (x + 1.0), phase.gamma);
    return w;
  }
  if (form == WeightForm::Tables) {
    if (tables == nullptr) internal_error("discount tables missing for weights from the tables");
    check_index(tables->positive, t);
    check_index(tables->negative, t);
    w.pos = std::exp(tables->positive[t] - tables->positive[t - 1]);
    w.neg = std::exp(tables->negative[t] - tables->negative[t - 1]);
  } else {
    // Each factor straight from its formula: recovered as the difference of two
    // running sums of logarithms it would carry their rounding (0.49999999999999906
    // for a factor of exactly 0.5).
    w.pos = discount_factor(t, phase.alpha);
    w.neg = discount_factor(t, phase.beta);
  }
  const double it = static_cast<double>(static_cast<uint32_t>(t));
  w.strat = strategy_power(it / (it + 1.0), schedule.front().gamma);
  return w;
}

void install_schedule(ScheduleState& state, const DcfrSchedule& schedule) {
  if (state.schedule == schedule) return;
  if (schedule.empty()) internal_error("DCFR schedule index out of range: empty schedule");
  state.schedule = schedule;
  state.strategy_gamma = schedule.front().gamma;
  state.discount = DiscountTables{};
}

}  // namespace kv

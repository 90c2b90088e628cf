// The DCFR schedule: phases of discount exponents, their text form, the default
// schedule of a program from its settings, and the discount tables and per-iteration
// weights derived from a schedule.
//
// Discounted CFR multiplies at iteration s the positive regrets by s^a / (1 + s^a),
// the negative regrets by s^b / (1 + s^b) and the strategy sums by (s / (s + 1))^g.
// The discount tables hold running sums of the logarithms of the regret factors,
// so that a node skipped for many iterations is discounted by one exponential of a
// difference.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace kv {

// One phase of a schedule. An endless phase (has_end false) runs to the end of the
// solve; otherwise the phase covers iterations up to and including last_iteration.
struct DcfrPhase {
  bool has_end = false;
  uint64_t last_iteration = 0;  // meaningful only when has_end
  double alpha = 0.0;           // exponent of the positive-regret discount
  double beta = 0.0;            // exponent of the negative-regret discount
  double gamma = 0.0;           // exponent of the strategy-sum weight
};

// Phase equality as the schedule installer sees it: equal exponents as doubles
// (so 0 equals -0 and NaN equals nothing) and equal ends, where two endless phases
// are equal and an endless phase never equals one with an end.
bool operator==(const DcfrPhase& a, const DcfrPhase& b);

// At least one phase. A schedule from parse_dcfr_schedule has an end on every phase
// but the last, none on the last, strictly increasing ends, finite exponents and
// one gamma (bit for bit) shared by all phases.
using DcfrSchedule = std::vector<DcfrPhase>;

// Validation bound on |gamma|. The strategy sums are carried by the closed form
// ((s + 1) / (t + 1))^gamma and the per-iteration weight (t / (t + 1))^gamma. For
// 0 <= s < t <= MAX_SCHEDULE_ITERATIONS these bases lie in [1 / 10,000,001, 1), and
// 10,000,001^40 is about 1e280, so with |gamma| <= 40 every such factor and its
// reciprocal is a positive, finite, normal double (at |gamma| = 44 the small end
// already falls below the normal range, at 44.04 the large end overflows).
inline constexpr double MAX_STRATEGY_GAMMA = 40.0;
inline constexpr uint64_t MAX_SCHEDULE_ITERATIONS = 10'000'000;
// No schedule has more phases: a solve runs at most MAX_SCHEDULE_ITERATIONS
// iterations, and the phases are searched at every new iteration.
inline constexpr std::size_t MAX_SCHEDULE_PHASES = 1'000;

// Logarithms of regret discount factors below this value are stored as this value:
// exp of anything below about -745 is exactly 0 in double precision, and every
// table entry is at most 0, so the clamp changes no factor while keeping the running
// sums finite for any finite exponent.
inline constexpr double MIN_LOG_DISCOUNT = -1000.0;

// Reads a schedule text: phases "alpha:beta:gamma[@last_iteration]" joined by ">",
// white space ignored around the whole text, each phase, each number and the end.
// Every failure is "DCFR schedule '{}': {}" with the text exactly as passed in and
// one of these messages (first faulty phase decides; within a phase: shape, the
// three numbers, the end, finiteness, gamma range); the phase count is checked
// before any phase:
//   "a schedule has at most 1000 phases; this one has {}"  (the phase count)
//   "each phase is alpha:beta:gamma[@last_iteration]"
//   "not numbers in '{}'"                       (the trimmed phase with its end)
//   "phase ends must be >= 1 and increasing"
//   "exponents must be finite"
//   "phase {}: gamma {} is too large: the strategy weights cannot be represented"
//                                   (1-based phase number, gamma as printed below)
//   "the last phase runs to the end (no @last_iteration)"
//   "every phase but the last needs @last_iteration"
//   "phase ends must be >= 1 and increasing"    (ends not strictly increasing)
//   "every phase must share one gamma: kestrivane carries strategy sums by the
//    closed form ((s+1)/(t+1))^gamma, which holds for one gamma only"
std::expected<DcfrSchedule, std::string> parse_dcfr_schedule(std::string_view text);

// Each phase as "{}:{}:{}" (format_schedule_number) plus "@{}" when it has an end.
std::vector<std::string> format_dcfr_phases(const std::vector<DcfrPhase>& phases);
// The phases joined by ">"; parse_dcfr_schedule reads it back to the same phases.
std::string format_dcfr_schedule(const DcfrSchedule& schedule);
// 0 and -0 as "0" and "-0"; 1e-4 <= |x| < 1e16 as the shortest plain decimal;
// otherwise the shortest round-trip digits in scientific form with a signed exponent
// of at least two digits (9e-05, 1.5e-07, 1e+16, 1e+100). NaN and infinities, which
// only an unchecked default schedule can hold, print as NaN, inf and -inf.
std::string format_schedule_number(double x);

// The raw values of the variables a program's default schedule comes from (nothing
// when a variable is unset).
struct ScheduleVariables {
  std::optional<std::string> schedule;  // the program's schedule variable
  std::optional<std::string> alpha;     // KESTRIVANE_ALPHA
  std::optional<std::string> beta;      // KESTRIVANE_BETA
  std::optional<std::string> gamma;     // KESTRIVANE_GAMMA
};

// What sets one program's schedule variable apart.
struct ScheduleSource {
  const char* variable = "";    // its name, which also leads its error text and its note
  bool note_line_feed = false;  // whether the note carries its own line feed
};
inline constexpr ScheduleSource HEADS_UP_SCHEDULE_SOURCE{"KESTRIVANE_SCHEDULE", true};
inline constexpr ScheduleSource THREE_WAY_SCHEDULE_SOURCE{"KESTRIVANE_MW_SCHEDULE", false};

// The exponents' values when their variables are unset or unusable.
inline constexpr double DEFAULT_ALPHA = 1.2;
inline constexpr double DEFAULT_BETA = 0.4;
inline constexpr double DEFAULT_GAMMA = 4.0;

// One endless phase.
DcfrSchedule single_phase_schedule(double alpha, double beta, double gamma);
// The schedule of both programs when no variable says otherwise: 1.2:0.4:4.
inline DcfrSchedule default_exponent_schedule() {
  return single_phase_schedule(DEFAULT_ALPHA, DEFAULT_BETA, DEFAULT_GAMMA);
}

// The four variables of a program through a lookup.
ScheduleVariables read_schedule_variables(const ScheduleSource& source, const SettingLookup& lookup);

struct VariableSchedule {
  DcfrSchedule schedule;
  // When the schedule variable gives the schedule and any of the three exponent
  // variables is present (also empty): "note: {variable} ({schedule}) replaces
  // {names present, joined by ", "}", plus a line feed when the source says so.
  std::optional<std::string> note;
};

// A program's default schedule from its variables' values:
//   the schedule variable when set, valid UTF-8 and not blank: its value parsed as a
//     schedule text; failure "{variable}: {parser's message}";
//   otherwise one endless phase of KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA
//     (each under setting_f64, else DEFAULT_ALPHA/BETA/GAMMA), which must pass the
//     checks of a schedule text; failure "KESTRIVANE_ALPHA, KESTRIVANE_BETA,
//     KESTRIVANE_GAMMA: {parser's message}".
// When the variables are read is the caller's choice: the heads-up program reads them
// once at start, the three-way program afresh wherever it needs the schedule.
std::expected<VariableSchedule, std::string> schedule_from_variables(const ScheduleVariables& variables,
                                                                     const ScheduleSource& source);

// Running sums of the logarithms of the regret discount factors: entry 0 is 0 and
// entry s adds the factor of iteration s. A fresh pair is [0], [0]; a pair of
// length n + 1 covers iterations up to n.
struct DiscountTables {
  std::vector<double> positive{0.0};  // from alpha
  std::vector<double> negative{0.0};  // from beta
};

// The phase that governs iteration s: the first whose end is absent or at least s,
// else the last. The schedule must not be empty.
const DcfrPhase& governing_phase(const DcfrSchedule& schedule, uint64_t s);

// ln(s^a / (1 + s^a)) for iteration s >= 1: the naive formula where s^a is a normal
// double, a stable form where it overflows or underflows, never below
// MIN_LOG_DISCOUNT. Finite for every finite a.
double log_discount_factor(uint64_t s, double a);

// Running sums of the logarithms of all three factors in one list; entry 0 is
// (0, 0, 0) and the table covers iterations 0..size()-1. A node last updated at
// iteration L and next updated at t is discounted by exp(entry[t-1] - entry[L]) per
// component. The strategy column adds ln((s / (s + 1))^gamma) of the phase governing s.
struct LogDiscount {
  double pos = 0.0;
  double neg = 0.0;
  double strat = 0.0;
  bool operator==(const LogDiscount&) const = default;
};
struct DiscountLogTable {
  std::vector<LogDiscount> entries{LogDiscount{}};
};

// The one extender of both table layouts: appends the entries of the iterations the
// table does not cover yet, up to and including t (nothing when it does), each under
// the phase governing its iteration. The regret columns add log_discount_factor; the
// two layouts give the same regret sums bit for bit.
void extend_discount_tables(const DcfrSchedule& schedule, DiscountTables& tables, uint64_t t);
void extend_discount_tables(const DcfrSchedule& schedule, DiscountLogTable& table, uint64_t t);

// The three factors of one iteration t.
struct DcfrWeights {
  double pos = 0.0;    // positive-regret discount
  double neg = 0.0;    // negative-regret discount
  double strat = 0.0;  // strategy-sum weight (t / (t + 1))^gamma
};

// How dcfr_weights evaluates the factors. For ordinary exponents the forms agree in
// value but not always in the last bits (and where a power leaves the normal range
// only Tables and Guarded stay finite); each program's results are pinned to its own
// form, so both stay.
enum class WeightForm {
  // The regret factors as exp of the difference of two running sums of `tables`,
  // which must cover t; strategy_power of (t / (t + 1)) with t taken as 32 bits and
  // the first phase's gamma. The factors the heads-up solvers apply (their walks read
  // the same tables).
  Tables,
  // Each regret factor from discount_factor (as written where s^a is a normal double,
  // else through log_discount_factor); the strategy weight as in Tables. What the
  // heads-up program lists.
  Guarded,
  // Each factor as written: t^a / (t^a + 1), t^b / (t^b + 1) and
  // std::pow(t / (t + 1), gamma) of the phase governing t. What the three-way solver
  // applies.
  Plain,
};

// The weights of iteration t >= 1. Iteration 0, an empty schedule, or Tables without
// tables covering t is a broken invariant.
DcfrWeights dcfr_weights(const DcfrSchedule& schedule, uint64_t t, WeightForm form,
                         const DiscountTables* tables = nullptr);
// The regret discount s^a / (1 + s^a) of iteration s >= 1, evaluated as written where
// s^a is a normal double (so a factor of one half is exactly 0.5), else from
// log_discount_factor.
double discount_factor(uint64_t s, double a);

// (b)^gamma with the fixed evaluation order used for strategy-sum factors:
// (b * b) * (b * b) for gamma exactly 4, b * b for gamma exactly 2, else std::pow.
double strategy_power(double b, double gamma);

// The schedule state a solver embeds.
struct ScheduleState {
  DcfrSchedule schedule;        // the installed schedule
  double strategy_gamma = 0.0;  // the first phase's gamma
  DiscountTables discount;      // tables of the installed schedule
};

// Does nothing when the installed schedule equals `schedule` phase by phase;
// otherwise copies it, takes the first phase's gamma and resets both tables to [0].
void install_schedule(ScheduleState& state, const DcfrSchedule& schedule);

}  // namespace kv

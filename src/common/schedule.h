// The DCFR schedule: phases of discount exponents, their text form, the default
// schedule of the heads-up program, and the discount tables and per-iteration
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
// parse_dcfr_schedule, and a phase whose alpha is negative refused as well: what the
// set_dcfr_schedule verbs accept for a solve.
std::expected<DcfrSchedule, std::string> parse_solving_schedule(std::string_view text);

// Each phase as "{}:{}:{}" (format_schedule_number) plus "@{}" when it has an end.
std::vector<std::string> format_dcfr_phases(const std::vector<DcfrPhase>& phases);
// The phases joined by ">"; parse_dcfr_schedule reads it back to the same phases.
std::string format_dcfr_schedule(const DcfrSchedule& schedule);
// 0 and -0 as "0" and "-0"; 1e-4 <= |x| < 1e16 as the shortest plain decimal;
// otherwise the shortest round-trip digits in scientific form with a signed exponent
// of at least two digits (9e-05, 1.5e-07, 1e+16, 1e+100). NaN and infinities, which
// only an unchecked default schedule can hold, print as NaN, inf and -inf.
std::string format_schedule_number(double x);

// KESTRIVANE_SCHEDULE, read afresh on each call: no schedule when the variable is
// unset, not valid UTF-8 or blank; otherwise the parsed schedule, or the error text
// "KESTRIVANE_SCHEDULE: {}" holding the parser's message.
std::expected<std::optional<DcfrSchedule>, std::string> read_schedule_env();

// What default_schedule builds, without caching and without writing anything: the
// schedule of KESTRIVANE_SCHEDULE when set (and `note` receives the note line, with
// its line feed, when any of KESTRIVANE_ALPHA/BETA/GAMMA is present as well; empty
// otherwise), else one endless phase from setting_alpha/beta/gamma taken as read.
std::expected<DcfrSchedule, std::string> schedule_from_environment(std::string& note);

// The start-up check of the schedule environment: KESTRIVANE_SCHEDULE as
// read_schedule_env reads it, or, when that gives no schedule, the phase of
// KESTRIVANE_ALPHA, KESTRIVANE_BETA and KESTRIVANE_GAMMA (as the settings read them)
// under the same checks as a schedule text: "KESTRIVANE_ALPHA, KESTRIVANE_BETA,
// KESTRIVANE_GAMMA: {}" with the parser's message.
std::expected<void, std::string> check_schedule_environment();

// The process-wide default schedule of the heads-up program, built once at first use
// (writing the note of schedule_from_environment to standard error, once) and kept.
// An invalid KESTRIVANE_SCHEDULE at that point is a broken invariant (the command
// loop refuses it at start-up).
const DcfrSchedule& default_schedule();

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

// Extends both lists so that they cover iteration t (nothing when they already do),
// each new entry under the phase governing its iteration.
void extend_discount_tables(const DcfrSchedule& schedule, std::vector<double>& positive, std::vector<double>& negative,
                            uint64_t t);
void extend_discount_tables(const DcfrSchedule& schedule, DiscountTables& tables, uint64_t t);

// The three factors of one iteration t.
struct DcfrWeights {
  double pos = 0.0;    // positive-regret discount
  double neg = 0.0;    // negative-regret discount
  double strat = 0.0;  // strategy-sum weight (t / (t + 1))^gamma
};

// The weights of iteration t >= 1 from tables covering t; gamma is the first phase's.
// Iteration 0 or one the tables do not cover is a broken invariant.
DcfrWeights dcfr_weights(const DiscountTables& tables, const DcfrSchedule& schedule, uint64_t t);
// The regret discount s^a / (1 + s^a) of iteration s >= 1, evaluated as written where
// s^a is a normal double (so a factor of one half is exactly 0.5), else from
// log_discount_factor.
double discount_factor(uint64_t s, double a);
// The weights of iterations 1..t (entry i - 1 for iteration i), each factor computed
// from its formula (discount_factor, strategy_power) rather than from the tables.
std::vector<DcfrWeights> dcfr_weights_upto(const DcfrSchedule& schedule, uint64_t t);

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

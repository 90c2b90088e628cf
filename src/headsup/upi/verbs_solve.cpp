// The verb go: the timed solve in batches with its progress, stop and checkpoint
// files, and the stepped solve of an exact number of iterations.
#include "headsup/upi/verbs_solve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/settings.h"
#include "common/text.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/dcfr/run.h"
#include "headsup/dcfr/run_loop.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_solver.h"
#include "headsup/upi/finish_plan.h"
#include "headsup/upi/solve_batches.h"
#include "headsup/upi/solve_files.h"
#include "headsup/upi/verbs_finish.h"

namespace kv {

namespace {

constexpr double MAX_SECONDS = 1e9;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

double seconds_between(uint64_t from_nanos, uint64_t to_nanos) {
  return to_nanos > from_nanos ? static_cast<double>(to_nanos - from_nanos) / 1e9 : 0.0;
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The report line of a solve cut at the iteration cap.
std::string iteration_cap_line() {
  return "stopped: the solve reached " + fmt_u64(MAX_TOTAL_ITERATIONS) + " iterations, the most any save can hold";
}

// The solver in the slot, of either engine (callers have refused an empty slot).
struct SlotSolver {
  DepthSolver* depth = nullptr;
  StreetSolver* street = nullptr;
  uint64_t iteration() const { return depth != nullptr ? depth->iteration() : street->iteration; }
};

SlotSolver slot_solver(HeadsUpSession& session) {
  SlotSolver s{session.tree.depth(), session.tree.street()};
  if (s.depth == nullptr && s.street == nullptr) internal_error("go: the tree slot holds no solver");
  return s;
}

bool cap_reached(const SlotSolver& s) {
  return s.depth != nullptr ? iteration_cap_reached(*s.depth) : s.street->iteration >= MAX_TOTAL_ITERATIONS;
}

// Runs n street iterations, none numbered above MAX_TOTAL_ITERATIONS.
void run_street_batch(StreetSolver& s, uint64_t n) {
  const uint64_t room = s.iteration < MAX_TOTAL_ITERATIONS ? MAX_TOTAL_ITERATIONS - s.iteration : 0;
  run_street_iterations(s, std::min(n, room), street_phase_times_setting(platform::environment_value));
}

// One batch of a timed solve. The depth engine tests the checks after every
// iteration and may end the batch early; the street engine runs the whole batch and
// the checks are tested once after it.
StopReason run_batch(const SlotSolver& s, uint64_t n, const StopChecks& checks) {
  if (s.depth != nullptr) return run_until_stop(*s.depth, n, checks);
  run_street_batch(*s.street, n);
  // The progress file is rewritten after every batch anyway: it must not hide a due
  // checkpoint or the deadline.
  StopChecks after = checks;
  after.progress.reset();
  const StopReason reason = evaluate_stop_checks(after);
  if (reason == StopReason::Count && cap_reached(s)) return StopReason::IterationCap;
  return reason;
}

// What a batch's measurements give the report.
struct Measures {
  double exploitability = 0.0;
  double value_oop = 0.0;
  double value_ip = 0.0;
  uint64_t iterations = 0;
  std::optional<std::pair<double, double>> best_responses;
};

// Measures the solver: the exploitability with both players' values (on the depth
// engine from one walk per player, so its whole time is check time; on the street
// engine only the exploitability's), then the iteration count.
Measures measure(const SlotSolver& engine, uint64_t& check_nanos) {
  Measures m;
  const uint64_t t = platform::monotonic_nanos();
  if (const StreetSolver* street = engine.street) {
    m.exploitability = street_exploitability(*street);
    check_nanos += platform::monotonic_nanos() - t;
    m.value_oop = street_ev(*street, 0);
    m.value_ip = street_ev(*street, 1);
    m.iterations = street->iteration;
    return m;
  }
  const DepthSolver& solver = *engine.depth;
  // A solve measures itself after every batch, each time under a new change counter:
  // entries its walks left in the value cache would never be read.
  const ValueCachePause pause(solver);
  const ExploitabilityReport report = exploitability_and_values(solver);
  check_nanos += platform::monotonic_nanos() - t;
  m.exploitability = report.exploitability;
  m.best_responses = report.best_responses;
  if (report.values) std::tie(m.value_oop, m.value_ip) = *report.values;
  m.iterations = solver.iteration();
  return m;
}

// Whether every measured value is a number: inputs that overflow the solver's sums
// show here first, and no solve goes on from there.
bool all_finite(const Measures& m) {
  if (!std::isfinite(m.exploitability) || !std::isfinite(m.value_oop) || !std::isfinite(m.value_ip)) return false;
  return !m.best_responses || (std::isfinite(m.best_responses->first) && std::isfinite(m.best_responses->second));
}

// The report line of a solve stopped because its values stopped being numbers.
constexpr const char* NOT_FINITE_LINE = "stopped: the solve's values are no longer finite numbers";

// Lines 1 to 8 of a report: "SOLVER: started" to "iterations: {}".
Lines report_head(double running, double solve, double check, const Measures& m, int exploitability_decimals) {
  return Lines{
      "SOLVER: started",
      "running time: " + fmt_fixed(running, 3),
      "solve time: " + fmt_fixed(solve, 3),
      "convergence checks: " + fmt_fixed(check, 3),
      "EV OOP: " + fmt_fixed(m.value_oop, 4),
      "EV IP: " + fmt_fixed(m.value_ip, 4),
      "Exploitable for: " + fmt_fixed(m.exploitability, exploitability_decimals),
      "iterations: " + fmt_u64(m.iterations),
  };
}

// Writes the progress line of the measurements when a progress path is set, and
// notes the time of the write in the checks. A write that cannot be made is skipped
// (the previous line, or the directory, FIFO, device or socket at the path, stays).
void write_progress(StopChecks& checks, const Measures& m, uint64_t start) {
  if (!checks.progress) return;
  const uint64_t now = platform::monotonic_nanos();
  checks.progress->last_write_nanos = now;
  const std::string& path = checks.progress->path;
  if (path.empty()) return;  // measuring only
  (void)write_progress_file(path, m.iterations, m.exploitability, m.value_oop, m.value_ip, seconds_between(start, now));
}

// The checks of a solve: the stop file and the progress file when a progress path is
// set; the request file only when asked for (the timed form).
StopChecks solve_checks(const SolveFiles& files, uint64_t start, bool with_request) {
  StopChecks checks;
  if (with_request) checks.checkpoint_request_file = files.request_path;
  checks.stop_file = files.stop_path;
  if (files.progress_path) checks.progress = ProgressCheck{*files.progress_path, start};
  checks.last_checkpoint_nanos = start;
  return checks;
}

// Why a timed solve stopped.
enum class Stop : uint8_t { Accuracy, Deadline, Request, IterationCap, NotFinite };

Reply run_timed_solve(HeadsUpSession& session, std::string_view verb, double seconds,
                      const std::optional<FinishPlan>& plan) {
  // A negative limit runs as 0: the deadline is the start and one iteration runs.
  double limit = std::isnan(seconds) ? MAX_SECONDS : std::clamp(seconds, 0.0, MAX_SECONDS);
  const uint64_t deadline = add_saturating(platform::monotonic_nanos(), saturating_u64(limit * 1e9));
  if (session.tree.empty()) return fail("no tree");
  const SlotSolver solver = slot_solver(session);

  const uint64_t start = platform::monotonic_nanos();
  const SolveFiles files = prepare_solve_files(session);
  StopChecks checks = solve_checks(files, start, true);
  checks.deadline_nanos = deadline;
  checks.checkpoint_interval = session.checkpoint_every;

  const uint32_t delay = saturating_u32(session.settings.engine.avg_delay);
  uint64_t planned = 0;
  uint64_t check_nanos = 0;
  SolveHistory history;
  Measures last;
  Stop stop = Stop::Deadline;
  std::optional<std::string> finish_line;
  for (;;) {
    const uint64_t batch = batch_size(planned, delay, session.accuracy, history);
    // The batch says why it ended; the stop rules below act on that, so no file is
    // looked at twice.
    const StopReason reason = run_batch(solver, batch, checks);

    last = measure(solver, check_nanos);
    history.push_back({last.iterations, last.exploitability});
    write_progress(checks, last, start);
    if (!all_finite(last)) {
      stop = Stop::NotFinite;
      break;
    }

    const CheckpointDue due = checkpoint_due(reason);
    if (due.due) {
      // A checkpoint that cannot be written ends the go; the iterations stay in the
      // solver for the next one.
      if (auto written = write_solve_checkpoint(session); !written) return fail(std::move(written.error()));
      checks.last_checkpoint_nanos = platform::monotonic_nanos();
      if (due.requested) {
        remove_file_quietly(*files.request_path);
        const uint64_t end = platform::monotonic_nanos();
        const double running = seconds_between(start, end);
        const double check = static_cast<double>(check_nanos) / 1e9;
        Lines report = report_head(running, running - check, check, last, 4);
        report.push_back("checkpointed: " + *session.checkpoint_path);
        report.push_back("SOLVER: stopped");
        session.solve_report.lines = std::move(report);
        return ok_reply(verb);
      }
    }

    if (reason == StopReason::StopFile) {
      stop = Stop::Request;
    } else if (session.accuracy >= last.exploitability) {
      stop = Stop::Accuracy;
    } else if (reason == StopReason::Deadline || platform::monotonic_nanos() >= deadline) {
      stop = Stop::Deadline;
    } else if (cap_reached(solver)) {
      stop = Stop::IterationCap;
    } else {
      planned = add_saturating(planned, batch);
      continue;
    }
    // The finish pass; a solve whose target it missed goes on while time is left, and
    // the plan runs again at the next stop.
    auto pass = run_finish_pass(session.tree, plan);
    if (!pass) return fail(std::move(pass.error()));
    if (*pass) {
      last = measure(solver, check_nanos);
      if (stop == Stop::Accuracy && last.exploitability > session.accuracy && platform::monotonic_nanos() < deadline) {
        history.push_back({last.iterations, last.exploitability});
        planned = add_saturating(planned, batch);
        continue;
      }
      finish_line = std::move(**pass);
    }
    break;
  }

  const double running = seconds_between(start, platform::monotonic_nanos());
  const double check = static_cast<double>(check_nanos) / 1e9;
  Lines report = report_head(running, running - check, check, last, 4);
  if (stop == Stop::Request) {
    report.push_back("stopped: by request");
    remove_file_quietly(*files.stop_path);
  } else if (stop == Stop::IterationCap) {
    report.push_back(iteration_cap_line());
  } else if (stop == Stop::NotFinite) {
    report.push_back(NOT_FINITE_LINE);
  }
  if (finish_line) report.push_back(std::move(*finish_line));
  report.push_back("SOLVER: stopped");
  session.solve_report.lines = std::move(report);
  return ok_reply(verb);
}

// What a stepped go found out before its closing measurement.
struct StepOutcome {
  uint64_t check_nanos = 0;  // measurements during the run
  bool by_request = false;
  bool broke_down = false;
  bool capped = false;
  std::optional<std::string> finish_line;
};

// The closing measurement of a stepped go and its report. `elapsed_nanos` is the time
// the go took before this measurement; the measurement's own time is added to the
// running time and to the check time. With `checks` the progress file is rewritten
// (start: the go's start); a progress path that names a directory, FIFO, device or
// socket is the error.
std::expected<Lines, std::string> step_report(const SlotSolver& engine, StepOutcome o, uint64_t elapsed_nanos,
                                              StopChecks* checks, uint64_t start) {
  const uint64_t t1 = platform::monotonic_nanos();
  const Measures m = measure(engine, o.check_nanos);
  if (checks != nullptr) write_progress(*checks, m, start);
  const double running = static_cast<double>(elapsed_nanos) / 1e9 + seconds_between(t1, platform::monotonic_nanos());
  const double check = static_cast<double>(o.check_nanos) / 1e9;

  Lines report = report_head(running, running - check, check, m, 6);
  if (m.best_responses) {
    report.push_back("Best response OOP: " + fmt_fixed(m.best_responses->first, 6));
    report.push_back("Best response IP: " + fmt_fixed(m.best_responses->second, 6));
  }
  if (o.by_request) {
    report.push_back("stopped: by request");
  } else if (o.broke_down || !all_finite(m)) {
    report.push_back(NOT_FINITE_LINE);
  } else if (o.capped) {
    report.push_back(iteration_cap_line());
  }
  if (o.finish_line) report.push_back(std::move(*o.finish_line));
  report.push_back("SOLVER: stopped");
  return report;
}

// The stepped solve: exactly n iterations unless the stop file ends it first, the
// progress file rewritten as in the timed form (with a measurement whenever it is
// due), and every second the verb takes accounted for in the report. On the depth
// engine without a progress file the closing measurement waits until the report is
// read or the solver is about to change: a go that the next go follows unread costs
// its iterations only.
Reply run_step_solve(HeadsUpSession& session, std::string_view verb, uint64_t n,
                     const std::optional<FinishPlan>& plan) {
  if (session.tree.empty()) return fail("no tree");
  const SlotSolver engine = slot_solver(session);

  const uint64_t t0 = platform::monotonic_nanos();
  const SolveFiles files = prepare_solve_files(session);
  StopChecks checks = solve_checks(files, t0, false);
  StepOutcome outcome;
  // Without a progress file the run is still measured every 5 s or so (with an empty
  // path, nothing is written): a solve whose values stop being numbers ends there.
  const bool progress_file = checks.progress.has_value();
  if (!checks.progress) checks.progress = ProgressCheck{std::string(), t0};
  const uint64_t before = engine.iteration();
  if (engine.street != nullptr) {
    // The street engine runs the whole count in one call, without checks.
    run_street_batch(*engine.street, n);
  }
  if (engine.depth != nullptr) discard_derived_values(*engine.depth);
  while (engine.depth != nullptr) {
    DepthSolver& solver = *engine.depth;
    const uint64_t done = solver.iteration() - before;
    const StopReason reason = run_until_stop(solver, n - done, checks);
    if (reason == StopReason::StopFile) {
      outcome.by_request = true;
      break;
    }
    if (reason != StopReason::Progress || solver.iteration() - before >= n) break;
    const Measures m = measure(engine, outcome.check_nanos);
    write_progress(checks, m, t0);
    if (!all_finite(m)) {
      outcome.broke_down = true;
      break;
    }
  }
  auto pass = run_finish_pass(session.tree, plan);
  if (!pass) return fail(std::move(pass.error()));
  if (*pass) outcome.finish_line = std::move(**pass);
  // Cut short when the count would have carried the solve past the cap.
  outcome.capped = !outcome.by_request && !outcome.broke_down && engine.iteration() - before < n && cap_reached(engine);
  if (outcome.by_request) remove_file_quietly(*files.stop_path);

  if (engine.depth != nullptr && !progress_file) {
    const uint64_t elapsed = platform::monotonic_nanos() - t0;
    session.pending_report = PendingReport{
        .solver = engine.depth, .change_counter = engine.depth->change_counter(), .form = [engine, outcome, elapsed] {
          return *step_report(engine, outcome, elapsed, nullptr, 0);
        }};
    session.solve_report.lines.clear();
    return ok_reply(verb);
  }
  session.pending_report.reset();
  auto report = step_report(engine, std::move(outcome), platform::monotonic_nanos() - t0, &checks, t0);
  if (!report) return fail(std::move(report.error()));
  session.solve_report.lines = std::move(*report);
  return ok_reply(verb);
}

}  // namespace

void settle_solve_report(HeadsUpSession& session) {
  if (!session.pending_report) return;
  PendingReport pending = std::move(*session.pending_report);
  session.pending_report.reset();
  // The dispatcher forms the report before any verb that could replace or change the
  // solver; only a failure that freed the tree (out of memory) takes the solver away,
  // and the report goes with it.
  const DepthSolver* s = session.tree.depth();
  if (s == nullptr || s != pending.solver) return;
  if (s->change_counter() != pending.change_counter) {
    internal_error("a solve report waited for its measurement while the solver changed");
  }
  session.solve_report.lines = pending.form();
}

const std::vector<std::string>& kept_solve_report(HeadsUpSession& session) {
  settle_solve_report(session);
  return session.solve_report.lines;
}

// go [<seconds>] | go <n> step: solves the tree, timed (until the accuracy target, the
// deadline or a request) or for exactly n iterations; keeps the report for calc_results.
KV_VERB(verb_go) {
  const std::vector<std::string_view> tokens = split_ws(args);
  std::expected<double, std::string> number =
      tokens.empty() ? std::expected<double, std::string>(std::numeric_limits<double>::infinity())
                     : parse_f64(tokens[0]);
  // A KESTRIVANE_FINISH that does not parse fails every go before any iteration.
  auto plan = session_finish_plan(session);
  if (!plan) return fail(std::move(plan.error()));
  const bool step_form = tokens.size() >= 2 && tokens[1].starts_with("step");
  if (step_form) {
    // An unreadable, negative or NaN count would otherwise run without end or run
    // nothing and answer ok: refuse it.
    if (!number) return fail("go: bad step count '" + std::string(tokens[0]) + "': " + number.error());
    if (!(*number >= 0.0))
      return fail("go: bad step count '" + std::string(tokens[0]) + "': the count must be 0 or more");
    // A stepped go without a finish plan on a tree always replaces the report (nothing
    // after its first iteration can fail): a report still waiting for its measurement
    // is dropped unread. Every other go may fail after changing the solver and must
    // leave the report as it was, so that report is formed first.
    if (!*plan && !session.tree.empty()) {
      session.pending_report.reset();
    } else {
      settle_solve_report(session);
    }
    return run_step_solve(session, verb, saturating_u64(*number), *plan);
  }
  // A time that does not parse (go abc, go step) is a typo, not a solve without a
  // deadline: only go with no argument runs without one.
  if (!number) return fail("go: bad time limit '" + std::string(tokens[0]) + "': " + number.error());
  settle_solve_report(session);
  return run_timed_solve(session, verb, *number, *plan);
}

}  // namespace kv

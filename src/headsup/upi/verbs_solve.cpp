// The verb go: the timed solve in batches with its progress, stop and checkpoint
// files, and the stepped solve of an exact number of iterations.
#include "headsup/upi/verbs_solve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/text.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/dcfr/run.h"
#include "headsup/upi/finish_plan.h"
#include "headsup/upi/solve_batches.h"
#include "headsup/upi/solve_files.h"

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

// Finish plans are not wired into this build: with a plan in force, go refuses before
// solving rather than solve and skip the finish (an empty slot still answers no tree).
std::expected<void, std::string> refuse_plan_in_force(const HeadsUpSession& session,
                                                      const std::optional<FinishPlan>& plan) {
  if (plan && !session.tree.empty())
    return fail("go: finish plans are not available yet (set_finish off to solve without one)");
  return {};
}

// The depth solver in the slot (callers have refused an empty slot).
DepthSolver& slot_solver(HeadsUpSession& session) {
  if (DepthSolver* s = session.tree.depth()) return *s;
  // Street engine: run_street_iterations / street_exploitability / street_ev.
  internal_error("go: the street engine is not wired into the tree slot");
}

// What a batch's measurements give the report.
struct Measures {
  double exploitability = 0.0;
  double value_oop = 0.0;
  double value_ip = 0.0;
  uint64_t iterations = 0;
};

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

// Why a timed solve stopped.
enum class Stop : uint8_t { Accuracy, Deadline, Request, IterationCap };

Reply run_timed_solve(HeadsUpSession& session, std::string_view verb, double seconds) {
  // A negative limit runs as 0: the deadline is the start and one iteration runs.
  double limit = std::isnan(seconds) ? MAX_SECONDS : std::clamp(seconds, 0.0, MAX_SECONDS);
  const uint64_t deadline = add_saturating(platform::monotonic_nanos(), saturating_u64(limit * 1e9));
  if (session.tree.empty()) return fail("no tree");
  DepthSolver& solver = slot_solver(session);

  const uint64_t start = platform::monotonic_nanos();
  const SolveFiles files = prepare_solve_files(session);
  StopChecks checks;
  checks.checkpoint_request_file = files.request_path;
  checks.stop_file = files.stop_path;
  if (files.progress_path) checks.progress = ProgressCheck{*files.progress_path, start};
  checks.deadline_nanos = deadline;
  checks.checkpoint_interval = session.checkpoint_every;
  checks.last_checkpoint_nanos = start;

  const uint32_t delay = saturating_u32(setting_avg_delay());
  uint64_t planned = 0;
  uint64_t check_nanos = 0;
  SolveHistory history;
  Measures last;
  bool checkpoint_skipped = false;
  Stop stop = Stop::Deadline;
  for (;;) {
    const uint64_t batch = batch_size(planned, delay, session.accuracy, history);
    run_until_stop(solver, batch, checks);

    const uint64_t t = platform::monotonic_nanos();
    last.exploitability = exploitability(solver).exploitability;
    check_nanos += platform::monotonic_nanos() - t;
    last.value_oop = root_ev(solver, 0);
    last.value_ip = root_ev(solver, 1);
    last.iterations = solver.iteration;
    history.push_back({last.iterations, last.exploitability});

    const uint64_t measured = platform::monotonic_nanos();
    if (checks.progress) {
      checks.progress->last_write_nanos = measured;
      write_progress_file(checks.progress->path, last.iterations, last.exploitability, last.value_oop,
                          last.value_ip, seconds_between(start, measured));
    }

    const CheckpointDue due = checkpoint_due(files.request_path, checks.checkpoint_interval,
                                             checks.last_checkpoint_nanos, platform::monotonic_nanos());
    if (due.due) {
      std::expected<CheckpointOutcome, std::string> written = write_solve_checkpoint(session);
      if (!written) return fail(std::move(written.error()));
      // A skipped checkpoint also restarts the interval: otherwise every later batch
      // would end after one iteration on the interval check.
      checks.last_checkpoint_nanos = platform::monotonic_nanos();
      if (*written == CheckpointOutcome::Skipped) checkpoint_skipped = true;
      if (due.requested) {
        remove_file_quietly(*files.request_path);
        const uint64_t end = platform::monotonic_nanos();
        const double running = seconds_between(start, end);
        const double check = static_cast<double>(check_nanos) / 1e9;
        Lines report = report_head(running, running - check, check, last, 4);
        if (*written == CheckpointOutcome::Written)
          report.push_back("checkpointed: " + *session.checkpoint_path);
        else
          report.push_back(CHECKPOINT_SKIPPED_LINE);
        report.push_back("SOLVER: stopped");
        session.solve_report.lines = std::move(report);
        return ok_reply(verb);
      }
    }

    const uint64_t now = platform::monotonic_nanos();
    if (files.stop_path && file_present(*files.stop_path)) {
      stop = Stop::Request;
    } else if (session.accuracy >= last.exploitability) {
      stop = Stop::Accuracy;
    } else if (now >= deadline) {
      stop = Stop::Deadline;
    } else if (iteration_cap_reached(solver)) {
      stop = Stop::IterationCap;
    } else {
      planned = add_saturating(planned, batch);
      continue;
    }
    // The finish pass runs here once finish plans are wired (go refuses a plan in
    // force until then), and may send the solve on when the target is still missed.
    break;
  }

  const double running = seconds_between(start, platform::monotonic_nanos());
  const double check = static_cast<double>(check_nanos) / 1e9;
  Lines report = report_head(running, running - check, check, last, 4);
  if (checkpoint_skipped) report.push_back(CHECKPOINT_SKIPPED_LINE);
  if (stop == Stop::Request) {
    report.push_back("stopped: by request");
    remove_file_quietly(*files.stop_path);
  } else if (stop == Stop::IterationCap) {
    report.push_back(iteration_cap_line());
  }
  report.push_back("SOLVER: stopped");
  session.solve_report.lines = std::move(report);
  return ok_reply(verb);
}

Reply run_step_solve(HeadsUpSession& session, std::string_view verb, uint64_t n) {
  if (session.tree.empty()) return fail("no tree");
  DepthSolver& solver = slot_solver(session);

  const uint64_t t0 = platform::monotonic_nanos();
  const uint64_t before = solver.iteration;
  run_steps(solver, n);
  // Cut short when the count would have carried the solve past the cap.
  const bool capped = solver.iteration - before < n && iteration_cap_reached(solver);
  const double running = seconds_between(t0, platform::monotonic_nanos());

  const uint64_t t1 = platform::monotonic_nanos();
  const ExploitabilityReport measured = exploitability(solver);
  const double check = seconds_between(t1, platform::monotonic_nanos());
  Measures m;
  m.exploitability = measured.exploitability;
  m.value_oop = root_ev(solver, 0);
  m.value_ip = root_ev(solver, 1);
  m.iterations = solver.iteration;

  // Iterations and the measuring are both part of a stepped run's reported times.
  Lines report = report_head(running, running, check, m, 6);
  if (measured.best_responses) {
    report.push_back("Best response OOP: " + fmt_fixed(measured.best_responses->first, 6));
    report.push_back("Best response IP: " + fmt_fixed(measured.best_responses->second, 6));
  }
  if (capped) report.push_back(iteration_cap_line());
  report.push_back("SOLVER: stopped");
  session.solve_report.lines = std::move(report);
  return ok_reply(verb);
}

}  // namespace

// go [<seconds>] | go <n> step: solves the tree, timed (until the accuracy target, the
// deadline or a request) or for exactly n iterations; keeps the report for calc_results.
KV_VERB(verb_go) {
  const std::vector<std::string_view> tokens = split_ws(args);
  std::expected<double, std::string> number =
      tokens.empty() ? std::expected<double, std::string>(std::unexpected(std::string(ERR_EMPTY_FLOAT)))
                     : parse_f64(tokens[0]);
  // A KESTRIVANE_FINISH that does not parse fails every go before any iteration.
  auto plan = session_finish_plan(session);
  if (!plan) return fail(std::move(plan.error()));
  const bool step_form = tokens.size() >= 2 && tokens[1].starts_with("step");
  if (step_form) {
    // An unreadable count would otherwise run without end: refuse it.
    if (!number) return fail("go: bad step count '" + std::string(tokens[0]) + "': " + number.error());
    if (auto refused = refuse_plan_in_force(session, *plan); !refused) return fail(std::move(refused.error()));
    return run_step_solve(session, verb, saturating_u64(*number));
  }
  if (auto refused = refuse_plan_in_force(session, *plan); !refused) return fail(std::move(refused.error()));
  return run_timed_solve(session, verb, number ? *number : std::numeric_limits<double>::infinity());
}

}  // namespace kv

// go: N iterations, or a timed solve to the gain target with gain checks spaced by
// iterations_until_check, stopped by the target, the time limit or the step limit.
#include <algorithm>
#include <cmath>
#include <memory>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"
#include "multiway/save/checkpoint.h"
#include "multiway/solver/gain_schedule.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "multiway/upi/saves.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// A number as a debug list prints it: shortest round-trip text, ".0" on whole
// numbers, exponent form below 1e-4 and from 1e16 on, NaN, inf, -inf.
std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return fmt_exact(v);
  std::string s = fmt_f64(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

struct SolveTotals {
  double check_time = 0.0;
  std::shared_ptr<const PlayerGains> gains;  // of the last check
  uint64_t gains_iteration = 0;
};

// Measures every player's gain at the root; the worst one, or the refusal when a gain
// is not a number.
std::expected<double, std::string> gain_check(const ThreeWaySolver& solver, SolveTotals& totals) {
  const double start = platform::monotonic_seconds();
  auto gains = std::make_shared<PlayerGains>(solver_root_gains(solver));
  totals.check_time += platform::monotonic_seconds() - start;
  const std::vector<double>& g = gains->gains;
  if (g.empty() || std::any_of(g.begin(), g.end(), [](double v) { return !std::isfinite(v); })) {
    std::string list = "[";
    for (std::size_t i = 0; i < g.size(); ++i) list += (i ? ", " : "") + debug_number(g[i]);
    return std::unexpected("a gain check measured no number (" + list + "]); stopping");
  }
  const double worst = *std::max_element(g.begin(), g.end());
  totals.gains = std::move(gains);
  totals.gains_iteration = solver.iteration();
  return worst;
}

std::string check_line(uint64_t iteration, double worst) {
  return "check at " + fmt_u64(iteration) + ": worst gain " + fmt_fixed(worst, 6) + " % pot";
}

// No solve runs more iterations: the saves and checkpoints of a longer one are refused
// by their loaders.
constexpr uint64_t MAX_SOLVE_ITERATIONS = 10'000'000;

Reply run_steps(ThreeWaySession& session, uint64_t n) {
  if (n > MAX_SOLVE_ITERATIONS)
    return fail("go: " + fmt_u64(n) + " steps is more than the " + fmt_u64(MAX_SOLVE_ITERATIONS) +
                " iterations a solve may run");
  auto plan = checkpoint_plan(session);
  if (!plan) return fail(plan.error());
  std::optional<double> last_time = session.last_checkpoint_time;
  const double start = platform::monotonic_seconds();
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  ThreeWaySolver& s = **solver;
  if (n > MAX_SOLVE_ITERATIONS - std::min(s.iteration(), MAX_SOLVE_ITERATIONS))
    return fail("go: " + fmt_u64(n) + " steps after the " + fmt_u64(s.iteration()) + " already run is more than the " +
                fmt_u64(MAX_SOLVE_ITERATIONS) + " iterations a solve may run");
  std::vector<std::string> checkpoints;
  if (!*plan) {
    run_solver_iterations(s, n);
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      run_solver_iterations(s, 1);
      if (auto line = checkpoint_if_due(*plan, last_time, s)) checkpoints.push_back(std::move(*line));
    }
  }
  Lines out{"solve time: " + fmt_fixed(platform::monotonic_seconds() - start, 3),
            "iterations: " + fmt_u64(s.iteration())};
  append_checkpoint_report(checkpoints, out);
  session.last_checkpoint_time = last_time;
  return out;
}

}  // namespace

// Iterations in batches, each followed by a gain check, until the worst gain is at
// most the target, the deadline passes or the iteration counter reaches the step
// limit. A failed gain check drops the lines gathered so far and leaves the gains
// cache and the checkpoint time as they were.
Reply solve_to_target(ThreeWaySession& session, double target, double seconds) {
  auto plan = checkpoint_plan(session);
  if (!plan) return fail(plan.error());
  std::optional<double> last_time = session.last_checkpoint_time;
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  ThreeWaySolver& s = **solver;
  // Never past what a checkpoint of the solve can hold.
  const uint64_t step_limit = std::min(session.step_limit, MAX_SOLVE_ITERATIONS);
  const double start = platform::monotonic_seconds();
  const double deadline = start + std::min(seconds, 1e9);
  SolveTotals totals;
  double iteration_time = 0.0;
  uint64_t iterations_run = 0;
  std::vector<GainCheck> history;
  Lines out;
  std::vector<std::string> checkpoints;
  const char* reason = "target reached";
  const auto record_check = [&]() -> std::expected<void, std::string> {
    auto worst = gain_check(s, totals);
    if (!worst) return std::unexpected(worst.error());
    history.push_back(GainCheck{s.iteration(), *worst});
    out.push_back(check_line(s.iteration(), *worst));
    return {};
  };
  if (s.iteration() > 0)
    if (auto c = record_check(); !c) return fail(c.error());
  for (;;) {
    if (!history.empty() && target >= history.back().worst_gain) {
      reason = "target reached";
      break;
    }
    if (s.iteration() >= step_limit) {
      reason = "step limit";
      break;
    }
    if (platform::monotonic_seconds() >= deadline) {
      reason = "time limit";
      break;
    }
    double x = 3.3;
    if (!history.empty() && iterations_run > 0)
      x = (totals.check_time / static_cast<double>(history.size())) /
          (iteration_time / static_cast<double>(iterations_run));
    const uint64_t n = iterations_until_check(s.iteration(), history, target, x);
    const uint64_t batch = std::min(n, step_limit - s.iteration());
    const double batch_start = platform::monotonic_seconds();
    double checkpoint_seconds = 0.0;
    uint64_t ran = 0;
    for (; ran < batch; ++ran) {
      if (platform::monotonic_seconds() >= deadline) break;
      run_solver_iterations(s, 1);
      const double noted = platform::monotonic_seconds();
      if (auto line = checkpoint_if_due(*plan, last_time, s)) {
        checkpoints.push_back(std::move(*line));
        checkpoint_seconds += platform::monotonic_seconds() - noted;
      }
    }
    const double batch_duration = platform::monotonic_seconds() - batch_start;
    if (ran == 0) {
      reason = "time limit";
      break;
    }
    if (auto c = record_check(); !c) return fail(c.error());
    iteration_time += batch_duration - checkpoint_seconds;
    iterations_run += ran;
  }
  out.push_back(std::string("stopped: ") + reason);
  out.push_back("solve time: " + fmt_fixed(platform::monotonic_seconds() - start, 3));
  out.push_back("check time: " + fmt_fixed(totals.check_time, 3));
  out.push_back("iterations: " + fmt_u64(s.iteration()));
  append_checkpoint_report(checkpoints, out);
  if (totals.gains) session.gains_cache = GainsCache{totals.gains_iteration, totals.gains};
  session.last_checkpoint_time = last_time;
  return out;
}

// go <N> steps runs N iterations; go [<secs> [seconds]] solves to the gain target.
KV_MW_VERB(verb_go) {
  if (session.strategies_only)
    return fail(
        "this session holds a strategies-only save: it has no regrets and cannot be solved further "
        "(load_checkpoint continues a build)");
  const std::vector<std::string_view> words = split_ws(rest);
  std::optional<std::string_view> seconds_word;
  if (words.size() >= 2) {
    if (words[1].size() >= 4 && words[1].starts_with("step")) {
      const auto n = parse_u64(words[0]);
      if (!n) return fail("go <N> steps");
      return run_steps(session, *n);
    }
    if (!(words[1].size() >= 3 && words[1].starts_with("sec")))
      return fail("go <N> steps | go [<secs> [seconds]] (to the gain target)");
    seconds_word = words[0];
  } else if (words.size() == 1) {
    seconds_word = words[0];
  }
  double seconds = session.time_limit;
  if (seconds_word) {
    const auto secs = parse_f64(*seconds_word);
    if (!secs || !(*secs > 0.0)) return fail("go <secs>: a positive number of seconds");
    seconds = *secs;
  }
  if (!session.gain_target) return fail("go without a step count needs set_gain_target first");
  return solve_to_target(session, *session.gain_target, seconds);
}

}  // namespace kv::mw

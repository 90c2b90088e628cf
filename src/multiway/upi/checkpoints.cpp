/*
 * Turns the session's checkpoint settings into a plan, runs the due check during a solve, and
 * folds the resulting report lines into one summary. A caller keeps the plan from checkpoint_plan
 * and one last-time value, and passes both to periodic_checkpoint each time a checkpoint may be
 * due. It collects the returned lines and hands them to checkpoint_summary at the end.
 */
#include "multiway/upi/checkpoints.h"

#include "common/numtext.h"
#include "common/platform.h"
#include "multiway/solver/solver.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {
namespace {

// The checkpoint file writer. Three-way checkpoint files are not written by this
// build yet: every due checkpoint reports this failure, so a solve never claims a
// checkpoint it did not write.
std::expected<uint64_t, std::string> write_checkpoint_file(const std::string&, const ThreeWaySolver&) {
  return std::unexpected("three-way checkpoint files are not available yet");
}

}  // namespace

std::expected<std::optional<CheckpointPlan>, std::string> checkpoint_plan(const ThreeWaySession& session) {
  if (!session.checkpoint_path || !session.solver || session.strategies_only) return std::optional<CheckpointPlan>{};
  return std::optional<CheckpointPlan>{CheckpointPlan{*session.checkpoint_path, session.checkpoint_interval}};
}

std::optional<std::string> periodic_checkpoint(const std::optional<CheckpointPlan>& plan,
                                               std::optional<double>& last_time, const ThreeWaySolver& solver) {
  if (!plan) return std::nullopt;
  const double now = platform::monotonic_seconds();
  // With interval 60, a last time of 100 and now 150, 50 < 60, so nothing is due. An interval of 0
  // makes every call due.
  if (last_time && now - *last_time < plan->interval) return std::nullopt;
  auto written = write_checkpoint_file(plan->path, solver);
  // The clock is read again after the write, so the next interval counts from the end of this
  // write, not from its start.
  last_time = platform::monotonic_seconds();
  const std::string it = fmt_u64(solver.iteration());
  if (!written) return "checkpoint FAILED at iteration " + it + ": " + written.error();
  return "checkpoint " + plan->path + ": " + fmt_u64(*written) + " bytes at iteration " + it;
}

std::vector<std::string> checkpoint_summary(const std::vector<std::string>& lines) {
  std::vector<std::string> out, failures;
  uint64_t written = 0;
  const std::string* last = nullptr;
  for (const std::string& l : lines) {
    if (contains_failed(l)) {
      failures.push_back(l);
    } else {
      ++written;
      // last points into lines and is read before return, while lines is still alive. It ends at
      // the last non-failed line in input order.
      last = &l;
    }
  }
  if (written) out.push_back("checkpoints written: " + fmt_u64(written) + " (last: " + *last + ")");
  out.insert(out.end(), failures.begin(), failures.end());
  return out;
}

}  // namespace kv::mw

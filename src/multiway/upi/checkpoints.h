// Periodic checkpoints during go: the plan made from the session's checkpoint
// settings, the step that writes one when it is due, and the summary of a solve's
// checkpoint lines.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "multiway/upi/session.h"

namespace kv::mw {

struct CheckpointPlan {
  std::string path;
  double interval = 0.0;  // seconds; 0 = after every iteration
};

// None without a checkpoint path, a solver, or with a strategies-only save held.
std::expected<std::optional<CheckpointPlan>, std::string> checkpoint_plan(const ThreeWaySession& session);
// Writes a checkpoint when one is due (no plan: never; no last time, or at least the
// interval since it: due) and sets the last time to now whether the write worked or
// not. Returns "checkpoint {}: {} bytes at iteration {}" or "checkpoint FAILED at
// iteration {}: {}", or nothing when none was due.
std::optional<std::string> periodic_checkpoint(const std::optional<CheckpointPlan>& plan,
                                               std::optional<double>& last_time, const ThreeWaySolver& solver);
// "checkpoints written: {} (last: {})" when any was written, then every failure line.
std::vector<std::string> checkpoint_summary(const std::vector<std::string>& lines);

}  // namespace kv::mw

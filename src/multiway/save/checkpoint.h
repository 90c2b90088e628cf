// Checkpoints: everything a three-way solve needs to continue exactly where it
// stopped (iteration count, schedule, sampling, update order and every node's
// regret and strategy-sum rows), written on request and periodically during go, and
// loaded back into a fresh solver of the rebuilt tree.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "multiway/save/container.h"
#include "multiway/solver/solver.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// What go needs to write periodic checkpoints; made once when a solve starts.
struct CheckpointPlan {
  std::string path;
  std::vector<std::string> header_lines;  // kind checkpoint, without "iterations"
  double interval = 0.0;                  // seconds; 0: after every iteration
};

// None without a checkpoint path, without a tree, or beside a strategies-only save;
// else the plan, or the header's refusal (go then fails before any iteration).
std::expected<std::optional<CheckpointPlan>, std::string> checkpoint_plan(const ThreeWaySession& session);
// "a strategies-only save has no regrets to checkpoint", or save_header_lines'.
std::expected<std::vector<std::string>, std::string> checkpoint_header_lines(const ThreeWaySession& session);
// Appends "iterations {}" and writes the checkpoint file; returns its size.
IoResult<uint64_t> write_checkpoint(const std::string& path, const std::vector<std::string>& header_lines,
                                    const ThreeWaySolver& solver);
// The periodic step, run after each iteration of go: writes when no checkpoint time
// is recorded or the interval has passed, then records now (also after a failure).
// Returns "checkpoint {path}: {bytes} bytes at iteration {t}" or
// "checkpoint FAILED at iteration {t}: {error}", or nothing when not due.
std::optional<std::string> checkpoint_if_due(const std::optional<CheckpointPlan>& plan,
                                             std::optional<double>& last_checkpoint_time, const ThreeWaySolver& solver);
// The FAILED lines start with this text.
inline constexpr std::string_view CHECKPOINT_FAILED = "checkpoint FAILED";

// Reads a checkpoint body into a solver of the rebuilt tree (rows empty).
IoResult<void> read_checkpoint_body(BodyReader& body, ThreeWaySolver& solver, bool bits16);

Reply load_checkpoint(ThreeWaySession& session, const std::string& path);

}  // namespace kv::mw

namespace kv::mw {
// The part of a solve's reply about its periodic checkpoints: "checkpoints written: {}
// (last: {})" when any succeeded, then every FAILED line.
void append_checkpoint_report(const std::vector<std::string>& checkpoint_lines, std::vector<std::string>& out);
}  // namespace kv::mw

// The session's side of the three-way files: what a save's header takes from the
// session, the loaders that replay a save's spec into the session before the save
// layer (multiway/save/) reads the rest, and the words of the save layer's refusals.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multiway/save/checkpoint.h"
#include "multiway/save/container.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// The reply text of a save layer refusal about the file at the path.
std::string save_error_text(const std::string& path, const SaveError& e);

// The header lines of the session's tree for a file of the kind, or "no tree:
// build_tree first" / "set_positions names {} seats for {} players".
std::expected<std::vector<std::string>, std::string> save_header_lines(const ThreeWaySession& session,
                                                                       ThreeWaySaveKind kind);
// "a strategies-only save has no regrets to checkpoint", or save_header_lines'.
std::expected<std::vector<std::string>, std::string> checkpoint_header_lines(const ThreeWaySession& session);
// None without a checkpoint path, without a tree, or beside a strategies-only save;
// else the plan, or the header's refusal (go then fails before any iteration).
std::expected<std::optional<CheckpointPlan>, std::string> checkpoint_plan(const ThreeWaySession& session);

// The periodic step of a solve (write_checkpoint_if_due) as its reply line:
// "checkpoint {path}: {bytes} bytes at iteration {t}" or
// "checkpoint FAILED at iteration {t}: {error}", or nothing when not due.
std::optional<std::string> checkpoint_if_due(const std::optional<CheckpointPlan>& plan,
                                             std::optional<double>& last_checkpoint_time, const ThreeWaySolver& solver);
// The FAILED lines start with this text.
inline constexpr std::string_view CHECKPOINT_FAILED = "checkpoint FAILED";
// The part of a solve's reply about its periodic checkpoints: "checkpoints written: {}
// (last: {})" when any succeeded, then every FAILED line.
void append_checkpoint_report(const std::vector<std::string>& checkpoint_lines, std::vector<std::string>& out);

Reply save_strategies(ThreeWaySession& session, const std::string& path, bool full);
Reply load_strategies(ThreeWaySession& session, const std::string& path);
Reply load_checkpoint(ThreeWaySession& session, const std::string& path);

}  // namespace kv::mw

// The files through which a running timed solve talks to the outside world while it
// reads no input: the progress file it rewrites after every batch, the stop file and
// the checkpoint-request file another process creates, and the checkpoint itself.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "headsup/upi/session.h"

namespace kv {

// The paths a timed solve derives once at its start.
struct SolveFiles {
  // "checkpoint.request" beside the checkpoint file; absent without a checkpoint path.
  std::optional<std::string> request_path;
  // The progress path followed by ".stop"; absent without a progress path.
  std::optional<std::string> stop_path;
  // The progress path itself; absent when none is set.
  std::optional<std::string> progress_path;
};

SolveFiles prepare_solve_files(const HeadsUpSession& session);

// "checkpoint.request" in the directory part of the checkpoint path (the current
// directory when the path has none).
std::string checkpoint_request_path(const std::string& checkpoint_path);

// The one line of the progress file, line feed included:
// "{iterations} {exploitability} {value OOP} {value IP} {seconds:.3}\n".
std::string progress_line(uint64_t iterations, double exploitability, double value_oop, double value_ip,
                          double seconds);

// Writes the progress line to path.part and renames it over path. Failures are
// ignored: a reader always finds the previous complete line or the new one.
void write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                         double value_ip, double seconds);

// True when the path's metadata can be read (a directory of that name counts).
bool file_present(const std::string& path);

// Removes a stop or request file that has been acted upon; a failure is ignored.
void remove_file_quietly(const std::string& path);

struct CheckpointDue {
  bool due = false;
  bool requested = false;  // the request file caused it
};

// Due when requested (a request path is set and its file is present) or when the
// interval is above 0 and at least that many seconds passed since the last checkpoint.
CheckpointDue checkpoint_due(const std::optional<std::string>& request_path, double interval,
                             uint64_t last_checkpoint_nanos, uint64_t now_nanos);

enum class CheckpointOutcome : uint8_t {
  Written,  // the save is at the checkpoint path
  Skipped,  // this build cannot write saves; nothing was written
};

// The report line of a skipped checkpoint.
inline constexpr const char* CHECKPOINT_SKIPPED_LINE = "checkpoint skipped: saves are not available yet";

// Writes the solver as a checkpoint (with regrets) to the checkpoint path through
// its ".part" temporary, creating the path's directory first. Errors: "set_checkpoint
// first", "checkpoint dir: {}", the save writer's "dump_tree {}: {}", "checkpoint
// rename: {}". Until the save writer is wired the checkpoint is skipped after the
// directory step.
std::expected<CheckpointOutcome, std::string> write_solve_checkpoint(const HeadsUpSession& session);

}  // namespace kv

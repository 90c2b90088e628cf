// The files through which a running timed solve talks to the outside world while it
// reads no input: the progress file it rewrites after every batch, the stop file and
// the checkpoint-request file another process creates, and the checkpoint itself.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "headsup/dcfr/stop_checks.h"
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
// ignored: a reader always finds the previous complete line or the new one. Returns
// false, writing nothing, when the path is not replaceable (replaceable_path).
bool write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                         double value_ip, double seconds);

// Why a progress or checkpoint path cannot be used, or nothing when it can: an empty
// path ("expected a file path"), a path holding a NUL byte ("{verb}: a path cannot
// hold a NUL byte"), or one that exists and is not a regular file ("{verb}: {path}
// exists and is not a regular file (a directory, FIFO, device or socket is never
// replaced)", the path debug-quoted). Checked when the path is set and again before
// every write, since the file system may change in between.
std::optional<std::string> check_solve_file_path(std::string_view verb, const std::string& path);

// True when the path names nothing or a regular file: a writer may replace it.
bool replaceable_path(const std::string& path);

// Removes a stop or request file that has been acted upon; a failure is ignored.
void remove_file_quietly(const std::string& path);

struct CheckpointDue {
  bool due = false;
  bool requested = false;  // the request file caused it
};

// What the reason a batch of the depth engine ended says about checkpoints: due on
// a request (requested) or when the interval has passed.
CheckpointDue checkpoint_due(StopReason reason);

enum class CheckpointOutcome : uint8_t {
  Written,     // the save is at the checkpoint path
  NotRegular,  // the checkpoint path is no longer a regular file; nothing was written
};
// The report line of a checkpoint or progress file left alone because its path has
// become a directory, FIFO, device or socket: "{what} skipped: {path} is not a
// regular file", what being "checkpoint" or "progress", the path debug-quoted.
std::string not_regular_line(std::string_view what, const std::string& path);

// Writes the solver as a checkpoint (with regrets, bf16 and zstd as set_checkpoint
// chose) to the checkpoint path through its ".part" temporary, which is synced and
// renamed over the path only when complete; creates the path's directory first.
// Errors: "set_checkpoint first", "checkpoint dir: {}", the save writer's "dump_tree
// {temporary}: {}". A checkpoint path that exists and is not a regular file is never
// replaced (NotRegular).
std::expected<CheckpointOutcome, std::string> write_solve_checkpoint(const HeadsUpSession& session);

}  // namespace kv

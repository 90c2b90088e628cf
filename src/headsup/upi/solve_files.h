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

// What became of a progress write.
enum class ProgressWrite : uint8_t {
  Written,
  // The write could not be made (missing folder, full disk, another writer, a
  // directory, FIFO, device or socket at the path, ...): whatever is at the path
  // stays as it was.
  Failed,
};

// Writes the progress line through the replacing writer (the path's temporary,
// renamed over it once complete): a reader always finds the previous complete line
// or the new one. A link at the path is followed.
ProgressWrite write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                                  double value_ip, double seconds);

// Why a progress or checkpoint path cannot be stored, or nothing when it can: an empty
// path ("expected a file path") or a path holding a NUL byte ("{verb}: a path cannot
// hold a NUL byte"). Nothing on disk is looked at: go examines the path when it
// writes there.
std::optional<std::string> check_solve_file_path(std::string_view verb, const std::string& path);

// Removes a stop or request file that has been acted upon; a failure is ignored.
void remove_file_quietly(const std::string& path);

struct CheckpointDue {
  bool due = false;
  bool requested = false;  // the request file caused it
};

// What the reason a batch of the depth engine ended says about checkpoints: due on
// a request (requested) or when the interval has passed.
CheckpointDue checkpoint_due(StopReason reason);

// Writes the solver as a checkpoint (with regrets, bf16 and zstd as set_checkpoint
// chose) to the checkpoint path through its ".part" temporary, which is synced and
// renamed over the path only when complete; creates the path's missing folders first
// (never for a path ending in a slash or climbing out of a missing folder).
// Errors: "set_checkpoint first", "checkpoint dir: {}", the save writer's "dump_tree
// {temporary}: {}" (also for a path that names a directory, FIFO, device or socket,
// which is never replaced).
std::expected<void, std::string> write_solve_checkpoint(const HeadsUpSession& session);

}  // namespace kv

// What the timed solve loop tests after every iteration. The go command builds the
// record before its first batch, keeps its two times current between calls and hands
// it to run_until_stop, which only reads it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// Progress file path together with the monotonic time of its last write.
struct ProgressCheck {
  std::string path;
  uint64_t last_write_nanos = 0;  // platform::monotonic_nanos() at the last write
};

// Fields in the order in which the loop tests them. Times are monotonic nanoseconds
// (platform::monotonic_nanos()).
struct StopChecks {
  // "checkpoint.request" in the directory of the checkpoint path; absent when no
  // checkpoint path is set.
  std::optional<std::string> checkpoint_request_file;
  // The progress path followed by ".stop"; absent when no progress path is set.
  std::optional<std::string> stop_file;
  // Absent when no progress path is set. Holds once more than 4 whole seconds
  // (at least 5 s) have passed since the last write.
  std::optional<ProgressCheck> progress;
  // The solve must end at or after this time.
  uint64_t deadline_nanos = UINT64_MAX;
  // Seconds between interval checkpoints; 0 or less means none.
  double checkpoint_interval = 0.0;
  // Time of the last checkpoint written (at first the start of the solve).
  uint64_t last_checkpoint_nanos = 0;
};

// Why a call of run_until_stop returned.
enum class StopReason : uint8_t {
  Count,               // ran the number of iterations it was asked for (or 0 asked)
  CheckpointRequest,   // the checkpoint-request file exists
  StopFile,            // the stop file exists
  Progress,            // the progress file is due to be rewritten
  Deadline,            // the deadline has passed
  CheckpointInterval,  // an interval checkpoint is due
  IterationCap,        // the solver has completed MAX_TOTAL_ITERATIONS iterations
};

// No solve runs past this many iterations in total.
inline constexpr uint64_t MAX_TOTAL_ITERATIONS = 10'000'000;

// A short lower-case name of the reason ("count", "checkpoint request", "stop file",
// "progress", "deadline", "checkpoint interval", "iteration cap").
const char* stop_reason_name(StopReason r);

}  // namespace kv

/*
 * Maps each stop reason to its printable name.
 */
#include "headsup/dcfr/stop_checks.h"

namespace kv {

const char* stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::Count:
      return "count";
    case StopReason::CheckpointRequest:
      return "checkpoint request";
    case StopReason::StopFile:
      return "stop file";
    case StopReason::Progress:
      return "progress";
    case StopReason::Deadline:
      return "deadline";
    case StopReason::CheckpointInterval:
      return "checkpoint interval";
    case StopReason::IterationCap:
      return "iteration cap";
  }
  // Reached only for a value outside the enumerators, which falls back to the Count name.
  return "count";
}

}  // namespace kv

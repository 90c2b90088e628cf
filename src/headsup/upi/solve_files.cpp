// Progress, stop and checkpoint files of a timed solve.
#include "headsup/upi/solve_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/text.h"

namespace kv {

namespace {

// The system's error text in the form the protocol shows for file errors.
std::string system_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Writes the save for a checkpoint to `temporary`: true when written, false when this
// build has no save writer, or the writer's error text.
std::expected<bool, std::string> write_checkpoint_save(const HeadsUpSession& session, const std::string& temporary) {
  // The save writer takes the solver with its regrets, no trims, no boundary values,
  // bf16/zstd from session.checkpoint_bf16/_zstd, no player scales, no off-tree values.
  (void)session;
  (void)temporary;
  return false;
}

}  // namespace

std::string checkpoint_request_path(const std::string& checkpoint_path) {
  const std::filesystem::path dir = std::filesystem::path(checkpoint_path).parent_path();
  if (dir.empty()) return "checkpoint.request";
  return (dir / "checkpoint.request").string();
}

SolveFiles prepare_solve_files(const HeadsUpSession& session) {
  SolveFiles files;
  if (session.checkpoint_path) files.request_path = checkpoint_request_path(*session.checkpoint_path);
  if (session.progress_path) {
    files.progress_path = *session.progress_path;
    files.stop_path = *session.progress_path + ".stop";
  }
  return files;
}

std::string progress_line(uint64_t iterations, double exploitability, double value_oop, double value_ip,
                          double seconds) {
  std::string line = fmt_u64(iterations);
  line += ' ';
  line += fmt_f64(exploitability);
  line += ' ';
  line += fmt_f64(value_oop);
  line += ' ';
  line += fmt_f64(value_ip);
  line += ' ';
  line += fmt_fixed(seconds, 3);
  line += '\n';
  return line;
}

bool write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                         double value_ip, double seconds) {
  if (!replaceable_path(path)) return false;
  // A failed write leaves the previous progress line in place; the solve goes on.
  (void)platform::write_file_replacing(path, progress_line(iterations, exploitability, value_oop, value_ip, seconds));
  return true;
}

bool replaceable_path(const std::string& path) {
  const platform::FileKind kind = platform::file_kind(path);
  return kind == platform::FileKind::Missing || kind == platform::FileKind::Regular;
}

std::optional<std::string> check_solve_file_path(std::string_view verb, const std::string& path) {
  if (path.empty()) return std::string("expected a file path");
  if (path.find('\0') != std::string::npos) return std::string(verb) + ": a path cannot hold a NUL byte";
  if (!replaceable_path(path))
    return std::string(verb) + ": " + debug_quote(path) +
           " exists and is not a regular file (a directory, FIFO, device or socket is never replaced)";
  return std::nullopt;
}

std::string not_regular_line(std::string_view what, const std::string& path) {
  return std::string(what) + " skipped: " + debug_quote(path) + " is not a regular file";
}

void remove_file_quietly(const std::string& path) { (void)std::remove(path.c_str()); }

CheckpointDue checkpoint_due(StopReason reason) {
  CheckpointDue out;
  out.requested = reason == StopReason::CheckpointRequest;
  out.due = out.requested || reason == StopReason::CheckpointInterval;
  return out;
}

std::expected<CheckpointOutcome, std::string> write_solve_checkpoint(const HeadsUpSession& session) {
  if (!session.checkpoint_path || session.checkpoint_path->empty())
    return std::unexpected(std::string("set_checkpoint first"));
  const std::string& path = *session.checkpoint_path;
  if (!replaceable_path(path)) return CheckpointOutcome::NotRegular;
  const std::string temporary = path + ".part";
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("checkpoint dir: " + system_error_text(ec));
  }
  std::expected<bool, std::string> written = write_checkpoint_save(session, temporary);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return CheckpointOutcome::Skipped;
  if (std::optional<std::string> err = platform::replace_file(temporary, path))
    return std::unexpected("checkpoint rename: " + *err);
  return CheckpointOutcome::Written;
}

}  // namespace kv

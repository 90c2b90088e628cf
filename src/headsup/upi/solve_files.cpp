// Progress, stop and checkpoint files of a timed solve.
#include "headsup/upi/solve_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/numtext.h"
#include "common/platform.h"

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

void write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                         double value_ip, double seconds) {
  // A failed write leaves the previous progress line in place; the solve goes on.
  (void)platform::write_file_replacing(path, progress_line(iterations, exploitability, value_oop, value_ip, seconds));
}

bool file_present(const std::string& path) { return platform::file_kind(path) != platform::FileKind::Missing; }

void remove_file_quietly(const std::string& path) { (void)std::remove(path.c_str()); }

CheckpointDue checkpoint_due(const std::optional<std::string>& request_path, double interval,
                             uint64_t last_checkpoint_nanos, uint64_t now_nanos) {
  CheckpointDue out;
  out.requested = request_path && file_present(*request_path);
  const uint64_t since = now_nanos > last_checkpoint_nanos ? now_nanos - last_checkpoint_nanos : 0;
  out.due = out.requested || (interval > 0 && static_cast<double>(since) / 1e9 >= interval);
  return out;
}

std::expected<CheckpointOutcome, std::string> write_solve_checkpoint(const HeadsUpSession& session) {
  if (!session.checkpoint_path || session.checkpoint_path->empty())
    return std::unexpected(std::string("set_checkpoint first"));
  const std::string& path = *session.checkpoint_path;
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

// Progress, stop and checkpoint files of a timed solve.
#include "headsup/upi/solve_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/replacing_file.h"
#include "common/text.h"
#include "headsup/upi/verbs_save.h"

namespace kv {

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

ProgressWrite write_progress_file(const std::string& path, uint64_t iterations, double exploitability, double value_oop,
                                  double value_ip, double seconds) {
  // A folder, FIFO, device or socket at the path (or under its temporary's name) is
  // refused by the writer before it creates anything: the write is skipped like any
  // other that cannot be made.
  auto written =
      platform::write_replacing(path, progress_line(iterations, exploitability, value_oop, value_ip, seconds));
  return written ? ProgressWrite::Written : ProgressWrite::Failed;
}

std::optional<std::string> check_solve_file_path(std::string_view verb, const std::string& path) {
  if (path.empty()) return std::string("expected a file path");
  if (path.find('\0') != std::string::npos) return std::string(verb) + ": a path cannot hold a NUL byte";
  return std::nullopt;
}

void remove_file_quietly(const std::string& path) { (void)std::remove(path.c_str()); }

CheckpointDue checkpoint_due(StopReason reason) {
  CheckpointDue out;
  out.requested = reason == StopReason::CheckpointRequest;
  out.due = out.requested || reason == StopReason::CheckpointInterval;
  return out;
}

std::expected<void, std::string> write_solve_checkpoint(const HeadsUpSession& session) {
  if (!session.checkpoint_path || session.checkpoint_path->empty())
    return std::unexpected(std::string("set_checkpoint first"));
  const std::string& path = *session.checkpoint_path;
  const std::string temporary = path + ".part";
  // The missing folders above it, under the writer's rules (nothing is made for a
  // path that ends in a slash or climbs out of a folder that does not exist).
  if (auto made = platform::create_parent_folders(path); !made)
    return std::unexpected("checkpoint dir: " + platform::os_error_text(made.error().error));
  // The save with its regrets, so that the solve can go on from it. The writer goes
  // through the temporary and renames it over the path only once it is complete, so
  // a checkpoint killed midway leaves the previous one whole; it refuses a path that
  // names a directory, FIFO, device or socket before it creates anything.
  DumpOptions options;
  options.with_regrets = true;
  options.bf16 = session.checkpoint_bf16;
  options.zstd = session.checkpoint_zstd;
  if (session.tree.holds_street())
    return std::unexpected(std::string("dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)"));
  if (session.tree.empty()) return std::unexpected(std::string("no tree to dump: call build_tree first"));
  if (auto written = write_tree_save(session, path, options); !written)
    return std::unexpected("dump_tree " + temporary + ": " + written.error());
  return {};
}

}  // namespace kv

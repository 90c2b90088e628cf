#include "headsup/upi/export_file.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/platform.h"

namespace kv {

namespace {

// The text an export shows for a failure of the writer: the system's description of
// the error, the refusal of a special file, or the writer's line for a rename or a
// folder sync.
std::string failure_text(const platform::WriteFailure& f) {
  using Kind = platform::WriteFailure::Kind;
  switch (f.kind) {
    case Kind::NotRegular:
      return f.path + " exists and is not a regular file (it is never replaced)";
    case Kind::PartNotRegular:
      return f.path + " exists and is not a regular file";
    case Kind::Busy:
    case Kind::SharedLink:
      return f.text();
    case Kind::System:
      break;
  }
  if (f.step == platform::FileCall::Rename || f.step == platform::FileCall::SyncFolder) return f.text();
  return platform::os_error_text(f.error);
}

}  // namespace

std::expected<ExportFile, std::string> ExportFile::create(const std::string& path) {
  if (path.empty()) return std::unexpected(platform::os_error_text(ENOENT));
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("a path cannot hold a NUL byte"));
  auto file = platform::ReplacingFile::create(path, platform::ParentFolders::MustExist);
  if (!file) return std::unexpected(failure_text(file.error()));
  return ExportFile(std::move(*file));
}

ExportFile::ExportFile(platform::ReplacingFile file) : file_(std::move(file)) { buffer_.reserve(BUFFER_BYTES); }

ExportFile::ExportFile(ExportFile&& other) noexcept
    : file_(std::move(other.file_)), failed_(other.failed_), buffer_(std::move(other.buffer_)) {}

ExportFile::~ExportFile() = default;

std::expected<void, std::string> ExportFile::drain() {
  auto r = file_.write(buffer_);
  buffer_.clear();
  if (!r) {
    failed_ = true;
    return std::unexpected(failure_text(r.error()));
  }
  return {};
}

std::expected<void, std::string> ExportFile::write_row(std::string_view row) {
  if (failed_) return std::unexpected(std::string("the export file is closed"));
  buffer_.append(row);
  buffer_.push_back('\n');
  if (buffer_.size() >= BUFFER_BYTES) return drain();
  return {};
}

std::expected<void, std::string> ExportFile::commit() {
  if (failed_) return std::unexpected(std::string("the export file is closed"));
  if (auto ok = drain(); !ok) return ok;
  failed_ = true;  // committed or failed: the file takes no more rows
  if (auto r = file_.commit(); !r) return std::unexpected(failure_text(r.error()));
  return {};
}

}  // namespace kv

#include "headsup/upi/export_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/platform.h"

namespace kv {

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::expected<ExportFile, std::string> ExportFile::create(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("a path cannot hold a NUL byte"));
  const platform::FileKind target = platform::file_kind(path);
  if (target != platform::FileKind::Missing && target != platform::FileKind::Regular) {
    return std::unexpected(path + " exists and is not a regular file (it is never replaced)");
  }
  const std::string part = path + ".part";
  const auto created = platform::create_part_file(part);
  if (!created) {
    if (created.error().not_regular) return std::unexpected(part + " exists and is not a regular file");
    return std::unexpected(os_error_text(created.error().error));
  }
  return ExportFile(path, *created);
}

ExportFile::ExportFile(std::string path, int fd) : path_(std::move(path)), part_(path_ + ".part"), fd_(fd) {
  buffer_.reserve(BUFFER_BYTES);
}

ExportFile::ExportFile(ExportFile&& other) noexcept
    : path_(std::move(other.path_)),
      part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)) {}

ExportFile::~ExportFile() { discard(); }

void ExportFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(part_.c_str());
}

std::expected<void, std::string> ExportFile::drain() {
  std::string_view bytes = buffer_;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress would otherwise be retried forever.
      failed_ = true;
      return std::unexpected(os_error_text(n < 0 ? errno : EIO));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  return {};
}

std::expected<void, std::string> ExportFile::write_row(std::string_view row) {
  if (fd_ < 0 || failed_) return std::unexpected(std::string("the export file is closed"));
  buffer_.append(row);
  buffer_.push_back('\n');
  if (buffer_.size() >= BUFFER_BYTES) return drain();
  return {};
}

std::expected<void, std::string> ExportFile::commit() {
  if (fd_ < 0 || failed_) return std::unexpected(std::string("the export file is closed"));
  if (auto ok = drain(); !ok) return ok;
  if (::fsync(fd_) != 0) {
    failed_ = true;
    return std::unexpected(os_error_text(errno));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(part_.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (std::optional<std::string> err = platform::replace_file(part_, path_)) {
    ::unlink(part_.c_str());
    return std::unexpected(*err);
  }
  return {};
}

}  // namespace kv

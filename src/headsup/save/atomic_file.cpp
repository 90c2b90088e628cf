// Writing a file through "<path>.part" and a rename.
#include "headsup/save/atomic_file.h"

#include <unistd.h>

#include <cerrno>

#include "common/platform.h"

namespace kv {

namespace {

constexpr std::size_t FILE_BUFFER_BYTES = 8192;

std::unexpected<SaveError> not_regular(const std::string& path) {
  return save_error(SaveErrorKind::Other, path + " exists and is not a regular file");
}

}  // namespace

std::string part_path_of(const std::string& path) { return path + ".part"; }

SaveResult<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return save_error(SaveErrorKind::Other, os_error_text(ENOENT));
  const platform::FileKind target = platform::file_kind(path);
  if (target != platform::FileKind::Missing && target != platform::FileKind::Regular) return not_regular(path);
  std::unique_ptr<AtomicFile> file(new AtomicFile());
  file->path_ = path;
  file->part_ = part_path_of(path);
  const auto created = platform::create_part_file(file->part_);
  if (!created) {
    if (created.error().not_regular) return not_regular(file->part_);
    return save_error(SaveErrorKind::Other, os_error_text(created.error().error));
  }
  file->fd_ = *created;
  file->buffer_.reserve(FILE_BUFFER_BYTES);
  return file;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !part_.empty()) ::unlink(part_.c_str());
}

namespace {

SaveResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress would otherwise spin forever.
    if (n <= 0) return save_error(SaveErrorKind::Other, os_error_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

SaveResult<void> AtomicFile::flush_buffer() {
  auto r = write_all(fd_, buffer_);
  buffer_.clear();
  return r;
}

SaveResult<void> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return save_error(SaveErrorKind::Other, os_error_text(EBADF));
  if (buffer_.size() + bytes.size() > FILE_BUFFER_BYTES) {
    if (auto r = flush_buffer(); !r) return r;
    if (bytes.size() >= FILE_BUFFER_BYTES) {
      // Large pieces go straight to the file.
      return write_all(fd_, bytes);
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

SaveResult<void> AtomicFile::commit() {
  if (fd_ < 0) return save_error(SaveErrorKind::Other, os_error_text(EBADF));
  if (auto r = flush_buffer(); !r) return r;
  if (::fsync(fd_) != 0) return save_error(SaveErrorKind::Other, os_error_text(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return save_error(SaveErrorKind::Other, os_error_text(errno));
  if (auto err = platform::replace_file(part_, path_)) return save_error(SaveErrorKind::Other, *err);
  committed_ = true;
  return {};
}

}  // namespace kv

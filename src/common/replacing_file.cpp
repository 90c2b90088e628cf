// Replacing a file through "<target>.part", a sync and a rename, with POSIX calls.
#include "common/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kv::platform {
namespace {

std::atomic<FileCallSeam> g_seam{nullptr};
std::atomic<void*> g_seam_context{nullptr};

// Tells the seam of a call about to be made: the error number it asks for, or 0.
int seam(FileCall call, const std::string& path) {
  const FileCallSeam f = g_seam.load(std::memory_order_acquire);
  return f ? f(g_seam_context.load(std::memory_order_acquire), call, path) : 0;
}

WriteFailure system_failure(FileCall step, int err, std::string path) {
  return WriteFailure{.kind = WriteFailure::Kind::System, .step = step, .error = err, .path = std::move(path)};
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum class Found : uint8_t { Missing, Regular, Other };

// What is at the path itself (no link followed); a path that cannot be examined
// counts as missing: creating the temporary beside it then reports the real error.
Found found_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Found::Missing;
  return S_ISREG(st.st_mode) ? Found::Regular : Found::Other;
}

void remove_part(const std::string& part) {
  if (seam(FileCall::RemovePart, part) == 0) ::unlink(part.c_str());
}

// The fsync of the folder that holds the target, so that the rename is on disk too.
std::expected<void, WriteFailure> sync_folder(const std::string& target) {
  const std::string folder = folder_of(target);
  if (const int err = seam(FileCall::SyncFolder, folder))
    return std::unexpected(system_failure(FileCall::SyncFolder, err, folder));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_failure(FileCall::SyncFolder, errno, folder));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is no failure of the data itself.
  if (rc != 0 && err != EINVAL && err != ENOTSUP)
    return std::unexpected(system_failure(FileCall::SyncFolder, err, folder));
  return {};
}

}  // namespace

const char* file_call_name(FileCall call) {
  switch (call) {
    case FileCall::CreateFolder:
      return "create_folder";
    case FileCall::CreatePart:
      return "create_part";
    case FileCall::Write:
      return "write";
    case FileCall::SyncFile:
      return "sync_file";
    case FileCall::Close:
      return "close";
    case FileCall::Rename:
      return "rename";
    case FileCall::SyncFolder:
      return "sync_folder";
    case FileCall::RemovePart:
      return "remove_part";
  }
  return "?";
}

void set_file_call_seam(FileCallSeam f, void* context) {
  g_seam_context.store(context, std::memory_order_release);
  g_seam.store(f, std::memory_order_release);
}

std::string WriteFailure::system_text() const { return std::strerror(error); }

std::string WriteFailure::text() const {
  switch (kind) {
    case Kind::NotRegular:
      return path + " exists and is not a regular file (it is never replaced)";
    case Kind::PartNotRegular:
      return "cannot create " + path + ": it exists and is not a regular file";
    case Kind::System:
      break;
  }
  const char* what = "cannot create";
  switch (step) {
    case FileCall::CreateFolder:
      what = "cannot create folder";
      break;
    case FileCall::CreatePart:
      what = "cannot create";
      break;
    case FileCall::Write:
      what = "cannot write";
      break;
    case FileCall::SyncFile:
      what = "cannot flush";
      break;
    case FileCall::Close:
      what = "cannot close";
      break;
    case FileCall::Rename:
      what = "cannot rename";
      break;
    case FileCall::SyncFolder:
      what = "cannot flush folder";
      break;
    case FileCall::RemovePart:
      what = "cannot remove";
      break;
  }
  return std::string(what) + " " + path + ": " + system_text();
}

std::expected<std::string, int> follow_links(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
      if (n < 0) return std::unexpected(errno);
      if (static_cast<size_t>(n) < to.size()) {
        to.resize(static_cast<size_t>(n));
        break;
      }
      to.resize(to.size() * 2);  // the link grew meanwhile
    }
    if (to.empty()) return std::unexpected(ENOENT);
    if (to.front() == '/') {
      p = std::move(to);
    } else {
      const size_t slash = p.find_last_of('/');
      p = slash == std::string::npos ? std::move(to) : p.substr(0, slash + 1) + to;
    }
  }
  return std::unexpected(ELOOP);
}

std::expected<ReplacingFile, WriteFailure> ReplacingFile::create(const std::string& path, ParentFolders folders) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return std::unexpected(system_failure(FileCall::CreatePart, ENOENT, path));
  auto target = follow_links(path);
  if (!target) return std::unexpected(system_failure(FileCall::CreatePart, target.error(), path));
  if (found_at(*target) == Found::Other)
    return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::NotRegular, .path = path});
  std::string part = *target + ".part";
  if (folders == ParentFolders::Create) {
    const std::string folder = folder_of(*target);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      if (const int err = seam(FileCall::CreateFolder, folder))
        return std::unexpected(system_failure(FileCall::CreateFolder, err, folder));
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return std::unexpected(system_failure(FileCall::CreateFolder, ec.value(), folder));
    }
  }
  // A temporary left by a writer that was killed is a regular file and is replaced;
  // anything else under that name (a link, a FIFO, a device, a folder) is never
  // opened, so a FIFO there cannot block the writer, and never removed.
  switch (found_at(part)) {
    case Found::Missing:
      break;
    case Found::Regular:
      remove_part(part);
      break;
    case Found::Other:
      return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::PartNotRegular, .path = part});
  }
  if (const int err = seam(FileCall::CreatePart, part))
    return std::unexpected(system_failure(FileCall::CreatePart, err, part));
  // O_EXCL with O_CREAT never follows a link and never opens what is there already:
  // something put under the name meanwhile makes the open fail with EEXIST.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && found_at(part) == Found::Other)
      return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::PartNotRegular, .path = part});
    return std::unexpected(system_failure(FileCall::CreatePart, err, part));
  }
  return ReplacingFile(std::move(*target), std::move(part), fd);
}

ReplacingFile::ReplacingFile(std::string target, std::string part, int fd)
    : target_(std::move(target)), part_(std::move(part)), fd_(fd) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)),
      part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_) {}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  remove_part(part_);
}

std::expected<void, WriteFailure> ReplacingFile::write(std::string_view bytes) {
  if (fd_ < 0 || failed_) return std::unexpected(system_failure(FileCall::Write, EBADF, part_));
  while (!bytes.empty()) {
    ssize_t n = -1;
    int err = seam(FileCall::Write, part_);
    if (err == 0) {
      n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that makes no progress would otherwise be retried forever.
      err = n < 0 ? errno : EIO;
    }
    if (n <= 0) {
      failed_ = true;
      return std::unexpected(system_failure(FileCall::Write, err, part_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, WriteFailure> ReplacingFile::commit() {
  if (fd_ < 0 || failed_) return std::unexpected(system_failure(FileCall::SyncFile, EBADF, part_));
  auto fail = [&](FileCall step, int err) -> std::unexpected<WriteFailure> {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    remove_part(part_);
    failed_ = true;
    return std::unexpected(system_failure(step, err, part_));
  };
  int err = seam(FileCall::SyncFile, part_);
  if (err == 0 && ::fsync(fd_) != 0) err = errno;
  if (err != 0) return fail(FileCall::SyncFile, err);
  err = seam(FileCall::Close, part_);
  // The descriptor is gone after close even when close reports an error.
  if (err == 0 && ::close(std::exchange(fd_, -1)) != 0) err = errno;
  if (err != 0) return fail(FileCall::Close, err);
  // The target may have changed kind since create: a FIFO or device put there
  // meanwhile is never replaced.
  if (found_at(target_) == Found::Other) {
    remove_part(part_);
    failed_ = true;
    return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::NotRegular, .path = target_});
  }
  err = seam(FileCall::Rename, part_);
  if (err == 0 && ::rename(part_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) return fail(FileCall::Rename, err);
  return sync_folder(target_);
}

std::expected<void, WriteFailure> write_replacing(const std::string& path, std::string_view bytes,
                                                  ParentFolders folders) {
  auto file = ReplacingFile::create(path, folders);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

}  // namespace kv::platform

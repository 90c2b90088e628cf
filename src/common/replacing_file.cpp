// Replacing a file through a locked "<target>.part", a sync and a rename, with POSIX
// calls made through the writer's table.
#include "common/replacing_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kv::platform {
namespace {

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr FileCalls SYSTEM_CALLS = {
    .open = &sys_open,
    .write = &::write,
    .fsync = &::fsync,
    .close = &::close,
    .rename = &::rename,
    .unlink = &::unlink,
    .mkdir = &::mkdir,
    .flock = &::flock,
    .dup = &::dup,
    .fchmod = &::fchmod,
    .fchown = &::fchown,
    .fstat = &::fstat,
    .lstat = &::lstat,
    .stat = &::stat,
    .readlink = &::readlink,
};

std::atomic<const FileCalls*> g_calls{&SYSTEM_CALLS};

const FileCalls& sys() { return *g_calls.load(std::memory_order_acquire); }

WriteFailure system_failure(FileCall step, int err, std::string path) {
  return WriteFailure{.kind = WriteFailure::Kind::System, .step = step, .error = err, .path = std::move(path)};
}

WriteFailure busy(const std::string& path) { return WriteFailure{.kind = WriteFailure::Kind::Busy, .path = path}; }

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
  if (sys().lstat(path.c_str(), &st) != 0) return Found::Missing;
  return S_ISREG(st.st_mode) ? Found::Regular : Found::Other;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name `path` names the file open as `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat at;
  struct stat held;
  return fd >= 0 && sys().lstat(path.c_str(), &at) == 0 && sys().fstat(fd, &held) == 0 && same_file(at, held);
}

void close_quietly(int& fd) {
  if (fd >= 0) sys().close(std::exchange(fd, -1));
}

// The fsync of the folder that holds the target, so that the rename is on disk too.
std::expected<void, WriteFailure> sync_folder(const std::string& target) {
  const std::string folder = folder_of(target);
  const int fd = sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_failure(FileCall::SyncFolder, errno, folder));
  const int rc = sys().fsync(fd);
  const int err = errno;
  sys().close(fd);
  // Some file systems cannot sync a folder; that is no failure of the data itself.
  if (rc != 0 && err != EINVAL && err != ENOTSUP)
    return std::unexpected(system_failure(FileCall::SyncFolder, err, folder));
  return {};
}

// The system's rule for following a link (fs.protected_symlinks): a link in a sticky
// folder that everyone may write is followed only when it belongs to the folder's
// owner or to the process's effective user.
bool may_follow(const std::string& link, const struct stat& link_st) {
  if (link_st.st_uid == ::geteuid()) return true;
  struct stat folder;
  if (sys().stat(folder_of(link).c_str(), &folder) != 0) return true;  // the open reports it
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || folder.st_uid == link_st.st_uid;
}

// follow_links with the link a refusal names.
std::expected<std::string, WriteFailure> resolve(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (sys().lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (!may_follow(p, st)) return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::SharedLink, .path = p});
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = sys().readlink(p.c_str(), to.data(), to.size());
      if (n < 0) return std::unexpected(system_failure(FileCall::CreatePart, errno, path));
      if (static_cast<size_t>(n) < to.size()) {
        to.resize(static_cast<size_t>(n));
        break;
      }
      to.resize(to.size() * 2);  // the link grew meanwhile
    }
    if (to.empty()) return std::unexpected(system_failure(FileCall::CreatePart, ENOENT, path));
    if (to.front() == '/') {
      p = std::move(to);
    } else {
      const size_t slash = p.find_last_of('/');
      p = slash == std::string::npos ? std::move(to) : p.substr(0, slash + 1) + to;
    }
  }
  return std::unexpected(system_failure(FileCall::CreatePart, ELOOP, path));
}

// The folder part of a path as its components ("." and empty ones dropped).
std::vector<std::string> components(const std::string& folder) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= folder.size()) {
    const size_t slash = std::min(folder.find('/', at), folder.size());
    std::string c = folder.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    at = slash + 1;
  }
  return out;
}

// Opens the leftover "<part>" a killed writer may have left: with its lock free and
// the name still naming it, it is removed (true); a live writer's is busy; anything
// that is no regular file is refused.
std::expected<void, WriteFailure> clear_leftover(const std::string& path, const std::string& part) {
  if (found_at(part) == Found::Other)
    return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::PartNotRegular, .path = part});
  // Never through a link, never waiting for a FIFO's writer.
  int fd = sys().open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // gone meanwhile: create it afresh
    if (errno == ELOOP) return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::PartNotRegular, .path = part});
    return std::unexpected(system_failure(FileCall::CreatePart, errno, part));
  }
  struct stat st;
  if (sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_quietly(fd);
    return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::PartNotRegular, .path = part});
  }
  if (sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close_quietly(fd);
    if (err == EWOULDBLOCK || err == EINTR) return std::unexpected(busy(path));
    return std::unexpected(system_failure(FileCall::CreatePart, err, part));
  }
  // Locked by us: no live writer holds it. Removed only while the name still names
  // it; a file put there meanwhile is another writer's business.
  if (names_file(part, fd)) sys().unlink(part.c_str());
  close_quietly(fd);
  return {};
}

}  // namespace

const FileCalls& system_file_calls() { return SYSTEM_CALLS; }

void set_file_calls(const FileCalls* calls) {
  g_calls.store(calls != nullptr ? calls : &SYSTEM_CALLS, std::memory_order_release);
}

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

std::string WriteFailure::system_text() const { return std::strerror(error); }

std::string WriteFailure::text() const {
  switch (kind) {
    case Kind::NotRegular:
      return path + " exists and is not a regular file (it is never replaced)";
    case Kind::PartNotRegular:
      return "cannot create " + path + ": it exists and is not a regular file";
    case Kind::Busy:
      return path + " is being written by another writer; try again";
    case Kind::SharedLink:
      return path + " is a link in a shared sticky folder and belongs to another user (it is never followed)";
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
  auto r = resolve(path);
  if (!r) return std::unexpected(r.error().kind == WriteFailure::Kind::SharedLink ? EACCES : r.error().error);
  return std::move(*r);
}

std::expected<void, WriteFailure> create_parent_folders(const std::string& path) {
  if (path.ends_with('/')) {
    // Names a folder: one that exists needs nothing (the writer then refuses it as no
    // regular file); a missing one is never made.
    struct stat st;
    if (sys().stat(path.c_str(), &st) == 0) return {};
    return std::unexpected(system_failure(FileCall::CreateFolder, EISDIR, path));
  }
  const std::string folder = folder_of(path);
  const std::vector<std::string> parts = components(folder);
  // First, before anything is made: every ".." must climb out of a folder that exists,
  // as the system resolves the path one name after the other.
  std::string prefix = folder.starts_with('/') ? "/" : "";
  auto joined = [&](const std::string& c) { return prefix.empty() || prefix == "/" ? prefix + c : prefix + "/" + c; };
  for (const std::string& c : parts) {
    if (c == "..") {
      struct stat st;
      const std::string here = prefix.empty() ? "." : prefix;
      if (sys().stat(here.c_str(), &st) != 0)
        return std::unexpected(system_failure(FileCall::CreateFolder, errno, folder));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(system_failure(FileCall::CreateFolder, ENOTDIR, folder));
    }
    prefix = joined(c);
  }
  // Then the missing folders, one name after the other.
  prefix = folder.starts_with('/') ? "/" : "";
  for (const std::string& c : parts) {
    prefix = joined(c);
    if (c == "..") continue;  // its folder exists, checked above
    struct stat st;
    if (sys().stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(system_failure(FileCall::CreateFolder, ENOTDIR, folder));
      continue;
    }
    if (errno != ENOENT) return std::unexpected(system_failure(FileCall::CreateFolder, errno, folder));
    if (sys().mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(system_failure(FileCall::CreateFolder, errno, folder));
  }
  return {};
}

std::expected<ReplacingFile, WriteFailure> ReplacingFile::create(const std::string& path, ParentFolders folders) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return std::unexpected(system_failure(FileCall::CreatePart, ENOENT, path));
  if (path.ends_with('/')) {
    // Names a folder: an existing one is refused as such, a missing one is never made.
    if (found_at(path) == Found::Other)
      return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::NotRegular, .path = path});
    return std::unexpected(system_failure(FileCall::CreatePart, EISDIR, path));
  }
  auto target = resolve(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (found_at(*target) == Found::Other)
    return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::NotRegular, .path = path});
  if (folders == ParentFolders::Create) {
    if (auto made = create_parent_folders(*target); !made) return std::unexpected(std::move(made.error()));
  }
  std::string part = *target + ".part";
  // The file replaced gives its permission bits, owner and group to the new one.
  struct stat old_st;
  const bool replacing = sys().stat(target->c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_EXCL with O_CREAT never follows a link and never opens what is there already.
    int fd = sys().open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      if (err != EEXIST) return std::unexpected(system_failure(FileCall::CreatePart, err, part));
      if (auto cleared = clear_leftover(path, part); !cleared) return std::unexpected(std::move(cleared.error()));
      continue;
    }
    // Locked at once; a writer that opened the new file before the lock and found it
    // free took it for a leftover and removed it: the name then no longer names it.
    if (sys().flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_file(part, fd)) {
      close_quietly(fd);
      return std::unexpected(busy(path));
    }
    int lock_fd = sys().dup(fd);
    if (lock_fd < 0) {
      const int err = errno;
      sys().unlink(part.c_str());
      close_quietly(fd);
      return std::unexpected(system_failure(FileCall::CreatePart, err, part));
    }
    if (replacing) {
      struct stat now;
      if (sys().fstat(fd, &now) == 0 && (now.st_uid != old_st.st_uid || now.st_gid != old_st.st_gid))
        (void)sys().fchown(fd, old_st.st_uid, old_st.st_gid);  // EPERM: the process's own owner stays
      (void)sys().fchmod(fd, old_st.st_mode & 07777);
    }
    return ReplacingFile(path, std::move(*target), std::move(part), fd, lock_fd);
  }
  return std::unexpected(busy(path));
}

ReplacingFile::ReplacingFile(std::string path, std::string target, std::string part, int fd, int lock_fd)
    : path_(std::move(path)), target_(std::move(target)), part_(std::move(part)), fd_(fd), lock_fd_(lock_fd) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      failed_(other.failed_) {}

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::part_is_mine() const { return names_file(part_, lock_fd_); }

// Removes the temporary while the lock is still held (so no other writer can have
// put a file of its own under the name), then lets go of the lock.
void ReplacingFile::discard() {
  if (lock_fd_ < 0) return;
  close_quietly(fd_);
  if (part_is_mine()) sys().unlink(part_.c_str());
  close_quietly(lock_fd_);
}

std::expected<void, WriteFailure> ReplacingFile::write(std::string_view bytes) {
  if (fd_ < 0 || failed_) return std::unexpected(system_failure(FileCall::Write, EBADF, part_));
  while (!bytes.empty()) {
    const ssize_t n = sys().write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress would otherwise be retried forever.
      failed_ = true;
      return std::unexpected(system_failure(FileCall::Write, n < 0 ? errno : EIO, part_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, WriteFailure> ReplacingFile::commit() {
  if (fd_ < 0 || failed_) return std::unexpected(system_failure(FileCall::SyncFile, EBADF, part_));
  auto fail = [&](WriteFailure f) -> std::unexpected<WriteFailure> {
    discard();
    failed_ = true;
    return std::unexpected(std::move(f));
  };
  if (sys().fsync(fd_) != 0) return fail(system_failure(FileCall::SyncFile, errno, part_));
  // The descriptor is gone after close even when close reports an error; the lock
  // stays with the second descriptor.
  if (sys().close(std::exchange(fd_, -1)) != 0) return fail(system_failure(FileCall::Close, errno, part_));
  // The target may have changed kind since create: a FIFO or device put there
  // meanwhile is never replaced.
  if (found_at(target_) == Found::Other)
    return fail(WriteFailure{.kind = WriteFailure::Kind::NotRegular, .path = target_});
  // Only our own file is ever renamed over the target.
  if (!part_is_mine()) {
    close_quietly(lock_fd_);
    failed_ = true;
    return std::unexpected(busy(path_));
  }
  if (sys().rename(part_.c_str(), target_.c_str()) != 0) return fail(system_failure(FileCall::Rename, errno, part_));
  close_quietly(lock_fd_);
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

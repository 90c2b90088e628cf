// The writer's table of system calls, wrapped for tests. Each wrapped call is sorted
// into the writer's steps (the exclusive open of the temporary, a write into it, its
// fsync, its close, the rename, the folder's fsync, a removal, a folder's creation)
// and shown to the test's watcher with the path it works on just before the real call
// is made; a watcher that answers an error number makes the call fail with it instead.
// The calls that belong to no step (the lock, stat, the folder's open and the like)
// run unwatched. Counts of the real calls made (after the watcher let them through)
// are kept per step.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/replacing_file.h"

namespace kv::test {

using StepWatcher = int (*)(void* context, platform::FileCall call, const std::string& path);

namespace file_calls_detail {

enum class FdKind : uint8_t { Part, Folder, Other };
struct Open {
  std::string path;
  FdKind kind;
};

struct State {
  std::mutex mutex;
  std::map<int, Open> fds;
  StepWatcher watcher = nullptr;
  void* context = nullptr;
  std::array<int, 8> made{};  // real calls per step
};

inline State& state() {
  static State s;
  return s;
}

inline std::optional<Open> open_of(int fd) {
  std::lock_guard lock(state().mutex);
  const auto it = state().fds.find(fd);
  if (it == state().fds.end()) return std::nullopt;
  return it->second;
}

// Shows the step to the watcher: 0 to let the call run, or its error number.
inline int watch(platform::FileCall call, const std::string& path) {
  const StepWatcher w = state().watcher;
  return w ? w(state().context, call, path) : 0;
}

inline void made(platform::FileCall call) {
  std::lock_guard lock(state().mutex);
  ++state().made[static_cast<size_t>(call)];
}

inline const platform::FileCalls& real() { return platform::system_file_calls(); }

inline int open(const char* path, int flags, mode_t mode) {
  const bool part = (flags & O_CREAT) != 0;
  if (part) {
    if (const int err = watch(platform::FileCall::CreatePart, path)) {
      errno = err;
      return -1;
    }
  }
  const int fd = real().open(path, flags, mode);
  if (fd >= 0) {
    if (part) made(platform::FileCall::CreatePart);
    std::lock_guard lock(state().mutex);
    state().fds[fd] = Open{path, part ? FdKind::Part : (flags & O_DIRECTORY) != 0 ? FdKind::Folder : FdKind::Other};
  }
  return fd;
}

inline ssize_t write(int fd, const void* bytes, size_t count) {
  const auto o = open_of(fd);
  if (const int err = watch(platform::FileCall::Write, o ? o->path : "")) {
    errno = err;
    return -1;
  }
  made(platform::FileCall::Write);
  return real().write(fd, bytes, count);
}

inline int fsync(int fd) {
  const auto o = open_of(fd);
  const platform::FileCall call =
      o && o->kind == FdKind::Folder ? platform::FileCall::SyncFolder : platform::FileCall::SyncFile;
  if (const int err = watch(call, o ? o->path : "")) {
    errno = err;
    return -1;
  }
  const int rc = real().fsync(fd);
  if (rc == 0) made(call);
  return rc;
}

inline int close(int fd) {
  const auto o = open_of(fd);
  {
    std::lock_guard lock(state().mutex);
    state().fds.erase(fd);
  }
  if (o && o->kind == FdKind::Part) {
    if (const int err = watch(platform::FileCall::Close, o->path)) {
      real().close(fd);  // the descriptor is gone after a failed close too
      errno = err;
      return -1;
    }
    made(platform::FileCall::Close);
  }
  return real().close(fd);
}

inline int rename(const char* from, const char* to) {
  if (const int err = watch(platform::FileCall::Rename, from)) {
    errno = err;
    return -1;
  }
  const int rc = real().rename(from, to);
  if (rc == 0) made(platform::FileCall::Rename);
  return rc;
}

inline int unlink(const char* path) {
  if (const int err = watch(platform::FileCall::RemovePart, path)) {
    errno = err;
    return -1;
  }
  made(platform::FileCall::RemovePart);
  return real().unlink(path);
}

inline int mkdir(const char* path, mode_t mode) {
  if (const int err = watch(platform::FileCall::CreateFolder, path)) {
    errno = err;
    return -1;
  }
  made(platform::FileCall::CreateFolder);
  return real().mkdir(path, mode);
}

inline int dup(int fd) {
  const int copy = real().dup(fd);
  if (copy >= 0) {
    std::lock_guard lock(state().mutex);
    const auto it = state().fds.find(fd);
    state().fds[copy] = Open{it == state().fds.end() ? "" : it->second.path, FdKind::Other};
  }
  return copy;
}

inline const platform::FileCalls& wrapped() {
  static const platform::FileCalls table = [] {
    platform::FileCalls t = real();
    t.open = &open;
    t.write = &write;
    t.fsync = &fsync;
    t.close = &close;
    t.rename = &rename;
    t.unlink = &unlink;
    t.mkdir = &mkdir;
    t.dup = &dup;
    return t;
  }();
  return table;
}

}  // namespace file_calls_detail

// Puts the wrapped table in place (the watcher may be null: counting only); the
// system's own table is back when it is dropped.
class WatchedFileCalls {
 public:
  explicit WatchedFileCalls(StepWatcher watcher = nullptr, void* context = nullptr) {
    auto& s = file_calls_detail::state();
    {
      std::lock_guard lock(s.mutex);
      s.fds.clear();
      s.made = {};
    }
    s.watcher = watcher;
    s.context = context;
    platform::set_file_calls(&file_calls_detail::wrapped());
  }
  ~WatchedFileCalls() { stop(); }
  WatchedFileCalls(const WatchedFileCalls&) = delete;
  WatchedFileCalls& operator=(const WatchedFileCalls&) = delete;

  void stop() {
    platform::set_file_calls(nullptr);
    file_calls_detail::state().watcher = nullptr;
  }
  // The real calls of a step made so far.
  int made(platform::FileCall call) const {
    std::lock_guard lock(file_calls_detail::state().mutex);
    return file_calls_detail::state().made[static_cast<size_t>(call)];
  }
};

}  // namespace kv::test

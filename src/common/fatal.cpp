// The stop for a broken internal invariant.
#include "common/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace kv {
namespace {

std::atomic<InternalErrorMode> g_mode{InternalErrorMode::ExitProcess};

// Writes all bytes to standard error without any buffering in between, so the
// text is out before the process ends.
void write_stderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_internal_error_mode(InternalErrorMode mode) { g_mode.store(mode, std::memory_order_relaxed); }

void internal_error(std::string_view msg) {
  if (g_mode.load(std::memory_order_relaxed) == InternalErrorMode::Throw) {
    throw InternalError(std::string(msg));
  }
  std::string text = "internal error: ";
  text.append(msg);
  text.push_back('\n');
  write_stderr(text);
  std::_Exit(101);
}

}  // namespace kv

/*
 * Implements the line reader and writer with POSIX read and write, retrying any call interrupted
 * by a signal. The reader keeps pos_ and len_ into its buffer between calls, so bytes after a line
 * feed serve the next line. The writer gathers lines in pending_ until 64 KiB or an explicit
 * flush.
 */
#include "common/line_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform.h"
#include "common/text.h"

namespace kv {

namespace {

// Size at which write_line flushes on its own; smaller replies wait for the caller's flush.
constexpr std::size_t OUTPUT_CHUNK_BYTES = 1 << 16;

IoFailure os_failure(std::string_view what, int err) {
  return IoFailure{"io error", std::string(what) + ": " + platform::os_error_text(err)};
}

}  // namespace

std::expected<std::size_t, IoFailure> FdLineReader::read_line(std::string& line) {
  const std::size_t start = line.size();
  for (;;) {
    if (pos_ == len_) {
      const ssize_t n = ::read(fd_, buf_, BUFFER_BYTES);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_failure("reading standard input", errno));
      }
      // A final line without a line feed is returned as it stands.
      if (n == 0) break;  // end of input
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const char* begin = buf_ + pos_;
    const void* nl = std::memchr(begin, '\n', len_ - pos_);
    // Example: with 10 unread bytes and a line feed at offset 3, take is 4 and 6 bytes stay for
    // the next call.
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : len_ - pos_;
    line.append(begin, take);
    pos_ += take;
    if (nl) break;
  }
  // Only the bytes this call appended are checked.
  if (!is_valid_utf8(std::string_view(line).substr(start)))
    return std::unexpected(IoFailure{"invalid data", "stream did not contain valid UTF-8"});
  return line.size() - start;
}

std::expected<void, IoFailure> FdLineWriter::write_line(std::string_view line) {
  pending_.append(line);
  pending_.push_back('\n');
  if (pending_.size() >= OUTPUT_CHUNK_BYTES) return flush();
  return {};
}

std::expected<void, IoFailure> FdLineWriter::flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress would otherwise spin forever.
      const int err = n < 0 ? errno : EIO;
      // The unwritten bytes are dropped so a later flush does not send them again.
      pending_.clear();
      return std::unexpected(os_failure("writing standard output", err));
    }
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
  return {};
}

void write_stderr_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kv

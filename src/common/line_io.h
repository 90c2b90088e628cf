// Line input and output of the two protocol programs over raw file descriptors:
// a buffered reader that hands out one line at a time and checks it is UTF-8, and
// a buffered writer that reports failed writes instead of dropping them.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

// Why reading or writing failed: "{kind}: {message}" is the text after "Error: ".
struct IoFailure {
  std::string kind;
  std::string message;
  std::string description() const { return kind + ": " + message; }
};

// Buffered line reader over a file descriptor (8192-byte buffer).
class FdLineReader {
 public:
  static constexpr std::size_t BUFFER_BYTES = 8192;
  explicit FdLineReader(int fd) : fd_(fd) {}
  // Appends one line, up to and including its line feed (or to the end of input), to
  // `line`. Returns the number of bytes read (0 at the end of input). A line that is
  // not valid UTF-8 is an "invalid data" failure.
  std::expected<std::size_t, IoFailure> read_line(std::string& line);

 private:
  int fd_;
  char buf_[BUFFER_BYTES];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Buffered writer over a file descriptor; every line ends with a single line feed.
// Long replies are written out in 64 KiB pieces before the flush.
class FdLineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  std::expected<void, IoFailure> write_line(std::string_view line);
  std::expected<void, IoFailure> flush();

 private:
  int fd_;
  std::string pending_;
};

// Writes all bytes to standard error, unbuffered; failures are ignored.
void write_stderr_text(std::string_view text);

}  // namespace kv

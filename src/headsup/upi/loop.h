// Program entry and command loop of kestrivane-upi: one command per input line,
// answered on standard output.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "headsup/upi/session.h"

namespace kv {

// Why the loop ended early: a read or write failure, input that is not UTF-8, or
// the start-up schedule check ("invalid input").
struct LoopError {
  std::string kind;
  std::string message;
  // "{kind}: {message}", the text after "Error: " on standard error.
  std::string description() const;
};

// Buffered line reader over a file descriptor (8192-byte buffer).
class LineReader {
 public:
  static constexpr std::size_t BUFFER_BYTES = 8192;
  explicit LineReader(int fd) : fd_(fd) {}
  // Appends one line, up to and including its line feed (or to end of input), to
  // `line`. Returns the number of bytes read (0 at end of input). The bytes of the
  // line must be valid UTF-8.
  std::expected<std::size_t, LoopError> read_line(std::string& line);

 private:
  int fd_;
  char buf_[BUFFER_BYTES];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Buffered writer over a file descriptor; every line ends with a single line feed.
class OutputWriter {
 public:
  explicit OutputWriter(int fd) : fd_(fd) {}
  std::expected<void, LoopError> write_line(std::string_view line);
  std::expected<void, LoopError> flush();

 private:
  int fd_;
  std::string pending_;
};

// How the loop ended without an error.
enum class LoopEnd { EndOfInput, ExitLine };

// Validates KESTRIVANE_SCHEDULE (on failure: "ERROR: {}" on standard error and an
// "invalid input" error, nothing read), creates the session, then reads, answers and
// flushes line by line. On an exit line the session is deliberately not released.
std::expected<LoopEnd, LoopError> run_command_loop(LineReader& reader, OutputWriter& output,
                                                   bool allow_submin_raise);

// One input line (line end already stripped): trims it, splits off the verb,
// re-installs the schedule override and dispatches. An error becomes "ERROR: {}";
// an empty line gives no lines.
Lines handle_line(HeadsUpSession& session, std::string_view line);

// True when an argument after the program name is exactly "--allow-submin-raise";
// every other argument is ignored.
bool scan_allow_submin_raise(int argc, const char* const* argv);

// The program: flag scan, loop, status (0, or 1 after "Error: {}" on standard error).
// An exit line ends the process at once with status 0, without running destructors.
int heads_up_main(int argc, char** argv);

}  // namespace kv

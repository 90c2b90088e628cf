// Program entry and command loop of kestrivane-upi: one command per input line,
// answered on standard output.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/line_io.h"
#include "headsup/upi/session.h"

namespace kv {

// The loop reads and writes through the common line reader and writer. LoopError says
// why the loop ended early: a read or write failure, input that is not UTF-8, or the
// start-up schedule check ("invalid input").
using LoopError = IoFailure;
using LineReader = FdLineReader;
using OutputWriter = FdLineWriter;

enum class LoopEnd { EndOfInput, ExitLine };

// Validates KESTRIVANE_SCHEDULE (on failure: "ERROR: {}" on standard error and an
// "invalid input" error, nothing read), creates the session, then reads, answers and
// flushes line by line. On an exit line the session is deliberately not released.
std::expected<LoopEnd, LoopError> run_command_loop(LineReader& reader, OutputWriter& output, bool allow_submin_raise);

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

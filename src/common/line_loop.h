// The line protocol skeleton shared by both programs: read a line, split off the
// verb, run it, write its reply lines or the single "ERROR: {}" line, flush, and stop
// on an exit line or at the end of input. What the programs do differently is set in
// a LineProtocol: options for the line rules and small callbacks into the session.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/line_io.h"
#include "common/verb_table.h"

namespace kv {

// What a broken internal invariant (internal_error) does while the program runs.
enum class InternalErrors {
  // "internal error: {}" on standard error and status 101; nothing is caught.
  ExitProcess,
  // InternalError is thrown; the line handler catches it (and any other exception a
  // verb lets out, running out of memory included) and answers the error reply.
  ReplyAndContinue,
};

// How the program ends when the loop stops.
enum class ProgramEnd {
  // std::_Exit after an exit line only; the end of input and a failure return their
  // status from main, so the session is released normally.
  QuickExitAfterExitLine,
  // std::_Exit at every end: nothing of what may be a huge tree is freed.
  QuickExitAlways,
};

// The line rules of a program, fixed for its whole run.
struct LineRules {
  // A line whose first non-blank byte is '#' is skipped like a blank line.
  bool skip_comments = false;
  // The whole trimmed lines that end the loop once their reply is written.
  std::span<const std::string_view> exit_lines;
  // A verb that succeeded gets the closing line "{verb} ok!" after its reply lines;
  // otherwise the handlers write their own closing line.
  bool closing_ok_line = false;
  // The end string is written after a skipped line too, not only after a verb.
  bool end_string_after_skipped_lines = false;
  InternalErrors internal_errors = InternalErrors::ExitProcess;
  ProgramEnd program_end = ProgramEnd::QuickExitAfterExitLine;
};

// The rules and the callbacks into one session.
struct LineProtocol {
  LineRules rules;
  // Runs the verb with its argument text (trimmed, possibly empty): the dispatcher.
  std::function<Reply(std::string_view verb, std::string_view args)> run_verb;
  // Called for every line that names a verb, before the verb runs (may be empty).
  std::function<void()> before_verb;
  // Where a verb runs, e.g. inside a private pool (empty: on the calling thread).
  std::function<void(const std::function<void()>& work)> run_verb_in;
  // The end string written after each answer, read after the verb ran so that the
  // verb setting it ends its own reply with it (empty: none).
  std::function<const std::optional<std::string>&()> end_string;
  // ReplyAndContinue: drops what the stopped verb may have left half changed and
  // returns the error text ("ERROR: " is added). `message` is never empty.
  std::function<std::string(std::string_view verb, std::string_view message)> after_internal_error;
};

// Makes internal_error behave as the rules say and ignores SIGPIPE (a closed standard
// output is then a write error reported like any other). Called first in main.
void start_line_program(const LineRules& rules);

// The reply of one verb run by `run` (inside run_verb_in): its lines and the closing
// line, or "ERROR: {}", or the internal-error reply. No end string.
Lines verb_reply(const LineProtocol& protocol, std::string_view verb, const std::function<Reply()>& run);

// The reply to one line (line end removed): nothing for a blank or skipped comment
// line; else the trimmed line's first word is the verb, the rest trimmed its
// arguments, before_verb runs, then the verb. No end string.
Lines line_reply(const LineProtocol& protocol, std::string_view line);

// Adds the end string, when there is one, to an answer.
void append_end_string(const LineProtocol& protocol, Lines& out);

// Everything written for one line: line_reply and then the end string (after a
// skipped line only when the protocol says so).
Lines line_output(const LineProtocol& protocol, std::string_view line);

// How the loop ended without an error.
enum class LoopEnd { EndOfInput, ExitLine };

// Reads, answers and flushes line by line (a line feed and one carriage return before
// it are removed) until an exit line or the end of input. A read failure (input that
// is not UTF-8 too) or a failed write ends it with the failure.
std::expected<LoopEnd, IoFailure> run_line_loop(const LineProtocol& protocol, FdLineReader& reader,
                                                FdLineWriter& output);

// The end of the program after the loop: "Error: {}" on standard error and status 1
// after a failure, status 0 otherwise; std::_Exit where program_end says so.
int finish_line_program(const LineRules& rules, const std::expected<LoopEnd, IoFailure>& end);

}  // namespace kv

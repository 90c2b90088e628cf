// Program entry and line loop of kestrivane-mw: one command per input line,
// answered on standard output.
#pragma once
#include <functional>
#include <string_view>

#include "common/line_io.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// One input line (line end already removed): trims it, ignores it when empty or a
// comment ('#'), splits off the verb, runs it (inside the session's private pool when
// there is one) and frames the reply: the reply lines and "{} ok!", or "ERROR: {}",
// or the internal-error reply after which the solver is dropped; then the end string.
Lines handle_three_way_line(ThreeWaySession& session, std::string_view line);

// The framing of one verb: runs `run` (inside the session's private pool when there
// is one) and turns its reply, or an internal-error stop on any thread of the verb,
// into the output lines, the end string last.
Lines run_framed(ThreeWaySession& session, std::string_view verb, const std::function<Reply()>& run);

// How the loop ended without an error.
enum class LoopEnd { EndOfInput, ExitLine };

// Reads, answers and flushes line by line until "exit" or the end of input. A read
// failure (also input that is not UTF-8) or a failed write ends it with the failure.
std::expected<LoopEnd, IoFailure> run_three_way_loop(ThreeWaySession& session, FdLineReader& reader,
                                                     FdLineWriter& output);

// The start checks (the schedule of the environment: "ERROR: {}" on standard error
// and status 2; the note on superseded exponent variables), the session, the loop.
// Status 0 after "exit" or the end of input; 1 after "Error: {}" on standard error
// when standard input or output failed.
int three_way_main();

}  // namespace kv::mw

// Program entry and line loop of kestrivane-mw: one command per input line,
// answered on standard output.
#pragma once
#include <functional>
#include <string_view>

#include "common/line_loop.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// The three-way form of the line protocol over a session: '#' lines are comments;
// only "exit" ends the loop; a verb that succeeded is closed with "{} ok!" and an
// unknown verb is an error; the end string follows every verb's answer; a verb runs
// inside the session's private pool when there is one; an internal error (or any
// other exception out of a verb) answers the internal-error reply and drops the
// solver; every end of the program is a std::_Exit.
LineProtocol three_way_protocol(ThreeWaySession& session);

// One input line (line end already removed): trims it, ignores it when empty or a
// comment ('#'), splits off the verb, runs it (inside the session's private pool when
// there is one) and frames the reply: the reply lines and "{} ok!", or "ERROR: {}",
// or the internal-error reply after which the solver is dropped; then the end string.
Lines handle_three_way_line(ThreeWaySession& session, std::string_view line);

// The framing of one verb: runs `run` (inside the session's private pool when there
// is one) and turns its reply, or an internal-error stop on any thread of the verb,
// into the output lines, the end string last.
Lines run_framed(ThreeWaySession& session, std::string_view verb, const std::function<Reply()>& run);

// The start checks (the schedule of the environment: "ERROR: {}" on standard error
// and status 2; the note on superseded exponent variables), the session, the loop.
// Status 0 after "exit" or the end of input; 1 after "Error: {}" on standard error
// when standard input or output failed.
int three_way_main();

}  // namespace kv::mw

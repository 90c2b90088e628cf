// Program entry and command loop of kestrivane-upi: one command per input line,
// answered on standard output.
#pragma once
#include <string_view>

#include "common/line_loop.h"
#include "headsup/upi/session.h"

namespace kv {

// The loop reads and writes through the common line reader and writer. LoopError says
// why the loop ended early: a read or write failure, or input that is not UTF-8.
using LoopError = IoFailure;
using LineReader = FdLineReader;
using OutputWriter = FdLineWriter;

// The heads-up form of the line protocol over a session: no comment lines; "exit" and
// "quit" end the loop; the handlers write their own closing line and an unknown verb
// answers "{} ok!"; the end string follows every line, blank lines too; before each
// verb the schedule override goes into a tree built or loaded by the previous line; an
// internal error ends the process (status 101); only an exit line ends it at once.
LineProtocol heads_up_protocol(HeadsUpSession& session);

// One input line (line end already stripped): trims it, splits off the verb,
// re-installs the schedule override and dispatches. An error becomes "ERROR: {}";
// an empty line gives no lines. The end string is not added.
Lines handle_line(HeadsUpSession& session, std::string_view line);

// True when an argument after the program name is exactly "--allow-submin-raise";
// every other argument is ignored.
bool scan_allow_submin_raise(int argc, const char* const* argv);

// The program: flag scan; the start-up schedule check (on failure "ERROR: {}" and then
// "Error: invalid input: {}" on standard error, status 1, nothing read); the session;
// the loop; status 0, or 1 after "Error: {}" on standard error when standard input or
// output failed. An exit line ends the process at once with status 0, without running
// destructors.
int heads_up_main(int argc, char** argv);

}  // namespace kv

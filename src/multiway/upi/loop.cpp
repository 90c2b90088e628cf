// The three-way line loop: the common line loop with the three-way rules.
#include "multiway/upi/loop.h"

#include <array>
#include <memory>
#include <string>

#include "common/platform.h"
#include "common/pool.h"
#include "multiway/solver/schedule.h"
#include "multiway/upi/dispatch.h"

namespace kv::mw {

namespace {

constexpr std::array<std::string_view, 1> EXIT_LINES{"exit"};

constexpr LineRules THREE_WAY_RULES{
    .skip_comments = true,
    .exit_lines = EXIT_LINES,
    .closing_ok_line = true,
    .end_string_after_skipped_lines = false,
    .internal_errors = InternalErrors::ReplyAndContinue,
    .program_end = ProgramEnd::QuickExitAlways,
};

}  // namespace

LineProtocol three_way_protocol(ThreeWaySession& session) {
  LineProtocol p;
  p.rules = THREE_WAY_RULES;
  p.run_verb = [&session](std::string_view verb, std::string_view args) {
    return dispatch_three_way_verb(session, verb, args);
  };
  p.run_verb_in = [&session](const std::function<void()>& work) {
    // The pool handle is copied for the length of the call, so a verb that replaces
    // or removes the pool (set_threads) cannot end the pool it runs in.
    const std::shared_ptr<pool::PrivatePool> pool = session.pool;
    if (pool) {
      pool->run(work);
    } else {
      work();
    }
  };
  p.end_string = [&session]() -> const std::optional<std::string>& { return session.end_string; };
  p.after_internal_error = [&session](std::string_view verb, std::string_view message) {
    session.solver.reset();
    return "internal error in " + std::string(verb) + ": " + std::string(message) +
           " (tree discarded; build_tree again)";
  };
  return p;
}

Lines run_framed(ThreeWaySession& session, std::string_view verb, const std::function<Reply()>& run) {
  const LineProtocol protocol = three_way_protocol(session);
  Lines out = verb_reply(protocol, verb, run);
  append_end_string(protocol, out);
  return out;
}

Lines handle_three_way_line(ThreeWaySession& session, std::string_view line) {
  return line_output(three_way_protocol(session), line);
}

int three_way_main() {
  start_line_program(THREE_WAY_RULES);
  // The process-wide settings, read once here.
  auto settings = read_multiway_settings(platform::environment_value);
  if (!settings) {
    write_stderr_text("ERROR: " + settings.error() + "\n");
    return 2;
  }
  if (settings->schedule_note) write_stderr_text(*settings->schedule_note + "\n");
  pool::set_default_thread_count(settings->threads);
  // Never released: the process ends with _Exit rather than free what may be a tree
  // of a billion nodes.
  auto* session = new ThreeWaySession(new_three_way_session(*settings));
  const LineProtocol protocol = three_way_protocol(*session);
  FdLineReader reader(0);
  FdLineWriter output(1);
  return finish_line_program(THREE_WAY_RULES, run_line_loop(protocol, reader, output));
}

}  // namespace kv::mw

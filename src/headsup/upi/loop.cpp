// The heads-up command loop: the common line loop with the heads-up rules.
#include "headsup/upi/loop.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/platform.h"
#include "common/pool.h"
#include "common/schedule.h"
#include "headsup/upi/dispatch.h"
#include "headsup/upi/slot_engine.h"

namespace kv {

namespace {

constexpr std::array<std::string_view, 2> EXIT_LINES{"exit", "quit"};

constexpr LineRules HEADS_UP_RULES{
    .skip_comments = false,
    .exit_lines = EXIT_LINES,
    .closing_ok_line = false,
    .end_string_after_skipped_lines = true,
    .internal_errors = InternalErrors::ExitProcess,
    .program_end = ProgramEnd::QuickExitAfterExitLine,
};

}  // namespace

LineProtocol heads_up_protocol(HeadsUpSession& session) {
  LineProtocol p;
  p.rules = HEADS_UP_RULES;
  p.run_verb = [&session](std::string_view verb, std::string_view args) { return dispatch_verb(session, verb, args); };
  p.before_verb = [&session] {
    // A tree built or loaded by the previous line gets the override before this verb.
    if (session.schedule_override && !session.tree.empty())
      install_schedule_in_slot(session.tree, *session.schedule_override);
  };
  p.end_string = [&session]() -> const std::optional<std::string>& { return session.end_string; };
  return p;
}

Lines handle_line(HeadsUpSession& session, std::string_view line) {
  return line_reply(heads_up_protocol(session), line);
}

bool scan_allow_submin_raise(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--allow-submin-raise") return true;
  return false;
}

int heads_up_main(int argc, char** argv) {
  start_line_program(HEADS_UP_RULES);
  const bool allow_submin_raise = scan_allow_submin_raise(argc, argv);
  // The process-wide settings, read once here; the session's override starts empty
  // either way.
  auto settings = read_heads_up_settings(platform::environment_value);
  if (!settings) {
    const std::string& error = settings.error();
    write_stderr_text("ERROR: " + error + "\n");
    write_stderr_text("Error: " + IoFailure{"invalid input", error}.description() + "\n");
    return 1;
  }
  pool::set_default_thread_count(settings->threads);
  // Not released on an exit line: the process then ends at once without freeing what
  // may be a tree of hundreds of millions of nodes.
  auto session = std::make_unique<HeadsUpSession>(new_session(std::move(*settings)));
  session->allow_submin_raise = allow_submin_raise;
  const LineProtocol protocol = heads_up_protocol(*session);
  FdLineReader reader(0);
  FdLineWriter output(1);
  return finish_line_program(HEADS_UP_RULES, run_line_loop(protocol, reader, output));
}

}  // namespace kv

// The command loop: read a line, answer it, write the end string, flush.
#include "headsup/upi/loop.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fatal.h"
#include "common/schedule.h"
#include "common/settings.h"
#include "common/text.h"
#include "headsup/upi/dispatch.h"
#include "headsup/upi/slot_engine.h"

namespace kv {

namespace {

bool is_exit_line(std::string_view line) {
  const std::string_view t = trim_ws(line);
  return t == "exit" || t == "quit";
}

}  // namespace

Lines handle_line(HeadsUpSession& session, std::string_view line) {
  const std::string_view text = trim_ws(line);
  if (text.empty()) return {};
  const FirstSplit split = split_first_ws(text);
  const std::string_view verb = split.head;
  const std::string_view args = trim_ws(split.rest);
  // A tree built or loaded by the previous line gets the override before this verb.
  if (session.schedule_override && !session.tree.empty())
    install_schedule_in_slot(session.tree, *session.schedule_override);
  Reply reply = dispatch_verb(session, verb, args);
  if (reply) return std::move(*reply);
  return Lines{"ERROR: " + reply.error()};
}

std::expected<LoopEnd, LoopError> run_command_loop(LineReader& reader, OutputWriter& output, bool allow_submin_raise) {
  // Only validated here: the session's override starts empty either way. The
  // exponents and the averaging delay a solve would take from the environment pass
  // the same checks as a schedule text.
  if (auto schedule = check_schedule_environment(); !schedule) {
    write_stderr_text("ERROR: " + schedule.error() + "\n");
    return std::unexpected(LoopError{"invalid input", schedule.error()});
  }
  if (std::optional<std::string> delay = check_avg_delay_environment()) {
    write_stderr_text("ERROR: " + *delay + "\n");
    return std::unexpected(LoopError{"invalid input", *delay});
  }
  // Not released on an exit line: the process then ends at once without freeing what
  // may be a tree of hundreds of millions of nodes.
  auto session = std::make_unique<HeadsUpSession>(new_session());
  session->allow_submin_raise = allow_submin_raise;
  std::string line;
  for (;;) {
    line.clear();
    auto got = reader.read_line(line);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return LoopEnd::EndOfInput;
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    const bool exit_line = is_exit_line(line);
    const Lines reply = handle_line(*session, line);
    std::expected<void, LoopError> written;
    for (const std::string& out : reply) {
      written = output.write_line(out);
      if (!written) break;
    }
    if (written && session->end_string) written = output.write_line(*session->end_string);
    if (written) written = output.flush();
    if (!written) return std::unexpected(std::move(written.error()));
    if (exit_line) {
      (void)session.release();
      return LoopEnd::ExitLine;
    }
  }
}

bool scan_allow_submin_raise(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--allow-submin-raise") return true;
  return false;
}

int heads_up_main(int argc, char** argv) {
  set_internal_error_mode(InternalErrorMode::ExitProcess);
  // A closed pipe on standard output is a write error reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  const bool allow_submin_raise = scan_allow_submin_raise(argc, argv);
  LineReader reader(0);
  OutputWriter output(1);
  auto end = run_command_loop(reader, output, allow_submin_raise);
  if (!end) {
    write_stderr_text("Error: " + end.error().description() + "\n");
    return 1;
  }
  if (*end == LoopEnd::ExitLine) std::_Exit(0);
  return 0;
}

}  // namespace kv

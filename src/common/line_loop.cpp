// The line loop: read a line, run its verb, write the answer, flush.
#include "common/line_loop.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "common/fatal.h"
#include "common/text.h"

namespace kv {

Reply unknown_verb_reply(UnknownVerb rule, std::string_view verb) {
  // AnswerOk answers an unknown verb as if it succeeded; otherwise framed turns the text into
  // "ERROR: unknown command {verb}".
  if (rule == UnknownVerb::AnswerOk) return Lines{std::string(verb) + " ok!"};
  return std::unexpected("unknown command " + std::string(verb));
}

void start_line_program(const LineRules& rules) {
  // Throwing is what lets verb_reply catch a broken invariant and keep the loop running.
  set_internal_error_mode(rules.internal_errors == InternalErrors::ReplyAndContinue ? InternalErrorMode::Throw
                                                                                    : InternalErrorMode::ExitProcess);
  // With SIGPIPE ignored, writing to a closed output makes write fail with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

namespace {

Lines framed(const LineProtocol& protocol, std::string_view verb, Reply reply) {
  // A failed reply is a single line; the closing "{verb} ok!" is added only on success and only
  // when the rules ask for it.
  if (!reply) return Lines{"ERROR: " + reply.error()};
  if (protocol.rules.closing_ok_line) reply->push_back(std::string(verb) + " ok!");
  return std::move(*reply);
}

Reply run_in_place(const LineProtocol& protocol, const std::function<Reply()>& run) {
  if (!protocol.run_verb_in) return run();
  Reply reply;
  // The reply is read as soon as run_verb_in returns, so the work has to have run by then.
  protocol.run_verb_in([&] { reply = run(); });
  return reply;
}

Lines internal_error_reply(const LineProtocol& protocol, std::string_view verb, std::string_view message) {
  // Keeps the promise that after_internal_error never receives an empty message.
  if (message.empty()) message = "unknown";
  return Lines{"ERROR: " + protocol.after_internal_error(verb, message)};
}

}  // namespace

Lines verb_reply(const LineProtocol& protocol, std::string_view verb, const std::function<Reply()>& run) {
  // Nothing is caught here, so an exception leaves the loop and ends the program.
  if (protocol.rules.internal_errors == InternalErrors::ExitProcess)
    return framed(protocol, verb, run_in_place(protocol, run));
  try {
    return framed(protocol, verb, run_in_place(protocol, run));
  } catch (const InternalError& e) {
    return internal_error_reply(protocol, verb, e.what());
  } catch (const std::exception& e) {
    // Running out of memory inside a verb ends the verb like a broken invariant.
    return internal_error_reply(protocol, verb, e.what());
  } catch (...) {
    return internal_error_reply(protocol, verb, "unknown");
  }
}

namespace {

bool skipped_line(const LineProtocol& protocol, std::string_view text) {
  return text.empty() || (protocol.rules.skip_comments && text.front() == '#');
}

}  // namespace

Lines line_reply(const LineProtocol& protocol, std::string_view line) {
  const std::string_view text = trim_ws(line);
  // Skipped lines never reach before_verb or the dispatcher.
  if (skipped_line(protocol, text)) return {};
  const FirstSplit split = split_first_ws(text);
  const std::string_view verb = split.head;
  const std::string_view args = trim_ws(split.rest);
  if (protocol.before_verb) protocol.before_verb();
  return verb_reply(protocol, verb, [&] { return protocol.run_verb(verb, args); });
}

void append_end_string(const LineProtocol& protocol, Lines& out) {
  if (!protocol.end_string) return;
  if (const std::optional<std::string>& end = protocol.end_string(); end) out.push_back(*end);
}

Lines line_output(const LineProtocol& protocol, std::string_view line) {
  Lines out = line_reply(protocol, line);
  // Example: a blank line with end_string_after_skipped_lines false produces no lines at all, so
  // nothing is written for it.
  if (protocol.rules.end_string_after_skipped_lines || !skipped_line(protocol, trim_ws(line)))
    append_end_string(protocol, out);
  return out;
}

std::expected<LoopEnd, IoFailure> run_line_loop(const LineProtocol& protocol, FdLineReader& reader,
                                                FdLineWriter& output) {
  std::string line;
  for (;;) {
    line.clear();
    auto got = reader.read_line(line);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return LoopEnd::EndOfInput;
    // Only one carriage return right before the line feed is removed, so "go\r\n" becomes "go".
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    const std::string_view trimmed = trim_ws(line);
    bool exit_line = false;
    // The exit check runs before the verb, but the loop ends only after the reply has been written
    // and flushed.
    for (std::string_view e : protocol.rules.exit_lines) exit_line = exit_line || trimmed == e;
    for (const std::string& out : line_output(protocol, line)) {
      if (auto w = output.write_line(out); !w) return std::unexpected(std::move(w.error()));
    }
    // A flush after every line makes each answer available before the next line is read.
    if (auto w = output.flush(); !w) return std::unexpected(std::move(w.error()));
    if (exit_line) return LoopEnd::ExitLine;
  }
}

int finish_line_program(const LineRules& rules, const std::expected<LoopEnd, IoFailure>& end) {
  const bool quick = rules.program_end == ProgramEnd::QuickExitAlways;
  if (!end) {
    write_stderr_text("Error: " + end.error().description() + "\n");
    if (quick) std::_Exit(1);
    return 1;
  }
  // std::_Exit skips destructors and atexit handlers, so nothing is freed. It is taken after an
  // exit line under every rule, and at every end under QuickExitAlways.
  if (quick || *end == LoopEnd::ExitLine) std::_Exit(0);
  return 0;
}

}  // namespace kv

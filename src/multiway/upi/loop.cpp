// The line loop: read a line, run its verb, frame the reply, flush.
#include "multiway/upi/loop.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "common/fatal.h"
#include "common/text.h"
#include "multiway/solver/schedule.h"
#include "multiway/upi/dispatch.h"

namespace kv::mw {

namespace {

Lines internal_error_reply(ThreeWaySession& session, std::string_view verb, std::string_view message) {
  session.solver.reset();
  if (message.empty()) message = "unknown";
  return Lines{"ERROR: internal error in " + std::string(verb) + ": " + std::string(message) +
               " (tree discarded; build_tree again)"};
}

}  // namespace

Lines run_framed(ThreeWaySession& session, std::string_view verb, const std::function<Reply()>& run) {
  Lines out;
  try {
    // The pool handle is copied for the length of the call, so a verb that replaces
    // or removes the pool (set_threads) cannot end the pool it runs in.
    const std::shared_ptr<pool::PrivatePool> pool = session.pool;
    Reply reply;
    if (pool) {
      pool->run([&] { reply = run(); });
    } else {
      reply = run();
    }
    if (reply) {
      out = std::move(*reply);
      out.push_back(std::string(verb) + " ok!");
    } else {
      out = Lines{"ERROR: " + reply.error()};
    }
  } catch (const InternalError& e) {
    out = internal_error_reply(session, verb, e.what());
  } catch (const std::exception& e) {
    // Running out of memory inside a verb ends the verb like a broken invariant.
    out = internal_error_reply(session, verb, e.what());
  } catch (...) {
    out = internal_error_reply(session, verb, "unknown");
  }
  // Read after the verb ran, so set_end_string's own reply ends with the new string.
  if (session.end_string) out.push_back(*session.end_string);
  return out;
}

Lines handle_three_way_line(ThreeWaySession& session, std::string_view line) {
  const std::string_view text = trim_ws(line);
  if (text.empty() || text.front() == '#') return {};
  const FirstSplit split = split_first_ws(text);
  const std::string_view verb = split.head;
  const std::string_view rest = trim_ws(split.rest);
  return run_framed(session, verb, [&] { return dispatch_three_way_verb(session, verb, rest); });
}

std::expected<LoopEnd, IoFailure> run_three_way_loop(ThreeWaySession& session, FdLineReader& reader,
                                                     FdLineWriter& output) {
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
    const bool exit_line = trim_ws(line) == "exit";
    for (const std::string& out : handle_three_way_line(session, line)) {
      if (auto w = output.write_line(out); !w) return std::unexpected(std::move(w.error()));
    }
    if (auto w = output.flush(); !w) return std::unexpected(std::move(w.error()));
    if (exit_line) return LoopEnd::ExitLine;
  }
}

int three_way_main() {
  set_internal_error_mode(InternalErrorMode::Throw);
  // A closed pipe on standard output is a write error reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  auto schedule = schedule_from_env();
  if (!schedule) {
    write_stderr_text("ERROR: " + schedule.error() + "\n");
    return 2;
  }
  if (auto note = superseded_exponents_note(*schedule)) write_stderr_text(*note + "\n");
  // Never released: the process ends with _Exit rather than free what may be a tree
  // of a billion nodes.
  auto* session = new ThreeWaySession(new_three_way_session());
  FdLineReader reader(0);
  FdLineWriter output(1);
  auto end = run_three_way_loop(*session, reader, output);
  if (!end) {
    write_stderr_text("Error: " + end.error().description() + "\n");
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace kv::mw

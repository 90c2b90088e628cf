// The line protocol skeleton with a tiny verb table: line rules of both program forms,
// the framing of replies, errors and internal-error stops, the loop over real file
// descriptors, and how the program ends.
#include "common/line_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fatal.h"

namespace kv {
namespace {

// Per-test state that the tiny verbs change and the protocol callbacks read. Handlers log
// "verb|args" into calls. The protocol appends end_string after a reply. The internal-error
// callback sets dropped.
struct TinySession {
  int counter = 0;
  std::optional<std::string> end_string;
  bool dropped = false;  // set by the internal-error callback
  std::vector<std::string> calls;
};

using TinyEntry = VerbTableEntry<TinySession>;

// Flag bit stored only with the count entry. The table test checks that lookup returns it, and
// that entries given no flags read back as 0.
constexpr uint32_t QUIET = 1;

// Logs the call, then replies with one line holding the trimmed args. A bare "say" therefore
// answers one empty line.
Reply tiny_say(TinySession& s, std::string_view verb, std::string_view args) {
  s.calls.push_back(std::string(verb) + "|" + std::string(args));
  return Lines{std::string(args)};
}
// Always an error reply. The loop renders it as "ERROR: bad <args>", with no closing ok line in
// either form.
Reply tiny_fail(TinySession&, std::string_view, std::string_view args) {
  return std::unexpected("bad " + std::string(args));
}
// Replies with no lines, so only the counter shows that it ran, as in the run_verb_in test.
Reply tiny_count(TinySession& s, std::string_view, std::string_view) {
  ++s.counter;
  return Lines{};
}
// Replaces the session's end string with its args. The protocol reads the end string after the
// verb runs, so the new value already closes this same line's output.
Reply tiny_end(TinySession& s, std::string_view, std::string_view args) {
  s.end_string = std::string(args);
  return Lines{};
}
// Stops through internal_error. Under FRAMED this surfaces as the InternalError exception, which
// becomes an error reply. Under PLAIN the process exits with code 101, as
// LineProgram.StartChoosesWhatAnInternalErrorDoes checks.
Reply tiny_broken(TinySession&, std::string_view, std::string_view args) { internal_error(args); }
// Throws a standard exception. The framed form names it by its what() text, "std::bad_alloc".
Reply tiny_oom(TinySession&, std::string_view, std::string_view) { throw std::bad_alloc(); }
// Throws a non-standard value. The framed form can only report it as "unknown".
Reply tiny_odd(TinySession&, std::string_view, std::string_view) { throw 7; }
// Does nothing. Whether exit or quit ends the loop depends on the rules' exit_lines, not on this
// handler.
Reply tiny_exit(TinySession&, std::string_view, std::string_view) { return Lines{}; }

// Lookup in this table matches whole names exactly, so "say#" or "Say" fall through to the
// unknown-verb rule.
constexpr std::array<TinyEntry, 9> TINY_VERBS{
    TinyEntry{"say", tiny_say}, TinyEntry{"fail", tiny_fail},     TinyEntry{"count", tiny_count, QUIET},
    TinyEntry{"end", tiny_end}, TinyEntry{"broken", tiny_broken}, TinyEntry{"oom", tiny_oom},
    TinyEntry{"odd", tiny_odd}, TinyEntry{"exit", tiny_exit},     TinyEntry{"quit", tiny_exit},
};

// PLAIN treats both words as exit lines, FRAMED only "exit". Under FRAMED, "quit" runs as an
// ordinary verb and answers "quit ok!".
constexpr std::array<std::string_view, 2> EXIT_AND_QUIT{"exit", "quit"};
constexpr std::array<std::string_view, 1> EXIT_ONLY{"exit"};

// The heads-up form: handlers close their own replies, unknown verbs answer ok.
constexpr LineRules PLAIN{.skip_comments = false,
                          .exit_lines = EXIT_AND_QUIT,
                          .closing_ok_line = false,
                          .end_string_after_skipped_lines = true,
                          .internal_errors = InternalErrors::ExitProcess,
                          .program_end = ProgramEnd::QuickExitAfterExitLine};
// The three-way form: comments, the closing line, internal errors answered.
constexpr LineRules FRAMED{.skip_comments = true,
                           .exit_lines = EXIT_ONLY,
                           .closing_ok_line = true,
                           .end_string_after_skipped_lines = false,
                           .internal_errors = InternalErrors::ReplyAndContinue,
                           .program_end = ProgramEnd::QuickExitAlways};

// Builds a protocol whose callbacks hold the session by reference, so the session must outlive
// every use of the protocol. Unknown verbs are refused when the form closes replies with an ok
// line, and answered "<verb> ok!" otherwise. The internal-error callback supplies the text that
// follows "ERROR: " in the reply.
LineProtocol tiny_protocol(TinySession& s, const LineRules& rules) {
  LineProtocol p;
  p.rules = rules;
  const UnknownVerb unknown = rules.closing_ok_line ? UnknownVerb::Refuse : UnknownVerb::AnswerOk;
  p.run_verb = [&s, unknown](std::string_view verb, std::string_view args) {
    return run_table_verb(std::span<const TinyEntry>(TINY_VERBS), unknown, s, verb, args);
  };
  p.before_verb = [&s] { s.calls.push_back("before"); };
  p.end_string = [&s]() -> const std::optional<std::string>& { return s.end_string; };
  p.after_internal_error = [&s](std::string_view verb, std::string_view message) {
    s.dropped = true;
    return "internal error in " + std::string(verb) + ": " + std::string(message);
  };
  return p;
}

// SetUp selects FRAMED, so internal_error throws inside the test instead of ending the test
// process. TearDown leaves PLAIN selected afterwards.
class LineLoop : public ::testing::Test {
 protected:
  void SetUp() override { start_line_program(FRAMED); }
  void TearDown() override { start_line_program(PLAIN); }
};

// A case change, a prefix, a longer word or any surrounding blank all miss the entry. The two
// unknown-verb modes turn the same miss into "Say ok!" or an error. Only the hit on "say" reaches
// a handler, as calls shows.
TEST_F(LineLoop, VerbTableMatchesWholeNamesExactly) {
  const std::span<const TinyEntry> table(TINY_VERBS);
  ASSERT_NE(find_verb_entry(table, "count"), nullptr);
  EXPECT_EQ(find_verb_entry(table, "count")->handler, &tiny_count);
  EXPECT_EQ(find_verb_entry(table, "count")->flags, QUIET);
  EXPECT_EQ(find_verb_entry(table, "say")->flags, 0u);
  for (const char* other : {"", "Say", "sa", "says", "say ", " say", "coun"})
    EXPECT_EQ(find_verb_entry(table, other), nullptr) << "'" << other << "'";
  TinySession s;
  EXPECT_EQ(run_table_verb(table, UnknownVerb::AnswerOk, s, "Say", "x"), Reply(Lines{"Say ok!"}));
  EXPECT_EQ(run_table_verb(table, UnknownVerb::Refuse, s, "Say", "x"), Reply(std::unexpected("unknown command Say")));
  EXPECT_EQ(run_table_verb(table, UnknownVerb::Refuse, s, "say", "x"), Reply(Lines{"x"}));
  EXPECT_TRUE(s.calls == std::vector<std::string>{"say|x"});
}

// What one line gives under each form, end string included.
TEST_F(LineLoop, LinesUnderBothForms) {
  // One input line with its full expected output under each form, end string included.
  struct Case {
    const char* line;
    Lines plain;
    Lines framed;
  };
  // "say#" has no blank, so the whole word is the verb and it is unknown. "  # say x" is a verb
  // "#" under PLAIN but a skipped comment under FRAMED, which then adds no end string either. In
  // the escaped-bytes say case, the leading and trailing bytes and the tab are trimmed, but the
  // double blank inside the args survives. "exit now" is not an exit line under FRAMED, so its
  // handler answers "exit ok!".
  const Case cases[] = {
      {"", {"E"}, {}},
      {" \t\xe3\x80\x80 ", {"E"}, {}},
      {"  # say x", {"# ok!", "E"}, {}},
      {"say#", {"say# ok!", "E"}, {"ERROR: unknown command say#", "E"}},
      {"frob a b", {"frob ok!", "E"}, {"ERROR: unknown command frob", "E"}},
      {"\xc2\xa0say\t a  b \xe2\x80\x83", {"a  b", "E"}, {"a  b", "say ok!", "E"}},
      {"say", {"", "E"}, {"", "say ok!", "E"}},
      {"count", {"E"}, {"count ok!", "E"}},
      {"fail  x ", {"ERROR: bad x", "E"}, {"ERROR: bad x", "E"}},
      {"exit now", {"E"}, {"exit ok!", "E"}},
  };
  for (const Case& c : cases) {
    TinySession a, b;
    a.end_string = b.end_string = "E";
    EXPECT_EQ(line_output(tiny_protocol(a, PLAIN), c.line), c.plain) << "'" << c.line << "'";
    EXPECT_EQ(line_output(tiny_protocol(b, FRAMED), c.line), c.framed) << "'" << c.line << "'";
  }
}

// The end verb stores the trimmed "x y", and the same line's output already ends with it.
// line_reply gives the reply alone, and append_end_string adds the current end string to any line
// list.
TEST_F(LineLoop, EndStringIsReadAfterTheVerbAndLineReplyLeavesItOut) {
  TinySession s;
  const LineProtocol p = tiny_protocol(s, FRAMED);
  EXPECT_EQ(line_output(p, "end  x y "), (Lines{"end ok!", "x y"}));
  EXPECT_EQ(line_reply(p, "count"), (Lines{"count ok!"}));
  Lines out{"a"};
  append_end_string(p, out);
  EXPECT_EQ(out, (Lines{"a", "x y"}));
}

// Blank and comment lines never reach before_verb. An unknown verb such as "nothing" still does,
// and the hook runs ahead of the handler, as the order "before", "say|1" shows.
TEST_F(LineLoop, BeforeVerbRunsOnlyForVerbLinesAndFirst) {
  TinySession s;
  const LineProtocol p = tiny_protocol(s, FRAMED);
  (void)line_output(p, "   ");
  (void)line_output(p, "# note");
  (void)line_output(p, "say 1");
  (void)line_output(p, "nothing");
  EXPECT_TRUE((s.calls == std::vector<std::string>{"before", "say|1", "before"}));
}

// Each verb's work is handed to run_verb_in, including a verb that stops with an internal error.
// That stop still comes back out as a reply after passing through the wrapper.
TEST_F(LineLoop, VerbsRunWhereTheProtocolSays) {
  TinySession s;
  LineProtocol p = tiny_protocol(s, FRAMED);
  int wrapped = 0;
  p.run_verb_in = [&](const std::function<void()>& work) {
    ++wrapped;
    work();
  };
  EXPECT_EQ(line_output(p, "count"), (Lines{"count ok!"}));
  EXPECT_EQ(line_output(p, "broken in a pool"), (Lines{"ERROR: internal error in broken: in a pool"}));
  EXPECT_EQ(wrapped, 2);
  EXPECT_EQ(s.counter, 1);
}

// An empty message and a non-standard thrown value both report "unknown". Every stop still ends
// with the end string, and every stop sets dropped through the callback.
TEST_F(LineLoop, StopsOfAVerbBecomeTheInternalErrorReply) {
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"broken row 3", "ERROR: internal error in broken: row 3"},
      {"broken", "ERROR: internal error in broken: unknown"},
      {"oom", "ERROR: internal error in oom: std::bad_alloc"},
      {"odd", "ERROR: internal error in odd: unknown"},
  };
  for (const auto& c : cases) {
    TinySession s;
    s.end_string = "E";
    EXPECT_EQ(line_output(tiny_protocol(s, FRAMED), c.line), (Lines{c.reply, "E"})) << c.line;
    EXPECT_TRUE(s.dropped) << c.line;
  }
  // An error reply is not an internal error: nothing is dropped.
  TinySession s;
  // No end string is set here, so the error reply stands alone.
  EXPECT_EQ(line_output(tiny_protocol(s, FRAMED), "fail y"), (Lines{"ERROR: bad y"}));
  EXPECT_FALSE(s.dropped);
}

// With InternalErrors::ExitProcess, exceptions escape line_output unchanged and the internal-error
// callback never runs.
TEST_F(LineLoop, ExitProcessFormCatchesNothing) {
  TinySession s;
  const LineProtocol p = tiny_protocol(s, PLAIN);
  EXPECT_THROW((void)line_output(p, "oom"), std::bad_alloc);
  EXPECT_THROW((void)line_output(p, "odd"), int);
  EXPECT_FALSE(s.dropped);
}

// No fixture, so this test sets the mode itself. EXPECT_EXIT matches the regex against stderr of
// the child process, which must exit with code 101.
TEST(LineProgram, StartChoosesWhatAnInternalErrorDoes) {
  start_line_program(FRAMED);
  EXPECT_THROW(internal_error("x"), InternalError);
  start_line_program(PLAIN);
  EXPECT_EXIT(internal_error("row 9"), ::testing::ExitedWithCode(101), "^internal error: row 9\n$");
}

// Bytes in a temporary file, opened for the loop's reader.
FILE* file_with(const std::string& bytes) {
  // The flush pushes the bytes through to the descriptor that FdLineReader reads directly. rewind
  // then puts the shared offset back at the start.
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  std::rewind(f);
  return f;
}

// Reads back through stdio whatever the writer put on the descriptor, starting from offset zero.
std::string contents(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

struct LoopRun {
  std::expected<LoopEnd, IoFailure> end;
  std::string output;
};

// The session, and with it the end string "E", lives for the whole run_line_loop call. The files
// are closed only after the output has been collected.
LoopRun run_loop(const LineRules& rules, const std::string& input) {
  TinySession s;
  s.end_string = "E";
  FILE* in = file_with(input);
  FILE* out = std::tmpfile();
  FdLineReader reader(fileno(in));
  FdLineWriter writer(fileno(out));
  LoopRun r{run_line_loop(tiny_protocol(s, rules), reader, writer), ""};
  r.output = contents(out);
  std::fclose(in);
  std::fclose(out);
  return r;
}

// First case traced: "say a\r\n" gives "a" and "E". The exit line "quit\r\n" still writes "E"
// before the loop stops, so "say b" never runs. In the fifth case, "say a\r\r\n" loses both
// carriage returns, the empty line gives "E", and the final "exit" without a newline gives "E",
// for four lines in all.
TEST_F(LineLoop, LoopEndsAtExitLinesOrTheEndOfInput) {
  const struct {
    const LineRules* rules;
    const char* input;
    LoopEnd end;
    const char* output;
  } cases[] = {
      {&PLAIN, "say a\r\nquit\r\nsay b\n", LoopEnd::ExitLine, "a\nE\nE\n"},
      {&FRAMED, "say a\r\nquit\r\nsay b\n", LoopEnd::EndOfInput, "a\nsay ok!\nE\nquit ok!\nE\nb\nsay ok!\nE\n"},
      {&FRAMED,
       "# c\n\n \xc2\xa0"
       "exit\t\nsay b\n",
       LoopEnd::ExitLine, "exit ok!\nE\n"},
      {&FRAMED, "exit now\nsay b", LoopEnd::EndOfInput, "exit ok!\nE\nb\nsay ok!\nE\n"},
      {&PLAIN, "say a\r\r\n\nexit", LoopEnd::ExitLine, "a\nE\nE\nE\n"},
      {&PLAIN, "", LoopEnd::EndOfInput, ""},
  };
  for (const auto& c : cases) {
    const LoopRun r = run_loop(*c.rules, c.input);
    ASSERT_TRUE(r.end.has_value()) << c.input;
    EXPECT_EQ(*r.end, c.end) << c.input;
    EXPECT_EQ(r.output, c.output) << c.input;
  }
}

// Invalid UTF-8 on the second line ends the loop before that line yields anything, but the first
// line's output is already written. With /dev/full every write fails, so the loop stops after the
// first line's handler, and "say b" is never called.
TEST_F(LineLoop, LoopStopsOnBadInputAndFailedWrites) {
  const LoopRun bad = run_loop(FRAMED, "say a\nsay \xff\nsay b\n");
  // Both sessions start with end string "E", so each case shows whether a form appends the end
  // string after that kind of line.
  ASSERT_FALSE(bad.end.has_value());
  EXPECT_EQ(bad.end.error().description(), "invalid data: stream did not contain valid UTF-8");
  EXPECT_EQ(bad.output, "a\nsay ok!\nE\n");

  TinySession s;
  FILE* in = file_with("say a\nsay b\n");
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  FdLineReader reader(fileno(in));
  FdLineWriter writer(full);
  const auto end = run_line_loop(tiny_protocol(s, FRAMED), reader, writer);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, "io error");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"before", "say|a"}));  // stops after the first line
  ::close(full);
  std::fclose(in);
}

// PLAIN returns a status unless the loop ended on an exit line. FRAMED ends the process in all
// three cases, with code 1 and the error on stderr for a failed loop.
TEST(LineProgram, HowEachFormEnds) {
  const std::expected<LoopEnd, IoFailure> failed = std::unexpected(IoFailure{"io error", "gone"});
  // The heads-up form returns, except after an exit line.
  EXPECT_EQ(finish_line_program(PLAIN, LoopEnd::EndOfInput), 0);
  // PLAIN returns 1 here instead of exiting, so stderr is captured in-process to check the
  // message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish_line_program(PLAIN, failed), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: io error: gone\n");
  EXPECT_EXIT((void)finish_line_program(PLAIN, LoopEnd::ExitLine), ::testing::ExitedWithCode(0), "");
  // The three-way form ends the process every time.
  EXPECT_EXIT((void)finish_line_program(FRAMED, LoopEnd::EndOfInput), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((void)finish_line_program(FRAMED, LoopEnd::ExitLine), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((void)finish_line_program(FRAMED, failed), ::testing::ExitedWithCode(1), "^Error: io error: gone\n$");
}

}  // namespace
}  // namespace kv

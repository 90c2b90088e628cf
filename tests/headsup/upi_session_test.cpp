// Verbs of the heads-up line protocol seen through the session they change, the verb
// table, the line front and the buffered line reader.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

#include "headsup/upi/dispatch.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi/verbs_solve.h"

namespace kv {
namespace {

// Each test line goes through the same entry point as a line read from input, and the reply comes
// back as the lines the program would print.
Lines run(HeadsUpSession& s, const std::string& line) { return handle_line(s, line); }

TEST(VerbTable, HasTheFiftySixVerbsOnce) {
  std::set<std::string_view> names;
  // Inserting into a set catches a duplicate name, and the null check catches an entry with no
  // handler.
  for (const VerbEntry& e : verb_table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_NE(e.handler, nullptr) << e.name;
  }
  EXPECT_EQ(names.size(), 56u);
}

// Each verb is found by its exact name, and only by it: other case, surrounding
// blanks, a missing or extra character give nothing unless they spell another verb.
TEST(VerbTable, FindsEachVerbByItsExactNameOnly) {
  // Every real verb name is gathered first, so a variant that spells another verb (for example a
  // name plus "s") is skipped instead of being expected to fail.
  std::set<std::string> names;
  for (const VerbEntry& e : verb_table()) names.insert(std::string(e.name));
  for (const VerbEntry& e : verb_table()) {
    EXPECT_EQ(find_verb(e.name), e.handler) << e.name;
    std::string upper(e.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string name(e.name);
    // The variants are the upper-case name, a changed first letter (leading "s" becomes "S",
    // otherwise "X" is prefixed), a leading or trailing blank or tab, one character too few, and a
    // trailing "s" or "_".
    for (const std::string& other :
         {upper, name.substr(0, 1) == "s" ? "S" + name.substr(1) : "X" + name, " " + name, name + " ", name + "\t",
          name.substr(0, name.size() - 1), name + "s", name + "_"}) {
      if (names.contains(other)) continue;
      EXPECT_EQ(find_verb(other), nullptr) << "'" << other << "'";
    }
  }
  EXPECT_EQ(find_verb(""), nullptr);
  // Neighbouring names reach their own handlers, told apart by what they answer.
  HeadsUpSession s = new_session();
  ASSERT_NE(find_verb("is_tree_present"), nullptr);
  ASSERT_NE(find_verb("is_ready"), nullptr);
  // Handlers are called directly with the session, the verb and its arguments; a fresh session has
  // no tree, so is_tree_present answers "false".
  EXPECT_EQ(find_verb("is_tree_present")(s, "is_tree_present", ""), Reply(Lines{"false"}));
  EXPECT_EQ(find_verb("is_ready")(s, "is_ready", ""), Reply(Lines{"is_ready ok!"}));
  ASSERT_NE(find_verb("calc_ev"), nullptr);
  ASSERT_NE(find_verb("calc_ev_exact"), nullptr);
  EXPECT_NE(find_verb("calc_ev"), find_verb("calc_ev_exact"));
  // The two names map to one handler pointer, so the comparison is an equality.
  EXPECT_EQ(find_verb("exit"), find_verb("quit"));  // one handler answers both
}

// With no tree, no verb of the table gives the generic answer of an unknown verb,
// except those whose real answer is that line.
TEST(VerbTable, NoVerbFallsBackToTheGenericAnswer) {
  // These verbs really answer "<verb> ok!" on an empty session, so matching the generic line is
  // allowed only for them.
  const std::set<std::string_view> real_ok = {
      "add_line",        "clear_lines",     "set_pot",        "set_end_string", "set_isomorphism",
      "visits_report",   "sparsity_report", "is_ready",       "free_tree",      "calc_results",
      "wait_for_solver", "set_progress",    "set_checkpoint", "set_finish",     "exit"};
  for (const VerbEntry& e : verb_table()) {
    HeadsUpSession s = new_session();
    // Each verb is tried with no argument, a path, a player and path, and two unrelated words,
    // each on a new session so no call sees an earlier one's changes.
    for (const char* args : {"", "r:0", "OOP r:0", "x y"}) {
      Reply r = dispatch_verb(s, e.name, args);
      // A reply counts as generic when it is present, has one line, and that line is the verb name
      // followed by " ok!".
      const bool generic = r && r->size() == 1 && (*r)[0] == std::string(e.name) + " ok!";
      if (generic) {
        EXPECT_TRUE(real_ok.contains(e.name)) << e.name << " '" << args << "'";
      }
    }
  }
  HeadsUpSession s = new_session();
  // An unknown verb is not an error: it gets the same generic line, which is why the loop above
  // must rule that line out.
  Reply unknown = dispatch_verb(s, "go_fast", "now");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, Lines{"go_fast ok!"});
}

TEST(HandleLine, SplitsVerbAndTrimsArguments) {
  HeadsUpSession s = new_session();
  // A tab also separates the verb from its arguments, and set_pot adds up its numbers: 10 + 5
  // gives 15.
  EXPECT_EQ(run(s, "set_pot\t10 5"), Lines{"set_pot ok!"});
  EXPECT_EQ(s.pot, 15.0);
  // The escaped bytes and the tab around the arguments are trimmed, while the double blank inside
  // them is kept.
  EXPECT_EQ(run(s, "  set_end_string\xc2\xa0\xc2\xa0 a  b \t"), Lines{"set_end_string ok!"});
  EXPECT_EQ(s.end_string, "a  b");
  // A line made only of blank bytes produces no reply lines at all.
  EXPECT_TRUE(run(s, " \t\xe3\x80\x80 ").empty());
  // set_eff_stack takes exactly one number, so "1 2" is refused.
  EXPECT_EQ(run(s, "set_eff_stack 1 2"), Lines{"ERROR: invalid float literal"});
}

TEST(InputVerbs, AddLineRoundsHalvesAwayAndSaturates) {
  HeadsUpSession s = new_session();
  // Halves round away from zero: 2.5 becomes 3 and 7.5 becomes 8.
  EXPECT_EQ(run(s, "add_line 0 2.5 7.5"), Lines{"add_line ok!"});
  // -0.4 becomes 0, and 0.49999999999999994, the largest double below one half, must also give 0
  // rather than 1.
  EXPECT_EQ(run(s, "add_line -0.4 0.49999999999999994"), Lines{"add_line ok!"});
  EXPECT_EQ(run(s, "add_line"), Lines{"add_line ok!"});
  // Both a huge double and the exact int64 maximum saturate to the int64 maximum.
  EXPECT_EQ(run(s, "add_line 1e300 9223372036854775807"), Lines{"add_line ok!"});
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[0], (BettingLine{0, 3, 8}));
  EXPECT_EQ(s.lines[1], (BettingLine{0, 0}));
  EXPECT_TRUE(s.lines[2].empty());
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(s.lines[3], (BettingLine{MAX, MAX}));
  // Refusals leave the lines alone.
  for (const char* bad : {"add_line 1 inf", "add_line nan", "add_line -1", "add_line 1 x"}) {
    EXPECT_EQ(run(s, bad).size(), 1u);
    EXPECT_TRUE(run(s, bad)[0].starts_with("ERROR: ")) << bad;
  }
  EXPECT_EQ(run(s, "add_line 1 inf"), Lines{"ERROR: add_line: chip totals must be finite numbers"});
  EXPECT_EQ(s.lines.size(), 4u);
}

TEST(InputVerbs, RemoveLineAppendsARemovalRecord) {
  HeadsUpSession s = new_session();
  EXPECT_EQ(run(s, "add_line 0 10 10"), Lines{"add_line ok!"});
  // Removal appends a record instead of deleting: the record is -1 followed by the same totals.
  EXPECT_EQ(run(s, "remove_line 0 10 10"), Lines{"remove_line ok!"});
  // A removal that names no added line answers one line and appends nothing, so the count stays at
  // 2.
  EXPECT_EQ(run(s, "remove_line 0 10 0").size(), 1u);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1], (BettingLine{-1, 0, 10, 10}));
  // clear_lines ignores its argument.
  EXPECT_EQ(run(s, "clear_lines x"), Lines{"clear_lines ok!"});
  EXPECT_TRUE(s.lines.empty());
}

TEST(InputVerbs, BoardPotStackAndRanges) {
  HeadsUpSession s = new_session();
  // Rank and suit letters are accepted in either case.
  EXPECT_EQ(run(s, "set_board as Kd 7C"), Lines{"set_board ok!"});
  EXPECT_EQ(s.board, (std::vector<Card>{51, 45, 20}));
  // The refused board leaves the earlier three cards in place.
  EXPECT_EQ(run(s, "set_board AsAs7c"), Lines{"ERROR: set_board: AsAs7c repeats a card"});
  EXPECT_EQ(s.board.size(), 3u);

  // With no numbers the pot is the empty sum, -0, which compares equal to 0; only signbit tells
  // the two apart.
  EXPECT_EQ(run(s, "set_pot"), Lines{"set_pot ok!"});
  EXPECT_EQ(s.pot, 0.0);
  EXPECT_TRUE(std::signbit(s.pot));  // the empty sum is -0
  EXPECT_EQ(run(s, "set_pot 10 5"), Lines{"set_pot ok!"});
  // A bad number refuses the whole line, so the pot keeps its 15.
  EXPECT_EQ(run(s, "set_pot 10 x"), Lines{"ERROR: invalid float literal"});
  EXPECT_EQ(s.pot, 15.0);
  EXPECT_EQ(run(s, "set_eff_stack 250.5"), Lines{"set_eff_stack ok!"});
  EXPECT_EQ(s.eff_stack, 250.5);

  std::string ones;
  // All 1326 weights are 1 except index 7, which is 0.25; the lower-case "ip" still selects the
  // second range.
  for (int i = 0; i < 1326; ++i) ones += i == 7 ? " 0.25" : " 1";
  EXPECT_EQ(run(s, "set_range ip" + ones), Lines{"set_range ok!"});
  EXPECT_FALSE(s.ranges[0].has_value());
  ASSERT_TRUE(s.ranges[1].has_value());
  EXPECT_EQ((*s.ranges[1])[7], 0.25);
  // OOP's range was never set, so range_or_uniform supplies weight 1.0.
  EXPECT_EQ(range_or_uniform(s, 0)[7], 1.0);
}

TEST(InputVerbs, RakeIsStoredOnlyWhenPlausible) {
  HeadsUpSession s = new_session();
  EXPECT_EQ(run(s, "set_rake 0.05 3"), Lines{"set_rake ok!"});
  EXPECT_TRUE(s.rake_on);
  EXPECT_EQ(s.rake_fraction, 0.05);
  EXPECT_EQ(s.rake_cap, 3.0);
  // A cap that is not a number is refused, not taken as "no rake".
  EXPECT_EQ(run(s, "set_rake 0.1 nan"), Lines{"ERROR: set_rake: implausible parameters 0.1 NaN"});
  EXPECT_EQ(s.rake_fraction, 0.05);
  EXPECT_EQ(s.rake_cap, 3.0);
  // A zero fraction with a zero cap turns rake off.
  EXPECT_EQ(run(s, "set_rake 0 0"), Lines{"set_rake ok!"});
  EXPECT_FALSE(s.rake_on);
}

TEST(SettingsVerbs, CheckpointOptionsAreAllOrNothing) {
  HeadsUpSession s = new_session();
  EXPECT_EQ(run(s, "set_checkpoint ckpt every 600 zstd"), Lines{"set_checkpoint ok!"});
  EXPECT_EQ(s.checkpoint_path, "ckpt");
  EXPECT_EQ(s.checkpoint_every, 600.0);
  EXPECT_TRUE(s.checkpoint_zstd);
  EXPECT_FALSE(s.checkpoint_bf16);
  // A failed parse changes nothing, not even the path.
  EXPECT_EQ(run(s, "set_checkpoint other bf16 every"), Lines{"ERROR: set_checkpoint: every <seconds>"});
  EXPECT_EQ(s.checkpoint_path, "ckpt");
  EXPECT_EQ(s.checkpoint_every, 600.0);
  EXPECT_FALSE(s.checkpoint_bf16);
  // The quoted path keeps its blank, and a repeated "every" takes its last value, 7.
  EXPECT_EQ(run(s, "set_checkpoint \"a b\" every 5 every 7 bf16"), Lines{"set_checkpoint ok!"});
  EXPECT_EQ(s.checkpoint_path, "a b");
  EXPECT_EQ(s.checkpoint_every, 7.0);
  EXPECT_TRUE(s.checkpoint_bf16);
  EXPECT_FALSE(s.checkpoint_zstd);
  // A successful call resets every option it does not mention: the interval goes back to 0 and
  // both flags go back to false.
  EXPECT_EQ(run(s, "set_checkpoint ckpt"), Lines{"set_checkpoint ok!"});
  EXPECT_EQ(s.checkpoint_every, 0.0);
  EXPECT_FALSE(s.checkpoint_bf16);
  EXPECT_EQ(run(s, "set_checkpoint off"), Lines{"set_checkpoint ok!"});
  EXPECT_FALSE(s.checkpoint_path.has_value());
}

TEST(SettingsVerbs, FlagsProgressAndSchedule) {
  HeadsUpSession s = new_session();
  EXPECT_EQ(run(s, "set_rbp 1"), Lines{"set_rbp ok!"});
  EXPECT_TRUE(s.rbp);
  EXPECT_EQ(run(s, "set_isomorphism 1 0"), Lines{"set_isomorphism ok!"});
  EXPECT_TRUE(s.isomorphism);
  // A second argument of 1 is refused and the earlier setting stays; with no arguments,
  // isomorphism is turned off.
  EXPECT_EQ(run(s, "set_isomorphism 1 1"), Lines{"ERROR: turn isomorphism not supported"});
  EXPECT_TRUE(s.isomorphism);
  EXPECT_EQ(run(s, "set_isomorphism"), Lines{"set_isomorphism ok!"});
  EXPECT_FALSE(s.isomorphism);
  EXPECT_EQ(run(s, "set_dump_ev combo"), Lines{"set_dump_ev ok!"});
  EXPECT_TRUE(s.dump_ev_combo);
  EXPECT_EQ(run(s, "set_accuracy 0.25"), Lines{"set_accuracy ok!"});
  EXPECT_EQ(s.accuracy, 0.25);
  // The quoted path is kept whole, and the trailing "x" is ignored.
  EXPECT_EQ(run(s, "set_progress \"p q.json\" x"), Lines{"set_progress ok!"});
  EXPECT_EQ(s.progress_path, "p q.json");
  EXPECT_EQ(run(s, "set_progress off"), Lines{"set_progress ok!"});
  EXPECT_FALSE(s.progress_path.has_value());

  // The reply echoes the schedule in its formatted form.
  EXPECT_EQ(run(s, "set_dcfr_schedule 2:1:3"), Lines{"set_dcfr_schedule ok! 2:1:3"});
  ASSERT_TRUE(s.schedule_override.has_value());
  EXPECT_EQ(s.schedule_override->size(), 1u);
  // An invalid schedule keeps the previous override, whose alpha is still 2.
  EXPECT_EQ(run(s, "set_dcfr_schedule 1:2").size(), 1u);
  EXPECT_EQ((*s.schedule_override)[0].alpha, 2.0);
  EXPECT_EQ(run(s, "set_dcfr_schedule default").size(), 1u);
  EXPECT_FALSE(s.schedule_override.has_value());
}

TEST(SessionDefaults, NewSessionIsEmpty) {
  HeadsUpSession s = new_session();
  EXPECT_TRUE(s.tree.empty());
  EXPECT_FALSE(s.tree.holds_depth());
  EXPECT_FALSE(s.tree.holds_street());
  EXPECT_EQ(s.tree.depth(), nullptr);
  EXPECT_FALSE(s.end_string.has_value());
  EXPECT_FALSE(s.lazy_turns.has_value());
  EXPECT_EQ(run(s, "calc_results"), Lines{"calc_results ok!"});
  // calc_results replays the stored report lines, and wait_for_solver adds its own ok line after
  // them.
  s.solve_report.lines = {"SOLVER: started", "SOLVER: stopped"};
  EXPECT_EQ(run(s, "calc_results"), (Lines{"SOLVER: started", "SOLVER: stopped"}));
  EXPECT_EQ(run(s, "wait_for_solver"), (Lines{"SOLVER: started", "SOLVER: stopped", "wait_for_solver ok!"}));
}

TEST(CommandLine, OnlyTheExactFlagAllowsSubminRaises) {
  const char* none[] = {"kestrivane-upi"};
  // argv[0] is skipped, so the flag given as the program name does not count.
  const char* name_only[] = {"--allow-submin-raise"};  // the program name is not an argument
  const char* other[] = {"kestrivane-upi", "--allow-submin-raise=1", "--ALLOW-SUBMIN-RAISE", "allow_submin_raise"};
  // The exact flag counts at any later position, even after other arguments.
  const char* later[] = {"kestrivane-upi", "-v", "--allow-submin-raise", "x"};
  EXPECT_FALSE(scan_allow_submin_raise(1, none));
  EXPECT_FALSE(scan_allow_submin_raise(1, name_only));
  EXPECT_FALSE(scan_allow_submin_raise(4, other));
  EXPECT_TRUE(scan_allow_submin_raise(4, later));
}

// Feeds bytes through a temporary file into the line reader.
std::vector<std::string> read_all_lines(const std::string& input) {
  // The bytes are written, flushed and rewound so that the reader, using the descriptor
  // underneath, starts at the first byte.
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  std::fwrite(input.data(), 1, input.size(), f);
  std::fflush(f);
  std::rewind(f);
  LineReader reader(fileno(f));
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    auto got = reader.read_line(line);
    EXPECT_TRUE(got.has_value());
    // A count of 0 means end of input, and any other count must equal the length of the line.
    if (!got || *got == 0) break;
    EXPECT_EQ(*got, line.size());
    lines.push_back(line);
  }
  std::fclose(f);
  return lines;
}

TEST(LineReader, LinesAcrossBufferBoundaries) {
  for (std::size_t len :
       {std::size_t{8190}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193}, std::size_t{20000}}) {
    const std::string a(len, 'a');
    const std::string b = "b\r";
    // Lines come back with their newline and any carriage return kept, and a last line with no
    // newline is still returned.
    auto lines = read_all_lines(a + "\n" + b + "\n" + "tail");
    ASSERT_EQ(lines.size(), 3u) << len;
    EXPECT_EQ(lines[0], a + "\n");
    EXPECT_EQ(lines[1], "b\r\n");
    EXPECT_EQ(lines[2], "tail");
  }
  EXPECT_TRUE(read_all_lines("").empty());
  // Empty input gives no lines, and each empty line comes back as a lone newline.
  EXPECT_EQ(read_all_lines("\n\n"), (std::vector<std::string>{"\n", "\n"}));
}

TEST(LineReader, RefusesBytesThatAreNotUtf8) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The first line's escaped bytes are accepted; the second line's bytes make the read fail with
  // the description checked below.
  const std::string input = "ok \xc2\xa0\nbad \xc0\xaf\n";
  std::fwrite(input.data(), 1, input.size(), f);
  std::fflush(f);
  std::rewind(f);
  LineReader reader(fileno(f));
  std::string line;
  EXPECT_TRUE(reader.read_line(line).has_value());
  line.clear();
  auto bad = reader.read_line(line);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().description(), "invalid data: stream did not contain valid UTF-8");
  std::fclose(f);
}

}  // namespace
}  // namespace kv

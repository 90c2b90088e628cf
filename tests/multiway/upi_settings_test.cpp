// The three-way program's settings record: what it reads at start, and the solver
// settings each build reads afresh, from fixed tables of variables.
#include "multiway/upi/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <cstdlib>

#include "common/fatal.h"
#include "multiway/save_fixtures.h"
#include "multiway/solver/solver.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"
#include "setting_lookup.h"

namespace kv::mw {
namespace {

using Vars = SettingVars;

TEST(MultiwaySettings, StartValuesAndCheck) {
  struct Case {
    Vars vars;
    std::string error;  // empty: accepted
    std::optional<uint32_t> threads = std::nullopt;
    bool iso = false;
    std::optional<std::string> note = std::nullopt;
  };
  // A leading '+' is accepted for the thread count, and "0" gives no count at all. An isomorphism
  // value of "yes" is quietly off. The multiway schedule beside the heads-up exponents is accepted
  // with a note. The heads-up schedule variable is ignored without a note.
  const Case cases[] = {
      {{}, ""},
      {{{"KESTRIVANE_THREADS", "+2"}, {"KESTRIVANE_MW_ISO", " on "}}, "", 2u, true},
      {{{"KESTRIVANE_THREADS", "0"}, {"KESTRIVANE_MW_ISO", "yes"}}, ""},
      {{{"KESTRIVANE_MW_SCHEDULE", "2:1:3"}, {"KESTRIVANE_BETA", "x"}},
       "",
       std::nullopt,
       false,
       "note: KESTRIVANE_MW_SCHEDULE (2:1:3) replaces KESTRIVANE_BETA"},
      // The heads-up program's schedule variable is not this program's.
      {{{"KESTRIVANE_SCHEDULE", "2:1:3"}, {"KESTRIVANE_BETA", "x"}}, ""},
      {{{"KESTRIVANE_MW_SCHEDULE", "1.5:0:2@100"}},
       "KESTRIVANE_MW_SCHEDULE: DCFR schedule '1.5:0:2@100': the last phase runs to the end (no @last_iteration)"},
      {{{"KESTRIVANE_ALPHA", "inf"}},
       "KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: DCFR schedule 'inf:0.4:4': exponents must be finite"},
  };
  for (const Case& c : cases) {
    const auto s = read_multiway_settings(lookup_of(c.vars));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->threads, c.threads);
    EXPECT_EQ(s->isomorphism, c.iso);
    EXPECT_EQ(s->schedule_note, c.note);
  }
}

// The solver settings of a build: the schedule of the variables and each switch under
// its rule; unset, the defaults of a ThreeWaySolverSettings.
TEST(MultiwaySettings, SolverSettingsOfABuild) {
  const ThreeWaySolverSettings fresh;
  // With no variables, every field equals the default of a freshly built ThreeWaySolverSettings.
  const ThreeWaySolverSettings none = read_solver_settings(lookup_of({}));
  EXPECT_EQ(none.schedule, fresh.schedule);
  EXPECT_EQ(none.batch, fresh.batch);
  EXPECT_EQ(none.fast, fresh.fast);
  EXPECT_EQ(none.keep_positive, fresh.keep_positive);
  EXPECT_EQ(none.f32, fresh.f32);

  // The batch count accepts a leading '+'. Switches are trimmed of blanks, so "\t0 " reads as off
  // and "1" as on. The schedule comes back unchanged through format_dcfr_schedule.
  const ThreeWaySolverSettings set = read_solver_settings(lookup_of({{"KESTRIVANE_MW_SCHEDULE", "1:0:2@5>1.5:0.5:2"},
                                                                     {"KESTRIVANE_MW_BATCH", "+2"},
                                                                     {"KESTRIVANE_MW_FAST", "0"},
                                                                     {"KESTRIVANE_MW_KEEP_POSITIVE", "\t0 "},
                                                                     {"KESTRIVANE_MW_F32", "1"}}));
  EXPECT_EQ(format_dcfr_schedule(set.schedule), "1:0:2@5>1.5:0.5:2");
  EXPECT_EQ(set.batch, 2u);
  EXPECT_FALSE(set.fast);
  EXPECT_FALSE(set.keep_positive);
  EXPECT_TRUE(set.f32);

  // A schedule the program would have refused at start is a broken invariant here.
  set_internal_error_mode(InternalErrorMode::Throw);
  // A NaN exponent throws InternalError here instead of returning an error, which needs the
  // throwing mode set just above.
  EXPECT_THROW(read_solver_settings(lookup_of({{"KESTRIVANE_GAMMA", "nan"}})), InternalError);
}

// Sets environment variables for one scope and removes them after.
struct EnvVars {
  // Only the names are kept, for the destructor. The destructor unsets each variable rather than
  // restoring an earlier value.
  std::vector<const char*> names;
  EnvVars(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value, 1);
      names.push_back(name);
    }
  }
  ~EnvVars() {
    for (const char* name : names) ::unsetenv(name);
  }
};

// build_tree reads the solver settings from the environment at the build: the solver
// it makes holds the variables' schedule and switches.
TEST(MultiwaySettings, BuildTreeTakesTheEnvironmentsSettings) {
  // Throwing mode makes a failed verb throw, so the test fails on it instead of the process
  // exiting.
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::vector<std::string> spot = {"set_players 3",
                                         "set_pot 20",
                                         "set_stacks 30 60 90",
                                         "set_board Ks7d2c4h3s",
                                         "set_range P0 " + test::every(60, 0),
                                         "set_range P1 " + test::every(60, 1),
                                         "set_range P2 " + test::every(60, 2),
                                         "set_street 0 bet 0.5"};
  ThreeWaySession plain = new_three_way_session();
  test::run(plain, spot);
  test::run(plain, {"build_tree"});
  ASSERT_TRUE(plain.solver);
  // Built with no variables set, the solver has the default exponent schedule, and fast,
  // keep_positive and batch_terminals are all on.
  EXPECT_EQ(plain.solver->dcfr.schedule, default_exponent_schedule());
  EXPECT_TRUE(plain.solver->fast && plain.solver->keep_positive && plain.solver->batch_terminals);

  // The variables must stay set across build_tree, because the build reads them then and not when
  // the session is made.
  const EnvVars vars{{"KESTRIVANE_MW_SCHEDULE", "1:0:2@5>1.5:0.5:2"},
                     {"KESTRIVANE_MW_BATCH", "2"},
                     {"KESTRIVANE_MW_FAST", "0"},
                     {"KESTRIVANE_MW_KEEP_POSITIVE", "0"},
                     {"KESTRIVANE_MW_F32", "1"}};
  ThreeWaySession set = new_three_way_session();
  test::run(set, spot);
  test::run(set, {"build_tree"});
  ASSERT_TRUE(set.solver);
  EXPECT_EQ(format_dcfr_schedule(set.solver->dcfr.schedule), "1:0:2@5>1.5:0.5:2");
  // A batch setting of 2 leaves the built solver with batch_terminals off, and KESTRIVANE_MW_F32
  // turns on f32_reach.
  EXPECT_FALSE(set.solver->batch_terminals);
  EXPECT_FALSE(set.solver->fast);
  EXPECT_FALSE(set.solver->keep_positive);
  EXPECT_TRUE(set.solver->f32_reach);
}

TEST(MultiwaySettings, U64Rule) {
  const struct {
    std::optional<std::string> raw;
    uint64_t want;
  } cases[] = {
      {std::nullopt, 7},
      {"0", 0},
      {"+12", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 7},
      {"", 7},
      {"+", 7},
      {" 1", 7},
      {"1 ", 7},
      {"-1", 7},
      {"1e3", 7},
      {"\xff", 7},
  };
  // Only plain decimal digits, with an optional leading '+' and a value within the u64 range, are
  // read. An unset value, an empty string, a lone '+', blanks at either end, a sign of minus, an
  // exponent, a non-ASCII byte, or 2^64 all fall back to the default of 7.
  for (const auto& c : cases) EXPECT_EQ(setting_u64(c.raw, 7), c.want) << c.raw.value_or("<unset>");
}

}  // namespace
}  // namespace kv::mw

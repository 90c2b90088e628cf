// The heads-up program's settings record: what it reads at start (values, the
// start-up checks and their texts), the switches read afresh, the default schedule's
// note, and the record's values reaching the solver a build makes.
#include "headsup/upi/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "setting_lookup.h"

namespace kv {
namespace {

using Vars = SettingVars;

TEST(HeadsUpSettings, StartChecksAndValues) {
  const std::string shape = "each phase is alpha:beta:gamma[@last_iteration]";
  struct Case {
    Vars vars;
    std::string error;  // empty: accepted
    std::string schedule = "1.2:0.4:4";
    std::optional<uint32_t> threads = std::nullopt;
    double rbp_thr = 0.05;
    double avg_delay = 0.0;
    std::optional<std::string> note = std::nullopt;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"KESTRIVANE_THREADS", "3"}, {"KESTRIVANE_RBP_THR", "0.3"}, {"KESTRIVANE_AVG_DELAY", "-5"}},
       "",
       "1.2:0.4:4",
       3u,
       0.3},
      {{{"KESTRIVANE_THREADS", " 3"}, {"KESTRIVANE_AVG_DELAY", "12.5"}, {"KESTRIVANE_ALPHA", "1.5"}},
       "",
       "1.5:0.4:4",
       std::nullopt,
       0.05,
       12.5},
      // An unparsable delay takes its default; only a parsed infinite one is refused.
      {{{"KESTRIVANE_AVG_DELAY", " inf"}}, ""},
      {{{"KESTRIVANE_AVG_DELAY", "inf"}}, "KESTRIVANE_AVG_DELAY: inf is not a finite number of iterations"},
      {{{"KESTRIVANE_AVG_DELAY", "1e999"}}, "KESTRIVANE_AVG_DELAY: 1e999 is not a finite number of iterations"},
      {{{"KESTRIVANE_AVG_DELAY", "-inf"}}, "KESTRIVANE_AVG_DELAY: -inf is not a finite number of iterations"},
      // The schedule is checked first.
      {{{"KESTRIVANE_SCHEDULE", " 1:2 "}, {"KESTRIVANE_AVG_DELAY", "inf"}},
       "KESTRIVANE_SCHEDULE: DCFR schedule ' 1:2 ': " + shape},
      {{{"KESTRIVANE_GAMMA", "nan"}},
       "KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: DCFR schedule '1.2:0.4:NaN': exponents must be "
       "finite"},
      {{{"KESTRIVANE_SCHEDULE", " 2:0.5:3@10 > 1:1:3 "}, {"KESTRIVANE_GAMMA", ""}},
       "",
       "2:0.5:3@10>1:1:3",
       std::nullopt,
       0.05,
       0.0,
       "note: KESTRIVANE_SCHEDULE (2:0.5:3@10>1:1:3) replaces KESTRIVANE_GAMMA\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.vars) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const auto s = read_heads_up_settings(lookup_of(c.vars));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(format_dcfr_schedule(s->schedule), c.schedule);
    EXPECT_EQ(s->threads, c.threads);
    EXPECT_EQ(s->engine.rbp_thr, c.rbp_thr);
    EXPECT_EQ(s->engine.avg_delay, c.avg_delay);
    EXPECT_EQ(s->schedule_note, c.note);
  }
}

// The defaults of a record match those of a program whose variables are all unset.
TEST(HeadsUpSettings, DefaultRecordIsTheUnsetEnvironment) {
  const auto read = read_heads_up_settings(lookup_of({}));
  ASSERT_TRUE(read);
  const HeadsUpSettings fresh;
  EXPECT_EQ(read->schedule, fresh.schedule);
  EXPECT_EQ(read->threads, fresh.threads);
  EXPECT_EQ(read->schedule_note, fresh.schedule_note);
  const double got[] = {read->engine.river_batch, read->engine.river_engine, read->engine.par_flop,
                        read->engine.f32_lanes,   read->engine.rbp_no_river, read->engine.rbp_thr,
                        read->engine.avg_delay};
  const double want[] = {fresh.engine.river_batch, fresh.engine.river_engine, fresh.engine.par_flop,
                         fresh.engine.f32_lanes,   fresh.engine.rbp_no_river, fresh.engine.rbp_thr,
                         fresh.engine.avg_delay};
  for (std::size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// The switches read afresh: set (any value) or an exact value, as each needs.
TEST(HeadsUpSettings, SwitchesReadAtUse) {
  using Reader = bool (*)(const SettingLookup&);
  struct Case {
    const char* name;
    Reader read;
    const char* value;  // null: unset
    bool want;
  };
  const Case cases[] = {
      {"KESTRIVANE_TIMING", timing_setting, nullptr, false},
      {"KESTRIVANE_TIMING", timing_setting, "", true},
      {"KESTRIVANE_TIMING", timing_setting, "0", true},
      {"KESTRIVANE_ENGINE", street_engine_setting, "street", true},
      {"KESTRIVANE_ENGINE", street_engine_setting, " street", false},
      {"KESTRIVANE_ENGINE", street_engine_setting, "Street", false},
      {"KESTRIVANE_ENGINE", street_engine_setting, nullptr, false},
      {"KESTRIVANE_RBP", rbp_setting, "1", true},
      {"KESTRIVANE_RBP", rbp_setting, "01", false},
      {"KESTRIVANE_RBP", rbp_setting, "", false},
      {"KESTRIVANE_LAZY_RIVERS", lazy_rivers_setting, "", true},
      {"KESTRIVANE_LAZY_RIVERS", lazy_rivers_setting, nullptr, false},
      {"STREET_PHASE_TIMES", street_phase_times_setting, "no", true},
      {"STREET_PHASE_TIMES", street_phase_times_setting, nullptr, false},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value != nullptr) vars[c.name] = c.value;
    // Another switch's variable never turns this one on.
    vars["KESTRIVANE_OTHER"] = "1";
    EXPECT_EQ(c.read(lookup_of(vars)), c.want) << c.name << "=" << (c.value ? c.value : "<unset>");
  }
}

HeadsUpSession river_session(HeadsUpSettings settings) {
  HeadsUpSession s = new_session(std::move(settings));
  for (const char* c : {"As", "Kd", "7c", "2h", "3s"}) s.board.push_back(*parse_card(c));
  s.pot = 100;
  s.eff_stack = 1000;
  s.lines = {{0, 0}, {50, 50}};
  return s;
}

// The note goes to standard error once, at the default schedule's first use, and the
// schedule and engine values of the record are what a build installs.
TEST(HeadsUpSettings, RecordReachesTheBuildAndTheNoteIsWrittenOnce) {
  auto read = read_heads_up_settings(lookup_of({{"KESTRIVANE_SCHEDULE", "2:0.5:3@10>1:1:3"},
                                                {"KESTRIVANE_ALPHA", "9"},
                                                {"KESTRIVANE_RBP_THR", "0.25"},
                                                {"KESTRIVANE_AVG_DELAY", "7.9"}}));
  ASSERT_TRUE(read);
  HeadsUpSession s = river_session(std::move(*read));
  const std::string note = "note: KESTRIVANE_SCHEDULE (2:0.5:3@10>1:1:3) replaces KESTRIVANE_ALPHA\n";
  testing::internal::CaptureStderr();
  // An override uses no default schedule: nothing is written.
  EXPECT_EQ(handle_line(s, "set_dcfr_schedule 1:1:1"), Lines{"set_dcfr_schedule ok! 1:1:1"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(handle_line(s, "set_dcfr_schedule default"), Lines{"set_dcfr_schedule ok! 2:0.5:3@10>1:1:3"});
  ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
  const Lines shown = handle_line(s, "show_dcfr_schedule");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "dcfr_schedule 2:0.5:3@10>1:1:3");
  const DepthSolver* solver = s.tree.depth();
  ASSERT_NE(solver, nullptr);
  EXPECT_EQ(solver->options().rbp_threshold, 0.25f);
  EXPECT_EQ(solver->options().avg_delay, 7u);

  // A fresh session writes the note at its first build.
  auto again =
      read_heads_up_settings(lookup_of({{"KESTRIVANE_SCHEDULE", "2:0.5:3@10>1:1:3"}, {"KESTRIVANE_ALPHA", "9"}}));
  ASSERT_TRUE(again);
  HeadsUpSession t = river_session(std::move(*again));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(build_tree(t, std::nullopt).has_value());
  ASSERT_TRUE(build_tree(t, std::nullopt).has_value());
  handle_line(t, "show_dcfr_schedule");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note);
}

}  // namespace
}  // namespace kv

// The three-way schedule: where it comes from, the weights of an iteration and the
// running log-discount table, against the formulas evaluated directly.
#include "multiway/solver/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/platform.h"
#include "multiway/upi/settings.h"

namespace kv {
namespace {

// Sets (or unsets) the schedule variables for one test and restores them afterwards.
class ScheduleEnv : public ::testing::Test {
 protected:
  static constexpr const char* NAMES[] = {"KESTRIVANE_MW_SCHEDULE", "KESTRIVANE_ALPHA", "KESTRIVANE_BETA",
                                          "KESTRIVANE_GAMMA"};
  void SetUp() override {
    for (const char* n : NAMES) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(NAMES[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(NAMES[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

DcfrSchedule two_phases() {
  DcfrPhase a;
  a.has_end = true;
  a.last_iteration = 100;
  a.alpha = 1.5;
  a.beta = 0;
  a.gamma = 2;
  DcfrPhase b;
  b.alpha = 1;
  b.beta = 0.5;
  b.gamma = 2;
  return {a, b};
}

// The schedule as the program reads it from the environment now.
std::expected<VariableSchedule, std::string> from_env() { return mw::three_way_schedule(platform::environment_value); }

double log_factor(double i, double e) { return std::log(std::pow(i, e) / (1.0 + std::pow(i, e))); }

TEST_F(ScheduleEnv, DefaultsAndVariables) {
  auto s = from_env();
  ASSERT_TRUE(s);
  EXPECT_EQ(format_dcfr_schedule(s->schedule), "1.2:0.4:4");

  ::setenv("KESTRIVANE_MW_SCHEDULE", " \t ", 1);
  ::setenv("KESTRIVANE_BETA", "0.25", 1);
  ::setenv("KESTRIVANE_ALPHA", " 1.5", 1);  // a blank makes it unparsable: default
  s = from_env();
  ASSERT_TRUE(s);
  EXPECT_EQ(format_dcfr_schedule(s->schedule), "1.2:0.25:4");
  EXPECT_FALSE(s->note);  // a blank schedule variable is unset

  ::setenv("KESTRIVANE_MW_SCHEDULE", "1.5:0:2@100>1:0.5:2", 1);
  s = from_env();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->schedule, two_phases());
  EXPECT_EQ(s->note, "note: KESTRIVANE_MW_SCHEDULE (1.5:0:2@100>1:0.5:2) replaces KESTRIVANE_ALPHA, KESTRIVANE_BETA");

  ::setenv("KESTRIVANE_MW_SCHEDULE", "1.5:0:2@100", 1);
  s = from_env();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "KESTRIVANE_MW_SCHEDULE: DCFR schedule '1.5:0:2@100': the last phase runs to the end (no "
            "@last_iteration)");
}

TEST_F(ScheduleEnv, ExponentVariablesMeetTheScheduleChecks) {
  const std::string prefix = "KESTRIVANE_ALPHA, KESTRIVANE_BETA, KESTRIVANE_GAMMA: DCFR schedule ";
  struct Case {
    const char* name;
    const char* value;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"KESTRIVANE_ALPHA", "inf", prefix + "'inf:0.4:4': exponents must be finite"},
      {"KESTRIVANE_BETA", "-infinity", prefix + "'1.2:-inf:4': exponents must be finite"},
      {"KESTRIVANE_GAMMA", "NAN", prefix + "'1.2:0.4:NaN': exponents must be finite"},
      {"KESTRIVANE_GAMMA", "50",
       prefix + "'1.2:0.4:50': phase 1: gamma 50 is too large: the strategy weights cannot be represented"},
      {"KESTRIVANE_ALPHA", "1e308", ""},
      {"KESTRIVANE_BETA", "-3", ""},
      {"KESTRIVANE_GAMMA", "x", ""},
  };
  for (const Case& c : cases) {
    ::setenv(c.name, c.value, 1);
    const auto s = from_env();
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << "=" << c.value;
    } else {
      ASSERT_FALSE(s) << c.name << "=" << c.value;
      EXPECT_EQ(s.error(), c.want);
    }
    ::unsetenv(c.name);
  }
}

TEST(MwSchedule, PhaseInForceCoversItsLastIteration) {
  const DcfrSchedule s = two_phases();
  EXPECT_EQ(phase_exponents_at(s, 100).alpha, 1.5);
  EXPECT_EQ(phase_exponents_at(s, 101).alpha, 1.0);
  EXPECT_EQ(phase_exponents_at(s, 1).beta, 0.0);
  const DcfrWeights w = dcfr_weights(s, 101, WeightForm::Plain);
  EXPECT_EQ(w.pos, 101.0 / 102.0);
  EXPECT_EQ(w.neg, std::sqrt(101.0) / (std::sqrt(101.0) + 1.0));
  EXPECT_EQ(w.strat, std::pow(101.0 / 102.0, 2.0));
  EXPECT_EQ(dcfr_weights(single_phase_schedule(1.2, 0.4, 4), 1, WeightForm::Plain).strat, 0.0625);
}

TEST(MwSchedule, LogTableAddsEachIterationsOwnPhase) {
  const DcfrSchedule s = two_phases();
  DiscountLogTable t;
  extend_discount_tables(s, t, 150);
  ASSERT_EQ(t.entries.size(), 151u);
  EXPECT_EQ(t.entries[0], LogDiscount{});
  // beta 0: every negative increment of the first phase is ln(1/2).
  EXPECT_DOUBLE_EQ(t.entries[100].neg, 100 * std::log(0.5));
  // alpha 1 at i = 1 would add ln(1/2); the first phase has alpha 1.5: 1^1.5 = 1 too.
  EXPECT_DOUBLE_EQ(t.entries[1].pos, std::log(0.5));
  // Entry 101 adds the second phase's increments to entry 100.
  EXPECT_NEAR(t.entries[101].pos - t.entries[100].pos, log_factor(101, 1.0), 1e-13);
  EXPECT_NEAR(t.entries[101].neg - t.entries[100].neg, log_factor(101, 0.5), 1e-13);
  EXPECT_NEAR(t.entries[101].strat - t.entries[100].strat, 2.0 * std::log(101.0 / 102.0), 1e-13);
  // A running sum against a plain loop over the definition.
  double pos = 0, neg = 0, strat = 0;
  for (int i = 1; i <= 150; ++i) {
    const double a = i <= 100 ? 1.5 : 1.0, b = i <= 100 ? 0.0 : 0.5;
    pos += log_factor(i, a);
    neg += log_factor(i, b);
    strat += std::log(std::pow(i / (i + 1.0), 2.0));
  }
  EXPECT_NEAR(t.entries[150].pos, pos, 1e-12);
  EXPECT_NEAR(t.entries[150].neg, neg, 1e-12);
  EXPECT_NEAR(t.entries[150].strat, strat, 1e-12);
}

TEST(MwSchedule, ExtendOnlyAppends) {
  const DcfrSchedule s = single_phase_schedule(1.2, 0.4, 4);
  DiscountLogTable t;
  extend_discount_tables(s, t, 10);
  const auto before = t.entries;
  extend_discount_tables(s, t, 5);
  EXPECT_EQ(t.entries, before);
  extend_discount_tables(s, t, 11);
  ASSERT_EQ(t.entries.size(), 12u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.entries.begin()));
}

TEST(MwSchedule, ExtremeExponentsKeepTheTableFinite) {
  DiscountLogTable t;
  extend_discount_tables(single_phase_schedule(-1e6, 1e6, 1), t, 50);
  for (const LogDiscount& e : t.entries) {
    EXPECT_TRUE(std::isfinite(e.pos));
    EXPECT_TRUE(std::isfinite(e.neg));
  }
}

TEST(MwSchedule, AdoptRebuildsOnlyForAnotherSchedule) {
  DcfrState st;
  st.schedule = single_phase_schedule(1.2, 0.4, 4);
  st.iteration = 40;
  extend_discount_tables(st.schedule, st.logs, 40);
  // Equal phase by phase (0 equals -0): nothing changes, not even a table built past
  // the iteration.
  extend_discount_tables(st.schedule, st.logs, 60);
  adopt_schedule(st, single_phase_schedule(1.2, 0.4, 4));
  EXPECT_EQ(st.logs.entries.size(), 61u);

  // Another schedule: the table is what it would be had it been in force from 1.
  adopt_schedule(st, two_phases());
  DiscountLogTable fresh;
  extend_discount_tables(two_phases(), fresh, 40);
  EXPECT_EQ(st.logs.entries, fresh.entries);
  EXPECT_EQ(st.schedule, two_phases());

  // A schedule holding NaN never equals itself, so it is always installed again.
  DcfrSchedule nan_schedule = single_phase_schedule(std::nan(""), 0.4, 4);
  adopt_schedule(st, nan_schedule);
  extend_discount_tables(st.schedule, st.logs, 45);
  adopt_schedule(st, nan_schedule);
  EXPECT_EQ(st.logs.entries.size(), 41u);
}

TEST(MwSchedule, RestoreResumesAtTheIteration) {
  DcfrState st;
  st.schedule = single_phase_schedule(1.2, 0.4, 4);
  extend_discount_tables(st.schedule, st.logs, 500);
  restore_dcfr_state(st, 7, two_phases());
  EXPECT_EQ(st.iteration, 7u);
  DiscountLogTable fresh;
  extend_discount_tables(two_phases(), fresh, 7);
  EXPECT_EQ(st.logs.entries, fresh.entries);
}

}  // namespace
}  // namespace kv

// When a timed solve checks its gains next: warm-up, spacing by work done, and the
// one- and two-point predictions of the iteration at which the target is met.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multiway/solver/gain_schedule.h"

namespace kv {
namespace {

// One row of the worked-case table: the arguments passed to iterations_until_check and the count
// it must return, labelled by name on failure.
struct Case {
  const char* name;
  // Iterations already run when the schedule is asked; passed as the call's first argument.
  uint64_t done;
  std::vector<GainCheck> history;
  // A NaN target is expected to act like a target of 0 (no target), as one row of the table
  // checks.
  double target;
  double x;
  uint64_t want;
};

TEST(GainSchedule, WorkedCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row's name records the arithmetic behind its expected count, such as ceil(26.4) = 27 for
  // a fresh solve with no history.
  const std::vector<Case> cases = {
      {"fresh, no ratio: ceil(26.4) = 27", 0, {}, 1.0, 0.0, 27},
      {"x 0.5: first check at 8", 5, {}, 1.0, 0.5, 3},
      {"NaN, infinite and negative ratios count as 3.3", 0, {}, 1.0, nan, 27},
      {"infinite ratio", 0, {}, 1.0, inf, 27},
      {"negative ratio", 26, {}, 1.0, -2.0, 1},
      {"subnormal ratio is kept: first = 8", 7, {}, 1.0, 5e-324, 1},
      {"27 done, no target: cap 27", 27, {}, 0.0, 0.0, 27},
      {"100 done, no target: doubles", 100, {}, 0.0, 3.3, 100},
      {"NaN target counts as none", 100, {{100, 2.0}}, nan, 3.3, 100},
      {"no history: cap", 100, {}, 1.0, 3.3, 100},
      {"one point: 1/t fall", 200, {{100, 2.0}}, 1.0, 3.3, 90},
      {"one point, prediction capped", 1000, {{1000, 4.0}}, 1.0, 3.3, 1000},
      {"one point already met: step", 2000, {{2000, 0.5}}, 1.0, 3.3, 40},
      {"one point, small prediction raised to step", 2000, {{2000, 1.001}}, 1.0, 3.3, 40},
      {"two points, slope -1", 2000, {{1000, 4.0}, {2000, 2.0}}, 1.0, 3.3, 1800},
      {"two points, flat: slow", 2000, {{1000, 4.0}, {2000, 4.0}}, 1.0, 3.3, 500},
      {"two points, slope -0.037: slow", 2000, {{1000, 4.0}, {2000, 3.9}}, 1.0, 3.3, 500},
      {"two points, met: step", 2000, {{1000, 4.0}, {2000, 0.5}}, 1.0, 3.3, 40},
      {"two points, iteration not increasing: slow", 2000, {{2000, 4.0}, {2000, 2.0}}, 1.0, 3.3, 500},
      {"two points, NaN gain: slow", 2000, {{1000, 4.0}, {2000, nan}}, 1.0, 3.3, 500},
      {"only the last two points count", 2000, {{10, 0.1}, {1000, 4.0}, {2000, 2.0}}, 1.0, 3.3, 1800},
      {"big ratio raises step", 1000, {{1000, 0.5}}, 1.0, 100.0, 100},
  };
  for (const Case& c : cases) {
    // Tags any failed expectation with the row's name, so one failing case does not hide which row
    // it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iterations_until_check(c.done, c.history, c.target, c.x), c.want);
  }
}

TEST(GainSchedule, NeverZeroAndNeverMoreThanDoubling) {
  for (uint64_t done : {0ull, 1ull, 26ull, 27ull, 50ull, 1000ull, 123456ull}) {
    for (double g : {0.01, 1.0, 50.0}) {
      const std::vector<GainCheck> one{{done, g}};
      // A falling gain: the midpoint holds three times the gain. With done 0 both points sit at
      // iteration 0, so the iteration does not increase.
      const std::vector<GainCheck> two{{done / 2, g * 3}, {done, g}};
      for (const auto* h : {&one, &two}) {
        const uint64_t n = iterations_until_check(done, *h, 0.5, 3.3);
        EXPECT_GE(n, 1u);
        // Below 27 iterations only the lower bound is checked.
        if (done >= 27) {
          // For every done listed the max is done itself, e.g. 1000 gives round(20) + 4 = 24 <
          // 1000, so the count may not exceed the iterations already run.
          EXPECT_LE(n, std::max<uint64_t>(done, static_cast<uint64_t>(std::round(0.02 * done)) + 4));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv

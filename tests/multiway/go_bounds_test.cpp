// go N steps never runs a solve past the iterations its checkpoints and saves can
// hold: a count above the bound, or one that would carry the solve's counter past
// it, is refused before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multiway/save_fixtures.h"

namespace kv::mw {
namespace {

using test::every;
using test::run;

TEST(GoBounds, StepCountsPastTheIterationBoundAreRefused) {
  ThreeWaySession s = new_three_way_session();
  run(s, {"set_players 2", "set_pot 10", "set_stacks 20 20", "set_board Kh8d5c3s2h", "set_range P0 " + every(3),
          "set_range P1 " + every(5), "set_street 0 bet 1 raise 1 cap 1", "build_tree"});
  const Lines ran = run(s, {"go 3 steps"});
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), "go ok!");
  // 9,999,997 more reach the bound exactly; one more passes it.
  EXPECT_EQ(run(s, {"go 9999998 steps"}),
            Lines{"ERROR: go: 9999998 steps after the 3 already run is more than the 10000000 iterations a solve "
                  "may run"});
  EXPECT_EQ(run(s, {"go 10000001 steps"}),
            Lines{"ERROR: go: 10000001 steps is more than the 10000000 iterations a solve may run"});
  // Nothing ran: the counter is where it was.
  const Lines none = run(s, {"go 0 steps"});
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[1], "iterations: 3");
}

}  // namespace
}  // namespace kv::mw

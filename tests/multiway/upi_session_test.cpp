// The ThreeWaySession's start values and what a replay resets.
#include "multiway/upi/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/platform.h"

namespace kv::mw {
namespace {

TEST(ThreeWaySession, StartValues) {
  ::unsetenv("KESTRIVANE_MW_ISO");
  const ThreeWaySession s = new_three_way_session();
  EXPECT_EQ(s.players, 3u);
  EXPECT_EQ(s.pot, 0.0);
  // EXPECT_EQ also accepts -0.0, so signbit pins the start pot to +0.0.
  EXPECT_FALSE(std::signbit(s.pot));
  EXPECT_EQ(s.bb, 10.0);
  EXPECT_TRUE(s.stacks.empty());
  EXPECT_TRUE(s.board.empty());
  EXPECT_FALSE(s.ranges[0] || s.ranges[1] || s.ranges[2]);
  EXPECT_EQ(s.folded, 0);
  EXPECT_EQ(s.buckets, BucketSettings{});
  EXPECT_EQ(s.buckets.turn_histogram_bins, 20u);
  EXPECT_FALSE(s.sampling_turn || s.sampling_river);
  EXPECT_EQ(s.sampling_seed, 1u);
  EXPECT_FALSE(s.gain_target);
  EXPECT_EQ(s.step_limit, 20000u);
  EXPECT_EQ(s.time_limit, 3600.0);
  EXPECT_EQ(s.save_subtree_threshold, 100000u);
  EXPECT_TRUE(s.acc16);
  EXPECT_FALSE(s.isomorphism);
  EXPECT_FALSE(s.solver || s.pool || s.strategies_only || s.committed || s.end_string || s.checkpoint_path);
  // require_tree takes a non-const session. On a fresh session it returns this error instead of a
  // tree.
  EXPECT_EQ(require_tree(const_cast<ThreeWaySession&>(s)).error(), "no tree: build_tree first");
}

TEST(ThreeWaySession, IsomorphismFromTheEnvironment) {
  const char* saved = std::getenv("KESTRIVANE_MW_ISO");
  // The old value is copied, because the pointer from getenv may not survive the setenv calls
  // below. It is put back at the end so later tests see the original environment.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  // The value is trimmed of blanks and then matched case-sensitively: only "on", "1" and "true"
  // turn isomorphism on. Every other value, the empty string included, leaves it off without an
  // error.
  const std::pair<const char*, bool> cases[] = {{" on ", true}, {"1", true},    {"true", true}, {"\ttrue\n", true},
                                                {"ON", false},  {"yes", false}, {"2", false},   {"", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("KESTRIVANE_MW_ISO", value, 1);
    // The settings are read through platform::environment_value, so they see the setenv calls just
    // made.
    const auto settings = read_multiway_settings(platform::environment_value);
    ASSERT_TRUE(settings);
    EXPECT_EQ(new_three_way_session(*settings).isomorphism, on) << '"' << value << '"';
  }
  if (keep)
    ::setenv("KESTRIVANE_MW_ISO", keep->c_str(), 1);
  else
    ::unsetenv("KESTRIVANE_MW_ISO");
}

TEST(ThreeWaySession, ResetTouchesOnlyTheSpotSettings) {
  ThreeWaySession s;
  s.players = 2;
  s.pot = 5;
  s.stacks = {1, 2};
  s.board = {1, 2, 3};
  s.ranges[1] = Range{};
  s.folded = 1;
  s.streets.resize(2);
  s.seat_sizes.resize(1);
  s.allin_gates = {5.0};
  s.bb = 2;
  s.acc16 = false;
  s.buckets.river_mode = 1;
  s.positions = {"BTN"};
  s.sampling_seed = 9;
  s.isomorphism = true;
  s.step_limit = 3;
  s.end_string = "x";
  s.committed = CommittedSpec{};
  // Only the spot fields go back to their defaults: players, pot, stacks, board, ranges, folded
  // seat, streets, sizes, gates, positions, bb, acc16 and buckets.
  reset_spot_settings(s);
  const ThreeWaySession fresh;
  EXPECT_EQ(s.players, fresh.players);
  EXPECT_EQ(s.pot, 0.0);
  EXPECT_TRUE(s.stacks.empty() && s.board.empty() && s.streets.empty() && s.seat_sizes.empty() &&
              s.allin_gates.empty() && s.positions.empty());
  EXPECT_FALSE(s.ranges[1]);
  EXPECT_EQ(s.folded, 0);
  EXPECT_EQ(s.bb, 10.0);
  EXPECT_TRUE(s.acc16);
  EXPECT_EQ(s.buckets, BucketSettings{});
  // Run settings survive a replay: the sampling seed, isomorphism, step limit, end string and
  // committed spec keep their values.
  EXPECT_EQ(s.sampling_seed, 9u);
  EXPECT_TRUE(s.isomorphism);
  EXPECT_EQ(s.step_limit, 3u);
  EXPECT_EQ(s.end_string, "x");
  EXPECT_TRUE(s.committed);
}

}  // namespace
}  // namespace kv::mw

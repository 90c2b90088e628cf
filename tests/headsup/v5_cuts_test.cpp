// Cut values of flop files: the writer's per-player quantisation, and attaching stored
// values to the deal nodes of a rebuilt tree (checks first, weights from the reach the
// installed strategies give, unreachable cuts refused).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"
#include "headsup/save/v5_cuts.h"
#include "headsup/save/v5_writer.h"
#include "headsup/tree/line_tree.h"

namespace kv {
namespace {

TEST(V5CutQuantise, ScaleFromTheLargestLiveValueAndHalvesAwayFromZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // u = 1 except where noted; the dead flag and u = 0 zero a hand, inf and NaN too.
  const std::vector<double> values{2.0, 1.0, -1.0, 5.0, 7.0, inf, std::nan(""), 0.5};
  const std::vector<float> u{1, 1, 1, 1, 0, 1, 1, 0.25f};
  const std::vector<uint8_t> dead{0, 0, 0, 1, 0, 0, 0, 0};
  auto [scale, codes] = quantise_cut_values(values, u, dead);
  EXPECT_EQ(scale, 2.0f);  // 0.5 / 0.25 = 2 as well
  EXPECT_EQ(codes, (std::vector<int16_t>{32767, 16384, -16384, 0, 0, 0, 0, 32767}));

  auto [zero_scale, zero_codes] = quantise_cut_values(values, u, std::vector<uint8_t>(8, 1));
  EXPECT_EQ(zero_scale, 0.0f);
  EXPECT_EQ(zero_codes, std::vector<int16_t>(8, 0));
  // The scale rounds to f32 first: the largest hand still gets exactly 32767.
  auto [s3, c3] =
      quantise_cut_values(std::vector<double>{0.1, -0.1}, std::vector<float>{1, 1}, std::vector<uint8_t>{0, 0});
  EXPECT_EQ(s3, 0.1f);
  EXPECT_EQ(c3, (std::vector<int16_t>{32767, -32767}));
}

// Board Ks 7s 2s, checks on every street, so the turn deal is reached through
// one-action decisions only. OOP holds AcAd (weight 1), IP holds QhQd (weight 0.4).
DepthSolver checked_flop(std::vector<Line> lines = {{0, 0, 0, 0, 0, 0}}) {
  return make_solver("Ks 7s 2s", std::move(lines), weighted_range({{"AcAd", 1.0}}), weighted_range({{"QhQd", 0.4}}));
}

CutRecord record(uint32_t node, float s0, float s1, int16_t c0, int16_t c1) {
  CutRecord r;
  r.node = node;
  r.scales = {s0, s1};
  r.codes = {std::vector<int16_t>{c0}, std::vector<int16_t>{c1}};
  return r;
}

TEST(V5AttachCuts, ValuesAreWeightedByTheUnblockedOpponentReach) {
  DepthSolver s = checked_flop();
  const std::vector<uint64_t> turn_deals = cut_nodes(s.tree(), s.iso_member(), 3);
  ASSERT_EQ(turn_deals.size(), 1u);
  const uint32_t deal = static_cast<uint32_t>(turn_deals[0]);
  const uint64_t before = s.change_counter();
  ASSERT_TRUE(attach_cut_values(s, {}));
  EXPECT_EQ(s.change_counter(), before);

  // 2.5 / 32767 x 32767 x 0.4 = 1 for OOP; IP's opponent weight is 1.
  ASSERT_TRUE(attach_cut_values(s, {record(deal, 2.5f, 3.0f, 32767, -16384)}));
  ASSERT_TRUE(s.boundary_values().contains(deal));
  EXPECT_EQ(s.boundary_values().at(deal).values[0], (std::vector<float>{1.0f}));
  EXPECT_EQ(s.boundary_values().at(deal).values[1], (std::vector<float>{static_cast<float>(3.0 / 32767 * -16384)}));
  ASSERT_TRUE(s.boundary_values_16().contains(deal));
  EXPECT_EQ(s.boundary_values_16().at(deal).codes[0], (std::vector<int16_t>{32767}));
  EXPECT_GT(s.change_counter(), before);

  // A river deal below the turn gets its values too (the turn card zeroes no hand here
  // unless it is held).
  const std::vector<uint64_t> river_deals = cut_nodes(s.tree(), s.iso_member(), 4);
  ASSERT_FALSE(river_deals.empty());
  ASSERT_TRUE(attach_cut_values(s, {record(static_cast<uint32_t>(river_deals[0]), 1.0f, 1.0f, 32767, 32767)}));
  EXPECT_TRUE(s.boundary_values().contains(static_cast<uint32_t>(river_deals[0])));
}

TEST(V5AttachCuts, RefusalsChangeNothing) {
  DepthSolver s = checked_flop();
  const uint32_t deal = static_cast<uint32_t>(cut_nodes(s.tree(), s.iso_member(), 3)[0]);
  const uint64_t before = s.change_counter();
  // A decision node, as the last of two records: neither is stored.
  auto r = attach_cut_values(s, {record(deal, 1, 1, 1, 1), record(0, 1, 1, 1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "save has cut values for node 0, which is not a turn or river deal of the rebuilt tree");
  CutRecord longer = record(deal, 1, 1, 1, 1);
  longer.codes[0].push_back(5);
  r = attach_cut_values(s, {longer});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node " + std::to_string(deal) + ": cut values are 2 / 1 long, the tree wants 1 / 1");
  EXPECT_TRUE(s.boundary_values().empty());
  EXPECT_EQ(s.change_counter(), before);
}

TEST(V5AttachCuts, ACutTheStrategiesNeverReachIsRefusedNotDropped) {
  // The turn may be checked or bet: without a strategy at that decision the walk cannot
  // weigh the river deals below it.
  DepthSolver s = checked_flop({{0, 0, 0, 0, 0, 0}, {0, 0, 10, 10, 10, 10}});
  const std::vector<uint64_t> river_deals = cut_nodes(s.tree(), s.iso_member(), 4);
  ASSERT_FALSE(river_deals.empty());
  const uint32_t river = static_cast<uint32_t>(river_deals[0]);
  auto r = attach_cut_values(s, {record(river, 1, 1, 1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "save has cut values for node " + std::to_string(river) +
                           ", which the strategies above it never reach (a decision above it has no strategy)");
  EXPECT_TRUE(s.boundary_values().empty());
}

}  // namespace
}  // namespace kv

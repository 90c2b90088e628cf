// The lock operations one by one: the strategies they fix, the codes they clear, their
// refusals in their order, and the derived values every one of them discards first.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

constexpr const char* BOARD = "Ks Qd 7h 4c 2s";
// OOP bets 50, bets 100 or checks at the root.
const std::vector<Line> THREE_ACTIONS = {{50, 50}, {100, 100}, {0, 0}};

DepthSolver three_action_spot() {
  return make_solver(BOARD, THREE_ACTIONS, weighted_range({{"KhKd", 1}, {"6h5h", 1}, {"AhAd", 1}}),
                     weighted_range({{"AcQc", 1}}));
}

std::size_t hand_of(const DepthSolver& s, uint8_t p, const char* text) {
  const auto c = board_of(text);
  return s.hands()[p].hand_of(combo_index(c[0], c[1]));
}

uint64_t first_node_of(const DepthSolver& s, NodeKind kind) {
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (s.tree().kind(n) == kind) return n;
  }
  ADD_FAILURE() << "no node of that kind";
  return 0;
}

std::vector<float> locked_hand(const DepthSolver& s, uint64_t node, std::size_t h) {
  const std::vector<float>& lock = s.locked().at(node);
  const std::size_t H = s.hands()[s.tree().player(node)].size();
  std::vector<float> out;
  for (std::size_t a = 0; a * H < lock.size(); ++a) out.push_back(lock[a * H + h]);
  return out;
}

TEST(LockOps, PureFormLocksEveryHandOnOneAction) {
  DepthSolver s = three_action_spot();
  ASSERT_EQ(s.tree().num_actions(0), 3u);
  const uint64_t before = s.change_counter();
  ASSERT_TRUE(set_strategy_pure(s, 0, 1).has_value());
  EXPECT_GT(s.change_counter(), before);
  EXPECT_EQ(s.solved()[0], 1);
  for (std::size_t h = 0; h < s.hands()[0].size(); ++h) {
    EXPECT_EQ(locked_hand(s, 0, h), (std::vector<float>{0, 1, 0})) << h;
  }
  // The average strategy is the locked one.
  const std::vector<double> avg = stored_average_strategy(s, 0);
  for (std::size_t h = 0; h < s.hands()[0].size(); ++h) {
    EXPECT_EQ(avg[h * 3 + 0], 0.0);
    EXPECT_EQ(avg[h * 3 + 1], 1.0);
    EXPECT_EQ(avg[h * 3 + 2], 0.0);
  }
  EXPECT_EQ(set_strategy_pure(s, 0, 3).error(), "node 0 has 3 actions, no action 3");
  EXPECT_EQ(locked_hand(s, 0, 0), (std::vector<float>{0, 1, 0}));
}

// Per-combination weights of one hand and the probabilities it is locked at.
TEST(LockOps, ValuesFormNormalisesEachHand) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float third = 1.0f / 3.0f;
  struct Case {
    std::array<float, 3> values;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {{2, 0, 6}, {0.25f, 0, 0.75f}},
      {{-1, 0, nan}, {third, third, third}},
      {{0, 0, 0}, {third, third, third}},
      // Infinite weights count as 0, like NaN.
      {{inf, 1, 0}, {0, 1, 0}},
      {{-inf, 0, 4}, {0, 0, 1}},
      // Weights whose sum overflows single precision hold no usable ratio: uniform.
      {{3e38f, 3e38f, 0}, {third, third, third}},
      {{1e-45f, 0, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    DepthSolver s = three_action_spot();
    const std::size_t kk = hand_of(s, 0, "KhKd");
    std::vector<float> values(3 * NUM_COMBOS, 1.0f);
    const ComboIndex kk_combo = s.hands()[0].combos[kk];
    for (std::size_t a = 0; a < 3; ++a) values[a * NUM_COMBOS + kk_combo] = c.values[a];
    ASSERT_TRUE(set_strategy_values(s, 0, values).has_value());
    EXPECT_EQ(locked_hand(s, 0, kk), c.want) << c.values[0] << " " << c.values[1] << " " << c.values[2];
    // The other hands were given (1, 1, 1).
    EXPECT_EQ(locked_hand(s, 0, 1 - std::min<std::size_t>(kk, 1)), (std::vector<float>{third, third, third}));
    for (const float p : s.locked().at(0)) EXPECT_FALSE(std::isnan(p));
  }
}

TEST(LockOps, RefusalsOfTheLockOperations) {
  DepthSolver s = three_action_spot();
  const uint64_t showdown = first_node_of(s, NodeKind::Showdown);
  const std::string not_decision = "node " + std::to_string(showdown) + " is not a decision node";
  const std::vector<float> values(3977, 1.0f);
  EXPECT_EQ(set_strategy_values(s, 0, values).error(), "node 0 has 3 actions: expected 3978 values, got 3977");
  EXPECT_EQ(lock_node(s, showdown).error(), not_decision);
  EXPECT_EQ(set_strategy_pure(s, showdown, 0).error(), not_decision);
  EXPECT_EQ(set_strategy_values(s, showdown, values).error(), not_decision);
  EXPECT_EQ(disable_action(s, showdown, 0).error(), not_decision);
  EXPECT_EQ(decision_shape(s, showdown).error(), not_decision);
  EXPECT_EQ(disable_action(s, 0, 7).error(), "node 0 has 3 actions, no action 7");
  // Nothing of it locked or disabled anything.
  EXPECT_TRUE(s.locked().empty());
  EXPECT_TRUE(s.action_masks().empty());
  // unlock_node refuses a node that is not locked, and still moves the change counter.
  const uint64_t before = s.change_counter();
  EXPECT_EQ(unlock_node(s, 0).error(), "node 0 is not locked");
  EXPECT_EQ(s.change_counter(), before + 1);
}

TEST(LockOps, DisablingEveryActionIsRefused) {
  DepthSolver s =
      make_solver(BOARD, {{100, 100}, {0, 0}}, weighted_range({{"KhKd", 1}}), weighted_range({{"AcQc", 1}}));
  ASSERT_TRUE(disable_action(s, 0, 0).has_value());
  EXPECT_EQ(disable_action(s, 0, 1).error(), "node 0: refusing to disable every action");
  EXPECT_EQ(s.action_masks().at(0), 1u);
  // Disabling it again passes while another action stays enabled.
  EXPECT_TRUE(disable_action(s, 0, 0).has_value());
  EXPECT_EQ(s.action_masks().at(0), 1u);
  enable_actions(s, 0);
  EXPECT_FALSE(s.action_masks().contains(0));
  // Enabling a node without disabled actions is no error.
  enable_actions(s, 0);
}

// Disabling clears the action's codes in both rows; a hand left without strategy sums
// averages uniformly over the enabled actions.
TEST(LockOps, DisableClearsTheActionsCodes) {
  DepthSolver s = three_action_spot();
  ASSERT_TRUE(ensure_node_rows(s, 0));
  const std::size_t H = s.hands()[0].size();
  const std::size_t kk = hand_of(s, 0, "KhKd");
  const std::size_t aa = hand_of(s, 0, "AhAd");
  const std::size_t air = hand_of(s, 0, "6h5h");
  RowSlot* slot = node_slot(s, 0);
  ASSERT_NE(slot, nullptr);
  const std::span<int16_t> sums = slot->strategy_row();
  const std::span<int16_t> regrets = slot->regret_row();
  const std::array<int16_t, 3> kk_sums = {5, 0, 0}, aa_sums = {5, 2, 0}, air_sums = {0, 0, 9};
  for (std::size_t a = 0; a < 3; ++a) {
    sums[a * H + kk] = kk_sums[a];
    sums[a * H + aa] = aa_sums[a];
    sums[a * H + air] = air_sums[a];
    for (std::size_t h = 0; h < H; ++h) regrets[a * H + h] = static_cast<int16_t>(100 + a);
  }
  slot->scales = {0.5f, 0.25f};
  ASSERT_TRUE(disable_action(s, 0, 0).has_value());
  const auto codes = [&](std::size_t h) { return std::vector<int16_t>{sums[h], sums[H + h], sums[2 * H + h]}; };
  EXPECT_EQ(codes(kk), (std::vector<int16_t>{0, 1, 1}));
  EXPECT_EQ(codes(aa), (std::vector<int16_t>{0, 2, 0}));
  EXPECT_EQ(codes(air), (std::vector<int16_t>{0, 0, 9}));
  for (std::size_t h = 0; h < H; ++h) {
    EXPECT_EQ(regrets[h], 0);
    EXPECT_EQ(regrets[H + h], 101);
    EXPECT_EQ(regrets[2 * H + h], 102);
  }
  EXPECT_EQ(node_row_scales(s, 0), (std::array<float, 2>{0.5f, 0.25f}));
  const std::vector<double> avg = stored_average_strategy(s, 0);
  EXPECT_EQ(avg[kk * 3 + 0], 0.0);
  EXPECT_EQ(avg[kk * 3 + 1], 0.5);
  EXPECT_EQ(avg[kk * 3 + 2], 0.5);
  EXPECT_EQ(avg[aa * 3 + 1], 1.0);

  // The walks never play the disabled action: its strategy sums stay 0.
  run_steps(s, 100);
  for (std::size_t h = 0; h < H; ++h) EXPECT_EQ(strategy_codes(s, 0)[h], 0) << h;
}

// lock_node fixes the node at its average strategy, narrowed to single precision.
TEST(LockOps, LockNodeFixesTheAverageStrategy) {
  DepthSolver s = three_action_spot();
  run_steps(s, 60);
  const std::vector<double> avg = stored_average_strategy(s, 0);
  ASSERT_TRUE(lock_node(s, 0).has_value());
  const std::size_t H = s.hands()[0].size();
  const std::vector<float>& lock = s.locked().at(0);
  ASSERT_EQ(lock.size(), 3 * H);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t a = 0; a < 3; ++a) EXPECT_EQ(lock[a * H + h], static_cast<float>(avg[h * 3 + a]));
  }
  const std::vector<double> after = stored_average_strategy(s, 0);
  for (std::size_t i = 0; i < avg.size(); ++i) EXPECT_NEAR(after[i], avg[i], 1e-4);
  // A second lock_node replaces the lock by the (same) average strategy.
  ASSERT_TRUE(set_strategy_pure(s, 0, 2).has_value());
  ASSERT_TRUE(lock_node(s, 0).has_value());
  for (std::size_t h = 0; h < H; ++h) EXPECT_EQ(locked_hand(s, 0, h), (std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(unlock_node(s, 0).has_value());
  EXPECT_FALSE(s.locked().contains(0));
}

// Inside an isomorphism member no node holds a strategy: the lock operations refuse
// it and give it no rows.
TEST(LockOps, MemberNodesAreRefused) {
  DepthSolver s = make_solver("As Ks 7s 2s", {{0, 0, 0, 0}, {0, 0, 50, 50}}, full_range(), full_range(), {.iso = true});
  uint64_t member = 0;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (s.iso_member()[n] != 0 && s.tree().is_decision(n) && s.tree().num_actions(n) >= 2) {
      member = n;
      break;
    }
  }
  ASSERT_NE(member, 0u);
  const std::string text =
      "node " + std::to_string(member) + " holds no strategy here (isomorphism member?) -- lock its representative";
  EXPECT_EQ(lock_node(s, member).error(), text);
  EXPECT_EQ(set_strategy_pure(s, member, 0).error(), text);
  EXPECT_EQ(disable_action(s, member, 0).error(), text);
  EXPECT_EQ(s.row_slot()[member], NO_ROW_SLOT);
}

// Every operation discards the stored boundary values (with their 16-bit copies) and
// the off-tree best responses first, also when it then refuses.
TEST(LockOps, EveryOperationDiscardsDerivedValues) {
  const std::vector<float> three(3 * NUM_COMBOS, 1.0f);
  const std::vector<std::pair<const char*, std::function<bool(DepthSolver&)>>> ops = {
      {"lock_node", [](DepthSolver& s) { return lock_node(s, 0).has_value(); }},
      {"lock_node refused",
       [](DepthSolver& s) { return lock_node(s, first_node_of(s, NodeKind::Showdown)).has_value(); }},
      {"unlock_node refused", [](DepthSolver& s) { return unlock_node(s, 0).has_value(); }},
      {"set_strategy pure", [](DepthSolver& s) { return set_strategy_pure(s, 0, 0).has_value(); }},
      {"set_strategy pure refused", [](DepthSolver& s) { return set_strategy_pure(s, 0, 9).has_value(); }},
      {"set_strategy values", [&](DepthSolver& s) { return set_strategy_values(s, 0, three).has_value(); }},
      {"set_strategy values refused",
       [&](DepthSolver& s) { return set_strategy_values(s, 0, std::span(three).first(5)).has_value(); }},
      {"disable_action", [](DepthSolver& s) { return disable_action(s, 0, 1).has_value(); }},
      {"disable_action refused", [](DepthSolver& s) { return disable_action(s, 0, 3).has_value(); }},
      {"enable_actions",
       [](DepthSolver& s) {
         enable_actions(s, 0);
         return true;
       }},
  };
  for (const auto& [name, op] : ops) {
    DepthSolver s = three_action_spot();
    planted(s).boundary_values[7] = BoundaryValues{};
    planted(s).boundary_values_16[7] = BoundaryValues16{};
    planted(s).off_tree[{0, 1}] = {{0, 1.5f}};
    planted(s).has_off_tree = true;
    const uint64_t before = s.change_counter();
    const bool ok = op(s);
    EXPECT_EQ(ok, std::string(name).find("refused") == std::string::npos) << name;
    EXPECT_TRUE(s.boundary_values().empty()) << name;
    EXPECT_TRUE(s.boundary_values_16().empty()) << name;
    EXPECT_TRUE(s.off_tree().empty()) << name;
    EXPECT_FALSE(s.has_off_tree()) << name;
    EXPECT_GT(s.change_counter(), before) << name;
  }
}

}  // namespace
}  // namespace kv

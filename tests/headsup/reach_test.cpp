// Node paths, isomorphism representatives, reach ranges, average strategies and the
// subtree checks.
#include "headsup/depth/node_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/cards.h"
#include "common/iso.h"
#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// The given hands with weights 1, 1/2, 1/4, ... in order.
Range graded_range(std::initializer_list<const char*> hands) {
  Range r;
  r.fill(0.0);
  double w = 1.0;
  for (const char* h : hands) {
    const auto c = board_of(h);
    r[combo_index(c[0], c[1])] = w;
    w *= 0.5;  // distinct weights, so a wrong hand shows
  }
  return r;
}

// Turn: OOP bets 50 or checks, IP calls; river check-down or OOP bets to 90.
const std::vector<Line> TURN_LINES = {{0, 0, 0, 0}, {50, 50, 50, 50}, {50, 50, 90, 90}};

class TurnSpot : public ::testing::Test {
 protected:
  DepthSolver s = make_solver("Ks Qd 7h 4c", TURN_LINES, graded_range({"AhAd", "AcJc", "9s8s", "6d6c"}),
                              graded_range({"KhQh", "TcTh", "5d4d"}));
  uint64_t bet = 0;   // IP facing OOP's bet of 50
  uint64_t deal = 0;  // the river deal after IP's call
  void SetUp() override {
    bet = s.tree().child(0, 0);
    ASSERT_EQ(s.tree().action_kind(0, 0), ActionKind::Bet);
    ASSERT_EQ(s.tree().action_kind(bet, 0), ActionKind::Call);
    deal = s.tree().child(bet, 0);
    ASSERT_TRUE(s.tree().is_chance(deal));
  }
};

TEST_F(TurnSpot, PathsFollowChildRanges) {
  EXPECT_TRUE(path_to_node(s, 0).value().empty());
  const uint64_t river = s.tree().child(deal, 5);
  const auto path = path_to_node(s, s.tree().child(river, 0)).value();
  const std::vector<PathStep> want = {{0, 0}, {bet, 0}, {deal, 5}, {river, 0}};
  EXPECT_EQ(path, want);
  const uint64_t n = s.tree().node_count();
  EXPECT_EQ(path_to_node(s, n).error(), "node " + std::to_string(n) + " not under 0");
  // Without isomorphism every node is its own representative.
  EXPECT_EQ(representative_node(s, river).value(), (RepresentativeNode{river, std::nullopt}));
}

TEST_F(TurnSpot, ReachFollowsOwnStrategyAndDealtCards) {
  // OOP's root strategy: per hand, bet with probability 1/4, 1/2, 1, 0.
  const std::size_t H = s.hands()[0].size();
  const std::vector<float> bet_part = {1, 2, 4, 0}, check_part = {3, 2, 0, 0};
  std::vector<float> row(2 * H);
  for (std::size_t h = 0; h < H; ++h) {
    row[h] = bet_part[h];
    row[H + h] = check_part[h];
  }
  store_strategy_row(s, 0, row);
  const auto strat = stored_average_strategy(s, 0);
  const std::vector<double> want = {0.25, 0.75, 0.5, 0.5, 1, 0, 0.5, 0.5};  // an all-zero hand: uniform
  ASSERT_EQ(strat.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(strat[i], want[i], 1e-4);  // 16-bit codes
  // IP's reach does not move with OOP's decisions.
  EXPECT_EQ(reach_range(s, bet, 1).value(), s.hands()[1].weights);
  const auto w = s.hands()[0].weights;
  const auto at_bet = reach_range(s, bet, 0).value();
  for (std::size_t h = 0; h < H; ++h) EXPECT_EQ(at_bet[h], w[h] * strat[h * 2]);
  // Below the river deal the hands holding the dealt card drop out.
  const DealtCards dealt = s.tree().dealt_cards(deal);
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    const uint64_t child = s.tree().child(deal, i);
    const auto r0 = reach_range(s, child, 0).value();
    const auto r1 = reach_range(s, child, 1).value();
    for (std::size_t h = 0; h < H; ++h) {
      const bool holds = (s.hands()[0].hand_mask(h) & card_bit(dealt[i])) != 0;
      EXPECT_EQ(r0[h], holds ? 0.0 : at_bet[h]) << i;
    }
    for (std::size_t h = 0; h < s.hands()[1].size(); ++h) {
      const bool holds = (s.hands()[1].hand_mask(h) & card_bit(dealt[i])) != 0;
      // IP called a bet on the way, uniformly (no strategy row).
      EXPECT_EQ(r1[h], holds ? 0.0 : s.hands()[1].weights[h] * 0.5) << i;
    }
  }
}

TEST_F(TurnSpot, UnsolvedDecisionsAbove) {
  const uint64_t river = s.tree().child(deal, 3);
  planted(s).solved[0] = 0;
  // The node itself is not examined.
  EXPECT_TRUE(check_path_solved(s, 0).has_value());
  const std::string text =
      "node 0 on the path is unsolved (trimmed save) --                      resolve_subtree its street first";
  EXPECT_EQ(check_path_solved(s, river).error(), text);
  EXPECT_EQ(reach_range(s, river, 1).error(), text);
  // Single-action decisions never count as unsolved.
  mark_solved(s, 0);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (s.tree().is_decision(n) && s.tree().num_children(n) == 1) planted(s).solved[n] = 0;
  }
  EXPECT_TRUE(check_path_solved(s, river).has_value());
}

TEST_F(TurnSpot, SubtreeChecks) {
  const uint64_t river = s.tree().child(deal, 3);
  EXPECT_TRUE(layer_below_solved(s, deal));
  EXPECT_TRUE(check_trimmed_subtree(s, 0).has_value());
  EXPECT_TRUE(check_calc_br_subtree(s, 0).has_value());
  // An unsolved river decision below the deal.
  planted(s).solved[river] = 0;
  EXPECT_FALSE(layer_below_solved(s, deal));
  EXPECT_EQ(check_trimmed_subtree(s, bet).error(),
            "subtree below contains unsolved streets (trimmed save) -- resolve_subtree " + std::to_string(bet) +
                " or deeper first");
  EXPECT_TRUE(check_calc_br_subtree(s, bet).has_value());
  // Stored values at the deal: the trimmed check skips the subtree below them, the
  // best-response check refuses, and the layer check still sees the unsolved node.
  planted(s).boundary_values[static_cast<uint32_t>(deal)] = BoundaryValues{};
  EXPECT_TRUE(check_trimmed_subtree(s, bet).has_value());
  EXPECT_TRUE(check_trimmed_subtree(s, deal).has_value());
  EXPECT_EQ(check_calc_br_subtree(s, deal).error(),
            "calc_br: the subtree below holds stored values (a trimmed save); a best response needs the strategies "
            "beneath, resolve_subtree first");
  EXPECT_FALSE(layer_below_solved(s, deal));
  mark_solved(s, river);
  EXPECT_TRUE(layer_below_solved(s, deal));
}

// Monotone turn with full ranges: clubs, diamonds and hearts are interchangeable, so
// the river deals of those suits fall into classes and only representatives store
// strategies.
TEST(Isomorphism, MembersAnswerThroughTheirRepresentatives) {
  DepthSolver s = make_solver("As Ks 7s 2s", {{0, 0, 0, 0}, {0, 0, 50, 50}}, full_range(), full_range(), {.iso = true});
  ASSERT_FALSE(s.iso_classes().empty());
  uint64_t deal = 0;
  while (!s.tree().is_chance(deal)) ++deal;
  const ChanceClasses& cc = s.iso_classes().at(s.tree().dealt_mask(deal));
  std::size_t slot = 0;
  while (cc.classes[slot].kind != CardClassKind::Member) ++slot;
  const CardClass& member = cc.classes[slot];
  const uint64_t member_root = s.tree().child(deal, slot);
  const uint64_t rep_root = s.tree().child(deal, member.representative);
  ASSERT_TRUE(s.tree().is_decision(member_root));
  const RepresentativeNode rep = representative_node(s, member_root).value();
  EXPECT_EQ(rep.node, rep_root);
  ASSERT_TRUE(rep.symmetry.has_value());
  EXPECT_EQ(s.symmetry_perms()[*rep.symmetry], s.symmetry_perms()[member.permutation]);
  // A representative deal answers for itself.
  EXPECT_EQ(representative_node(s, rep_root).value(), (RepresentativeNode{rep_root, std::nullopt}));

  // Random strategy at the representative: the member plays it through the hand map.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const std::size_t A = s.tree().num_children(rep_root);
  const std::size_t H = s.hands()[0].size();
  std::vector<float> row(A * H);
  for (float& x : row) x = u(rng);
  store_strategy_row(s, rep_root, row);
  const auto rep_strat = node_strategy(s, rep_root).value();
  const auto mem_strat = node_strategy(s, member_root).value();
  const SuitPermutation& perm = s.symmetry_perms()[*rep.symmetry];
  for (std::size_t h = 0; h < H; ++h) {
    // The image of hand h under the permutation, looked up by its cards.
    const auto c = s.hands()[0].cards[h];
    const uint64_t image = s.hands()[0].hand_of(combo_index(permute_card(perm, c[0]), permute_card(perm, c[1])));
    ASSERT_NE(image, NO_HAND);
    for (std::size_t a = 0; a < A; ++a) EXPECT_EQ(mem_strat[h * A + a], rep_strat[image * A + a]) << h;
  }
  // Reach below the member deal: the member's dealt card removes the hands holding it.
  const uint64_t below = s.tree().child(member_root, 0);
  const auto reach = reach_range(s, below, 0).value();
  const Card dealt = s.tree().dealt_card(deal, slot);
  for (std::size_t h = 0; h < H; ++h) {
    const bool holds = (s.hands()[0].hand_mask(h) & card_bit(dealt)) != 0;
    const double want = holds ? 0.0 : mem_strat[h * A + 0];  // full range: weight 1
    EXPECT_DOUBLE_EQ(reach[h], want) << h;
  }
  // A node that is no decision: a text, not a stop.
  EXPECT_EQ(node_strategy(s, deal).error(), "node " + std::to_string(deal) + " is not a decision node");
}

// A turn tree built with its river deals left for later; one deal is then built.
TEST(LazyTree, PathsAndChecksThroughBuiltSubtrees) {
  DepthSolver s = make_solver("Ks Qd 7h 4c", TURN_LINES, graded_range({"AhAd", "AcJc"}), graded_range({"KhQh", "TcTh"}),
                              {.truncate_at = 1});
  const LazyBuild& lazy = *s.tree().lazy();
  ASSERT_GE(lazy.unbuilt.size(), 2u);
  std::vector<uint64_t> deals;
  for (const auto& [n, rec] : lazy.unbuilt) deals.push_back(n);
  std::sort(deals.begin(), deals.end());
  const uint64_t first = deals[0], second = deals[1];

  EXPECT_FALSE(layer_below_solved(s, 0));
  EXPECT_EQ(check_trimmed_subtree(s, 0).error(),
            "node " + std::to_string(first) +
                " is a trimmed deal with no boundary values -- resolve_subtree a river below it first");
  EXPECT_EQ(check_calc_br_subtree(s, 0).error(),
            "calc_br: the subtree below holds stored values (a trimmed save); a best response needs the strategies "
            "beneath, resolve_subtree first");

  // Build the second deal; the solver's per-node lists grow with the tree.
  const uint64_t old_nodes = s.tree().node_count();
  ASSERT_TRUE(expand_unbuilt_subtree(planted(s).tree, second).has_value());
  const uint64_t n_nodes = s.tree().node_count();
  planted(s).solved.resize(n_nodes, 1);
  planted(s).iso_member.resize(n_nodes, 0);
  const BuiltSubtree& sub = s.tree().lazy()->built_subtrees.at(3);
  EXPECT_EQ(sub.chance_node, second);
  const uint64_t inner = sub.start + 1;
  auto path = path_to_node(s, inner).value();
  auto above = path_to_node(s, second).value();
  above.push_back({second, 3});
  above.push_back({sub.start, path.back().slot});
  EXPECT_EQ(path, above);
  EXPECT_EQ(path_to_node(s, n_nodes).error(),
            "node " + std::to_string(n_nodes) + " is past the trunk but in no built subtree");
  EXPECT_GE(old_nodes, lazy.trunk_len);

  // Stored values at the unbuilt deal let the trimmed check pass; an unsolved
  // decision inside a built subtree is named by that subtree's root.
  planted(s).boundary_values[static_cast<uint32_t>(first)] = BoundaryValues{};
  EXPECT_TRUE(check_trimmed_subtree(s, 0).has_value());
  EXPECT_FALSE(layer_below_solved(s, 0));
  EXPECT_TRUE(layer_below_solved(s, second));
  uint64_t unsolved = sub.start;
  while (!(s.tree().is_decision(unsolved) && s.tree().num_children(unsolved) >= 2)) ++unsolved;
  planted(s).solved[unsolved] = 0;
  EXPECT_FALSE(layer_below_solved(s, second));
  EXPECT_EQ(check_trimmed_subtree(s, 0).error(),
            "subtree below contains unsolved streets (trimmed save) -- resolve_subtree " + std::to_string(sub.start) +
                " or deeper first");
}

TEST(PermuteHandValues, ReadsThroughTheMap) {
  const std::vector<uint32_t> map = {2, 0, 1, 2};
  const std::vector<double> values = {10, 20, 30};
  EXPECT_EQ(permute_hand_values(map, values), (std::vector<double>{30, 10, 20, 30}));
}

}  // namespace
}  // namespace kv

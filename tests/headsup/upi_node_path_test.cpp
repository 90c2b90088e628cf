// Node paths: every node of a tree has exactly one path, and resolving it gives the
// node back; the texts that name no node; paths on isomorphic and lazily built trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/cards.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/fixtures.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/node_path.h"

namespace kv {
namespace {

Card card(const char* text) { return *parse_card(text); }

// The path of every node, written from the plain node records (actions, committed
// chips, dealt cards) rather than through the token functions under test.
void collect_paths(const LineTree& t, uint64_t n, const std::string& path, std::vector<std::string>& out) {
  out[n] = path;
  const TreeNode node = t.node(n);
  for (size_t i = 0; i < node.children.size(); ++i) {
    std::string token;
    if (node.kind == NodeKind::Chance) {
      token = std::string(1, RANK_CHARS[card_rank(node.dealt_cards[i])]) + SUIT_CHARS[card_suit(node.dealt_cards[i])];
    } else {
      switch (node.actions[i].kind) {
        case ActionKind::Fold:
          token = "f";
          break;
        case ActionKind::Check:
        case ActionKind::Call:
          token = "c";
          break;
        default:
          token = "b" + std::to_string(static_cast<long long>(t.node(node.children[i]).committed[node.player]));
      }
    }
    collect_paths(t, node.children[i], path + ":" + token, out);
  }
}

TEST(NodePath, EveryNodeRoundTripsThroughItsPath) {
  // Flop: bet 30, raise to 90, re-raise all-in (200); turn and river bets on a call.
  auto tree = build_tree_full(
      spec_of({card("As"), card("Kd"), card("7c")},
              {{0, 0, 0, 0, 0, 0}, {30, 90, 200}, {30, 30, 60, 60, 100, 100}, {0, 40, 40, 0, 0, 80, 80}}, 200));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  std::vector<std::string> paths(tree->size());
  collect_paths(*tree, tree->root(), "r:0", paths);
  std::set<std::string> distinct;
  for (uint64_t n = 0; n < tree->size(); ++n) {
    ASSERT_FALSE(paths[n].empty()) << "node " << n << " unreachable";
    EXPECT_TRUE(distinct.insert(paths[n]).second) << paths[n];
    auto back = resolve_path_in_tree(*tree, paths[n]);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(*back, n) << paths[n];
  }
  // Amounts are cumulative over streets: the turn bet of 30 more after 30 is b60.
  auto turn_bet = resolve_path_in_tree(*tree, "r:0:b30:c:2c:b60");
  ASSERT_TRUE(turn_bet.has_value());
  EXPECT_EQ(tree->committed(*turn_bet, 0), 60.0);
  EXPECT_FALSE(resolve_path_in_tree(*tree, "r:0:b30:c:2c:b30").has_value());
  // The all-in re-raise is written with its total.
  EXPECT_TRUE(resolve_path_in_tree(*tree, "r:0:b30:b90:b200:c").has_value());
}

TEST(NodePath, TextsThatNameNoNode) {
  auto tree = build_tree_full(spec_of({card("As"), card("Kd"), card("7c")}, {{0, 0, 0, 0, 0, 0}, {100, 100}}));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  ASSERT_EQ(resolve_path_in_tree(*tree, "r:0"), tree->root());
  for (const char* bad : {"",
                          "r",
                          "r:",
                          "r:1",
                          "r:00",
                          "R:0",
                          "root",
                          "r:0:",
                          "r:0::c",
                          ":r:0",
                          "r:0:k",
                          "r:0:x",
                          "r:0:C",
                          "r:0:b100.0",
                          "r:0:b0100",
                          "r:0:b+100",
                          "r:0:b 100",
                          "r:0:b100:c:ah",
                          "r:0:b100:c:AH",
                          "r:0:b100:c:As",
                          "r:0:b100:c:Ah:c:c:Ah",
                          "r:0:b100:f:c",
                          "r:0:b100:c:Ah:c:c:2c:c:c:c",
                          "r:0:b100:c:Ah:c:c:2c:c:c:"}) {
    auto r = resolve_path_in_tree(*tree, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("no such node: ") + bad);
  }
  EXPECT_TRUE(resolve_path_in_tree(*tree, "r:0:b100:c:Ah:c:c:2c:c:c").has_value());
  EXPECT_EQ(split_path_pieces("r:0::c:"), (std::vector<std::string_view>{"r", "0", "", "c", ""}));
}

TEST(NodePath, ActionTokensFollowTheNodesOrder) {
  auto tree = build_tree_full(
      spec_of({card("As"), card("Kd"), card("7c"), card("2h"), card("3s")}, {{0, 0}, {50, 150, 150}, {50, 400}}, 400));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto facing = resolve_path_in_tree(*tree, "r:0:b50");
  ASSERT_TRUE(facing.has_value());
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < tree->num_children(*facing); ++i) tokens.push_back(child_token(*tree, *facing, i));
  EXPECT_EQ(tokens, (std::vector<std::string>{"b400", "b150", "c", "f"}));
  // The token of a bet names the given player's total at the child.
  EXPECT_EQ(action_token(*tree, *facing, 1, 0), "b400");
  EXPECT_EQ(action_token(*tree, *facing, 0, 0), "b50");
}

TEST(NodePath, ChanceStepsOnALazilyBuiltTreeNeedTheSubtreeBuilt) {
  auto tree = build_tree_truncated(spec_of({card("As"), card("Kd"), card("7c")}, {{0, 0, 0, 0, 0, 0}}), 2);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto river_deal = resolve_path_in_tree(*tree, "r:0:c:c:Ah:c:c");
  ASSERT_TRUE(river_deal.has_value());
  ASSERT_TRUE(tree->is_chance(*river_deal));
  EXPECT_EQ(tree->num_children(*river_deal), 0u);
  EXPECT_FALSE(resolve_path_in_tree(*tree, "r:0:c:c:Ah:c:c:2c").has_value());
  const Lines unbuilt = node_printout(*tree, *river_deal, "r:0:c:c:Ah:c:c");
  EXPECT_EQ(unbuilt[1], "SPLIT_NODE");
  EXPECT_EQ(unbuilt[4], "0 children");
  ASSERT_TRUE(expand_unbuilt_subtree(*tree, *river_deal).has_value());
  auto river = resolve_path_in_tree(*tree, "r:0:c:c:Ah:c:c:2c");
  ASSERT_TRUE(river.has_value());
  EXPECT_EQ(tree->dealt_mask(*river), card_bit(card("Ah")) | card_bit(card("2c")));
  EXPECT_EQ(node_printout(*tree, *river_deal, "x")[4], "48 children");
}

// Through the session: no tree, then a two-tone flop with isomorphism, where the
// path through a member card reaches the member itself.
TEST(NodePath, SessionPathsReachIsomorphismMembersThemselves) {
  HeadsUpSession s = new_session();
  auto none = resolve_node_path(s, "r:0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no tree");
  EXPECT_EQ(resolve_node_path(s, "garbage").error(), "no tree");

  s.board = {card("As"), card("Ks"), card("7c")};
  s.pot = 100;
  s.eff_stack = 1000;
  s.lines = {{0, 0, 0, 0, 0, 0}};
  s.isomorphism = true;
  ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
  const DepthSolver& solver = *s.tree.depth();
  auto d = resolve_node_path(s, "r:0:c:c:2d");
  auto h = resolve_node_path(s, "r:0:c:c:2h");
  ASSERT_TRUE(d.has_value() && h.has_value());
  EXPECT_NE(*d, *h);
  EXPECT_EQ(solver.iso_member()[*d] + solver.iso_member()[*h], 1);
  EXPECT_EQ(solver.tree().dealt_mask(*h), card_bit(card("2h")));
  // The printout shows the dealt card of the path, not its representative's.
  EXPECT_EQ(node_printout(s, *h, "p")[2], "As Ks 7c 2h ");
  EXPECT_EQ(node_printout(s, *d, "p")[2], "As Ks 7c 2d ");
}

}  // namespace
}  // namespace kv

// Three-way betting tree: the worked two-player river example node for node, the
// decision rules, chance nodes, truncation, and an independent recursive counter.
#include "multiway/tree/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "common/fatal.h"
#include "multiway/tree/size_check.h"

namespace kv {
namespace {

// Builds a river spot with five board cards and a single street, so no card is left to deal. The
// player count follows the stack count, and bb is 1 unless a test overrides it.
Spot river_spot(std::vector<double> stacks, double pot, StreetSettings st) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  s.pot = pot;
  s.bb = 1.0;
  s.board = {0, 5, 10, 20, 33};
  s.streets = {std::move(st)};
  return s;
}

// One row per node of the worked example, in preorder. contrib holds seats 0 and 1 only, because
// the third slot is checked to stay 0. actor is compared only on Decision rows, and end is the
// expected subtree_end.
struct Expect {
  ThreeWayNodeKind kind;
  uint64_t actor;
  std::array<double, 2> contrib;
  std::vector<ThreeWayAction> actions;
  std::vector<uint32_t> children;
  std::vector<PotLayer> layers;
  uint64_t end;
  bool showdown;
};

TEST(ThreeWayTree, WorkedRiverExampleNodeForNode) {
  // Internal errors must throw InternalError here, so that the node_pot call on a missing node at
  // the end can be caught by EXPECT_THROW.
  set_internal_error_mode(InternalErrorMode::Throw);
  // Stacks of 20 and 20 with a pot of 10, bet and raise sizes of one pot, a cap of one raise and
  // no all-in flag give 15 nodes in all.
  const Spot spot = river_spot({20, 20}, 10, StreetSettings{{1.0}, {1.0}, 1, false});
  const ThreeWayTree tree = build_betting_tree(spot, NO_NODE_LIMIT);
  using K = ThreeWayNodeKind;
  using A = ActionKind;
  const ThreeWayAction check{A::Check, 0}, fold{A::Fold, 0}, call{A::Call, 0};
  // The bet is 1.0 * 10 = 10. Facing it, one pot after the call (30) is capped at the 10 left, so
  // Raise 20 is the call of 10 plus 10, and the cap of 1 leaves only fold or call after it. Layers
  // are {amount, seat mask}: after seat 1 folds to the raise, both the matched 30 and seat 0's
  // unmatched 10 carry mask 1.
  const std::vector<Expect> want = {
      {K::Decision, 0, {0, 0}, {check, {A::Bet, 10}}, {1, 9}, {}, 15, false},
      {K::Decision, 1, {0, 0}, {check, {A::Bet, 10}}, {2, 3}, {}, 9, false},
      {K::Terminal, 0, {0, 0}, {}, {}, {{10, 3}}, 3, true},
      {K::Decision, 0, {0, 10}, {fold, call, {A::Raise, 20}}, {4, 5, 6}, {}, 9, false},
      {K::Terminal, 0, {0, 10}, {}, {}, {{20, 2}}, 5, false},
      {K::Terminal, 0, {10, 10}, {}, {}, {{30, 3}}, 6, true},
      {K::Decision, 1, {20, 10}, {fold, call}, {7, 8}, {}, 9, false},
      {K::Terminal, 0, {20, 10}, {}, {}, {{30, 1}, {10, 1}}, 8, false},
      {K::Terminal, 0, {20, 20}, {}, {}, {{50, 3}}, 9, true},
      {K::Decision, 1, {10, 0}, {fold, call, {A::Raise, 20}}, {10, 11, 12}, {}, 15, false},
      {K::Terminal, 0, {10, 0}, {}, {}, {{20, 1}}, 11, false},
      {K::Terminal, 0, {10, 10}, {}, {}, {{30, 3}}, 12, true},
      {K::Decision, 0, {10, 20}, {fold, call}, {13, 14}, {}, 15, false},
      {K::Terminal, 0, {10, 20}, {}, {}, {{30, 2}, {10, 2}}, 14, false},
      {K::Terminal, 0, {20, 20}, {}, {}, {{50, 3}}, 15, true},
  };
  ASSERT_FALSE(tree.truncated);
  EXPECT_EQ(tree.root, 0u);
  ASSERT_EQ(tree.nodes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const ThreeWayNode n = tree.nodes[i];
    const Expect& e = want[i];
    EXPECT_EQ(n.kind, e.kind);
    if (e.kind == K::Decision) {
      EXPECT_EQ(n.actor, e.actor);
    }
    EXPECT_EQ(n.contrib[0], e.contrib[0]);
    EXPECT_EQ(n.contrib[1], e.contrib[1]);
    // A two-player spot never puts chips in the third seat.
    EXPECT_EQ(n.contrib[2], 0.0);
    EXPECT_EQ(std::vector<ThreeWayAction>(n.actions.begin(), n.actions.end()), e.actions);
    EXPECT_EQ(std::vector<uint32_t>(n.children.begin(), n.children.end()), e.children);
    EXPECT_EQ(std::vector<PotLayer>(n.layers.begin(), n.layers.end()), e.layers);
    EXPECT_EQ(n.subtree_end, e.end);
    EXPECT_EQ(n.showdown, e.showdown);
    // A river tree deals nothing, so no node has dealt cards or edge cards.
    EXPECT_EQ(n.dealt, 0u);
    EXPECT_TRUE(n.edge_card.empty());
  }
  // node_pot adds the contributions to the starting pot: 10 at the root and 10 + 20 + 20 = 50
  // after the raise and call. Index 15 is one past the last node.
  EXPECT_EQ(node_pot(tree, 0), 10.0);
  EXPECT_EQ(node_pot(tree, 8), 50.0);
  EXPECT_THROW(node_pot(tree, 15), InternalError);
}

TEST(ThreeWayTree, BetAmounts) {
  // Sizes are fractions of base. Each is clamped up to min and then down to max, flag adds max
  // itself, and the results come back sorted with near-equal values merged.
  struct Case {
    std::vector<double> sizes;
    bool flag;
    double base, max, min;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {{0.5, 1.0}, false, 10, 100, 2, {5, 10}},
      {{0.1, 0.15}, false, 10, 100, 2, {2}},  // both raised to the minimum, duplicate dropped
      {{20.0}, false, 10, 50, 2, {50}},       // passes the all-in: offered as the all-in
      {{0.5}, true, 10, 50, 2, {5, 50}},
      {{1.0, 0.5}, true, 10, 10, 2, {5, 10}},         // all-in equals a size: one entry
      {{0.5}, true, 10, 1e-10, 2, {}},                // nothing behind: not even the all-in
      {{0.5, 2.0}, false, 10, 3, 10, {3}},            // maximum below minimum: every size gives the maximum
      {{-1.0, 0.0, 1.0}, false, 10, 100, 1, {10}},    // sizes not above 0 are ignored
      {{1.0, 1.0 + 1e-11}, false, 10, 100, 1, {10}},  // within 1e-9: dropped
  };
  // Compared with exact vector equality, so both the order and the count of offered amounts
  // matter.
  for (const auto& c : cases) {
    EXPECT_EQ(bet_amounts(c.sizes, c.flag, c.base, c.max, c.min), c.want);
  }
}

// Builds the whole tree and copies the root's actions into a vector so they can be compared with a
// literal list.
std::vector<ThreeWayAction> root_actions(const Spot& spot) {
  const ThreeWayTree tree = build_betting_tree(spot, NO_NODE_LIMIT);
  const auto a = tree.nodes.actions(tree.root);
  return {a.begin(), a.end()};
}

TEST(ThreeWayTree, RootBetsFollowStacksSizesAndGates) {
  using A = ActionKind;
  const ThreeWayAction check{A::Check, 0};
  {
    // Half and one pot of 10 give bets of 5 and 10, both above the bb minimum of 2. The check
    // comes first.
    Spot s = river_spot({100, 100}, 10, StreetSettings{{0.5, 1.0}, {}, 0, false});
    s.bb = 2;
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 5}, {A::Bet, 10}}));
  }
  {  // effective all-in: the deepest other seat that can act
    // Seat 0 has no sized bets, only the all-in, which is capped by the deepest stack among the
    // other seats that can act: 100 here, and 40 once seat 1 holds 40.
    Spot s = river_spot({100, 100, 30}, 10, StreetSettings{{}, {}, 0, true});
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 100}}));
    s.stacks = {100, 40, 30};
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 40}}));
  }
  {  // all-in gate: 200 * 100 / 100 = 200 is not below 150
    Spot s = river_spot({200, 300}, 100, StreetSettings{{0.5}, {}, 0, true});
    s.allin_below = {150.0};
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 50}}));
    // A gate of 250 lies above 200, so the all-in of 200 is offered. A nullopt gate sets no limit
    // at all.
    s.allin_below = {250.0};
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 50}, {A::Bet, 200}}));
    s.allin_below = {std::nullopt};
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 50}, {A::Bet, 200}}));
  }
  {  // an empty replacement bet list switches the all-in off for that seat only
    Spot s = river_spot({100, 100}, 10, StreetSettings{{0.5}, {}, 0, true});
    // seat_sizes is indexed by street, then seat. Seat 0's empty bet list leaves it nothing but
    // the check, while seat 1 has no entry and falls back to the street's list.
    s.seat_sizes = {{SeatSizes{std::vector<double>{}, std::nullopt}}};
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check}));
    const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
    const auto a1 = tree.nodes.actions(1);  // seat 1 after the check: street lists and flag
    EXPECT_EQ(std::vector<ThreeWayAction>(a1.begin(), a1.end()),
              (std::vector<ThreeWayAction>{check, {A::Bet, 5}, {A::Bet, 100}}));
    s.seat_sizes = {{SeatSizes{std::vector<double>{1.0}, std::nullopt}}};  // own list keeps the flag
    // With its own list {1.0}, seat 0 bets one pot of 10 and still gets the all-in of 100 from the
    // street's flag.
    EXPECT_EQ(root_actions(s), (std::vector<ThreeWayAction>{check, {A::Bet, 10}, {A::Bet, 100}}));
  }
}

// Follows a path of action indices from the root.
uint32_t follow(const ThreeWayTree& t, std::initializer_list<std::size_t> path) {
  // Starts at the root. Each index picks a child by its position in that node's action list: 0 is
  // the check or the fold, and 1 is the first bet or the call.
  uint32_t n = static_cast<uint32_t>(t.root);
  for (std::size_t k : path) n = t.nodes.children(n)[k];
  return n;
}

// Copies a node's action span so it can be compared with a literal list.
std::vector<ThreeWayAction> actions_at(const ThreeWayTree& t, uint32_t n) {
  const auto a = t.nodes.actions(n);
  return {a.begin(), a.end()};
}

TEST(ThreeWayTree, RaisesMinimumCapAndIncompleteRaises) {
  using A = ActionKind;
  const ThreeWayAction fold{A::Fold, 0}, call{A::Call, 0};
  {  // facing a bet of 10 with bb 2: the minimum increment is 10 (raise to 20 = call 10 + 10)
    // Bets are one pot and raises 1% of the pot; the raise of 0.01 * 30 = 0.3 is lifted to the
    // minimum increment.
    Spot s = river_spot({100, 100}, 10, StreetSettings{{1.0}, {0.01}, 2, false});
    s.bb = 2;
    const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
    EXPECT_EQ(actions_at(t, follow(t, {1})), (std::vector<ThreeWayAction>{fold, call, {A::Raise, 20}}));
  }
  {  // facing a bet of 1 (bb 2): the minimum increment is bb
    Spot s = river_spot({100, 100}, 10, StreetSettings{{0.1}, {0.01}, 2, false});
    s.bb = 2;  // the bet of 1 is raised to bb: bet 2; so use bb 1 and a bet of 0.5 below
    s.bb = 0.5;
    s.streets[0].bet = {0.1};  // bet 1
    // With bb 0.5 the bet of 0.1 * 10 = 1 stays above the minimum. Facing it, 0.01 * 12 = 0.12 is
    // lifted to the increment of 1, so the raise is the call of 1 plus 1.
    const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
    EXPECT_EQ(actions_at(t, follow(t, {1})),
              (std::vector<ThreeWayAction>{fold, call, {A::Raise, 1 + 1}}));  // increment max(0.5, 1) = 1
  }
  {  // cap 0: fold and call only
    // Raise sizes and the all-in flag are present, but a cap of 0 allows no raise at all.
    Spot s = river_spot({100, 100}, 10, StreetSettings{{1.0}, {1.0}, 0, true});
    const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
    EXPECT_EQ(actions_at(t, follow(t, {1})), (std::vector<ThreeWayAction>{fold, call}));
  }
  {  // partial call: behind < to_call gives fold and an all-in call, no raise
    // Seat 0 has only the all-in bet, capped at seat 1's stack of 30. Seat 1 then has exactly 30
    // behind, so its call uses every chip and leaves nothing to raise with.
    Spot s = river_spot({100, 30}, 10, StreetSettings{{}, {1.0}, 3, true});
    s.players = 2;
    // seat 0 bets all-in 30 (effective); seat 1 has exactly 30: call puts it all-in
    const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
    EXPECT_EQ(actions_at(t, 0), (std::vector<ThreeWayAction>{{A::Check, 0}, {A::Bet, 30}}));
    const uint32_t n = follow(t, {1});
    EXPECT_EQ(actions_at(t, n), (std::vector<ThreeWayAction>{fold, call}));
  }
  {
    // Seat 0 checks, seat 1 bets 10, seat 2 raises all-in by 4 (short of 10):
    // seat 0 may still raise; seat 1 may only fold or call.
    Spot s = river_spot({100, 100, 14}, 10, StreetSettings{{1.0}, {}, 3, true});
    // Stacks of 100, 100 and 14 with one-pot bets, no raise sizes, cap 3 and the all-in flag, so
    // every raise offered is an all-in.
    const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
    // After the check, seat 1 may bet 10 or shove 100, the deepest stack among the other seats.
    EXPECT_EQ(actions_at(t, follow(t, {0})), (std::vector<ThreeWayAction>{{A::Check, 0}, {A::Bet, 10}, {A::Bet, 100}}));
    const uint32_t s2 = follow(t, {0, 1});  // seat 2 facing 10 with 14 behind
    EXPECT_EQ(t.nodes.actor(s2), 2u);
    // After calling, seat 2 can add only 14 - 10 = 4, below the minimum increment of 10, so its
    // Raise 14 is incomplete.
    EXPECT_EQ(actions_at(t, s2), (std::vector<ThreeWayAction>{fold, call, {A::Raise, 14}}));
    const uint32_t s0 = follow(t, {0, 1, 2});
    EXPECT_EQ(t.nodes.actor(s0), 0u);
    // Seat 0 checked before the bet, and a bet resets the acted set to the bettor alone. So the
    // incomplete raise leaves seat 0's right to raise intact.
    ASSERT_EQ(actions_at(t, s0).size(), 3u);  // fold, call, all-in raise
    EXPECT_EQ(actions_at(t, s0)[2].kind, A::Raise);
    const uint32_t s1 = follow(t, {0, 1, 2, 1});  // seat 0 calls: seat 1 to act
    EXPECT_EQ(t.nodes.actor(s1), 1u);
    // Seat 1 had acted by betting, so the incomplete raise took its right to raise away.
    EXPECT_EQ(actions_at(t, s1), (std::vector<ThreeWayAction>{fold, call}));
    // Seat 0 bets 10, seat 1 calls, seat 2 raises all-in by 4: seats 0 and 1 fold or call.
    const uint32_t b2 = follow(t, {1, 1});
    EXPECT_EQ(t.nodes.actor(b2), 2u);
    EXPECT_EQ(actions_at(t, b2), (std::vector<ThreeWayAction>{fold, call, {A::Raise, 14}}));
    const uint32_t b0 = follow(t, {1, 1, 2});
    EXPECT_EQ(t.nodes.actor(b0), 0u);
    // Here seat 0 bet and seat 1 called, so both count as having acted and both lose the right to
    // raise.
    EXPECT_EQ(actions_at(t, b0), (std::vector<ThreeWayAction>{fold, call}));
    const uint32_t b1 = follow(t, {1, 1, 2, 1});
    EXPECT_EQ(t.nodes.actor(b1), 1u);
    EXPECT_EQ(actions_at(t, b1), (std::vector<ThreeWayAction>{fold, call}));
  }
}

TEST(ThreeWayTree, TurnOrderAndStreetEnd) {
  // Three seats, one-pot bets, no raises and no all-in on a single street.
  Spot s = river_spot({100, 100, 100}, 10, StreetSettings{{1.0}, {}, 0, false});
  const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
  // Everybody checks: seats 0, 1, 2, then the showdown.
  EXPECT_EQ(t.nodes.actor(follow(t, {})), 0u);
  EXPECT_EQ(t.nodes.actor(follow(t, {0})), 1u);
  EXPECT_EQ(t.nodes.actor(follow(t, {0, 0})), 2u);
  const uint32_t sd = follow(t, {0, 0, 0});
  EXPECT_EQ(t.nodes.kind(sd), ThreeWayNodeKind::Terminal);
  EXPECT_TRUE(t.nodes.showdown(sd));
  // Seat 0 checks, seat 1 bets, seat 2 calls: seat 0 acts next; its call ends the street.
  const uint32_t n = follow(t, {0, 1, 1});
  EXPECT_EQ(t.nodes.actor(n), 0u);
  // After seat 0's call every live seat has matched and nobody is left to act. On the only street
  // this ends in a terminal.
  EXPECT_EQ(t.nodes.kind(follow(t, {0, 1, 1, 1})), ThreeWayNodeKind::Terminal);
  // A bet folded to by both others: a terminal without showdown.
  const uint32_t f = follow(t, {1, 0, 0});
  EXPECT_EQ(t.nodes.kind(f), ThreeWayNodeKind::Terminal);
  EXPECT_FALSE(t.nodes.showdown(f));
  // folded is a seat bitmask, and 6 is seats 1 and 2. The single layer gives seat 0 (mask 1) the
  // pot of 10 plus its own bet of 10.
  EXPECT_EQ(t.nodes.folded(f), 6u);
  const auto layers = t.nodes.layers(f);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0], (PotLayer{20, 1}));
}

TEST(ThreeWayTree, ChanceNodesDealAscendingCards) {
  Spot s;
  s.players = 2;
  s.stacks = {10, 10};
  s.pot = 10;
  s.bb = 1;
  s.board = {0, 1, 2};  // 2c 2d 2h
  // Three streets with no sizes and no all-in, so every decision offers only the check.
  s.streets = {StreetSettings{{}, {}, 0, false}, StreetSettings{{}, {}, 0, false}, StreetSettings{{}, {}, 0, false}};
  const ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
  // check, check, chance(49) x [check, check, chance(48) x [check, check, terminal]]
  EXPECT_EQ(t.nodes.size(), 3u + 49u * (3u + 48u * 3u));
  const uint32_t c = follow(t, {0, 0});
  ASSERT_EQ(t.nodes.kind(c), ThreeWayNodeKind::Chance);
  const auto cards = t.nodes.edge_card(c);
  ASSERT_EQ(cards.size(), 49u);
  // Cards 0 to 2 are on the board, so the turn deals 3 to 51.
  EXPECT_EQ(cards[0], 3);
  EXPECT_EQ(cards[48], 51);
  EXPECT_TRUE(std::is_sorted(cards.begin(), cards.end()));
  // Edge 5 of the turn deal is card 3 + 5 = 8, which the river chance node carries in its dealt
  // set.
  const uint32_t c2 = follow(t, {0, 0, 5, 0, 0});
  ASSERT_EQ(t.nodes.kind(c2), ThreeWayNodeKind::Chance);
  EXPECT_EQ(t.nodes.dealt(c2), card_bit(8));
  EXPECT_EQ(t.nodes.edge_card(c2).size(), 48u);
  // With card 8 gone the river deals 48 cards, the last of them 51 at edge 47. The leaf holds both
  // dealt cards.
  const uint32_t leaf = follow(t, {0, 0, 5, 0, 0, 47, 0, 0});
  EXPECT_EQ(t.nodes.dealt(leaf), card_bit(8) | card_bit(51));
  EXPECT_TRUE(t.nodes.showdown(leaf));
  // Preorder ranges: each child's subtree follows the previous one.
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    uint64_t next = i + 1;
    for (uint32_t ch : t.nodes.children(i)) {
      ASSERT_EQ(ch, next);
      next = t.nodes.subtree_end(ch);
    }
    ASSERT_EQ(t.nodes.subtree_end(i), next);
  }
}

// Every edge keeps the dealt sets consistent: a chance node deals each card not yet
// used, in ascending order, and adds it to the child's set; other edges keep it.
// Sibling subtrees under a chance node have the same betting node for node.
void check_deals(const ThreeWayTree& t) {
  // Board cards are kept out of the dealt sets but still barred from every deal, so they are
  // merged into the mask of used cards.
  CardMask board = 0;
  for (Card c : t.spot.board) board |= card_bit(c);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const auto kids = t.nodes.children(i);
    const CardMask d = t.nodes.dealt(i);
    if (t.nodes.kind(i) != ThreeWayNodeKind::Chance) {
      for (uint32_t c : kids) ASSERT_EQ(t.nodes.dealt(c), d) << i;
      continue;
    }
    std::vector<Card> want;
    for (unsigned c = 0; c < 52; ++c) {
      if (!((board | d) & card_bit(static_cast<Card>(c)))) want.push_back(static_cast<Card>(c));
    }
    const auto edges = t.nodes.edge_card(i);
    ASSERT_EQ(std::vector<Card>(edges.begin(), edges.end()), want) << i;
    ASSERT_EQ(kids.size(), want.size());
    // Every sibling subtree must have the length of the first one.
    const uint64_t len = t.nodes.subtree_end(kids[0]) - kids[0];
    for (std::size_t k = 0; k < kids.size(); ++k) {
      ASSERT_EQ(t.nodes.dealt(kids[k]), d | card_bit(want[k])) << i;
      ASSERT_EQ(t.nodes.subtree_end(kids[k]) - kids[k], len);
      // Only every 7th offset is compared, as a sample. Dealt sets differ by the edge card but
      // must hold the same number of cards.
      for (uint64_t j = 0; j < len; j += 7) {
        const uint64_t a = kids[0] + j, b = kids[k] + j;
        ASSERT_EQ(t.nodes.kind(a), t.nodes.kind(b));
        ASSERT_EQ(t.nodes.contrib(a), t.nodes.contrib(b));
        ASSERT_EQ(t.nodes.folded(a), t.nodes.folded(b));
        ASSERT_EQ(t.nodes.child_count(a), t.nodes.child_count(b));
        ASSERT_EQ(std::popcount(t.nodes.dealt(a)), std::popcount(t.nodes.dealt(b)));
      }
    }
  }
}

TEST(ThreeWayTree, DealtSetsOnEveryEdge) {
  Spot s;
  s.players = 2;
  s.stacks = {30, 30};
  s.pot = 10;
  s.bb = 1;
  s.board = {8, 20, 45};
  // Two players on the flop with one-pot bets over three streets.
  s.streets.assign(3, StreetSettings{{1.0}, {}, 0, false});
  check_deals(build_betting_tree(s, NO_NODE_LIMIT));
  // Three players on the turn, with seat 2 short on 12, half-pot bets, one-pot raises, a cap of 1
  // and the all-in flag.
  s.players = 3;
  s.stacks = {30, 30, 12};
  s.board = {51, 0, 17, 30};
  s.streets.assign(2, StreetSettings{{0.5}, {1.0}, 1, true});
  check_deals(build_betting_tree(s, NO_NODE_LIMIT));
}

TEST(ThreeWayTree, AllInFromTheStartAndFoldedSeats) {
  Spot s;
  s.players = 2;
  // Seat 0 has no chips behind, so fewer than two seats can act and every street goes straight to
  // its deal.
  s.stacks = {0, 50};
  s.pot = 10;
  s.bb = 1;
  s.board = {0, 1, 2};
  s.streets.assign(3, StreetSettings{{1.0}, {1.0}, 2, true});
  ThreeWayTree t = build_betting_tree(s, NO_NODE_LIMIT);
  EXPECT_EQ(t.nodes.kind(0), ThreeWayNodeKind::Chance);
  // A flop chance node, then 49 turn chance nodes each over 48 showdown terminals: 1 + 49 * 49 =
  // 2402 nodes, none of them a decision.
  EXPECT_EQ(t.nodes.size(), 1u + 49u * (1u + 48u));
  for (std::size_t i = 0; i < t.nodes.size(); ++i) ASSERT_NE(t.nodes.kind(i), ThreeWayNodeKind::Decision);
  s.board = {0, 1, 2, 3, 4};
  s.streets.resize(1);
  // On the river with one seat unable to act there is nothing left to deal, so the tree is a
  // single showdown terminal.
  t = build_betting_tree(s, NO_NODE_LIMIT);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_TRUE(t.nodes.showdown(0));

  // Seat 1 folded before the spot: never acts, folded everywhere.
  Spot f = river_spot({50, 50, 50}, 10, StreetSettings{{1.0}, {1.0}, 2, true});
  // folded is a seat bitmask, and 2 marks seat 1.
  f.folded = 2;
  t = build_betting_tree(f, NO_NODE_LIMIT);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    ASSERT_TRUE(t.nodes.folded(i) & 2);
    if (t.nodes.kind(i) == ThreeWayNodeKind::Decision) {
      ASSERT_NE(t.nodes.actor(i), 1u);
    }
  }
}

TEST(ThreeWayTree, NodeLimitTruncates) {
  const Spot spot = river_spot({20, 20}, 10, StreetSettings{{1.0}, {1.0}, 1, false});
  // The worked example has exactly 15 nodes, so a limit of 15 is enough, while 14 cuts the tree
  // and keeps exactly 14 nodes.
  EXPECT_FALSE(build_betting_tree(spot, 15).truncated);
  const ThreeWayTree t = build_betting_tree(spot, 14);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.nodes.size(), 14u);
  EXPECT_TRUE(build_betting_tree(spot, 0).truncated);

  // With chance nodes: everybody all-in on the flop, 1 + 49 * (1 + 48) nodes.
  Spot allin;
  allin.players = 2;
  allin.stacks = {0, 0};
  allin.pot = 10;
  allin.bb = 1;
  allin.board = {0, 1, 2};
  // With both stacks at 0 no seat can act, so the tree holds only deals and showdowns.
  allin.streets.assign(3, StreetSettings{});
  EXPECT_FALSE(build_betting_tree(allin, 2402).truncated);
  // Every limit below 2402, down to 1, cuts the tree to exactly that many nodes.
  for (uint64_t limit : {2401u, 1000u, 51u, 50u, 1u}) {
    const ThreeWayTree cut = build_betting_tree(allin, limit);
    EXPECT_TRUE(cut.truncated) << limit;
    EXPECT_EQ(cut.nodes.size(), limit);
  }
}

TEST(ThreeWayTree, BrokenInvariantsStopTheBuilder) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const Spot good = river_spot({20, 20}, 10, StreetSettings{{1.0}, {1.0}, 1, false});
  // Returns the InternalError message of a failed build, or "built" when the spot passes.
  auto msg = [](const Spot& s) {
    try {
      build_betting_tree(s, NO_NODE_LIMIT);
    } catch (const InternalError& e) {
      return std::string(e.what());
    }
    return std::string("built");
  };
  Spot s = good;
  s.players = 4;
  EXPECT_EQ(msg(s), "2 or 3 players");
  s = good;
  // Three stacks for two players.
  s.stacks = {1, 2, 3};
  EXPECT_NE(msg(s).find("left == right"), std::string::npos);
  s = good;
  s.streets.clear();
  EXPECT_EQ(msg(s), "assertion failed: !config.streets.is_empty()");
  s = good;
  // Four board cards and one street do not reach five cards.
  s.board.pop_back();
  EXPECT_EQ(msg(s), "board plus deals must make 5 cards");
  s = good;
  // Folding seat 0 leaves a single live player.
  s.folded = 1;
  EXPECT_EQ(msg(s), "need at least two live players");
  s = good;
  s.bb = 0;
  EXPECT_EQ(msg(s), "bb must be a positive chip amount");
  s = good;
  // Per-seat sizes for two streets when the spot has one.
  s.seat_sizes.resize(2);
  EXPECT_EQ(msg(s), "seat sizes for a street the tree does not have");
  s = good;
  // One street of sizes for three seats in a two-player spot.
  s.seat_sizes = {std::vector<std::optional<SeatSizes>>(3)};
  EXPECT_EQ(msg(s), "seat sizes for a player the tree does not have");
}

// A plain recursive builder written from the betting rules, one node struct per
// node and no sharing between sibling subtrees: the production builder (flat
// arrays, interned pools, copied sibling subtrees) must agree with it node for node.
struct RefNode {
  // Terminal is the default kind; the chance and decision builders set their own.
  ThreeWayNodeKind kind = ThreeWayNodeKind::Terminal;
  uint64_t actor = 0;
  std::vector<ThreeWayAction> actions;
  std::vector<uint32_t> children;
  std::vector<Card> edge_card;
  std::vector<PotLayer> layers;
  // Always three slots; seats beyond the player count stay 0.
  std::array<double, 3> contrib{};
  CardMask dealt = 0;
  uint64_t subtree_end = 0;
  bool showdown = false;
  uint8_t folded = 0;
};

struct RefBuilder {
  const Spot& spot;
  std::vector<RefNode> nodes;
  // Mask of the board cards, built once so that chance nodes skip them.
  CardMask board = 0;

  explicit RefBuilder(const Spot& s) : spot(s) {
    for (Card c : s.board) board |= card_bit(c);
  }
  // Bitmask of the seats not folded in this line.
  uint8_t live(const LineState& s) const {
    uint8_t m = 0;
    for (uint64_t k = 0; k < spot.players; ++k)
      if (!(s.folded >> k & 1)) m |= static_cast<uint8_t>(1u << k);
    return m;
  }
  // Live seats that still hold chips. A seat whose total contribution is within 1e-9 of its stack
  // counts as all-in and cannot act.
  uint8_t can_act(const LineState& s) const {
    uint8_t m = 0;
    for (uint64_t k = 0; k < spot.players; ++k)
      if ((live(s) >> k & 1) && !(s.contrib[k] >= spot.stacks[k] - 1e-9)) m |= static_cast<uint8_t>(1u << k);
    return m;
  }
  // Mirrors bet_amounts. It returns nothing when max is at most 1e-9. Each positive size is
  // multiplied by base and clamped to min then to max, max is appended when flag is set, and the
  // list is sorted with values within 1e-9 of the last kept one dropped. For example, sizes {0.5,
  // 2.0} with base 10, max 3 and min 10 both become 3 and merge to {3}.
  static std::vector<double> amounts(const std::vector<double>& sizes, bool flag, double base, double max, double min) {
    std::vector<double> a;
    if (max <= 1e-9) return a;
    for (double s : sizes) {
      if (!(s > 0)) continue;
      double x = s * base;
      if (x < min) x = min;
      if (x > max) x = max;
      if (x > 0) a.push_back(x);
    }
    if (flag) a.push_back(max);
    std::sort(a.begin(), a.end());
    std::vector<double> kept;
    for (double x : a)
      if (kept.empty() || !(std::fabs(x - kept.back()) < 1e-9)) kept.push_back(x);
    return kept;
  }
  // A betting round needs at least two seats that can act and opens with the lowest of them.
  // Otherwise the street goes straight to its deal.
  uint32_t start_street(const LineState& s) {
    return std::popcount(s.to_act) >= 2 ? decision(static_cast<uint64_t>(std::countr_zero(s.to_act)), s) : chance(s);
  }
  // pot_layers splits the starting pot and the contributions among the non-folded seats. Showdown
  // holds when two or more seats are still live.
  uint32_t terminal(const LineState& s) {
    RefNode n;
    n.layers = pot_layers(spot.players, spot.pot, s.contrib, s.folded);
    n.showdown = std::popcount(live(s)) >= 2;
    n.contrib = s.contrib;
    n.dealt = s.dealt;
    n.folded = s.folded;
    const auto idx = static_cast<uint32_t>(nodes.size());
    n.subtree_end = idx + 1;
    nodes.push_back(std::move(n));
    return idx;
  }
  uint32_t chance(const LineState& s) {
    // On the last street there is nothing left to deal, so the line ends in a terminal.
    if (s.street + 1 >= spot.streets.size()) return terminal(s);
    const auto idx = static_cast<uint32_t>(nodes.size());
    RefNode n;
    n.kind = ThreeWayNodeKind::Chance;
    n.contrib = s.contrib;
    n.dealt = s.dealt;
    n.folded = s.folded;
    // The node goes in before its children so that its subtree follows it in preorder. nodes[idx]
    // is reached by index because the recursion grows the vector.
    nodes.push_back(n);
    for (unsigned c = 0; c < 52; ++c) {
      if ((board | s.dealt) >> c & 1) continue;
      // A new street resets the raise count, the largest increment and the acted set, restores
      // every seat's right to raise and lets each seat with chips act. Contributions carry over.
      LineState k = s;
      k.street = s.street + 1;
      k.dealt = s.dealt | card_bit(static_cast<Card>(c));
      k.raises = 0;
      k.largest = 0;
      k.acted = 0;
      k.may_raise = 0xFF;
      k.to_act = can_act(k);
      const uint32_t child = start_street(k);
      nodes[idx].edge_card.push_back(static_cast<Card>(c));
      nodes[idx].children.push_back(child);
    }
    nodes[idx].subtree_end = nodes.size();
    return idx;
  }
  // A single live seat wins without showdown, and an empty to_act ends the street. Otherwise the
  // next seat after a, wrapping around, that still has to act takes its turn.
  uint32_t next(uint64_t a, const LineState& s) {
    if (std::popcount(live(s)) == 1) return terminal(s);
    if (s.to_act == 0) return chance(s);
    for (uint64_t i = 1; i <= spot.players; ++i) {
      const uint64_t seat = (a + i) % spot.players;
      if (s.to_act >> seat & 1) return decision(seat, s);
    }
    ADD_FAILURE() << "no seat to act";
    return 0;
  }
  uint32_t decision(uint64_t a, const LineState& s) {
    const StreetSettings& st = spot.streets[s.street];
    // t is the highest contribution among live seats, the amount everyone must match.
    double t = 0;
    for (uint64_t k = 0; k < spot.players; ++k)
      if ((live(s) >> k & 1) && s.contrib[k] > t) t = s.contrib[k];
    const double u = s.contrib[a], behind = spot.stacks[a] - u;
    // pot counts all three contribution slots plus the starting pot.
    const double pot = ((s.contrib[0] + s.contrib[1]) + s.contrib[2]) + spot.pot;
    // others are the seats besides the actor that can still act. deepest is the largest full stack
    // among them, which bounds any bet or raise.
    const uint8_t others = can_act(s) & static_cast<uint8_t>(~(1u << a));
    double deepest = 0;
    for (uint64_t k = 0; k < spot.players; ++k)
      if ((others >> k & 1) && spot.stacks[k] > deepest) deepest = spot.stacks[k];
    std::optional<double> gate;
    if (s.street < spot.allin_below.size()) gate = spot.allin_below[s.street];
    const double to_call = t - u > 0 ? t - u : 0;
    const SeatSizes* rec = nullptr;
    if (s.street < spot.seat_sizes.size() && a < spot.seat_sizes[s.street].size() && spot.seat_sizes[s.street][a])
      rec = &*spot.seat_sizes[s.street][a];
    const bool own_bet = rec && rec->bet, own_raise = rec && rec->raise;
    const std::vector<double>& bets = own_bet ? *rec->bet : st.bet;
    const std::vector<double>& raises = own_raise ? *rec->raise : st.raise;
    // A seat's own empty list turns the all-in off. With no list of its own, or a non-empty one,
    // the street's flag applies.
    const bool bet_flag = st.allin && (!own_bet || !bets.empty());
    const bool raise_flag = st.allin && (!own_raise || !raises.empty());
    const uint8_t bit = static_cast<uint8_t>(1u << a);

    std::vector<std::pair<ThreeWayAction, LineState>> kids;
    // With nothing to call the seat may check, and bets are offered only if some other seat could
    // answer them.
    if (to_call <= 1e-9) {
      LineState c = s;
      c.to_act &= static_cast<uint8_t>(~bit);
      c.acted |= bit;
      kids.push_back({{ActionKind::Check, 0}, c});
      if (others != 0) {
        // For example, stacks of 100, 40 and 30 with seat 0 to act at contribution 0 give an
        // all-in of min(100, 40) = 40.
        const double allin = std::min(behind, deepest - u);
        bool flag = bet_flag;
        // The all-in survives a gate only when its size as a percentage of the pot is strictly
        // below the gate. An all-in of 200 into a pot of 100 is 200%, kept under a gate of 250 and
        // dropped under 150 or 200.
        if (gate && flag) flag = pot > 0 && *gate > allin * 100 / pot;
        for (double o : amounts(bets, flag, pot, allin, spot.bb)) {
          LineState b = s;
          b.contrib[a] += o;
          // A bet reopens the action for every other seat with chips, sets the acted set to the
          // bettor alone and gives every seat its right to raise again.
          b.to_act = can_act(b) & static_cast<uint8_t>(~bit);
          b.largest = std::max(b.largest, o);
          b.acted = bit;
          b.may_raise = 0xFF;
          kids.push_back({{ActionKind::Bet, o}, b});
        }
      }
    } else {
      LineState f = s;
      f.folded |= bit;
      f.to_act &= static_cast<uint8_t>(~bit);
      kids.push_back({{ActionKind::Fold, 0}, f});
      // A seat short of the price calls all-in for what it has.
      const double call = std::min(to_call, behind);
      LineState c = s;
      c.contrib[a] += call;
      c.to_act &= static_cast<uint8_t>(~bit);
      c.acted |= bit;
      kids.push_back({{ActionKind::Call, 0}, c});
      // A raise needs a deeper stack to answer it, chips left after the call, a raise count below
      // the cap and the actor's right to raise.
      if (deepest > t + 1e-9 && behind > call + 1e-9 && s.raises < st.cap && (s.may_raise & bit)) {
        // most is bounded by the actor's chips after calling and by how far the deepest other
        // stack reaches above t. least, the minimum increment, is bb or the largest earlier
        // increment. Raise sizes are fractions of the pot after the call.
        const double most = std::min(behind - call, deepest - t);
        const double least = std::max(spot.bb, s.largest);
        const double after = pot + call;
        bool flag = raise_flag;
        if (gate && flag) flag = after > 0 && *gate > most * 100 / after;
        for (double p : amounts(raises, flag, after, most, least)) {
          LineState r = s;
          r.contrib[a] += call + p;
          r.raises += 1;
          r.to_act = can_act(r) & static_cast<uint8_t>(~bit);
          // A full raise reopens raising for everybody. An incomplete one reopens it only for
          // seats that have not acted yet, and the raiser joins the acted set.
          if (p >= least - 1e-9) {
            r.largest = std::max(r.largest, p);
            r.may_raise = 0xFF;
            r.acted = bit;
          } else {
            r.may_raise = static_cast<uint8_t>(s.may_raise & ~s.acted);
            r.acted = static_cast<uint8_t>(s.acted | bit);
          }
          // The raise action carries the whole amount added, call plus increment: a call of 10 and
          // an increment of 4 give Raise 14.
          kids.push_back({{ActionKind::Raise, call + p}, r});
        }
      }
    }
    const auto idx = static_cast<uint32_t>(nodes.size());
    RefNode n;
    n.kind = ThreeWayNodeKind::Decision;
    n.actor = a;
    n.contrib = s.contrib;
    n.dealt = s.dealt;
    n.folded = s.folded;
    nodes.push_back(n);
    // Children are built in action order, each subtree completed before the next begins, which
    // matches the preorder layout.
    for (auto& [act, st2] : kids) {
      const uint32_t child = next(a, st2);
      nodes[idx].actions.push_back(act);
      nodes[idx].children.push_back(child);
    }
    nodes[idx].subtree_end = nodes.size();
    return idx;
  }
  void build() {
    LineState root;
    root.folded = spot.folded;
    // The root starts with the spot's pre-folded seats, and every live seat with chips is left to
    // act.
    root.to_act = can_act(root);
    start_street(root);
  }
};

// Builds both trees, compares every field of every node exactly, and requires check_tree_size to
// report the same node count.
void expect_same_as_reference(const Spot& spot) {
  RefBuilder ref(spot);
  ref.build();
  const ThreeWayTree t = build_betting_tree(spot, NO_NODE_LIMIT);
  ASSERT_FALSE(t.truncated);
  ASSERT_EQ(t.nodes.size(), ref.nodes.size());
  for (std::size_t i = 0; i < ref.nodes.size(); ++i) {
    const RefNode& r = ref.nodes[i];
    const ThreeWayNode n = t.nodes[i];
    ASSERT_EQ(n.kind, r.kind) << i;
    if (r.kind == ThreeWayNodeKind::Decision) {
      ASSERT_EQ(n.actor, r.actor) << i;
    }
    ASSERT_EQ(std::vector<ThreeWayAction>(n.actions.begin(), n.actions.end()), r.actions) << i;
    ASSERT_EQ(std::vector<uint32_t>(n.children.begin(), n.children.end()), r.children) << i;
    ASSERT_EQ(std::vector<Card>(n.edge_card.begin(), n.edge_card.end()), r.edge_card) << i;
    ASSERT_EQ(std::vector<PotLayer>(n.layers.begin(), n.layers.end()), r.layers) << i;
    ASSERT_EQ(n.contrib, r.contrib) << i;
    ASSERT_EQ(n.dealt, r.dealt) << i;
    ASSERT_EQ(n.subtree_end, r.subtree_end) << i;
    ASSERT_EQ(n.showdown, r.showdown) << i;
    ASSERT_EQ(n.folded, r.folded) << i;
  }
  auto counted = check_tree_size(spot, NO_NODE_LIMIT);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(*counted, ref.nodes.size());
}

TEST(ThreeWayTree, AgreesWithPlainRecursiveBuilder) {
  // Three players on the turn: bets, raises up to a cap of 2, an incomplete all-in
  // raise by the short stack, a gate on the river and per-seat lists.
  Spot s;
  s.players = 3;
  s.stacks = {60, 45, 14};
  s.pot = 12;
  s.bb = 2;
  s.board = {0, 9, 22, 47};
  s.streets = {StreetSettings{{0.5}, {1.0}, 2, true}, StreetSettings{{1.0}, {}, 1, true}};
  // On the first street seat 1 gets an empty bet list, so it has no bets and no all-in bet. On the
  // second street seat 0 keeps the street's bets but raises half a pot.
  s.seat_sizes = {{std::nullopt, SeatSizes{std::vector<double>{}, std::nullopt}},
                  {SeatSizes{std::nullopt, std::vector<double>{0.5}}}};
  // The gate applies only on the second street, the river.
  s.allin_below = {std::nullopt, 150.0};
  expect_same_as_reference(s);

  // Two players on the flop, seat 2 of a three-seat spot folded before it.
  Spot f;
  f.players = 3;
  // Bitmask 0b100 marks seat 2.
  f.folded = 0b100;
  f.stacks = {8, 20, 20};
  f.pot = 6;
  f.bb = 1;
  f.board = {12, 30, 51};
  f.streets.assign(3, StreetSettings{{1.0}, {1.0}, 1, false});
  expect_same_as_reference(f);

  // A short stack that can only raise all-in by less than the minimum: the
  // incomplete raise reopens the betting only for seats that had not acted.
  expect_same_as_reference(river_spot({100, 100, 14}, 10, StreetSettings{{1.0}, {1.0}, 3, true}));

  // Gates met exactly: an all-in of exactly the gate's percentage is not offered,
  // for the bet (20 of a pot of 10 under a gate of 200) and for the raise (15 of
  // a pot after the call of 20 under a gate of 75).
  Spot g = river_spot({20, 20}, 10, StreetSettings{{0.5}, {}, 2, true});
  g.allin_below = {200.0};
  expect_same_as_reference(g);
  g.allin_below = {75.0};
  expect_same_as_reference(g);
}

}  // namespace
}  // namespace kv

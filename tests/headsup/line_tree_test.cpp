// Line tree: counts, numbering and layout against a brute-force builder written
// straight from the reading of lines; limits and their messages; parallel,
// sequential and lazy builds agreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/platform.h"
#include "headsup/fixtures.h"
#include "headsup/tree/line_tree.h"

namespace kv {
namespace {

// ---------------------------------------------------------------------------
// Brute-force builder: scans the raw lines at every node (no trie, no memo),
// builds children in build order and sorts actions with a stable sort.

struct BAction {
  // The builder uses 0 for a check, 1 a fold, 2 a call, 3 a bet and 4 a raise.
  int kind;  // ActionKind values
  // Chips the action adds over the actor's own total (u - own); compared only for bets and raises.
  int64_t amount;
};
struct BNode {
  // The builder pushes 0 for a decision, 1 for a deal, 2 at the end of the last street and 3 after
  // a fold.
  int kind = 0;  // NodeKind values
  int player = 0;
  // Each player's total chips committed over all streets so far, not per street.
  int64_t c0 = 0, c1 = 0;
  // Cards dealt by chance nodes on the way down; board cards are kept apart in board.
  CardMask mask = 0;
  // One past the last node of this node's subtree in build order.
  uint64_t end = 0;
  std::vector<BAction> actions;
  std::vector<uint64_t> children;
  // Cards dealt at a chance node, from the highest free index down.
  std::vector<int> cards;
};

struct Brute {
  // Lines that start with -1 are removals, stored without the marker; all others are ordinary
  // lines.
  std::vector<Line> ordinary, removed;
  int64_t cap;
  // Number of betting streets; send deals a card only while another street follows.
  uint64_t streets;
  CardMask board = 0;
  size_t board_size;
  std::vector<BNode> nodes;

  explicit Brute(const LineTreeSpec& s) : cap(cap_chips(s.all_in_cap)), streets(s.streets), board_size(s.board.size()) {
    for (Card c : s.board) board |= CardMask{1} << c;
    for (const Line& l : s.lines) {
      // Empty lines are skipped, and a lone -1 removes nothing.
      if (l.empty()) continue;
      if (l[0] == -1) {
        if (l.size() > 1) removed.emplace_back(l.begin() + 1, l.end());
      } else {
        ordinary.push_back(l);
      }
    }
    // The root is OOP's decision with nothing committed, on street 0, with no dealt cards and an
    // empty line.
    dec(0, {0, 0}, 0, 0, {});
  }
  // Collects the amounts any ordinary line plays right after L, then erases the ones a removal one
  // amount longer names, so one removal beats any number of ordinary lines; the set comes out
  // ascending with duplicates merged.
  std::set<int64_t> conts(const Line& L) const {
    std::set<int64_t> s;
    for (const Line& l : ordinary)
      if (l.size() > L.size() && std::equal(L.begin(), L.end(), l.begin())) s.insert(l[L.size()]);
    for (const Line& r : removed) {
      if (r.size() != L.size() + 1 || !std::equal(L.begin(), L.end(), r.begin())) continue;
      s.erase(r.back());
    }
    return s;
  }
  // Exact match of L plus v among the removals; the check and call children use this because they
  // exist even when no line names them.
  bool is_removed(const Line& L, int64_t v) const {
    Line x = L;
    x.push_back(v);
    return std::find(removed.begin(), removed.end(), x) != removed.end();
  }
  // end starts at one past the new node, which is final for fold and showdown leaves; dec and send
  // overwrite it once their children exist.
  uint64_t push(int kind, int player, std::array<int64_t, 2> c, CardMask m) {
    BNode n;
    n.kind = kind;
    n.player = player;
    n.c0 = c[0];
    n.c1 = c[1];
    n.mask = m;
    nodes.push_back(n);
    nodes.back().end = nodes.size();
    return nodes.size() - 1;
  }
  // P is the player to act, c the totals, d the street index, m the dealt mask and L the line so
  // far, taken by value so sub can extend it.
  uint64_t dec(int P, std::array<int64_t, 2> c, uint64_t d, CardMask m, Line L) {
    const uint64_t i = push(0, P, c, m);
    // cls orders bets and raises (0) before the check or call (1) and the fold (2); key orders
    // within a class.
    struct Rec {
      int cls;
      int64_t key;
      BAction a;
      uint64_t child;
    };
    std::vector<Rec> recs;
    const int64_t own = c[P], opp = c[1 - P];
    const std::set<int64_t> S = conts(L);
    // Appends v to L only while the child is built, so deeper calls see the extended line and
    // siblings do not.
    auto sub = [&](int64_t v, auto&& f) {
      L.push_back(v);
      const uint64_t r = f();
      L.pop_back();
      return r;
    };
    // Not facing a bet: the opponent has no more chips in than the actor.
    if (opp - own < 1) {
      std::vector<int64_t> bets;
      // Amounts above the cap are dropped, not clamped; an amount at or below the actor's own
      // total cannot be a bet.
      for (int64_t u : S)
        if (u > own && u <= cap) bets.push_back(u);
      // A removed check is honoured only while a bet remains, so the node never ends with no
      // actions.
      if (bets.empty() || !is_removed(L, own)) {
        // OOP's check hands the street to IP; IP's check closes the street.
        const uint64_t ch = sub(own, [&] { return P == 0 ? dec(1, c, d, m, L) : send(c, d, m, L); });
        recs.push_back({1, 0, {0, 0}, ch});
      }
      for (int64_t u : bets) {
        auto cu = c;
        cu[P] = u;
        const uint64_t ch = sub(u, [&] { return dec(1 - P, cu, d, m, L); });
        // Children are built check first, then bets in ascending order, while -u sorts the actions
        // by descending amount: with bets 50 and 100 the actions read bet 100, bet 50, check, and
        // the check child is node i + 1.
        recs.push_back({0, -u, {3, u - own}, ch});
      }
    } else {
      // The fold leaf is built first, so its index is always i + 1, though its class lists it
      // last.
      recs.push_back({2, 0, {1, 0}, push(3, P, c, m)});
      // The call matches the opponent's total, or the cap when that total is above it.
      const int64_t k = std::min(cap, opp);
      if (!is_removed(L, k)) {
        auto ck = c;
        ck[P] = k;
        // A call closes the street.
        const uint64_t ch = sub(k, [&] { return send(ck, d, m, L); });
        recs.push_back({1, 0, {2, 0}, ch});
      }
      for (int64_t u : S) {
        // A raise must go above the faced total and stay within the cap.
        if (u <= opp || u > cap) continue;
        auto cu = c;
        cu[P] = u;
        const uint64_t ch = sub(u, [&] { return dec(1 - P, cu, d, m, L); });
        recs.push_back({0, -u, {4, u - own}, ch});
      }
    }
    // With bets keyed by distinct negated amounts and one check or call, the order is fixed by
    // class and amount.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Rec& a, const Rec& b) { return a.cls != b.cls ? a.cls < b.cls : a.key < b.key; });
    for (const Rec& r : recs) {
      nodes[i].actions.push_back(r.a);
      nodes[i].children.push_back(r.child);
    }
    nodes[i].end = nodes.size();
    return i;
  }
  uint64_t send(std::array<int64_t, 2> c, uint64_t d, CardMask m, const Line& L) {
    // After the last betting street the line ends in a showdown leaf.
    if (d + 1 >= streets) return push(2, 0, c, m);
    const uint64_t i = push(1, 0, c, m);
    std::vector<int> cards;
    // Every card not on the board and not yet dealt, highest index first.
    for (int x = 51; x >= 0; --x)
      if (!((board | m) >> x & 1)) cards.push_back(x);
    std::vector<uint64_t> kids;
    for (int x : cards) {
      const CardMask mx = m | CardMask{1} << x;
      // While either player is below the cap a new street starts with OOP to act; when both are
      // all in the cards are dealt straight to the showdown with no decisions.
      kids.push_back(c[0] < cap || c[1] < cap ? dec(0, c, d + 1, mx, L) : send(c, d + 1, mx, L));
    }
    nodes[i].cards = cards;
    nodes[i].children = kids;
    nodes[i].end = nodes.size();
    return i;
  }
};

// Node n of tree against brute node b, with child indices mapped by f.
template <class F>
void expect_same_node(const LineTree& t, uint64_t n, const BNode& b, F f, uint64_t end_b) {
  ASSERT_EQ(static_cast<int>(t.kind(n)), b.kind) << "node " << n;
  // The brute builder leaves player 0 on chance and showdown nodes, so player is compared only at
  // decisions and fold leaves.
  if (b.kind == 0 || b.kind == 3) {
    ASSERT_EQ(t.player(n), b.player) << "node " << n;
  }
  ASSERT_EQ(t.committed_chips(n)[0], b.c0) << "node " << n;
  ASSERT_EQ(t.committed_chips(n)[1], b.c1) << "node " << n;
  ASSERT_EQ(t.dealt_mask(n), b.mask) << "node " << n;
  ASSERT_EQ(t.subtree_end(n), end_b) << "node " << n;
  ASSERT_EQ(t.num_children(n), b.children.size()) << "node " << n;
  for (size_t i = 0; i < b.children.size(); ++i) ASSERT_EQ(t.child(n, i), f(b.children[i])) << "node " << n;
  ASSERT_EQ(t.num_actions(n), b.actions.size()) << "node " << n;
  for (size_t i = 0; i < b.actions.size(); ++i) {
    const Action a = t.action(n, i);
    ASSERT_EQ(static_cast<int>(a.kind), b.actions[i].kind) << "node " << n;
    // The tree stores amounts as doubles; they are compared only for bets and raises.
    if (b.actions[i].kind >= 3) {
      ASSERT_EQ(a.amount, static_cast<double>(b.actions[i].amount)) << "node " << n;
    }
  }
  if (b.kind == 1) {
    const DealtCards dc = t.dealt_cards(n);
    ASSERT_EQ(dc.size(), b.cards.size());
    for (size_t i = 0; i < b.cards.size(); ++i) ASSERT_EQ(dc[i], b.cards[i]);
  }
}

// Card indices; 51 lies on the turn and river boards, which the turn-bet case relies on.
const std::vector<Card> FLOP = {0, 21, 42};
const std::vector<Card> TURN = {0, 21, 42, 51};
const std::vector<Card> RIVER = {0, 21, 42, 51, 13};

struct Case {
  const char* name;
  LineTreeSpec spec;
};

std::vector<Case> small_cases() {
  return {
      {"river check-down", spec_of(RIVER, {}, 1000)},
      {"river bets raises", spec_of(RIVER, {{0, 50, 150, 150}, {50, 100}, {50, 50}, {100, 300, 900}}, 1000)},
      {"river all-in cap", spec_of(RIVER, {{0, 50, 1000}, {50, 200, 5000}, {2000}}, 1000)},
      {"river fractional cap", spec_of(RIVER, {{10, 30}, {10, 31}}, 30.9)},
      {"river removed call", spec_of(RIVER, {{50}, {-1, 50, 50}}, 1000)},
      {"river removed check with bet", spec_of(RIVER, {{0, 50}, {-1, 0}, {30}}, 1000)},
      {"river removed check no bet", spec_of(RIVER, {{-1, 0}, {-1}, {0, 0}}, 1000)},
      {"river removed bet", spec_of(RIVER, {{50}, {70}, {-1, 70}}, 1000)},
      {"turn lines", spec_of(TURN, {{0, 40, 40, 40, 100}, {0, 40, 120, 120, 300}, {60, 60, 200, 400}}, 500)},
      {"turn all in then runout", spec_of(TURN, {{500, 500}, {0, 500}, {100, 500, 500}}, 500)},
      {"turn zero cap", spec_of(TURN, {{0, 10}}, 0)},
      {"turn nan cap", spec_of(TURN, {{0, 10}}, std::numeric_limits<double>::quiet_NaN())},
      {"flop check-down", spec_of(FLOP, {}, 200)},
      {"flop mixed", spec_of(FLOP, {{0, 20, 20, 20, 20, 50}, {30, 200}, {-1, 30, 30}, {30, 60, 60}}, 200)},
      {"flop all in on flop", spec_of(FLOP, {{200, 200}, {100, 300}}, 200)},
  };
}

TEST(LineTree, CountsAndNodesMatchBruteForce) {
  for (const Case& c : small_cases()) {
    SCOPED_TRACE(c.name);
    const Brute b(c.spec);
    // Validation counts the nodes without building the tree.
    auto v = validate_tree_spec(c.spec);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->nodes, b.nodes.size());
    auto t = build_tree_full(c.spec);
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_EQ(t->size(), b.nodes.size());
    for (uint64_t n = 0; n < b.nodes.size(); ++n)
      expect_same_node(
          *t, n, b.nodes[n], [](uint64_t x) { return x; }, b.nodes[n].end);
    // The node record agrees with the accessors.
    const TreeNode r = t->node(0);
    EXPECT_EQ(r.children.size(), t->num_children(0));
    EXPECT_EQ(r.subtree_end, t->subtree_end(0));
  }
}

TEST(LineTree, FlopCheckDownCounts7206) {
  // OOP, IP and the deal make 3 flop nodes; each turn card adds 3 more plus 48 rivers of OOP, IP
  // and showdown, so 3 + 49 * (3 + 48 * 3) = 7206.
  auto v = validate_tree_spec(spec_of(FLOP, {}, 200));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->nodes, 7206u);
  // A line that only checks changes nothing.
  v = validate_tree_spec(spec_of(FLOP, {{0, 0, 0, 0, 0, 0}}, 200));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->nodes, 7206u);
}

TEST(LineTree, RemovalsAndAllIns) {
  // A removed call with no raise leaves the fold alone.
  auto t = build_tree_full(spec_of(RIVER, {{50}, {-1, 50, 50}}, 1000));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 5u);
  // Bets sort ahead of the check, so action 0 is the bet of 50.
  uint64_t facing = t->child(0, 0);
  ASSERT_EQ(t->num_actions(facing), 1u);
  EXPECT_EQ(t->action(facing, 0).kind, ActionKind::Fold);
  // A removed check goes only where a bet remains.
  t = build_tree_full(spec_of(RIVER, {{-1, 0}}, 1000));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->num_actions(0), 1u);
  EXPECT_EQ(t->action(0, 0).kind, ActionKind::Check);
  t = build_tree_full(spec_of(RIVER, {{-1, 0}, {30}}, 1000));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->num_actions(0), 1u);
  EXPECT_EQ(t->action(0, 0).kind, ActionKind::Bet);
  // Amounts above the cap are dropped, not clamped; facing an all in: fold and call.
  t = build_tree_full(spec_of(FLOP, {{200, 200}, {250}, {100, 300}}, 200));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->num_actions(0), 3u);  // bet 200, bet 100, check
  EXPECT_EQ(t->action(0, 0).amount, 200);
  facing = t->child(0, 0);
  ASSERT_EQ(t->num_actions(facing), 2u);
  // Facing the all in no raise fits under the cap, so the call comes first.
  const uint64_t call = t->child(facing, 0);
  EXPECT_EQ(t->action(facing, 0).kind, ActionKind::Call);
  EXPECT_EQ(t->committed(call)[1], 200);
  // The run-out: chance nodes straight down to showdowns.
  ASSERT_TRUE(t->is_chance(call));
  // The flop chance node, 49 turn chance nodes and 48 river showdowns under each: 1 + 49 + 49 * 48
  // = 1 + 49 * 49.
  EXPECT_EQ(t->subtree_end(call) - call, 1u + 49u * 49u);
  const uint64_t turn = t->child(call, 0);
  ASSERT_TRUE(t->is_chance(turn));
  EXPECT_EQ(t->kind(t->child(turn, 0)), NodeKind::Showdown);
  EXPECT_EQ(t->num_actions(t->child(0, 1)), 2u);  // facing 100: fold, call (300 is above the cap)
}

TEST(LineTree, ActionOrderAndNumbering) {
  // Not facing, bets 50 and 100: bet 100, bet 50, check; the check child comes first.
  auto t = build_tree_full(spec_of(RIVER, {{50}, {100}}, 1000));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->num_actions(0), 3u);
  EXPECT_EQ(t->action(0, 0).kind, ActionKind::Bet);
  EXPECT_EQ(t->action(0, 0).amount, 100);
  EXPECT_EQ(t->action(0, 1).amount, 50);
  EXPECT_EQ(t->action(0, 2).kind, ActionKind::Check);
  // The check child is built first, right after the root.
  EXPECT_EQ(t->child(0, 2), 1u);
  // Bet children are built in ascending amount, so the 50 child precedes the 100 child though it
  // is listed second.
  EXPECT_LT(t->child(0, 1), t->child(0, 0));
  // Facing 50 with raises to 150 and 300: raise 300, raise 150, call, fold; fold is i + 1.
  t = build_tree_full(spec_of(RIVER, {{50, 150}, {50, 300}}, 1000));
  ASSERT_TRUE(t.has_value());
  const uint64_t i = t->child(0, 0);
  ASSERT_EQ(t->num_actions(i), 4u);
  EXPECT_EQ(t->action(i, 0).amount, 300);
  EXPECT_EQ(t->action(i, 1).amount, 150);
  EXPECT_EQ(t->action(i, 2).kind, ActionKind::Call);
  EXPECT_EQ(t->action(i, 3).kind, ActionKind::Fold);
  EXPECT_EQ(t->child(i, 3), i + 1);
  EXPECT_EQ(t->child(i, 2), i + 2);
  // A turn bet by a player already at 150 carries the chips it adds.
  t = build_tree_full(spec_of(TURN, {{0, 50, 150, 150, 150, 400}}, 1000));
  ASSERT_TRUE(t.has_value());
  uint64_t n = 0;
  for (ActionKind k : {ActionKind::Check, ActionKind::Bet, ActionKind::Raise, ActionKind::Call}) {
    uint64_t next = UINT64_MAX;
    // If several actions have kind k the last one found is followed.
    for (uint32_t a = 0; a < t->num_actions(n); ++a)
      if (t->action_kind(n, a) == k) next = t->child(n, a);
    ASSERT_NE(next, UINT64_MAX);
    n = next;
  }
  ASSERT_TRUE(t->is_chance(n));
  EXPECT_EQ(t->dealt_cards(n)[0], 50);  // 51 is on the board
  n = t->child(n, 0);
  // The check is the last action at a decision that faces no bet; its child is IP's river
  // decision.
  n = t->child(n, t->num_actions(n) - 1);  // river check by OOP
  ASSERT_EQ(t->action(n, 0).kind, ActionKind::Bet);
  // 400 total minus the 150 already in.
  EXPECT_EQ(t->action(n, 0).amount, 250);
  EXPECT_EQ(t->committed(n)[0], 150);
}

// ---------------------------------------------------------------------------
// A structured flop tree whose count has a closed form:
// flop: check or bet b_i (called); turn: check or bet t_j (called); river: check
// or bet r_l, raised to x_m, re-raised to y, re-re-raised to z.
LineTreeSpec grid_spec(int k1, int k2, int k3, int k4) {
  std::vector<Line> lines;
  for (int i = 0; i <= k1; ++i)
    for (int j = 0; j <= k2; ++j)
      for (int l = 1; l <= k3; ++l)
        for (int m = 1; m <= k4; ++m) {
          // b = 0 makes the flop a check; j = 0 makes the turn amount equal the flop total, a turn
          // check; otherwise OOP bets 100 + j and IP calls.
          const int64_t b = i, tt = j == 0 ? b : 100 + j, r = 1000 + l, x = 3000 + 100 * m;
          lines.push_back({b, b, tt, tt, r, x, x + 5000, x + 10000});
        }
  // With a cap of 1e9 no amount in the grid is dropped.
  return spec_of(FLOP, std::move(lines), 1e9);
}
uint64_t grid_count(uint64_t k1, uint64_t k2, uint64_t k3, uint64_t k4) {
  // River: OOP's decision, IP after the check and its showdown make 3; each bet adds IP's facing
  // node, fold and call plus 9 per raise (three more facing nodes, each with fold and call).
  const uint64_t r = 3 + k3 * (3 + 9 * k4);
  // Turn: the check branch and each of the k2 bets add 3 nodes (OOP's root and IP's decision or
  // IP's facing node and fold, plus the deal) and 48 river subtrees.
  const uint64_t t = (k2 + 1) * (3 + 48 * r);
  // Flop likewise, over 49 turn cards; for (1, 1, 1, 1) r = 15, t = 1446 and the total is 3 + 3 +
  // 49 * 1446 * 2 = 141714.
  return 3 + 3 * k1 + 49 * t * (k1 + 1);
}

TEST(LineTree, ClosedFormCounts) {
  // The last grid gives 1085645616 nodes, above the 400000000 limit in the message, so it takes
  // the error branch.
  for (auto [k1, k2, k3, k4] : {std::array{1, 1, 1, 1}, std::array{3, 2, 4, 5}, std::array{15, 15, 15, 13}}) {
    auto v = validate_tree_spec(grid_spec(k1, k2, k3, k4));
    const uint64_t want = grid_count(k1, k2, k3, k4);
    if (want <= MAX_TREE_NODES) {
      ASSERT_TRUE(v.has_value()) << v.error();
      EXPECT_EQ(v->nodes, want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(),
                "the lines make a tree of " + std::to_string(want) + " nodes; no tree has more than 400000000");
    }
  }
  // The smallest grid is also checked node for node.
  const LineTreeSpec s = grid_spec(1, 1, 1, 1);
  const Brute b(s);
  EXPECT_EQ(b.nodes.size(), grid_count(1, 1, 1, 1));
  auto t = build_tree_full(s);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), b.nodes.size());
  for (uint64_t n = 0; n < b.nodes.size(); ++n)
    expect_same_node(
        *t, n, b.nodes[n], [](uint64_t x) { return x; }, b.nodes[n].end);
}

TEST(LineTree, HugeTreeRefusedWithoutBuilding) {
  const LineTreeSpec s = grid_spec(15, 15, 15, 13);
  // 16 * 16 * 15 * 13 lines, under the 50000-line limit, so the refusal comes from the node count.
  ASSERT_EQ(s.lines.size(), 49920u);
#if !defined(__SANITIZE_ADDRESS__)
  const auto before = platform::process_memory();
#endif
  auto t = build_tree_full(s);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "the lines make a tree of 1085645616 nodes; no tree has more than 400000000");
  // A truncated build at street 1 is refused with the same message.
  auto lazy = build_tree_truncated(s, 1);
  ASSERT_FALSE(lazy.has_value());
  EXPECT_EQ(lazy.error(), t.error());
#if !defined(__SANITIZE_ADDRESS__)
  const auto after = platform::process_memory();
  // process_memory can give no value; the memory check is then skipped.
  if (before && after) {  // a built tree would take gigabytes
    // Peak working set may grow by at most 512 MiB.
    EXPECT_LT(after->peak_working_set_bytes, before->peak_working_set_bytes + (512ull << 20));
  }
#endif
}

// ---------------------------------------------------------------------------

TEST(LineTree, ValidationMessagesInOrder) {
  // Starts from a valid spec and lets f change one thing.
  auto with = [](auto f) {
    LineTreeSpec s = spec_of(FLOP, {{0, 10}}, 100);
    f(s);
    return s;
  };
  std::vector<Line> many(50001, Line{0});
  // A line of n amounts counts 1 + 2 + ... + n prefix amounts, n * (n + 1) / 2: 2080 for 64 and
  // 1081 for 46, and identical lines are still counted each.
  std::vector<Line> triangle(961, Line(64, 0));
  triangle.push_back(Line(46, 0));
  triangle.push_back(Line(8, 0));
  triangle.push_back(Line(2, 0));  // 961*2080 + 1081 + 36 + 3 = 2,000,000
  std::vector<Line> seventeen;
  for (int u = 1; u <= 17; ++u) seventeen.push_back({u});
  // The failing specs each hold several faults; the expected message shows which check fires
  // first: board size before card range, cards before streets, streets before line count, line
  // count before line length.
  const struct {
    LineTreeSpec spec;
    const char* want;  // nullptr: passes
  } cases[] = {
      {with([](auto& s) { s.board = {0, 1, 2, 3, 4, 60}; }),
       "the board has 6 cards; a tree starts on the flop, turn or river (3, 4 or 5)"},
      {with([](auto& s) {
         s.board = {0, 1};
         s.streets = 9;
       }),
       "the board has 2 cards; a tree starts on the flop, turn or river (3, 4 or 5)"},
      {with([](auto& s) {
         s.board = {0, 60, 52};
         s.streets = 7;
       }),
       "the board has card index 60; cards are 0..=51"},
      {with([](auto& s) {
         s.board = {0, 0, 1};
         s.streets = 7;
       }),
       "the board repeats a card"},
      {with([](auto& s) {
         // 60000 lines would also break the line limit, but the street count is reported first.
         s.streets = 2;
         s.lines.assign(60000, Line{0});
       }),
       "2 betting streets on a 3-card board"},
      {with([&](auto& s) {
         s.lines = many;
         // The 70-amount line would break the length limit, but the line count is reported first.
         s.lines[0] = Line(70, 0);
       }),
       "50001 lines; no tree is built from more than 50000"},
      {with([&](auto& s) {
         // The first line that is too long is named, not the longest.
         s.lines = {Line(64, 0), Line(65, 0), Line(66, 0)};
       }),
       "a line of 65 amounts; no line is longer than 64"},
      {with([&](auto& s) {
         s.lines = triangle;
         s.lines.push_back({0});
       }),
       "the lines' prefixes hold 2000001 amounts; no tree's lines hold more than 2000000"},
      {with([&](auto& s) { s.lines = seventeen; }),
       "the lines give a decision node 18 actions; no node has more than 16"},
      {with([&](auto& s) { s.lines = triangle; }), nullptr},
      {with([&](auto& s) {
         s.lines = many;
         s.lines.pop_back();
         // 50000 lines with one of 64 amounts.
         s.lines.back() = Line(64, 0);
       }),
       nullptr},
      {with([&](auto& s) { s.lines.assign(seventeen.begin(), seventeen.begin() + 15); }), nullptr},
  };
  for (const auto& c : cases) {
    auto v = validate_tree_spec(c.spec);
    if (c.want == nullptr) {
      EXPECT_TRUE(v.has_value()) << v.error();
    } else {
      ASSERT_FALSE(v.has_value()) << c.want;
      EXPECT_EQ(v.error(), c.want);
      // A full build reports the same message as validation.
      auto t = build_tree_full(c.spec);
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), c.want);
    }
  }
  // Facing a bet: 16 raises + fold + call is also too many.
  std::vector<Line> raises;
  // Facing 10 on the river: fold, call and 16 raises make 18.
  for (int u = 1; u <= 16; ++u) raises.push_back({0, 10, 10 + u});
  auto v = validate_tree_spec(spec_of(RIVER, raises, 1000));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "the lines give a decision node 18 actions; no node has more than 16");
  // 14 raises plus fold and call make 16, the limit.
  raises.pop_back();
  raises.pop_back();
  EXPECT_TRUE(validate_tree_spec(spec_of(RIVER, raises, 1000)).has_value());
}

// ---------------------------------------------------------------------------

LineTreeSpec medium_flop() {
  return spec_of(FLOP,
                 {{0, 20, 20, 20, 60, 60, 60, 150},
                  {30, 90, 90, 90, 90, 200},
                  {30, 30, 100, 100, 100, 300, 500},
                  {0, 500, 500},
                  {-1, 0, 20, 20, 20, 60, 60, 60}},
                 500);
}

TEST(LineTree, ParallelAndSequentialBuildsAreIdentical) {
  for (const LineTreeSpec& s : {medium_flop(), grid_spec(2, 1, 2, 1), spec_of(TURN, {{0, 40, 40, 40, 100}}, 300)}) {
    auto par = build_tree_full(s, {.parallel = true});
    auto seq = build_tree_full(s, {.parallel = false});
    ASSERT_TRUE(par.has_value() && seq.has_value());
    EXPECT_TRUE(par->same_arrays(*seq));
    // Every truncation street the spec allows, from 1 to streets - 1.
    for (uint64_t t = 1; t < s.streets; ++t) {
      auto lp = build_tree_truncated(s, t, {.parallel = true});
      auto ls = build_tree_truncated(s, t, {.parallel = false});
      ASSERT_TRUE(lp.has_value() && ls.has_value());
      EXPECT_TRUE(lp->same_arrays(*ls));
      // trunk_to_full maps each trunk node to its index in the full tree.
      EXPECT_EQ(lp->lazy()->trunk_to_full, ls->lazy()->trunk_to_full);
      ASSERT_EQ(lp->lazy()->unbuilt.size(), ls->lazy()->unbuilt.size());
      for (const auto& [k, r] : lp->lazy()->unbuilt) {
        const UnbuiltSubtree& o = ls->lazy()->unbuilt.at(k);
        EXPECT_EQ(r.line, o.line);
        EXPECT_EQ(r.committed, o.committed);
        EXPECT_EQ(r.street, o.street);
      }
    }
  }
}

// Compares the subtree of tree node a with the subtree of full-tree node f, where
// the tree's subtree is one contiguous range starting at a.
void expect_same_subtree(const LineTree& tree, uint64_t a, const LineTree& full, uint64_t f) {
  // Offsets k walk both subtrees in step; indices inside the tree are compared relative to a and
  // f.
  const uint64_t size = full.subtree_end(f) - f;
  for (uint64_t k = 0; k < size; ++k) {
    const uint64_t n = a + k, m = f + k;
    ASSERT_EQ(tree.kind(n), full.kind(m));
    ASSERT_EQ(tree.player(n), full.player(m));
    ASSERT_EQ(tree.committed_chips(n), full.committed_chips(m));
    ASSERT_EQ(tree.dealt_mask(n), full.dealt_mask(m));
    ASSERT_EQ(tree.subtree_end(n) - a, full.subtree_end(m) - f);
    ASSERT_EQ(tree.num_children(n), full.num_children(m));
    for (uint32_t i = 0; i < full.num_children(m); ++i) {
      ASSERT_EQ(tree.child(n, i) - a, full.child(m, i) - f);
      if (full.is_decision(m)) {
        ASSERT_EQ(tree.action(n, i).kind, full.action(m, i).kind);
        ASSERT_EQ(tree.action(n, i).amount, full.action(m, i).amount);
      }
    }
  }
}

TEST(LineTree, LazyTreeAgreesWithFullBuild) {
  const LineTreeSpec s = medium_flop();
  auto full = build_tree_full(s);
  ASSERT_TRUE(full.has_value());
  for (uint64_t trunc : {1u, 2u}) {
    SCOPED_TRACE(trunc);
    auto built = build_tree_truncated(s, trunc);
    ASSERT_TRUE(built.has_value());
    // Later steps expand the clone, so the copy must hold its own lazy state.
    LineTree lt = built->clone();  // a copy expands like the original
    LineTree& t = lt;
    const LazyBuild& lz = *t.lazy();
    // Before any expansion the tree holds only the trunk.
    EXPECT_EQ(lz.trunk_len, t.size());
    // The unbuilt subtrees account for every node the trunk lacks.
    EXPECT_EQ(lz.trunk_len + lz.unbuilt_nodes, full->size());
    EXPECT_FALSE(lz.unbuilt.empty());
    // Every trunk node is the full tree's node at trunk_to_full.
    for (uint64_t n = 0; n < t.size(); ++n) {
      const uint64_t f = lz.trunk_to_full[n];
      ASSERT_EQ(lz.full_to_trunk(f), n);
      ASSERT_EQ(t.kind(n), full->kind(f));
      ASSERT_EQ(t.committed_chips(n), full->committed_chips(f));
      ASSERT_EQ(t.dealt_mask(n), full->dealt_mask(f));
      if (t.is_decision(n)) {
        ASSERT_EQ(t.player(n), full->player(f));
        ASSERT_EQ(t.num_children(n), full->num_children(f));
        for (uint32_t i = 0; i < t.num_children(n); ++i) ASSERT_EQ(lz.trunk_to_full[t.child(n, i)], full->child(f, i));
      }
      ASSERT_EQ(t.pot(n), full->pot(f));
      // An unbuilt node is a chance leaf: no children and a one-node subtree, yet dealt_cards
      // already lists the cards its subtree will deal.
      if (lz.unbuilt.contains(n)) {
        ASSERT_TRUE(t.is_unbuilt(n));
        ASSERT_TRUE(t.is_chance(n));
        ASSERT_EQ(t.num_children(n), 0u);
        ASSERT_EQ(t.subtree_end(n), n + 1);
        ASSERT_EQ(t.dealt_cards(n).size(), full->num_children(f));
        // Its earlier deals number one fewer than the truncation street.
        ASSERT_EQ(t.dealt_count(n) + 1, trunc);
      }
    }
    // No trunk node maps past the last trunk node's full index.
    EXPECT_EQ(lz.full_to_trunk(lz.trunk_to_full.back() + 1), std::nullopt);
    // Expand every unbuilt node, last first, and compare each card subtree.
    std::vector<uint64_t> todo;
    for (const auto& [k, r] : lz.unbuilt) todo.push_back(k);
    // Descending order expands the last unbuilt node first.
    std::sort(todo.rbegin(), todo.rend());
    const uint64_t trunk_to_full_at_start = t.lazy()->trunk_to_full.size();
    for (size_t q = 0; q < todo.size(); ++q) {
      const uint64_t n = todo[q];
      const uint64_t before = t.size();
      auto r = expand_unbuilt_subtree(t, n);
      ASSERT_TRUE(r.has_value()) << r.error();
      // Expansion appends the new nodes at the end of the tree and returns their range [before,
      // size).
      EXPECT_EQ(r->first, before);
      EXPECT_EQ(r->second, t.size());
      // The expanded node's subtree_end stays n + 1, since its children are not next to it.
      EXPECT_EQ(t.subtree_end(n), n + 1);
      const uint64_t f = lz.trunk_to_full[n];
      ASSERT_EQ(t.num_children(n), full->num_children(f));
      for (uint32_t i = 0; i < t.num_children(n); ++i) {
        const uint64_t c = t.child(n, i);
        EXPECT_GE(c, before);
        if (i > 0) {
          EXPECT_GT(c, t.child(n, i - 1));
        }
        EXPECT_EQ(t.dealt_mask(c), full->dealt_mask(full->child(f, i)));
        const auto where = lz.built_subtree_of(c);
        ASSERT_TRUE(where.has_value());
        const BuiltSubtree& bs = lz.built_subtrees[*where];
        // Each child's record holds its start, its end, the expanded node and the card's child
        // index.
        EXPECT_EQ(bs, (BuiltSubtree{c, t.subtree_end(c), n, i}));
        // Only the first three and the last expansion are compared node for node.
        if (q < 3 || q + 1 == todo.size()) expect_same_subtree(t, c, *full, full->child(f, i));
      }
      // A second expansion of the same node fails.
      auto again = expand_unbuilt_subtree(t, n);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), "node " + std::to_string(n) + " has no unbuilt subtree");
    }
    EXPECT_EQ(t.size(), full->size());
    EXPECT_EQ(lz.unbuilt_nodes, 0u);
    // Expansion leaves trunk_to_full at its trunk length.
    EXPECT_EQ(lz.trunk_to_full.size(), trunk_to_full_at_start);
    // Trunk nodes belong to no built subtree.
    EXPECT_EQ(lz.built_subtree_of(lz.trunk_len - 1), std::nullopt);
  }
}

TEST(LineTree, LazyErrors) {
  auto river = build_tree_truncated(spec_of(RIVER, {}, 100), 1);
  ASSERT_FALSE(river.has_value());
  // The range in the message excludes its upper end: a river tree has no street to truncate at,
  // and 3 is refused below for a flop.
  EXPECT_EQ(river.error(), "truncate_at must name a dealt street (1..1)");
  auto flop0 = build_tree_truncated(spec_of(FLOP, {}, 100), 0);
  ASSERT_FALSE(flop0.has_value());
  EXPECT_EQ(flop0.error(), "truncate_at must name a dealt street (1..3)");
  auto flop3 = build_tree_truncated(spec_of(FLOP, {}, 100), 3);
  ASSERT_FALSE(flop3.has_value());
  // Errors of the lines and board come first.
  auto bad = build_tree_truncated(spec_of({0, 1}, {}, 100), 9);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "the board has 2 cards; a tree starts on the flop, turn or river (3, 4 or 5)");
  auto full = build_tree_full(spec_of(FLOP, {}, 100));
  ASSERT_TRUE(full.has_value());
  auto e = expand_unbuilt_subtree(*full, 2);
  ASSERT_FALSE(e.has_value());
  // Only a tree from build_tree_truncated can be expanded.
  EXPECT_EQ(e.error(), "tree was not built lazily");
  auto lt = build_tree_truncated(spec_of(FLOP, {}, 100), 2);
  ASSERT_TRUE(lt.has_value());
  // Node 0 is a decision in the trunk, not an unbuilt chance node.
  e = expand_unbuilt_subtree(*lt, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "node 0 has no unbuilt subtree");
}

// ---------------------------------------------------------------------------

TEST(LineTree, PrefixSetsQueries) {
  const std::vector<Line> lines = {{0, 50, 150}, {0, 50, 100}, {0, 20}, {-1, 0, 50, 100}, {-1}, {-1, 7, 7}};
  const PrefixSets ps = build_prefix_sets(lines);
  const Line empty;
  // Removal lines add no continuations, so only the ordinary lines' first amount 0 is left.
  EXPECT_EQ(line_continuations(ps, empty), (std::vector<int64_t>{0}));
  EXPECT_EQ(line_continuations(ps, Line{0}), (std::vector<int64_t>{20, 50}));
  // 100 also follows 0, 50 but the removal erases it.
  EXPECT_EQ(line_continuations(ps, Line{0, 50}), (std::vector<int64_t>{150}));
  // 7 has no ordinary continuation; its removal shows only through is_removed_line.
  EXPECT_TRUE(line_continuations(ps, Line{7}).empty());
  EXPECT_TRUE(line_continuations(ps, Line{9, 9}).empty());
  EXPECT_TRUE(is_removed_line(ps, Line{0, 50}, 100));
  EXPECT_TRUE(is_removed_line(ps, Line{7}, 7));
  EXPECT_FALSE(is_removed_line(ps, Line{0, 50}, 150));
  // The lone -1 removes nothing.
  EXPECT_FALSE(is_removed_line(ps, Line{}, 0));
  EXPECT_EQ(removal_record(Line{0, 50}), (Line{-1, 0, 50}));
}

TEST(LineTree, LineQueries) {
  // The removal and the empty line are skipped; in 0, 100, 150 the raise to 150 faces a bet of
  // 100, so the smallest raise is 200.
  const std::vector<Line> lines = {{-1, 0, 100, 150}, {}, {0, 100, 150}};
  auto r = find_submin_raise(lines, 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->line, (Line{0, 100, 150}));
  EXPECT_EQ(r->action_index, 2u);
  EXPECT_EQ(r->amount, 150);
  EXPECT_EQ(r->faced, 100);
  EXPECT_EQ(r->minimum, 200);
  // With a cap of 150 the raise is all in, which may fall short.
  EXPECT_FALSE(find_submin_raise(lines, 150).has_value());  // all in
  // Re-raise: facing 100 -> 300, the smallest re-raise is 500.
  r = find_submin_raise(std::vector<Line>{{100, 300, 500}, {100, 300, 499}}, 10000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->action_index, 2u);
  EXPECT_EQ(r->minimum, 500);
  EXPECT_EQ(r->amount, 499);
  // Later streets: after a call OOP acts first; a scan stops at an illegal amount.
  EXPECT_FALSE(find_submin_raise(std::vector<Line>{{50, 50, 60, 200, 340}, {50, 40, 45}, {50, 50, 100, 150}}, 10000)
                   .has_value());
  // OOP's turn bet to 100 adds 50 over the 50 already in, so the smallest raise is 150 and 140
  // falls short.
  r = find_submin_raise(std::vector<Line>{{50, 50, 100, 140}}, 10000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->action_index, 3u);
  EXPECT_EQ(r->faced, 100);
  EXPECT_EQ(r->minimum, 150);
  // Huge totals do not overflow.
  r = find_submin_raise(std::vector<Line>{{0, INT64_MAX / 2 + 10, INT64_MAX - 5}}, INT64_MAX);
  ASSERT_TRUE(r.has_value());
  // faced plus the raise size would pass INT64_MAX; the minimum stops there.
  EXPECT_EQ(r->minimum, INT64_MAX);

  const struct {
    Line line;
    LastActionClass want;
  } cls[] = {{{0, 50, 0}, LastActionClass::Fold},        {{0, 50, 50}, LastActionClass::Call},
             {{0, 0}, LastActionClass::Check},           {{0, 50}, LastActionClass::BetOrRaise},
             {{0, 50, 0, 50}, LastActionClass::Illegal}, {{}, LastActionClass::Illegal},
             {{50, 40}, LastActionClass::Illegal},       {{50, 50, 50}, LastActionClass::Check}};
  // 0 after facing 50 is a fold and any action after it is illegal; after the call 50, 50 the
  // street is closed and another 50, equal to OOP's own total, is a check.
  for (const auto& c : cls) EXPECT_EQ(classify_last_action(c.line), c.want);
}

TEST(LineTree, TreeCountsAndDealNodes) {
  auto t = build_tree_full(spec_of(FLOP, {{0, 20}}, 100));
  ASSERT_TRUE(t.has_value());
  // Per-node member flags given to tree_counts and cut_nodes; all zero at first.
  std::vector<uint8_t> iso(t->size(), 0);
  uint64_t dec = 0, bytes = 0, turn_deals = 0, river_deals = 0;
  for (uint64_t n = 0; n < t->size(); ++n) {
    if (t->is_decision(n)) {
      // Decision nodes count only with two or more children, while every decision adds bytes.
      dec += t->num_children(n) >= 2;
      // The pair {10, 7} gives one multiplier per player: each child costs it times 4 bytes.
      bytes += t->num_children(n) * (t->player(n) == 0 ? 10 : 7) * 4;
    }
    // A chance node with no dealt cards yet deals the turn; any other deals the river.
    if (t->is_chance(n)) (t->dealt_count(n) == 0 ? turn_deals : river_deals)++;
  }
  TreeCounts c = tree_counts(*t, iso, {10, 7});
  EXPECT_EQ(c.nodes, t->size());
  EXPECT_EQ(c.decision_nodes, dec);
  EXPECT_EQ(c.decision_nodes, 2u);  // IP after the check, OOP facing the bet
  EXPECT_EQ(c.accumulator_bytes, bytes);
  // cut_nodes keys on board size: 3 gives the turn deals, 4 the river deals and 5 none.
  EXPECT_EQ(cut_nodes(*t, {}, 3).size(), turn_deals);
  EXPECT_EQ(cut_nodes(*t, {}, 4).size(), river_deals);
  EXPECT_TRUE(cut_nodes(*t, {}, 5).empty());
  // Members count among the nodes only.
  const uint64_t turn_chance = cut_nodes(*t, {}, 3)[0];
  const uint64_t first_turn_child = t->child(turn_chance, 0);
  // Marks every node of the first turn card's subtree as a member.
  for (uint64_t n = first_turn_child; n < t->subtree_end(first_turn_child); ++n) iso[n] = 1;
  const TreeCounts m = tree_counts(*t, iso, {10, 7});
  EXPECT_EQ(m.nodes, c.nodes);
  EXPECT_EQ(m.decision_nodes, c.decision_nodes);
  // That subtree has OOP and IP decisions with one child each, then 48 rivers each with the same
  // pair: 49 * (10 + 7) * 4 bytes leave the count, while nodes and decision nodes do not change.
  EXPECT_EQ(m.accumulator_bytes, c.accumulator_bytes - 49 * (10 + 7) * 4);
  EXPECT_EQ(cut_nodes(*t, iso, 4).size(), river_deals - 1);
  // Deal nodes for board size 4 within one subtree's index range: the single river deal under that
  // turn card.
  const auto in_range = collect_deal_nodes(*t, {}, first_turn_child, t->subtree_end(first_turn_child), 4);
  EXPECT_EQ(in_range.size(), 1u);
  EXPECT_TRUE(std::is_sorted(in_range.begin(), in_range.end()));
  // A river tree has no deal nodes.
  auto river = build_tree_full(spec_of(RIVER, {}, 100));
  ASSERT_TRUE(river.has_value());
  EXPECT_TRUE(cut_nodes(*river, {}, 5).empty());
}

TEST(LineTree, MemoryPerNode) {
  auto t = build_tree_full(grid_spec(2, 2, 3, 2));
  ASSERT_TRUE(t.has_value());
  // memory_bytes over node count, also recorded as a test property.
  const double per_node = static_cast<double>(t->memory_bytes()) / static_cast<double>(t->size());
  RecordProperty("bytes_per_node", std::to_string(per_node));
  EXPECT_LE(per_node, 22.0);
}

}  // namespace
}  // namespace kv

// Walk cursors against the path-based queries: a cursor walked down to a node must
// carry the reach that reach_range finds from the root, and its child values must be
// node_ev's, with and without suit isomorphism; plus the refusals and the sharing of
// reach lists.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "headsup/analysis/value_walk.h"
#include "headsup/analysis/walk_cursor.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth_test_access.h"
#include "headsup/export_test_util.h"
#include "headsup/upi/node_path.h"

namespace kv {
namespace {

// A monotone turn (clubs, diamonds and spades interchangeable), full ranges, solved a
// few iterations so that strategies are not uniform.
HeadsUpSession turn_session(bool iso) {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qh 7h 3h", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0", "add_line 0 0 5 5",
              "add_line 0 0 0 5 5", "add_line 5 5 5 5", "add_line 5 5 20 20"});
  if (iso) run_ok(s, "set_isomorphism 1");
  run_ok(s, "build_tree");
  run_ok(s, "go 8 step");
  return s;
}

// The cursor of a path, stepping by action labels and real cards.
WalkCursor walk_path(const DepthSolver& s, const std::string& path) {
  const LineTree& t = s.tree();
  WalkCursor c = root_cursor(s);
  uint64_t real = t.root();
  const std::vector<std::string_view> pieces = split_path_pieces(path);
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::optional<uint64_t> next = match_path_step(t, real, pieces[i]);
    EXPECT_TRUE(next) << path;
    if (!next) return c;
    std::size_t slot = 0;
    while (t.child(real, slot) != *next) ++slot;
    auto stepped =
        t.is_chance(real) ? walk_chance_child(s, c, t.dealt_card(real, slot)) : walk_decision_child(s, c, slot);
    EXPECT_TRUE(stepped) << path << ": " << stepped.error();
    if (!stepped) return c;
    c = std::move(*stepped);
    real = *next;
  }
  return c;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(b[i])) {
      EXPECT_TRUE(std::isnan(a[i])) << what << " hand " << i;
    } else {
      EXPECT_NEAR(a[i], b[i], 1e-12 * (1 + std::fabs(b[i]))) << what << " hand " << i;
    }
  }
}

// A monotone flop checked to the river, where OOP may bet: two deals in a row, so the
// cursor composes one member's permutation after another's.
HeadsUpSession flop_session(bool iso) {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qh 7h", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 5 5"});
  run_ok(s, range_line("OOP", rank_hands({"AA", "AK", "JT", "54", "22"})));
  run_ok(s, range_line("IP", rank_hands({"QQ", "TT", "A2", "KJ", "65"})));
  if (iso) run_ok(s, "set_isomorphism 1");
  run_ok(s, "build_tree");
  run_ok(s, "go 6 step");
  return s;
}

// For nodes on every street, and under cards that are members of an isomorphism class
// (2d, 2s stand for 2c), the cursor's reach and child EVs equal the path queries'.
void check_paths(bool iso, HeadsUpSession session, const std::vector<std::string>& paths) {
  {
    const DepthSolver& s = *session.tree.depth();
    bool saw_permutation = false;
    for (const std::string& path : paths) {
      const WalkCursor c = walk_path(s, path);
      const uint64_t real = *resolve_path_in_tree(s.tree(), path);
      const RepresentativeNode rep = *representative_node(s, real);
      const std::string what = path + (iso ? " iso" : "");
      EXPECT_EQ(c.node, rep.node) << what;
      EXPECT_EQ(c.perm, rep.symmetry) << what;
      saw_permutation = saw_permutation || c.perm.has_value();
      for (uint8_t p = 0; p < 2; ++p) {
        auto reach = cursor_reach(s, c, p);
        ASSERT_TRUE(reach) << reach.error();
        expect_same(*reach, *reach_range(s, real, p), what + " reach");
      }
      if (!s.tree().is_decision(real) || s.tree().num_children(real) < 2) continue;
      const uint8_t p = s.tree().player(real);
      const CursorStrategy strategy = cursor_strategy(s, c);
      expect_same(strategy.in_real_order(), *node_strategy(s, real), what + " strategy");
      for (std::size_t a = 0; a < s.tree().num_children(real); ++a) {
        auto evs = walk_child_evs(s, c, a);
        ASSERT_TRUE(evs) << evs.error();
        expect_same(*evs, *node_ev(s, s.tree().child(real, a), p), what + " ev");
        auto values = walk_child_values(s, c, a);
        ASSERT_TRUE(values) << values.error();
        for (std::size_t h = 0; h < evs->size(); ++h) {
          if (!std::isnan((*evs)[h])) {
            EXPECT_NEAR(values->values[h], (*evs)[h] * values->weights[h], 1e-6 * (1 + std::fabs(values->values[h])));
          }
        }
      }
    }
    EXPECT_EQ(saw_permutation, iso);
  }
}

TEST(WalkCursor, AgreesWithPathQueries) {
  for (const bool iso : {false, true}) {
    check_paths(iso, turn_session(iso),
                {"r:0", "r:0:c", "r:0:b5", "r:0:c:c:2c", "r:0:c:c:2d", "r:0:c:c:2s:c", "r:0:b5:c:Ad", "r:0:b5:c:As",
                 "r:0:c:c:Js:c", "r:0:b5:c:9d"});
  }
}

TEST(WalkCursor, AgreesWithPathQueriesAcrossTwoDeals) {
  for (const bool iso : {false, true}) {
    check_paths(iso, flop_session(iso),
                {"r:0:c:c:2d:c:c:3s", "r:0:c:c:2s:c:c:3d", "r:0:c:c:Jd:c:c:Ts", "r:0:c:c:2c:c:c:2s",
                 "r:0:c:c:2s:c:c:2d", "r:0:c:c:3d:c:c:2s:c", "r:0:c:c:As:c:c:Ad", "r:0:c:c:Ad:c:c:2c"});
  }
}

TEST(WalkCursor, RefusalsAndSharedLists) {
  HeadsUpSession session = turn_session(false);
  DepthSolver& s = *session.tree.depth();
  const LineTree& t = s.tree();
  const WalkCursor root = root_cursor(s);
  EXPECT_FALSE(root.perm);
  EXPECT_EQ(walk_chance_child(s, root, 0).error(), "walk_chance_child: node 0 is not a chance node");
  EXPECT_EQ(check_walk_child(s, walk_path(s, "r:0:c:c"), 0, "walk_child_values").error(),
            "walk_child_values: node " + std::to_string(*resolve_path_in_tree(t, "r:0:c:c")) + " is not a decision");
  const WalkCursor deal = walk_path(s, "r:0:c:c");
  EXPECT_EQ(walk_decision_child(s, deal, 0).error(),
            "walk_decision_child: node " + std::to_string(deal.node) + " is not a decision");
  // A board card is no child of the deal (Kh is card 46).
  EXPECT_EQ(walk_chance_child(s, deal, *parse_card("Kh")).error(),
            "card 46 missing at node " + std::to_string(deal.node));

  // r:0:c is IP's node with the single action c: both lists pass on shared, and an
  // unsolved single-action node does not count.
  const WalkCursor check = walk_path(s, "r:0:c");
  ASSERT_EQ(t.num_children(check.node), 1u);
  planted(s).solved[check.node] = 0;
  const WalkCursor after = *walk_decision_child(s, check, 0);
  EXPECT_EQ(after.reach[0], check.reach[0]);
  EXPECT_EQ(after.reach[1], check.reach[1]);
  EXPECT_FALSE(after.first_unsolved);
  mark_solved(s, check.node);

  // A decision step shares the other player's list; a chance step copies both.
  const WalkCursor bet = *walk_decision_child(s, root, 0);
  EXPECT_EQ(bet.reach[1], root.reach[1]);
  EXPECT_NE(bet.reach[0], root.reach[0]);
  const WalkCursor card = *walk_chance_child(s, deal, *parse_card("2c"));
  EXPECT_NE(card.reach[0], deal.reach[0]);
  EXPECT_NE(card.reach[1], deal.reach[1]);

  // Below an unsolved decision every reach and child query names it, while steps go on.
  planted(s).solved[t.root()] = 0;
  const std::string unsolved = unsolved_path_error(t.root());
  EXPECT_EQ(check_walk_child(s, root, 0, "walk_child_evs").error(), unsolved);
  const WalkCursor below = *walk_decision_child(s, root, 1);
  EXPECT_EQ(below.first_unsolved, std::optional<uint64_t>(t.root()));
  EXPECT_EQ(cursor_reach(s, below, 0).error(), unsolved);
  const WalkCursor deeper = walk_path(s, "r:0:c:c:2c");
  EXPECT_EQ(deeper.first_unsolved, std::optional<uint64_t>(t.root()));
  EXPECT_EQ(walk_child_values(s, deeper, 0).error(), unsolved);
  EXPECT_EQ(walk_child_evs(s, deeper, 0).error(), unsolved);
  mark_solved(s, t.root());
}

}  // namespace
}  // namespace kv

// The build routine behind build_tree seen through the solver it installs: rake and
// pruning switches, the slot kept on failure, the lazily loaded state dropped on
// every call, and truncated builds as the loaders request them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "common/cards.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/session.h"
#include "headsup/upi/verbs_tree_edit.h"

namespace kv {
namespace {

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

HeadsUpSession river_session() {
  HeadsUpSession s = new_session();
  for (const char* c : {"As", "Kd", "7c", "2h", "3s"}) s.board.push_back(*parse_card(c));
  s.pot = 100;
  s.eff_stack = 1000;
  s.lines = {{0, 0}, {50, 50}};
  return s;
}

TEST(BuildTree, RakeIsCopiedWithTheCapRaisedToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [on, fraction, cap, want_fraction, want_cap] :
       {std::tuple{true, 0.05, 3.0, 0.05, 3.0}, std::tuple{true, 0.05, -5.0, 0.05, 0.0},
        std::tuple{true, 0.05, nan, 0.05, 0.0}, std::tuple{false, 0.05, 3.0, 0.0, 0.0}}) {
    HeadsUpSession s = river_session();
    s.rake_on = on;
    s.rake_fraction = fraction;
    s.rake_cap = cap;
    ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
    EXPECT_EQ(s.tree.depth()->rake_fraction(), want_fraction);
    EXPECT_EQ(s.tree.depth()->rake_cap(), want_cap);
  }
}

TEST(BuildTree, PruningFromTheFlagOrExactlyOneInTheVariable) {
  const struct {
    const char* env;
    bool flag;
    bool want;
  } cases[] = {{nullptr, false, false}, {"1", false, true}, {"true", false, false}, {"yes", false, false},
               {"01", false, false},    {"", false, false}, {"0", true, true},      {nullptr, true, true}};
  for (const auto& c : cases) {
    EnvVar env("KESTRIVANE_RBP", c.env);
    HeadsUpSession s = river_session();
    s.rbp = c.flag;
    ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
    EXPECT_EQ(s.tree.depth()->options().rbp, c.want) << (c.env ? c.env : "(unset)") << " flag " << c.flag;
  }
}

TEST(BuildTree, FailureKeepsTheHeldSolverAndDropsLazyTurns) {
  HeadsUpSession s = river_session();
  ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
  const DepthSolver* held = s.tree.depth();
  ASSERT_NE(held, nullptr);

  s.lines.clear();
  s.lazy_turns = LazyTurns{};
  auto r = build_tree(s, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no lines: call add_line before build_tree");
  EXPECT_FALSE(s.lazy_turns.has_value());
  EXPECT_EQ(s.tree.depth(), held);

  s.lines = {{0, 0}};
  s.ranges[0] = Range{};
  s.ranges[0]->fill(0.0);
  r = build_tree(s, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "OOP has no live hand on this board");
  EXPECT_EQ(s.tree.depth(), held);

  s.ranges[0].reset();
  ASSERT_TRUE(build_tree(s, std::nullopt).has_value());
  EXPECT_NE(s.tree.depth(), nullptr);
  EXPECT_EQ(s.tree.depth()->tree().size(), 3u);
}

TEST(BuildTree, SubminRaiseOptionAndText) {
  EXPECT_TRUE(has_submin_option("allow_submin_raise"));
  EXPECT_TRUE(has_submin_option("x\u00a0allow_submin_raise y"));
  EXPECT_FALSE(has_submin_option("ALLOW_SUBMIN_RAISE"));
  EXPECT_FALSE(has_submin_option("allow_submin_raise,"));
  HeadsUpSession s = river_session();
  s.lines = {{-1, 10, 15}, {0, 10, 15}};  // a removal record is never examined
  auto err = submin_raise_error(s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "build_tree: illegal raise to 15 facing 10 (the min-raise is to 20) in line `0 10 15`," +
                      std::string(30, ' ') +
                      "amount 3; say `build_tree allow_submin_raise` to build a pre-rule tree as solved");
  s.eff_stack = 15.99;  // the cap is 15 chips: the raise is all-in
  EXPECT_FALSE(submin_raise_error(s).has_value());
}

// A flop tree built with the river deals left unbuilt, as a loader asks for it:
// tree_stats counts the unbuilt nodes, which with the built ones make the full tree.
TEST(BuildTree, TruncatedBuildReportsItsUnbuiltNodes) {
  HeadsUpSession s = new_session();
  for (const char* c : {"As", "Kd", "7c"}) s.board.push_back(*parse_card(c));
  s.pot = 100;
  s.eff_stack = 1000;
  s.lines = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 10, 10}};
  auto bad = build_tree(s, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "truncate_at must name a dealt street (1..3)");
  ASSERT_TRUE(build_tree(s, 2).has_value());
  auto stats = verb_tree_stats(s, "tree_stats", "");
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 6u);
  const uint64_t built = std::stoull((*stats)[0].substr(7));
  const uint64_t unbuilt = std::stoull((*stats)[3].substr(15));
  EXPECT_EQ((*stats)[3].substr(0, 15), "unbuilt_nodes: ");
  EXPECT_EQ(built, 3u + 49u * 3u);
  EXPECT_EQ(built + unbuilt, 14262u);  // 49 river deals of 48 subtrees of 6 nodes each
  // The 49 river deals are still the cut, built or not.
  EXPECT_EQ((*stats)[5], "boundary_nodes: 49 (stored none, 0.4 MB at f32)");
}

}  // namespace
}  // namespace kv

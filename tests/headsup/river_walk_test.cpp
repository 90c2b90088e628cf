// The non-recursive river walk against the recursive walk on the same river
// subtrees, the live-hands forms against the all-hands forms, and the terminal
// pre-pass against terminals evaluated one by one.
#include "headsup/dcfr/river_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/dcfr/cfr_walk.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// Every combination of the rank pairs that the board leaves, with weights drawn
// from the generator (some 0).
Range wide_range(const std::vector<std::string>& pairs, const std::string& board, std::mt19937& rng) {
  const std::vector<Card> b = board_of(board);
  Range r;
  r.fill(0.0);
  const char* suits = "shdc";
  std::uniform_real_distribution<double> w(0.0, 1.0);
  for (const std::string& rp : pairs) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        const std::vector<Card> c = board_of(std::string{rp[0], suits[i], rp[1], suits[j]});
        if (c[0] == c[1] || std::find(b.begin(), b.end(), c[0]) != b.end() ||
            std::find(b.begin(), b.end(), c[1]) != b.end()) {
          continue;
        }
        const double x = w(rng);
        r[combo_index(c[0], c[1])] = x < 0.1 ? 0.0 : x;
      }
    }
  }
  return r;
}

// Wide random ranges drawn from the seed, pot 60, all-in cap 400, rake capped at 5.
DepthSolver random_spot(const std::string& board, std::vector<Line> lines, uint32_t seed, double rake = 0) {
  std::mt19937 rng(seed);
  const Range oop = wide_range({"AA", "KQ", "QJ", "T9", "87", "65", "A5", "33"}, board, rng);
  const Range ip = wide_range({"KK", "AQ", "JJ", "T8", "76", "54", "A2", "Q9"}, board, rng);
  DepthSolver s = make_solver(board, std::move(lines), oop, ip, {.pot = 60, .cap = 400});
  set_rake(s, rake, 5);
  return s;
}

const char* kRiverBoard = "Kh 9d 5c 2h 8s";
std::vector<Line> river_lines() {
  return {{0, 0},   {0, 30, 30},    {0, 30, 90, 90}, {0, 30, 90, 400, 400}, {30, 30}, {30, 90, 90},
          {60, 60}, {60, 180, 180}, {400, 400}};
}

// Relative closeness of two single-precision lists.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, double rel, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  double scale = 0;
  for (const float x : a) scale = std::max(scale, std::fabs(static_cast<double>(x)));
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], b[i], rel * scale + 1e-6) << what << " at " << i;
  }
}

// Row decoding tolerance: one code of the row's scale for the stochastic rounding,
// plus the rounding of the values that went in.
void expect_rows_close(const DepthSolver& a, const DepthSolver& b, const std::string& what) {
  std::size_t compared = 0;
  for (uint64_t n = 0; n < a.tree().node_count(); ++n) {
    const std::vector<float> ra = regret_row_f32(a, n), rb = regret_row_f32(b, n);
    const std::vector<float> sa = strategy_row_f32(a, n), sb = strategy_row_f32(b, n);
    ASSERT_EQ(ra.size(), rb.size()) << what << " node " << n;
    ASSERT_EQ(node_last_update(a, n), node_last_update(b, n)) << what << " node " << n;
    const auto sca = node_row_scales(a, n);
    for (std::size_t i = 0; i < ra.size(); ++i) {
      ASSERT_NEAR(ra[i], rb[i], 2.0 * sca[0] + 1e-5 * 32767.0 * sca[0]) << what << " regret node " << n << " at " << i;
      ASSERT_NEAR(sa[i], sb[i], 2.0 * sca[1] + 1e-5 * 32767.0 * sca[1]) << what << " sum node " << n << " at " << i;
    }
    compared += ra.empty() ? 0 : 1;
  }
  EXPECT_GT(compared, 5u) << what;
}

// One traverser's half-iteration at iteration 1 on a river-rooted solver, by the
// river walk or by cfr_walk (with or without a river scratch); returns the root values.
enum class Walker { River, Recursive, RecursiveWithScratch };

std::vector<float> half_iteration(DepthSolver& s, uint8_t trav, Walker w, const std::vector<float>& opp_reach) {
  s.set_clock(1);
  s.extend_discounts(1);
  const uint8_t opp = static_cast<uint8_t>(1 - trav);
  const std::size_t H = s.hands()[trav].size(), O = s.hands()[opp].size();
  WalkStack st;
  const std::size_t tp = st.push_zeros(H);
  for (std::size_t h = 0; h < H; ++h) st.at(tp)[h] = static_cast<float>(s.hands()[trav].weights[h]);
  const std::size_t op = st.push_copy(opp_reach);
  const RowView view = whole_row_view(s);
  std::vector<float> out(H);
  if (w == Walker::Recursive) {
    const WalkResult r = cfr_walk(s, 0, trav, st, op, O, tp, H, view, nullptr);
    EXPECT_FALSE(r.is_table_row());
    std::copy_n(st.at(r.word), H, out.begin());
    return out;
  }
  auto guard = borrow_river_scratch();
  RiverScratch& sc = *guard;
  live_opponent_hands(sc.live_hands, s.hands()[opp], s.rank_rows()[s.rank_tables().at(0)][opp], st.span(op, O));
  if (w == Walker::River) {
    river_walk(s, 0, trav, st.span(op, O), st.span(tp, H), view, sc, out);
  } else {
    sc.first_node = sc.end_node = 0;
    const WalkResult r = cfr_walk(s, 0, trav, st, op, O, tp, H, view, &sc);
    std::copy_n(st.at(r.word), H, out.begin());
  }
  return out;
}

// Locks OOP's root and IP's node after a check to checking with every hand: the bet
// subtrees then carry no reach of the locked player.
void lock_checks(DepthSolver& s) {
  const auto lock_check = [&](uint64_t n) {
    const std::size_t A = s.tree().num_children(n);
    const std::size_t H = s.hands()[s.tree().player(n)].size();
    std::vector<float> v(A * H, 0.0f);
    for (std::size_t a = 0; a < A; ++a) {
      if (s.tree().action_kind(n, a) != ActionKind::Check) continue;
      for (std::size_t h = 0; h < H; ++h) v[a * H + h] = 1.0f;
    }
    set_locked_strategy(s, n, std::move(v));
  };
  lock_check(0);
  for (std::size_t a = 0; a < s.tree().num_children(0); ++a) {
    if (s.tree().action_kind(0, a) == ActionKind::Check) lock_check(s.tree().child(0, a));
  }
}

TEST(RiverWalk, MatchesTheRecursiveWalkOnOneHalfIteration) {
  struct Case {
    const char* name;
    bool f32_lanes;
    bool sparse;  // opponent reach on fewer than a quarter of its hands: live-hands paths
    double rake;
    bool locks;  // pure locks that leave whole subtrees without opponent reach
    bool flat;   // the opponent's reached hands hold no positive regret: uniform play
  };
  const Case cases[] = {
      {"dense, f32 lanes", true, false, 0, false, false},   {"dense, f64 lanes", false, false, 0, false, false},
      {"sparse, f32 lanes", true, true, 0, false, false},   {"sparse, flat regrets", true, true, 0, false, true},
      {"dense with rake", true, false, 0.05, false, false}, {"locked nodes", true, false, 0, true, false},
  };
  for (const Case& c : cases) {
    for (const uint8_t trav : {uint8_t{0}, uint8_t{1}}) {
      const std::string what = std::string(c.name) + " traverser " + std::to_string(trav);
      DepthSolver a = random_spot(kRiverBoard, river_lines(), 7, c.rake);
      DepthSolver b = random_spot(kRiverBoard, river_lines(), 7, c.rake);
      DepthSolver d = random_spot(kRiverBoard, river_lines(), 7, c.rake);
      // Rows from a few earlier iterations, so that strategies are not uniform.
      for (DepthSolver* s : {&a, &b, &d}) {
        edit_options(*s, [&](EngineOptions& o) { o.river_engine = false; });
        run_steps(*s, 3);
        edit_options(*s, [&](EngineOptions& o) { o.f32_lanes = c.f32_lanes; });
      }
      const uint8_t opp = static_cast<uint8_t>(1 - trav);
      std::vector<float> opp_reach(a.hands()[opp].size());
      for (std::size_t h = 0; h < opp_reach.size(); ++h) {
        opp_reach[h] = static_cast<float>(a.hands()[opp].weights[h]);
        if (c.sparse && h % 5 != 0) opp_reach[h] = 0.0f;
      }
      if (c.flat) {
        // Every action of the reached hands at the opponent's decisions gets regret
        // -1, so regret matching must fall back to the uniform strategy for them.
        for (DepthSolver* s : {&a, &b, &d}) {
          const std::size_t O = s->hands()[opp].size();
          for (uint64_t n = 0; n < s->tree().node_count(); ++n) {
            if (!s->tree().is_decision(n) || s->tree().player(n) != opp || s->tree().num_children(n) < 2) continue;
            std::vector<float> row = regret_row_f32(*s, n);
            ASSERT_FALSE(row.empty()) << what;
            for (std::size_t i = 0; i < row.size(); ++i) {
              if ((i % O) % 5 == 0) row[i] = -1.0f;
            }
            store_regret_row(*s, n, row);
          }
        }
      }
      // The clock goes back to 1 with rows from iteration 3: last_update 3 > 1 is
      // not what a run does, so restore the clock first.
      for (DepthSolver* s : {&a, &b, &d}) restore_clock(*s, 0);
      std::vector<float> locked_regrets;
      if (c.locks) {
        for (DepthSolver* s : {&a, &b, &d}) lock_checks(*s);
        locked_regrets = regret_row_f32(a, 0);
      }
      const std::vector<float> va = half_iteration(a, trav, Walker::River, opp_reach);
      const std::vector<float> vb = half_iteration(b, trav, Walker::Recursive, opp_reach);
      const std::vector<float> vd = half_iteration(d, trav, Walker::RecursiveWithScratch, opp_reach);
      expect_close(va, vb, 1e-5, what + " river vs recursive values");
      expect_close(vd, vb, 1e-5, what + " live vs all-hands values");
      expect_rows_close(a, b, what + " river vs recursive rows");
      expect_rows_close(d, b, what + " live vs all-hands rows");
      if (c.locks) {
        // A locked node is never updated by either walk.
        for (DepthSolver* s : {&a, &b, &d}) {
          EXPECT_EQ(node_last_update(*s, 0), 0u) << what;
          EXPECT_EQ(regret_row_f32(*s, 0), locked_regrets) << what;
        }
      }
    }
  }
}

TEST(RiverWalk, WholeRunsAgreeWithTheRecursiveWalk) {
  DepthSolver a = random_spot(kRiverBoard, river_lines(), 11);
  DepthSolver b = random_spot(kRiverBoard, river_lines(), 11);
  edit_options(a, [&](EngineOptions& o) { o.river_engine = true; });
  edit_options(b, [&](EngineOptions& o) { o.river_engine = false; });
  run_steps(a, 1);
  run_steps(b, 1);
  expect_rows_close(a, b, "after one iteration");
  run_steps(a, 199);
  run_steps(b, 199);
  EXPECT_NEAR(root_ev(a, 0), root_ev(b, 0), 0.003 * 60);
  const double ea = exploitability(a).exploitability, eb = exploitability(b).exploitability;
  EXPECT_LT(ea, 0.01 * 60);
  EXPECT_LT(eb, 0.01 * 60);
}

// Below a turn deal with the recursive walk: the pre-pass tables the terminals of
// each river subtree in batches of eight; cfr_walk evaluating them one by one must
// give the same rows up to rounding.
TEST(RiverWalk, PrePassMatchesTerminalsEvaluatedOneByOne) {
  const std::vector<Line> lines = {{0, 0, 0, 0},   {0, 0, 30, 30},   {0, 0, 30, 90, 90},
                                   {30, 30, 0, 0}, {30, 30, 60, 60}, {0, 30, 30, 0, 60, 60}};
  for (const bool f32 : {true, false}) {
    DepthSolver a = random_spot("Kh 9d 5c 2h", lines, 5);
    DepthSolver b = random_spot("Kh 9d 5c 2h", lines, 5);
    for (DepthSolver* s : {&a, &b}) {
      edit_options(*s, [&](EngineOptions& o) {
        o.river_engine = false;
        o.f32_lanes = f32;
      });
    }
    edit_options(a, [&](EngineOptions& o) { o.river_batch = true; });
    edit_options(b, [&](EngineOptions& o) { o.river_batch = false; });
    run_steps(a, 1);
    run_steps(b, 1);
    expect_rows_close(a, b, f32 ? "f32 lanes" : "f64 lanes");
    // And the river walk below the deal, too.
    DepthSolver c = random_spot("Kh 9d 5c 2h", lines, 5);
    edit_options(c, [&](EngineOptions& o) { o.f32_lanes = f32; });
    run_steps(c, 1);
    expect_rows_close(c, b, f32 ? "river walk, f32 lanes" : "river walk, f64 lanes");
  }
}

TEST(RiverWalkDeathTest, BorrowingTheScratchTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto g1 = borrow_river_scratch();
        auto g2 = borrow_river_scratch();
      },
      ::testing::ExitedWithCode(101), "already borrowed");
}

}  // namespace
}  // namespace kv

// The DCFR iteration against games whose equilibrium is known in closed form, the
// reproducibility of a solve across thread counts, and the iteration loop's stop
// checks and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/cards.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/range.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/dcfr/run.h"
#include "headsup/dcfr/run_loop.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

using HandWeights = std::vector<std::pair<std::string, double>>;

struct SpotSpec {
  const char* board;
  std::vector<Line> lines;
  HandWeights oop;
  HandWeights ip;
  double pot = 100;
  bool iso = false;
  bool rbp = false;
};

DepthSolver spot_solver(const SpotSpec& sp) {
  return make_solver(sp.board, sp.lines, weighted_range_from(sp.oop), weighted_range_from(sp.ip),
                     {.iso = sp.iso, .rbp = sp.rbp, .pot = sp.pot});
}

// Average-strategy probability of action `a` for the hand at node n (uniform when
// the node has no strategy sums).
double avg_prob(const DepthSolver& s, uint64_t n, const char* hand, std::size_t a) {
  const uint8_t p = s.tree().player(n);
  const auto c = board_of(hand);
  const uint64_t h = s.hands()[p].hand_of(combo_index(c[0], c[1]));
  EXPECT_NE(h, NO_HAND);
  const std::size_t H = s.hands()[p].size();
  const std::size_t A = s.tree().num_children(n);
  const std::vector<float> sums = strategy_row_f32(s, n);
  if (sums.empty()) return 1.0 / static_cast<double>(A);
  double total = 0;
  for (std::size_t k = 0; k < A; ++k) total += sums[k * H + h];
  return total > 0 ? sums[a * H + h] / total : 1.0 / static_cast<double>(A);
}

std::size_t action_of(const DepthSolver& s, uint64_t n, ActionKind k) {
  for (std::size_t a = 0; a < s.tree().num_children(n); ++a) {
    if (s.tree().action_kind(n, a) == k) return a;
  }
  ADD_FAILURE() << "no such action";
  return 0;
}

// The first node at or below n (following single-action nodes) with two actions.
uint64_t next_choice(const DepthSolver& s, uint64_t n) {
  while (s.tree().is_decision(n) && s.tree().num_children(n) == 1) n = s.tree().child(n, 0);
  return n;
}

// Polarised river game: pot P, OOP bets B or checks, IP calls or folds a bet and
// checks behind. OOP holds the nuts or air (one combination each), IP a bluff-catcher
// that beats air only. At equilibrium OOP always bets the nuts and bluffs with
// frequency b = B / (P + B) (so that bluffs make up B / (P + 2B) of the bets), IP
// calls with frequency P / (P + B), and the values per matchup are
//   OOP: nuts (P + B) c + P (1 - c) ... averaged with air 0  -> (P + B c) / 2
//   IP:  P - OOP's value (the values at every terminal sum to the pot).
struct PolarCase {
  const char* name;
  double pot;
  double bet;
};

struct EngineFlags {
  const char* name;
  bool river_engine;
  bool river_batch;
  bool f32_lanes;
  bool rbp;
};

void expect_polar_equilibrium(DepthSolver& s, double P, double B, const char* nuts, const char* air,
                              const char* catcher, uint64_t iters, const std::string& what) {
  run_steps(s, iters);
  EXPECT_EQ(s.iteration(), iters) << what;
  const double c = P / (P + B);
  const double bluff = B / (P + B);
  const double oop = (P + B * c) / 2.0;
  const double tol = 0.005 * P;
  EXPECT_NEAR(root_ev(s, 0), oop, tol) << what;
  EXPECT_NEAR(root_ev(s, 1), P - oop, tol) << what;
  EXPECT_LT(exploitability(s).exploitability, tol) << what;

  const uint64_t root = next_choice(s, s.tree().root());
  const std::size_t bet = action_of(s, root, ActionKind::Bet);
  const uint64_t facing = next_choice(s, s.tree().child(root, bet));
  const std::size_t call = action_of(s, facing, ActionKind::Call);
  EXPECT_NEAR(avg_prob(s, root, nuts, bet), 1.0, 0.01) << what;
  EXPECT_NEAR(avg_prob(s, root, air, bet), bluff, 0.02) << what;
  EXPECT_NEAR(avg_prob(s, facing, catcher, call), c, 0.02) << what;
}

const PolarCase kPolarCases[] = {
    {"pot-sized bet", 100, 100},
    {"half-pot bet", 100, 50},
};

const EngineFlags kRiverFlags[] = {
    {"river walk, f32 lanes", true, true, true, false},
    {"river walk, f64 lanes", true, true, false, false},
    {"recursive walk", false, true, true, false},
    {"recursive walk with pruning", true, true, true, true},
};

TEST(DcfrClosedForm, RiverPolarGame) {
  for (const PolarCase& pc : kPolarCases) {
    for (const EngineFlags& f : kRiverFlags) {
      const int64_t b = static_cast<int64_t>(pc.bet);
      SpotSpec sp{"Ks Qd 7h 4c 2s", {{b, b}, {0, 0}}, {{"KhKd", 1}, {"6h5h", 1}}, {{"AhQh", 1}}, pc.pot, false, f.rbp};
      DepthSolver s = spot_solver(sp);
      edit_options(s, [&](EngineOptions& o) {
        o.river_engine = f.river_engine;
        o.river_batch = f.river_batch;
        o.f32_lanes = f.f32_lanes;
      });
      expect_polar_equilibrium(s, pc.pot, pc.bet, "KhKd", "6h5h", "AhQh", 3000, std::string(pc.name) + " / " + f.name);
    }
  }
}

// The same game played on the rivers below a turn with no turn betting: on As Ks Qs Js
// OOP holds a royal flush made on every river (Ts8s) or air (3h3d), IP a spade that
// beats air (9s2h, the best flush). Each matchup sees the 44 rivers that neither hand
// blocks, each with weight 1/44. Most rivers play the polar game (nuts 150, air 0),
// but card removal changes three of them:
//   3h, 3d: OOP cannot hold air, so IP folds to every bet and the nuts win 100;
//   Ts: a royal flush on the board, air and IP split the pot: air 50.
// OOP's value per unit of matchup weight (2): (42 x 150 + 2 x 100 + 50) / 88.
// The deal goes through card removal, the 1/44 weighting, the parallel first deal,
// the river child entries and (with the recursive walk) the terminal pre-pass.
const EngineFlags kTurnFlags[] = {
    {"river walk", true, true, true, false},
    {"pre-pass, f32 lanes", false, true, true, false},
    {"pre-pass, f64 lanes", false, true, false, false},
    {"no pre-pass", false, false, true, false},
    {"pruning with pre-pass", true, true, true, true},
    {"pruning without pre-pass", true, false, true, true},
};

TEST(DcfrClosedForm, PolarGameBelowATurnDeal) {
  for (const EngineFlags& f : kTurnFlags) {
    SpotSpec sp{"As Ks Qs Js", {{0, 0, 100, 100}, {0, 0, 0, 0}}, {{"Ts8s", 1}, {"3h3d", 1}}, {{"9s2h", 1}}, 100, false,
                f.rbp};
    DepthSolver s = spot_solver(sp);
    edit_options(s, [&](EngineOptions& o) {
      o.river_engine = f.river_engine;
      o.river_batch = f.river_batch;
      o.f32_lanes = f.f32_lanes;
    });
    // The frequencies are checked on one river; every river plays the same game.
    const uint64_t chance = next_choice(s, s.tree().root());
    ASSERT_TRUE(s.tree().is_chance(chance));
    run_steps(s, 1500);
    const double P = 100;
    const double oop = (42.0 * 150.0 + 2.0 * 100.0 + 50.0) / 88.0;
    EXPECT_NEAR(root_ev(s, 0), oop, 0.5) << f.name;
    EXPECT_NEAR(root_ev(s, 1), P - oop, 0.5) << f.name;
    EXPECT_LT(exploitability(s).exploitability, 0.5) << f.name;
    // Rivers Ah and 7c (children 0 and 27) play the polar game.
    for (const std::size_t i : {std::size_t{0}, std::size_t{27}}) {
      const uint64_t river = next_choice(s, s.tree().child(chance, i));
      const std::size_t bet = action_of(s, river, ActionKind::Bet);
      const uint64_t facing = next_choice(s, s.tree().child(river, bet));
      const std::size_t call = action_of(s, facing, ActionKind::Call);
      EXPECT_NEAR(avg_prob(s, river, "Ts8s", bet), 1.0, 0.01) << f.name;
      EXPECT_NEAR(avg_prob(s, river, "3h3d", bet), 0.5, 0.03) << f.name;
      EXPECT_NEAR(avg_prob(s, facing, "9s2h", call), 0.5, 0.03) << f.name;
    }
  }
}

// ---- reproducibility across thread counts ----

struct RowDump {
  std::vector<std::vector<float>> regrets, sums;
  std::vector<uint32_t> last_update;
  std::vector<uint32_t> prune_until;
  std::vector<uint8_t> prune_skip;
};

RowDump dump_rows(const DepthSolver& s) {
  RowDump d;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    d.regrets.push_back(regret_row_f32(s, n));
    d.sums.push_back(strategy_row_f32(s, n));
    d.last_update.push_back(node_last_update(s, n));
  }
  d.prune_until = s.prune_until();
  d.prune_skip = s.prune_skip();
  return d;
}

bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

// Every combination of the given rank pairs ("AK", "QQ") that the board leaves.
HandWeights all_combos(const std::vector<std::string>& pairs, const char* board, double w) {
  const std::vector<Card> b = board_of(board);
  HandWeights out;
  const char* suits = "shdc";
  for (const std::string& rp : pairs) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        if (rp[0] == rp[1] && j <= i) continue;
        const std::string text = std::string{rp[0], suits[i], rp[1], suits[j]};
        const std::vector<Card> c = board_of(text.c_str());
        if (c[0] == c[1] || std::find(b.begin(), b.end(), c[0]) != b.end() ||
            std::find(b.begin(), b.end(), c[1]) != b.end()) {
          continue;
        }
        out.emplace_back(text, w);
      }
    }
  }
  return out;
}

// A turn spot with turn and river betting and raises, wide ranges symmetric in
// spades and diamonds on a board that is too: parallel first-street decisions, a
// parallel first deal with isomorphic river cards, river child entries in the tasks.
SpotSpec wide_turn_spot(bool rbp) {
  const char* board = "Kh 9h 5h 2c";
  SpotSpec sp;
  sp.board = board;
  sp.lines = {{0, 0, 0, 0},          {0, 0, 50, 50}, {0, 0, 50, 150, 150}, {0, 50, 50, 0, 0},
              {0, 50, 50, 100, 100}, {50, 50, 0, 0}, {50, 50, 100, 100},   {50, 150, 150, 0, 0}};
  sp.oop = all_combos({"AA", "KQ", "66", "43", "T9", "AJ"}, board, 1.0);
  sp.ip = all_combos({"AK", "QQ", "JT", "87", "55"}, board, 0.75);
  sp.iso = true;
  sp.rbp = rbp;
  return sp;
}

TEST(DcfrThreads, OneThreadAndEightThreadsGiveIdenticalRows) {
  for (const bool rbp : {false, true}) {
    for (const bool engine : {true, false}) {
      DepthSolver a = spot_solver(wide_turn_spot(rbp));
      DepthSolver b = spot_solver(wide_turn_spot(rbp));
      ASSERT_TRUE(a.options().par_flop);
      ASSERT_NE(std::count(a.iso_member().begin(), a.iso_member().end(), uint8_t{1}), 0);
      for (DepthSolver* x : {&a, &b}) edit_options(*x, [&](EngineOptions& o) { o.river_engine = engine; });
      {
        pool::PrivatePool one(1);
        one.run([&] { run_steps(a, 40); });
      }
      {
        pool::PrivatePool eight(8);
        eight.run([&] { run_steps(b, 40); });
      }
      const RowDump da = dump_rows(a), db = dump_rows(b);
      std::size_t with_rows = 0;
      for (std::size_t n = 0; n < da.regrets.size(); ++n) {
        ASSERT_TRUE(bit_equal(da.regrets[n], db.regrets[n])) << "node " << n;
        ASSERT_TRUE(bit_equal(da.sums[n], db.sums[n])) << "node " << n;
        ASSERT_EQ(da.last_update[n], db.last_update[n]) << "node " << n;
        with_rows += da.regrets[n].empty() ? 0 : 1;
      }
      EXPECT_GT(with_rows, 100u);
      if (rbp) {
        // Pruning took place.
        EXPECT_NE(std::count(da.prune_skip.begin(), da.prune_skip.end(), uint8_t{0}),
                  static_cast<std::ptrdiff_t>(da.prune_skip.size()));
      }
      EXPECT_EQ(da.prune_until, db.prune_until);
      EXPECT_EQ(da.prune_skip, db.prune_skip);
      EXPECT_EQ(root_ev(a, 0), root_ev(b, 0));
    }
  }
}

// A flop spot small enough for a few iterations: flop, turn and river betting, the
// root street's decisions and the first deal on the pool. OOP's first decision is
// locked to checking with some hands and betting with none, so IP's walk meets a
// root-street action no opponent reach gets to (the averaging-only walk below it).
DepthSolver small_flop_solver(bool rbp) {
  const char* board = "Kh 9h 5c";
  SpotSpec sp;
  sp.board = board;
  sp.lines = {{0, 0, 0, 0, 0, 0},   {0, 40, 40, 0, 0, 0, 0}, {0, 40, 120, 120, 0, 0, 0, 0}, {40, 40, 0, 0, 0, 0},
              {0, 0, 40, 40, 0, 0}, {0, 0, 0, 40, 40, 0, 0}, {0, 0, 0, 0, 40, 40}};
  sp.oop = all_combos({"AA", "K9", "QJ", "55", "76"}, board, 1.0);
  sp.ip = all_combos({"KQ", "T8", "99", "AQ"}, board, 0.8);
  sp.pot = 80;
  sp.iso = true;
  sp.rbp = rbp;
  DepthSolver s = spot_solver(sp);
  const uint64_t root = s.tree().root();
  const std::size_t A = s.tree().num_children(root), H = s.hands()[0].size();
  std::vector<float> never_bet(A * H, 0.0f);
  const std::size_t check = action_of(s, root, ActionKind::Check);
  for (std::size_t h = 0; h < H; ++h) never_bet[check * H + h] = 1.0f;
  set_locked_strategy(s, root, std::move(never_bet));
  return s;
}

// The parallel walk gives the rows and values of the walk that takes every child in
// order on the calling thread: with par_flop the root street is recorded, every child
// of its first deals walked as one batch on the pool and the root street walked again
// over their values; without it each first deal is its own batch.
TEST(DcfrParallel, ParallelChildrenGiveTheRowsOfTheSequentialWalk) {
  for (const bool rbp : {false, true}) {
    // The sequential walk, once for both parallel walks.
    DepthSolver seq = small_flop_solver(rbp);
    edit_options(seq, [&](EngineOptions& o) { o.parallel = false; });
    run_steps(seq, 6);
    const RowDump ds = dump_rows(seq);
    for (const bool par_flop : {true, false}) {
      SCOPED_TRACE(testing::Message() << "rbp " << rbp << " par_flop " << par_flop);
      DepthSolver par = small_flop_solver(rbp);
      ASSERT_TRUE(par.options().par_flop);
      edit_options(par, [&](EngineOptions& o) { o.par_flop = par_flop; });
      run_steps(par, 6);
      const RowDump dp = dump_rows(par);
      std::size_t with_rows = 0;
      for (std::size_t n = 0; n < dp.regrets.size(); ++n) {
        ASSERT_TRUE(bit_equal(dp.regrets[n], ds.regrets[n])) << "node " << n << " rbp " << rbp;
        ASSERT_TRUE(bit_equal(dp.sums[n], ds.sums[n])) << "node " << n << " rbp " << rbp;
        ASSERT_EQ(dp.last_update[n], ds.last_update[n]) << "node " << n << " rbp " << rbp;
        with_rows += dp.regrets[n].empty() ? 0 : 1;
      }
      EXPECT_GT(with_rows, 1000u);
      EXPECT_EQ(dp.prune_until, ds.prune_until);
      EXPECT_EQ(dp.prune_skip, ds.prune_skip);
      EXPECT_EQ(root_ev(par, 0), root_ev(seq, 0));
      EXPECT_EQ(root_ev(par, 1), root_ev(seq, 1));
    }
  }
}

// Every hand of each range holds one card (OOP the ace of spades, IP the ace of
// clubs): the river dealing that card leaves the other player no reach, so the
// recorded first deal turns it into an averaging-only task, and the walk over the
// recorded deals must still give the sequential walk's rows bit for bit.
TEST(DcfrParallel, ADealThatLeavesTheOpponentNoReachMatchesTheSequentialWalk) {
  SpotSpec sp = wide_turn_spot(false);
  sp.board = "7h 6h 4c 2d";
  sp.oop = {{"AsKd", 1.0}, {"AsQd", 1.0}, {"AsJd", 0.5}, {"As9s", 1.0}};
  sp.ip = {{"AcKc", 1.0}, {"AcQs", 0.7}, {"AcTd", 1.0}, {"Ac8c", 1.0}};
  sp.iso = false;
  for (const bool rbp : {false, true}) {
    SCOPED_TRACE(testing::Message() << "rbp " << rbp);
    sp.rbp = rbp;
    DepthSolver par = spot_solver(sp);
    DepthSolver seq = spot_solver(sp);
    ASSERT_TRUE(par.options().par_flop);
    edit_options(seq, [&](EngineOptions& o) { o.parallel = false; });
    run_steps(par, 12);
    run_steps(seq, 12);
    const RowDump dp = dump_rows(par), ds = dump_rows(seq);
    for (std::size_t n = 0; n < dp.regrets.size(); ++n) {
      ASSERT_TRUE(bit_equal(dp.regrets[n], ds.regrets[n])) << "node " << n;
      ASSERT_TRUE(bit_equal(dp.sums[n], ds.sums[n])) << "node " << n;
      ASSERT_EQ(dp.last_update[n], ds.last_update[n]) << "node " << n;
    }
    EXPECT_EQ(root_ev(par, 0), root_ev(seq, 0));
    EXPECT_EQ(root_ev(par, 1), root_ev(seq, 1));
  }
}

// Isomorphic river cards are walked once and credited through the hand maps: the
// first-street rows, which see every river's values, match a solve that walks every
// card, up to the rounding of the codes.
TEST(DcfrIsomorphism, CreditedDealsMatchWalkingEveryCard) {
  SpotSpec with = wide_turn_spot(false);
  SpotSpec without = wide_turn_spot(false);
  without.iso = false;
  DepthSolver a = spot_solver(with);
  DepthSolver b = spot_solver(without);
  ASSERT_NE(std::count(a.iso_member().begin(), a.iso_member().end(), uint8_t{1}), 0);
  run_steps(a, 2);
  run_steps(b, 2);
  std::size_t compared = 0;
  for (uint64_t n = 0; n < a.tree().node_count(); ++n) {
    if (a.tree().dealt_mask(n) != 0 || !a.tree().is_decision(n)) continue;
    const std::vector<float> ra = regret_row_f32(a, n), rb = regret_row_f32(b, n);
    const std::vector<float> sa = strategy_row_f32(a, n), sb = strategy_row_f32(b, n);
    ASSERT_EQ(ra.size(), rb.size());
    const auto sc = node_row_scales(b, n);
    for (std::size_t i = 0; i < ra.size(); ++i) {
      EXPECT_NEAR(ra[i], rb[i], 2.0f * sc[0] + 1e-4f * 32767.0f * sc[0]) << "node " << n;
      EXPECT_NEAR(sa[i], sb[i], 2.0f * sc[1] + 1e-4f * 32767.0f * sc[1]) << "node " << n;
    }
    compared += ra.empty() ? 0 : 1;
  }
  EXPECT_GT(compared, 3u);
  run_steps(a, 98);
  run_steps(b, 98);
  EXPECT_NEAR(root_ev(a, 0), root_ev(b, 0), 0.005 * 100);
}

// ---- regret-based pruning and the averaging delay ----

// IP holds a set facing a bet that OOP (air, locked to betting) always makes:
// folding loses for every hand, so the fold is pruned with skips 4, 8, ..., 64, 64 while
// the call (the best action) never is.
TEST(DcfrPruning, SkipsDoubleWhileAnActionStaysBad) {
  SpotSpec sp{"Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, {{"6h5h", 1}, {"3h3d", 1}}, {{"KhKd", 1}}, 100, false, true};
  DepthSolver s = spot_solver(sp);
  const uint64_t root = s.tree().root();
  const uint64_t facing = s.tree().child(root, action_of(s, root, ActionKind::Bet));
  const std::size_t fold = action_of(s, facing, ActionKind::Fold);
  const std::size_t call = action_of(s, facing, ActionKind::Call);
  {
    const std::size_t A = s.tree().num_children(root), H = s.hands()[0].size();
    std::vector<float> bet_always(A * H, 0.0f);
    const std::size_t bet = action_of(s, root, ActionKind::Bet);
    for (std::size_t h = 0; h < H; ++h) bet_always[bet * H + h] = 1.0f;
    set_locked_strategy(s, root, std::move(bet_always));
  }
  const uint32_t off = s.prune_offset().at(facing);
  ASSERT_NE(off, NO_PRUNE_ROW);
  const auto until = [&](std::size_t a) { return s.prune_until()[off + a]; };
  const auto skip = [&](std::size_t a) { return s.prune_skip()[off + a]; };
  struct Step {
    uint64_t iteration;
    uint32_t until;
    uint32_t skip;
  };
  // Pruned at 1 (walked again at 5), at 5 (until 13), at 13 (until 29), at 29 (until
  // 61), at 61 (until 125); from then on the skip stays at its cap of 64.
  const Step steps[] = {{1, 5, 4},      {4, 5, 4},      {5, 13, 8},    {12, 13, 8},   {13, 29, 16},
                        {28, 29, 16},   {29, 61, 32},   {60, 61, 32},  {61, 125, 64}, {124, 125, 64},
                        {125, 189, 64}, {188, 189, 64}, {189, 253, 64}};
  for (const Step& st : steps) {
    run_steps(s, st.iteration - s.iteration());
    EXPECT_EQ(until(fold), st.until) << "iteration " << st.iteration;
    EXPECT_EQ(skip(fold), st.skip) << "iteration " << st.iteration;
    EXPECT_EQ(until(call), 0u);
    EXPECT_EQ(skip(call), 0u);
  }
  // While the fold is pruned the node's rows are still updated (the fold's regret
  // only discounted): the call stays the strategy.
  EXPECT_NEAR(avg_prob(s, facing, "KhKd", call), 1.0, 1e-3);
}

// With an averaging delay of 3 the sums stay zero through iteration 3 while regrets
// move, and grow at iteration 4.
TEST(Dcfr, StrategySumsStayZeroWhileTheDelayLasts) {
  DepthSolver s = spot_solver(wide_turn_spot(false));
  edit_options(s, [&](EngineOptions& o) { o.avg_delay = 3; });
  run_steps(s, 3);
  bool any_regret = false, any_sum = false;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    for (const float x : regret_row_f32(s, n)) any_regret |= x != 0.0f;
    for (const float x : strategy_row_f32(s, n)) any_sum |= x != 0.0f;
  }
  EXPECT_TRUE(any_regret);
  EXPECT_FALSE(any_sum);
  run_steps(s, 1);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    for (const float x : strategy_row_f32(s, n)) any_sum |= x != 0.0f;
  }
  EXPECT_TRUE(any_sum);
}

// ---- the loop ----

SpotSpec small_river() {
  return {"Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, {{"KhKd", 1}, {"6h5h", 1}}, {{"AhQh", 1}}, 100, false, false};
}

TEST(DcfrLoop, ZeroIterationsStillMoveTheCounterAndMarkSolved) {
  DepthSolver s = spot_solver(small_river());
  mark_all_solved(s, false);
  const uint64_t c0 = s.change_counter();
  EXPECT_EQ(run_until_stop(s, 0, StopChecks{}), StopReason::Count);
  EXPECT_EQ(s.change_counter(), c0 + 1);
  EXPECT_EQ(s.iteration(), 0u);
  for (const uint8_t v : s.solved()) EXPECT_EQ(v, 1);
  mark_all_solved(s, false);
  run_steps(s, 0);
  EXPECT_EQ(s.change_counter(), c0 + 2);
  for (const uint8_t v : s.solved()) EXPECT_EQ(v, 1);
}

TEST(DcfrLoop, StopChecksEndTheCallAfterOneIteration) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv_dcfr_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string present = (dir / "present").string();
  std::FILE* f = std::fopen(present.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string absent = (dir / "absent").string();
  const uint64_t now = platform::monotonic_nanos();

  struct Case {
    const char* name;
    StopChecks checks;
    StopReason reason;
  };
  std::vector<Case> cases;
  {
    StopChecks c;
    c.checkpoint_request_file = present;
    c.stop_file = present;
    cases.push_back({"checkpoint request first", c, StopReason::CheckpointRequest});
  }
  {
    StopChecks c;
    c.checkpoint_request_file = absent;
    c.stop_file = present;
    cases.push_back({"stop file", c, StopReason::StopFile});
  }
  {
    StopChecks c;
    c.stop_file = dir.string();  // a directory of that name counts
    cases.push_back({"stop directory", c, StopReason::StopFile});
  }
  {
    StopChecks c;
    c.progress = ProgressCheck{"p", now - 5'000'000'000ull};
    cases.push_back({"progress at 5 s", c, StopReason::Progress});
  }
  {
    StopChecks c;
    c.deadline_nanos = now;
    cases.push_back({"deadline passed", c, StopReason::Deadline});
  }
  {
    StopChecks c;
    c.checkpoint_interval = 0.5;
    c.last_checkpoint_nanos = now - 1'000'000'000ull;
    cases.push_back({"checkpoint interval", c, StopReason::CheckpointInterval});
  }
  for (const Case& c : cases) {
    DepthSolver s = spot_solver(small_river());
    EXPECT_EQ(run_until_stop(s, 50, c.checks), c.reason) << c.name;
    EXPECT_EQ(s.iteration(), 1u) << c.name;
    EXPECT_EQ(s.clock(), 1u) << c.name;
  }
  {
    // Nothing due: the full count runs.
    StopChecks c;
    c.checkpoint_request_file = absent;
    c.stop_file = absent;
    c.progress = ProgressCheck{"p", platform::monotonic_nanos()};
    c.checkpoint_interval = 0.0;
    DepthSolver s = spot_solver(small_river());
    EXPECT_EQ(run_until_stop(s, 7, c), StopReason::Count);
    EXPECT_EQ(s.iteration(), 7u);
    EXPECT_EQ(run_until_stop(s, 3, c), StopReason::Count);
    EXPECT_EQ(s.iteration(), 10u);
  }
  std::filesystem::remove_all(dir);
}

TEST(DcfrLoop, ProgressIsDueOnlyAfterFiveWholeSeconds) {
  const uint64_t now = platform::monotonic_nanos();
  StopChecks c;
  c.progress = ProgressCheck{"p", now - 4'900'000'000ull};
  // 4.9 s (plus the little time the call takes) is 4 whole seconds.
  EXPECT_EQ(evaluate_stop_checks(c), StopReason::Count);
}

// When several checks hold at once the first in the fixed order names the reason:
// request file, stop file, progress, deadline, checkpoint interval.
TEST(DcfrLoop, ChecksAreTestedInTheirFixedOrder) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv_order_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string present = dir.string();  // a directory counts as present
  const uint64_t now = platform::monotonic_nanos();
  StopChecks all;
  all.checkpoint_request_file = present;
  all.stop_file = present;
  all.progress = ProgressCheck{"p", now - 6'000'000'000ull};
  all.deadline_nanos = now;
  all.checkpoint_interval = 0.5;
  all.last_checkpoint_nanos = now - 1'000'000'000ull;
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::CheckpointRequest);
  all.checkpoint_request_file.reset();
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::StopFile);
  all.stop_file = (dir / "absent").string();
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::Progress);
  all.progress.reset();
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::Deadline);
  all.deadline_nanos = UINT64_MAX;
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::CheckpointInterval);
  // An interval of 0 or less means no interval checkpoints, however long ago the last.
  all.checkpoint_interval = 0.0;
  all.last_checkpoint_nanos = 0;
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::Count);
  all.checkpoint_interval = -1.0;
  EXPECT_EQ(evaluate_stop_checks(all), StopReason::Count);
  std::filesystem::remove_all(dir);
}

TEST(DcfrLoop, NoIterationRunsPastTheCap) {
  DepthSolver s = spot_solver(small_river());
  s.set_iteration(MAX_TOTAL_ITERATIONS);
  s.set_clock(static_cast<uint32_t>(MAX_TOTAL_ITERATIONS));
  const uint64_t c0 = s.change_counter();
  EXPECT_EQ(run_until_stop(s, 5, StopChecks{}), StopReason::IterationCap);
  EXPECT_EQ(s.iteration(), MAX_TOTAL_ITERATIONS);
  EXPECT_EQ(s.change_counter(), c0 + 1);
  EXPECT_TRUE(iteration_cap_reached(s));
  run_steps(s, 5);
  EXPECT_EQ(s.iteration(), MAX_TOTAL_ITERATIONS);
  EXPECT_EQ(std::string(stop_reason_name(StopReason::IterationCap)), "iteration cap");
}

TEST(DcfrLoop, RunStepsDiscardsDerivedValuesAndTimedRunKeepsThem) {
  DepthSolver s = spot_solver(small_river());
  planted(s).boundary_values[3] = BoundaryValues{};
  planted(s).has_off_tree = true;
  planted(s).off_tree[{1, 0}] = {};
  run_until_stop(s, 2, StopChecks{});
  EXPECT_EQ(s.boundary_values().size(), 1u);
  EXPECT_TRUE(s.has_off_tree());
  const uint64_t c0 = s.change_counter();
  run_steps(s, 2);
  EXPECT_TRUE(s.boundary_values().empty());
  EXPECT_FALSE(s.has_off_tree());
  EXPECT_TRUE(s.off_tree().empty());
  EXPECT_EQ(s.change_counter(), c0 + 2);
  EXPECT_EQ(s.iteration(), 4u);
}

TEST(DcfrLoop, RestoreClockSetsCountersAndKeepsLongerTables) {
  DepthSolver s = spot_solver(small_river());
  run_steps(s, 6);
  const std::size_t len = s.dcfr().discount.positive.size();
  EXPECT_EQ(len, 7u);
  restore_clock(s, 3);
  EXPECT_EQ(s.iteration(), 3u);
  EXPECT_EQ(s.clock(), 3u);
  EXPECT_EQ(s.dcfr().discount.positive.size(), len);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) EXPECT_EQ(node_last_update(s, n), 3u);
  restore_clock(s, 12);
  EXPECT_EQ(s.dcfr().discount.positive.size(), 13u);
  // The run continues from the restored clock.
  run_steps(s, 1);
  EXPECT_EQ(s.iteration(), 13u);
}

}  // namespace
}  // namespace kv

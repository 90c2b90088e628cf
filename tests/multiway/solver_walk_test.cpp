// The three-way traversal: chance nodes (all cards, sampled cards, symmetric deals)
// against an enumeration of the runouts, equal results on any number of threads,
// the environment switches, and what construction allocates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <set>

#include "common/eval.h"
#include "common/fatal.h"
#include "common/pool.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::cards_of;
using test::make_solver;
using test::make_spot;
using test::random_range;
using test::suit_blind_range;

const StreetSettings CHECKS_ONLY{{}, {}, 0, false};

// Each seat's EV per deal when every street checks through, averaged over the
// runouts of the missing board cards.
std::vector<double> enumerate_runouts(const std::vector<Card>& board, const std::vector<Range>& ranges, double pot) {
  const std::size_t players = ranges.size();
  struct Hand {
    Card a, b;
    CardMask mask;
    double w;
  };
  const CardMask dead = card_mask(board);
  std::vector<std::vector<Hand>> hands(players);
  for (std::size_t p = 0; p < players; ++p)
    for (ComboIndex c = 0; c < NUM_COMBOS; ++c)
      if (ranges[p][c] > 0 && (combo_mask(c) & dead) == 0) {
        const auto cc = combo_cards(c);
        hands[p].push_back({cc[0], cc[1], combo_mask(c), ranges[p][c]});
      }
  std::vector<double> won(players, 0.0);
  double total = 0.0;
  std::vector<const Hand*> deal(players);
  auto settle = [&]() {
    CardMask used = dead;
    double w = 1.0;
    for (const Hand* h : deal) {
      used |= h->mask;
      w *= h->w;
    }
    total += w;
    double runouts = 0.0;
    std::vector<double> share(players, 0.0);
    std::array<Card, 5> full{};
    std::copy(board.begin(), board.end(), full.begin());
    const std::size_t missing = 5 - board.size();
    std::vector<Card> rest;
    for (Card c = 0; c < 52; ++c)
      if (!((used >> c) & 1)) rest.push_back(c);
    auto showdown = [&]() {
      runouts += 1;
      std::vector<HandRank> rank(players);
      HandRank best = 0;
      for (std::size_t p = 0; p < players; ++p) {
        rank[p] = evaluate_seven(deal[p]->a, deal[p]->b, full);
        best = std::max(best, rank[p]);
      }
      int winners = 0;
      for (HandRank r : rank) winners += r == best;
      for (std::size_t p = 0; p < players; ++p)
        if (rank[p] == best) share[p] += 1.0 / winners;
    };
    if (missing == 1) {
      for (Card c : rest) {
        full[4] = c;
        showdown();
      }
    } else {
      for (std::size_t i = 0; i < rest.size(); ++i)
        for (std::size_t j = i + 1; j < rest.size(); ++j) {
          full[3] = rest[i];
          full[4] = rest[j];
          showdown();
          full[3] = rest[j];
          full[4] = rest[i];
          showdown();
        }
    }
    for (std::size_t p = 0; p < players; ++p) won[p] += w * pot * share[p] / runouts;
  };
  for (const Hand& h0 : hands[0])
    for (const Hand& h1 : hands[1]) {
      if (h0.mask & h1.mask) continue;
      deal[0] = &h0;
      deal[1] = &h1;
      if (players == 2) {
        settle();
        continue;
      }
      for (const Hand& h2 : hands[2]) {
        if ((h0.mask | h1.mask) & h2.mask) continue;
        deal[2] = &h2;
        settle();
      }
    }
  for (double& x : won) x /= total;
  return won;
}

TEST(SolverWalk, ChanceNodesMatchRunoutEnumeration) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::string board = "Ks Kh 7d 2c";
  const std::vector<Range> ranges = {suit_blind_range(1, 6), suit_blind_range(2, 6), suit_blind_range(3, 6)};
  const std::vector<double> want = enumerate_runouts(cards_of(board), ranges, 24);
  const Spot spot = make_spot(board, {40, 40, 40}, 24, {CHECKS_ONLY, CHECKS_ONLY});
  for (bool iso : {false, true}) {
    SCOPED_TRACE(iso ? "symmetric deals" : "every card");
    ThreeWaySolver solver = make_solver(spot, ranges, AccumulatorStorage::Bits16, iso);
    EXPECT_EQ(solver.symmetries.has_value(), iso);
    apply_sampling(solver, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3}, 9);
    run_solver_iterations(solver, 2);  // training samples; evaluation walks every card
    const std::vector<double> got = player_root_evs(solver);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(got[p], want[p], 1e-9) << "seat " << p;
  }
}

TEST(SolverWalk, FlopChanceNodesTwoPlayers) {
  const std::string board = "Qc 9d 4h";
  const std::vector<Range> ranges = {random_range(5, 3), random_range(6, 3)};
  const std::vector<double> want = enumerate_runouts(cards_of(board), ranges, 6);
  const Spot spot = make_spot(board, {40, 40}, 6, {CHECKS_ONLY, CHECKS_ONLY, CHECKS_ONLY});
  ThreeWaySolver solver = make_solver(spot, ranges);
  const std::vector<double> got = player_root_evs(solver);
  EXPECT_NEAR(got[0], want[0], 1e-9);
  EXPECT_NEAR(got[1], want[1], 1e-9);
}

TEST(SolverWalk, SampleChildren) {
  EXPECT_EQ(sample_children(1, 1, 0, 5, 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  for (uint64_t t = 1; t < 50; ++t) {
    const auto one = sample_children(7, t, 3, 44, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LT(one[0], 44u);
    const auto some = sample_children(7, t, 3, 44, 9);
    EXPECT_EQ(some, sample_children(7, t, 3, 44, 9));
    EXPECT_EQ(std::set<uint64_t>(some.begin(), some.end()).size(), 9u);
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));
    EXPECT_LT(some.back(), 44u);
  }
  EXPECT_NE(sample_children(7, 1, 3, 44, 9), sample_children(7, 2, 3, 44, 9));
}

// A three-way turn spot with bets and raises, all-in and side pots.
Spot betting_turn_spot() {
  return make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                   {StreetSettings{{0.5}, {1.0}, 1, true}, StreetSettings{{0.75}, {}, 0, true}});
}

// A smaller one: one bet size a street, no raises.
Spot small_turn_spot() {
  return make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                   {StreetSettings{{0.5}, {}, 0, true}, StreetSettings{{0.75}, {}, 0, false}});
}

// Which build trains: the double walk, the single-precision walk with the double
// terminal computations, or the single-precision walk with every kernel stage in f32.
enum class Build { Double, Single, SingleKernels };

void set_build(ThreeWaySolver& solver, Build build) {
  solver.f32_reach = build != Build::Double;
  if (build == Build::SingleKernels) solver.train_precision = KernelPrecision{1, 1, 1, 1, 1};
}

uint64_t digest_after(const std::vector<Range>& ranges, bool iso, std::optional<uint64_t> river_sample,
                      std::optional<uint32_t> threads, uint64_t iterations, Build build = Build::Double,
                      AccumulatorStorage storage = AccumulatorStorage::Bits16) {
  uint64_t digest = 0;
  auto run = [&] {
    ThreeWaySolver solver = make_solver(small_turn_spot(), ranges, storage, iso);
    apply_sampling(solver, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, river_sample}, 5);
    set_build(solver, build);
    run_solver_iterations(solver, iterations);
    digest = accumulator_digest(solver);
  };
  if (threads) {
    pool::PrivatePool pool(*threads);
    pool.run(run);
  } else {
    run();
  }
  return digest;
}

TEST(SolverWalk, SameRowsOnAnyThreadCount) {
  // Sparse ranges: which subtrees and runouts run as parallel tasks depends on the tree,
  // not on the number of hands.
  const std::vector<Range> ranges = {suit_blind_range(4, 4), suit_blind_range(5, 4), suit_blind_range(6, 4)};
  for (Build build : {Build::Double, Build::Single, Build::SingleKernels})
    for (bool iso : {false, true})
      for (std::optional<uint64_t> sample : {std::optional<uint64_t>{}, std::optional<uint64_t>{6}}) {
        // The single-precision builds share the parallel split with the double one: two
        // of the four shapes are enough for them.
        if (build != Build::Double && iso != sample.has_value()) continue;
        SCOPED_TRACE(std::string(iso ? "iso" : "plain") + (sample ? " sampled" : " every card") + " build " +
                     std::to_string(static_cast<int>(build)));
        // Two iterations: the second plays regret matching on rows the first split
        // across the threads.
        const uint64_t one = digest_after(ranges, iso, sample, 1u, 2, build);
        EXPECT_EQ(one, digest_after(ranges, iso, sample, 8u, 2, build));
        if (build == Build::Double) {
          EXPECT_EQ(one, digest_after(ranges, iso, sample, 3u, 2, build));
          EXPECT_EQ(one, digest_after(ranges, iso, sample, std::nullopt, 2, build));
        }
        EXPECT_NE(one, digest_after(ranges, iso, sample, 8u, 3, build));
        // The single-precision builds really train differently.
        if (build != Build::Double) {
          EXPECT_NE(one, digest_after(ranges, iso, sample, 8u, 2, Build::Double));
        }
      }
}

// The double walk's rows, and the EVs and gains of its average strategies, after a
// few iterations, pinned: the single-precision build must leave the double walk bit
// for bit. (Last moved when the two-opponent showdown began to form the products of
// the groups up to the hero's from those of the groups below it, and the ranges were
// halved to about 50 hands a player.)
TEST(SolverWalk, DoubleWalkUnchanged) {
  const std::vector<Range> suit_blind = {suit_blind_range(4, 4), suit_blind_range(5, 4), suit_blind_range(6, 4)};
  const std::vector<Range> plain = {random_range(1, 5), random_range(2, 5), random_range(3, 5)};
  struct Case {
    bool suit_blind_ranges, iso;
    std::optional<uint64_t> sample;
    AccumulatorStorage storage;
    bool river_buckets;
    uint64_t rows, values;
  };
  const std::vector<Case> cases = {
      {true, true, std::nullopt, AccumulatorStorage::Bits16, false, 0x696cd9de62c28f52ull, 0x556fa6b4432adde5ull},
      {true, true, 6, AccumulatorStorage::Bits16, false, 0x704669ae5258f44bull, 0x095053f55e7f6b1bull},
      {false, false, 6, AccumulatorStorage::Bits16, false, 0x6fd8e53a2321f286ull, 0x663cf9738e8786f4ull},
      {false, false, std::nullopt, AccumulatorStorage::F32, false, 0x8a1ee1ce51c8ef92ull, 0xcadf81b16f543491ull},
      {false, false, 6, AccumulatorStorage::Bits16, true, 0xc5cac8eb8a5435d8ull, 0xf3b735fef765b665ull},
  };
  for (const Case& c : cases) {
    const BucketSettings buckets = c.river_buckets ? BucketSettings{0, 0, 1, 8, 20} : BucketSettings{};
    uint64_t rows = 0;
    Fnv64 values;
    pool::PrivatePool pool(4);
    pool.run([&] {
      ThreeWaySolver solver =
          make_solver(small_turn_spot(), c.suit_blind_ranges ? suit_blind : plain, c.storage, c.iso, buckets);
      apply_sampling(solver, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.sample}, 5);
      run_solver_iterations(solver, 5);
      rows = accumulator_digest(solver);
      for (double x : player_root_evs(solver)) values.add(std::bit_cast<uint64_t>(x));
      for (double x : solver_root_gains(solver).gains) values.add(std::bit_cast<uint64_t>(x));
    });
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(values.h, c.values);
  }
}

struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) {
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvGuard() { unsetenv(name); }
};

TEST(SolverWalk, EnvironmentSwitches) {
  const Spot spot = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {1.0}, 1, true}});
  const std::vector<Range> ranges = {random_range(1, 10), random_range(2, 10), random_range(3, 10)};
  struct Case {
    const char* batch;
    const char* fast;
    const char* keep;
    bool batch_terminals, precomputed, fast_on, keep_positive;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, true, true, true, true},
      {"2", "0", " 0 ", false, true, false, false},
      {"+1", "+0", "00", true, false, false, true},
      {"-1", " 0", "false", true, true, true, true},
      {"word", "00", "", true, true, false, true},
      {" 3", "1", "0", true, true, true, false},
      {"0", "18446744073709551616", "1", false, false, true, true},
  };
  std::optional<std::vector<double>> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.batch ? c.batch : "unset") + " / " + (c.fast ? c.fast : "unset"));
    EnvGuard b("KESTRIVANE_MW_BATCH", c.batch), f("KESTRIVANE_MW_FAST", c.fast),
        k("KESTRIVANE_MW_KEEP_POSITIVE", c.keep);
    ThreeWaySolver solver = make_solver(spot, ranges, AccumulatorStorage::F32);
    EXPECT_EQ(solver.batch_terminals, c.batch_terminals);
    EXPECT_EQ(solver.precomputed_showdown, c.precomputed);
    EXPECT_EQ(solver.fast, c.fast_on);
    EXPECT_EQ(solver.keep_positive, c.keep_positive);
    // Batched or single terminals, listed or dense reaches: the same values.
    run_solver_iterations(solver, 3);
    std::vector<double> values;
    for (uint64_t p = 0; p < 3; ++p) values.push_back(root_player_value(solver, p, TraversalMode::Evaluate));
    if (!reference) reference = values;
    for (uint64_t p = 0; p < 3; ++p) EXPECT_NEAR(values[p], (*reference)[p], 1e-9 * std::abs((*reference)[p]));
  }
}

TEST(SolverWalk, ConstructionAllocatesRowsOnlyWhereNeeded) {
  const Spot spot = betting_turn_spot();
  const std::vector<Range> ranges = {random_range(1, 10), random_range(2, 10), Range{}};  // seat 2 holds no hand
  ThreeWaySolver s16 = make_solver(spot, ranges, AccumulatorStorage::Bits16);
  uint64_t entries = 0, empty_actor_nodes = 0;
  for (std::size_t i = 0; i < s16.tree.nodes.size(); ++i) {
    entries += node_value_count(s16, i);
    if (s16.tree.nodes.kind(i) == ThreeWayNodeKind::Decision && s16.tree.nodes.actor(i) == 2) {
      ++empty_actor_nodes;
      EXPECT_EQ(node_value_count(s16, i), 0u);
    }
  }
  EXPECT_GT(empty_actor_nodes, 0u);
  EXPECT_EQ(solver_accumulator_bytes(s16), 4 * entries);
  ThreeWaySolver s32 = make_solver(spot, ranges, AccumulatorStorage::F32);
  EXPECT_EQ(solver_accumulator_bytes(s32), 8 * entries);

  // Solvers built for a load hold the layout but no rows until the loader asks.
  ThreeWaySolver load = build_solver_for_checkpoint(build_betting_tree(spot, NO_NODE_LIMIT), ranges, 3, {}, false);
  EXPECT_EQ(solver_accumulator_bytes(load), 0u);
  EXPECT_FALSE(load.acc.allocated);
  EXPECT_EQ(node_value_count(load, 0), node_value_count(s16, 0));
  allocate_accumulator_rows(load, AccumulatorStorage::F32);
  EXPECT_EQ(solver_accumulator_bytes(load), 8 * entries);
  ThreeWaySolver strat = build_solver_for_strategies(build_betting_tree(spot, NO_NODE_LIMIT), ranges, 3, {});
  EXPECT_EQ(solver_accumulator_bytes(strat), 0u);

  // A spot where every line ends in a fold has no showdown boards.
  EXPECT_FALSE(s16.showdown_rankings.empty());
  // Digest: fresh solvers of one spot agree, and last_update does not enter it.
  ThreeWaySolver again = make_solver(spot, ranges, AccumulatorStorage::Bits16);
  EXPECT_EQ(accumulator_digest(s16), accumulator_digest(again));
  again.acc.last_update[0] = 9;
  EXPECT_EQ(accumulator_digest(s16), accumulator_digest(again));
  again.acc.sum_scale[0] = 1.0f;
  EXPECT_NE(accumulator_digest(s16), accumulator_digest(again));

  EXPECT_THROW(make_solver(spot, ranges, AccumulatorStorage::Bits16, true, BucketSettings{1, 4, 0, 0, 20}),
               InternalError);
  EXPECT_THROW(apply_sampling(s16, {std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}, 1), InternalError);
  EXPECT_THROW(
      build_three_way_solver(build_betting_tree(spot, NO_NODE_LIMIT), ranges, 2, {}, AccumulatorStorage::F32, false),
      InternalError);
}

TEST(SolverWalk, BucketedRiverSolves) {
  const Spot spot = make_spot("Ks Kh 7d 2c 3s", {30, 60, 90}, 20, {StreetSettings{{0.5}, {1.0}, 1, true}});
  const std::vector<Range> ranges = {random_range(1, 20), random_range(2, 20), random_range(3, 20)};
  ThreeWaySolver solver = make_solver(spot, ranges, AccumulatorStorage::Bits16, false, BucketSettings{0, 0, 1, 8, 20});
  ASSERT_NE(solver.bucket_map(0), nullptr);
  EXPECT_EQ(node_row_width(solver, 0, 0), 8u);
  run_solver_iterations(solver, 20);
  const std::vector<double> ev = player_root_evs(solver);
  EXPECT_NEAR(ev[0] + ev[1] + ev[2], 20.0, 1e-9);
  for (double g : solver_root_gains(solver).gains) EXPECT_GE(g, -1e-9);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A river node that sampling leaves out for a while catches up its discounts when it
// is next visited: with one action per node the regrets stay 0 and the strategy sums
// follow S_t = w_t (S_l ((l + 1) / t)^gamma + reach), the closed form of the skipped
// factors (s / (s + 1))^gamma over s = l + 1 .. t - 1.
TEST(SolverWalk, LazyDiscountCatchesUpSkippedIterations) {
  EnvGuard schedule("KESTRIVANE_MW_SCHEDULE", "1.5:0.5:2");
  const Spot spot = make_spot("Ks Kh 7d 2c", {40, 40}, 6, {CHECKS_ONLY, CHECKS_ONLY});
  const std::vector<Range> ranges = {random_range(8, 4), random_range(9, 4)};
  ThreeWaySolver solver = make_solver(spot, ranges, AccumulatorStorage::F32);
  apply_sampling(solver, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9}, 21);
  // The first river decision of seat 0 under the chance node's fifth card.
  const ThreeWayNodes& nodes = solver.tree.nodes;
  uint64_t chance = 0;
  while (nodes.kind(chance) != ThreeWayNodeKind::Chance) ++chance;
  const uint64_t node = nodes.children(chance)[4];
  const Card card = nodes.edge_card(chance)[4];
  ASSERT_EQ(nodes.kind(node), ThreeWayNodeKind::Decision);
  ASSERT_EQ(nodes.actor(node), 0u);
  const HandList& hands = solver.hands[0];
  const uint64_t off = solver.acc.row_offset[node];
  std::vector<float> last(hands.size(), 0.0f);
  uint64_t l = 0, catch_ups = 0;
  for (uint64_t t = 1; t <= 80; ++t) {
    run_solver_iterations(solver, 1);
    if (solver.acc.last_update[node] != t) continue;
    const double w = std::pow(static_cast<double>(t) / (t + 1.0), 2.0);
    const double skipped = l + 1 < t ? std::pow((l + 1.0) / static_cast<double>(t), 2.0) : 1.0;
    catch_ups += l + 1 < t && l > 0;
    for (std::size_t h = 0; h < hands.size(); ++h) {
      const bool blocked = hands.cards[h][0] == card || hands.cards[h][1] == card;
      const double want = w * (last[h] * skipped + (blocked ? 0.0 : hands.weights[h]));
      EXPECT_NEAR(solver.acc.sums_f32[off + h], want, 1e-5 * std::abs(want) + 1e-30) << "t " << t << " hand " << h;
      EXPECT_EQ(solver.acc.regrets_f32[off + h], 0.0f);
      last[h] = solver.acc.sums_f32[off + h];
    }
    l = t;
  }
  EXPECT_GT(catch_ups, 6u);
}

}  // namespace
}  // namespace kv

// The two-player terminal parts (the seats' hands walked in strength order, no dense
// reach) against the one-opponent library kernels they replace: the unblocked
// weights and showdown shares are the kernels' bit for bit, on a river and on every
// river of a turn spot, for reaches with zeros, with weight on hands the board
// blocks, and with no reach at all; and a two-player solve trains the same rows on
// any number of threads.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "common/pool.h"
#include "multiway/showdown/showdown.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/terminal.h"
#include "multiway/solver/traverse.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::bits;
using test::make_solver;
using test::make_spot;
using test::random_range;

// What terminal_parts computed before the two-player path: the opponent's reach
// spread over the 1326 combinations and its live list handed to the kernels.
TerminalParts kernel_parts(const ThreeWaySolver& s, bool showdown, uint64_t node, uint64_t hero, uint64_t opp,
                           const std::vector<double>& reach, bool vs_first) {
  std::vector<double> dense(NUM_COMBOS, 0.0);
  std::vector<uint16_t> live;
  for (std::size_t k = 0; k < s.combo_lists[opp].size(); ++k) {
    dense[s.combo_lists[opp][k]] = reach[k];
    if (!(reach[k] == 0.0)) live.push_back(s.combo_lists[opp][k]);
  }
  const std::size_t ht = s.combo_lists[hero].size();
  if (live.empty()) {
    TerminalParts zero;
    zero.unblocked.assign(ht, 0.0);
    if (showdown && vs_first) zero.vs_first.assign(ht, 0.0);
    return zero;
  }
  ReachLists lists;
  lists.hero_slot = std::span<const uint32_t>(s.combo_positions[hero]);
  lists.first_live = live;
  if (showdown) {
    const RiverRanking& r = s.showdown_rankings.at(s.ranking_index.at(s.tree.nodes.dealt(node)));
    return three_way_showdown_reach(r, s.combo_lists[hero], dense, std::nullopt, ShowdownParts{vs_first, false, false},
                                    lists);
  }
  TerminalParts out;
  out.unblocked = three_way_unblocked_reach(s.combo_lists[hero], s.board_mask | s.tree.nodes.dealt(node), dense,
                                            std::nullopt, lists);
  return out;
}

TEST(TwoPlayerParts, EqualTheOneOpponentKernelsBitForBit) {
  const Spot river = make_spot("Kh 8d 5c 3s 2h", {40, 40}, 10, {StreetSettings{{1.0}, {}, 0, true}});
  const Spot turn =
      make_spot("Kh 8d 5c 3s", {40, 40}, 10, {StreetSettings{{1.0}, {}, 0, true}, StreetSettings{{0.5}, {}, 0, true}});
  struct Case {
    const char* name;
    Spot spot;
    uint64_t percent;
  };
  const std::vector<Case> cases = {{"river", river, 40}, {"turn", turn, 25}, {"turn, full ranges", turn, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreeWaySolver s = make_solver(c.spot, {random_range(41, c.percent), random_range(42, c.percent)});
    ASSERT_EQ(s.strength_orders.size(), s.showdown_rankings.size());
    uint64_t seed = 7;
    uint64_t showdowns = 0, folds = 0;
    for (uint64_t node = 0; node < s.tree.nodes.size(); ++node) {
      if (s.tree.nodes.kind(node) != ThreeWayNodeKind::Terminal) continue;
      const bool showdown = s.tree.nodes.showdown(node);
      if ((showdown ? showdowns : folds) >= 12) continue;
      ++(showdown ? showdowns : folds);
      for (uint64_t hero = 0; hero < 2; ++hero) {
        const uint64_t opp = 1 - hero;
        // Reach shapes: random with zeros, every hand, none, random with negative zeros
        // (which the kernels skip and the strength-order walk adds).
        for (int shape = 0; shape < 4; ++shape) {
          std::vector<std::vector<double>> reach(2);
          for (uint64_t p = 0; p < 2; ++p)
            for (std::size_t k = 0; k < s.hands[p].size(); ++k) {
              seed = seed * 6364136223846793005ull + 1442695040888963407ull;
              const double x = static_cast<double>((seed >> 33) % 1000) / 997.0;
              const double zero = shape == 3 ? -0.0 : 0.0;
              reach[p].push_back(shape == 2 ? 0.0 : shape == 1 ? x + 0.01 : ((seed >> 20) % 3 == 0 ? zero : x));
            }
          SeatReaches seats;
          seats.r[0] = reach[0].data();
          seats.r[1] = reach[1].data();
          for (bool vs_first : {false, true}) {
            SCOPED_TRACE("node " + std::to_string(node) + " hero " + std::to_string(hero) + " shape " +
                         std::to_string(shape) + (vs_first ? " shares" : ""));
            const TerminalParts got = terminal_parts(s, showdown, node, s.tree.nodes.dealt(node), hero, seats,
                                                     ShowdownParts{vs_first, false, false}, KernelPrecision{});
            const TerminalParts want = kernel_parts(s, showdown, node, hero, opp, reach[opp], vs_first);
            EXPECT_EQ(bits(got.unblocked), bits(want.unblocked));
            EXPECT_EQ(bits(got.vs_first), bits(want.vs_first));
          }
        }
      }
    }
    EXPECT_GT(showdowns, 0u);
    EXPECT_GT(folds, 0u);
  }
}

TEST(TwoPlayerParts, SolveIsTheSameOnAnyThreadCount) {
  const Spot turn = make_spot("Kh 8d 5c 3s", {40, 40}, 10,
                              {StreetSettings{{1.0}, {1.0}, 1, true}, StreetSettings{{0.5}, {}, 0, true}});
  const std::vector<Range> ranges = {random_range(51, 30), random_range(52, 30)};
  std::vector<uint64_t> digests;
  for (uint32_t threads : {1u, 3u, 8u}) {
    pool::PrivatePool pool(threads);
    pool.run([&] {
      ThreeWaySolver s = make_solver(turn, ranges);
      run_solver_iterations(s, 4);
      digests.push_back(accumulator_digest(s));
    });
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);
}

}  // namespace
}  // namespace kv

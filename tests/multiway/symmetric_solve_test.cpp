// A solve with suit symmetry against the same solve without it. The test lives apart
// from the walk tests that compare thread counts: it checks rounding, not threads, and
// its long solve is kept out of the ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "multiway/solver/acc16.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::make_solver;
using test::make_spot;
using test::suit_blind_range;

// A three-way turn spot with one bet size a street, no raises.
Spot small_turn_spot() {
  return make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                   {StreetSettings{{0.5}, {}, 0, true}, StreetSettings{{0.75}, {}, 0, false}});
}

// Suit symmetry with 32-bit rows and suit-blind ranges. Where the two solves part: a
// member deal's subtree and its representative add the same terms in different orders
// (the suit map permutes the hand lists), so a regret that is 0 in exact arithmetic
// comes out as 0 in one and as a residue near 1e-15 in the other; regret matching
// plays a positive residue as a pure action and a non-positive one as the uniform
// fallback. The symmetric solve holds one row for both, the plain one two that then
// part. Until such a residue appears the solves agree bit for bit, and the parted
// entries are only those residues; solved to a small gain, both give the same EVs.
TEST(SolverWalk, SymmetricDealsPartOnlyByRoundingAndReachTheSameEvs) {
  const std::vector<Range> ranges = {suit_blind_range(4, 5), suit_blind_range(5, 5), suit_blind_range(6, 5)};
  // Turn bets with all-in, a river bet: the spot the solves part on at iteration 3.
  const Spot spot = small_turn_spot();
  ThreeWaySolver plain = make_solver(spot, ranges, AccumulatorStorage::F32, false);
  ThreeWaySolver iso = make_solver(spot, ranges, AccumulatorStorage::F32, true);
  ASSERT_TRUE(iso.symmetries.has_value());
  const uint64_t nodes = plain.acc.row_offset.size() - 1;
  const auto row = [](const ThreeWaySolver& s, uint64_t n, uint64_t i) {
    return std::array<float, 2>{s.acc.regrets_f32[s.acc.row_offset[n] + i], s.acc.sums_f32[s.acc.row_offset[n] + i]};
  };
  for (int t = 1; t <= 2; ++t) {
    SCOPED_TRACE("iteration " + std::to_string(t));
    run_solver_iterations(plain, 1);
    run_solver_iterations(iso, 1);
    uint64_t members = 0;
    for (uint64_t n = 0; n < nodes; ++n) {
      if (iso.acc.has_rows(n)) {
        // Every row the symmetric solve holds is the plain solve's row, bit for bit.
        ASSERT_EQ(iso.acc.row_len(n), plain.acc.row_len(n));
        for (uint64_t i = 0; i < iso.acc.row_len(n); ++i) ASSERT_EQ(row(iso, n, i), row(plain, n, i)) << n;
        continue;
      }
      if (!iso.is_member(n) || !plain.acc.has_rows(n)) continue;
      // The plain solve's member rows against their images: equal but for residues.
      auto map = image_row_map(iso, n);
      ASSERT_TRUE(map) << map.error();
      const uint64_t W = map->rows.size(), A = plain.acc.row_len(n) / W;
      for (uint64_t a = 0; a < A; ++a)
        for (uint64_t h = 0; h < W; ++h) {
          const auto x = row(plain, n, a * W + h), y = row(plain, map->image, a * W + map->rows[h]);
          EXPECT_EQ(x[1], y[1]) << n;
          if (x[0] != y[0]) {
            EXPECT_LT(std::max(std::fabs(x[0]), std::fabs(y[0])), 1e-12f) << n << " " << x[0];
          }
        }
      ++members;
    }
    EXPECT_GT(members, 100u);
  }
  // They do part: six iterations in, the EVs differ.
  run_solver_iterations(plain, 4);
  run_solver_iterations(iso, 4);
  EXPECT_NE(player_root_evs(plain), player_root_evs(iso));
  // Solved to a worst gain under 0.05 % of the pot, the EVs agree within 0.01 % of it.
  const double pot = spot.pot;
  const auto solve = [](ThreeWaySolver& s) {
    for (int k = 0; k < 40; ++k) {
      run_solver_iterations(s, 50);
      const std::vector<double> g = solver_root_gains(s).gains;
      if (*std::max_element(g.begin(), g.end()) < 0.05) return true;
    }
    return false;
  };
  ASSERT_TRUE(solve(plain));
  ASSERT_TRUE(solve(iso));
  const std::vector<double> a = player_root_evs(plain), b = player_root_evs(iso);
  ASSERT_EQ(a.size(), 3u);
  for (int p = 0; p < 3; ++p) EXPECT_NEAR(a[p], b[p], 1e-4 * pot) << "seat " << p;
}

}  // namespace
}  // namespace kv

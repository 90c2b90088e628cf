// Side-pot layers against hand-computed cases, and a brute-force oracle: every
// chip ends in a layer that exactly the live seats who matched it can win.
#include "multiway/tree/pot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kv {
namespace {

using Layers = std::vector<PotLayer>;

TEST(PotLayers, HandComputedCases) {
  struct Case {
    const char* what;
    uint64_t players;
    double pot;
    std::array<double, 3> c;
    uint8_t folded;
    Layers want;
  };
  const std::vector<Case> cases = {
      {"checked down", 3, 30, {0, 0, 0}, 0, {{30, 7}}},
      {"checked down, seat folded before", 3, 30, {0, 0, 0}, 2, {{30, 5}}},
      {"turn all-in call, third folded", 3, 30, {120, 60, 20}, 4, {{90, 3}, {80, 3}, {60, 1}}},
      {"live seat with nothing", 3, 30, {50, 50, 0}, 0, {{30, 7}, {100, 3}}},
      {"fold terminal", 2, 10, {20, 10}, 2, {{30, 1}, {10, 1}}},
      {"levels within 1e-9 merge", 3, 10, {50, 50 + 1e-10, 50}, 0, {{160, 7}}},  // the 1e-10 rides on level 50
      {"short all-in of three", 3, 25, {40, 100, 100}, 0, {{145, 7}, {120, 6}}},
      {"no starting pot, live seat with nothing", 3, 0, {50, 50, 0}, 0, {{100, 3}}},
      {"folded top contributor", 3, 10, {100, 40, 40}, 1, {{190, 6}}},  // unreached level joins the last layer
      {"two players, seat 2 ignored", 2, 10, {10, 10, 999}, 0, {{30, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Layers got = pot_layers(c.players, c.pot, c.c, c.folded);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].amount, c.want[i].amount) << i;
      EXPECT_EQ(got[i].eligible, c.want[i].eligible) << i;
    }
  }
}

// Oracle: split chip by chip (contributions are whole numbers here). Chip number j
// of a seat (j = 1, 2, ...) belongs to level j; the winners of level j are the live
// seats that put in at least j chips; chips of levels no live seat reached go to the
// highest level with winners below them. Layers must give each seat set the same
// chips in total.
TEST(PotLayers, ChipByChipOracle) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 4000; ++iter) {
    const uint64_t players = 2 + rng() % 2;
    std::array<double, 3> c{};
    for (uint64_t k = 0; k < players; ++k) c[k] = static_cast<double>(rng() % 5 == 0 ? 0 : rng() % 40);
    uint8_t folded = static_cast<uint8_t>(rng() % 8);
    uint8_t live = 0;
    for (uint64_t k = 0; k < players; ++k) {
      if (!(folded & (1u << k))) live |= static_cast<uint8_t>(1u << k);
    }
    if (live == 0) continue;
    const double pot = static_cast<double>(rng() % 3 == 0 ? 0 : rng() % 50);
    const Layers layers = pot_layers(players, pot, c, folded);

    double total = pot;
    for (uint64_t k = 0; k < players; ++k) total += c[k];
    double sum = 0;
    for (const auto& l : layers) {
      sum += l.amount;
      EXPECT_NE(l.eligible, 0);
      EXPECT_EQ(l.eligible & ~live, 0);
    }
    ASSERT_EQ(sum, total);

    // Per eligible set, chips the oracle gives it.
    std::array<double, 8> want{};
    double carry = 0;
    uint8_t last = 0;
    double top = 0;
    for (uint64_t k = 0; k < players; ++k) top = std::max(top, c[k]);
    for (int j = 1; j <= static_cast<int>(top); ++j) {
      double chips = 0;
      uint8_t winners = 0;
      for (uint64_t k = 0; k < players; ++k) {
        if (c[k] >= j) {
          chips += 1;
          if (live & (1u << k)) winners |= static_cast<uint8_t>(1u << k);
        }
      }
      if (winners) {
        want[winners] += chips + carry;
        carry = 0;
        last = winners;
      } else if (last) {
        want[last] += chips;
      } else {
        carry += chips;
      }
    }
    // The starting pot: shared by all live seats when a live seat is below every
    // level, else by the winners of the first level.
    double lowest = 1e300;
    for (uint64_t k = 0; k < players; ++k) {
      if (c[k] > 0) lowest = std::min(lowest, c[k]);
    }
    bool below = lowest == 1e300;
    for (uint64_t k = 0; k < players; ++k) {
      if ((live & (1u << k)) && c[k] < lowest) below = true;
    }
    if (pot > 0 || lowest == 1e300) {
      if (below) {
        want[live] += pot;
      } else {
        uint8_t first = 0;
        for (uint64_t k = 0; k < players; ++k) {
          if ((live & (1u << k)) && c[k] >= lowest) first |= static_cast<uint8_t>(1u << k);
        }
        want[first] += pot;
      }
    }
    if (carry > 0) want[live] += carry;
    std::array<double, 8> got{};
    for (const auto& l : layers) got[l.eligible] += l.amount;
    for (int m = 0; m < 8; ++m) ASSERT_EQ(got[m], want[m]) << "set " << m << " iter " << iter;
  }
}

}  // namespace
}  // namespace kv

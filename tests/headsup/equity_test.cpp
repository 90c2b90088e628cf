#include "headsup/analysis/equity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth/rank_tables.h"
#include "headsup/fixtures.h"
#include "headsup/tree/line_tree.h"

namespace kv {
namespace {

Range random_range(std::mt19937& rng, double p) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Range r;
  for (double& w : r) w = u(rng) < p ? 0.1 + u(rng) : 0.0;
  return r;
}

// Every street checked through: each decision has the one action check, so a
// player's reach at a node is the root weights with the hands holding a dealt card
// removed.
const std::vector<Line> CHECK_DOWN = {{0, 0, 0, 0, 0, 0}};

DepthSolver check_down_solver(const char* board, const Range& oop, const Range& ip, bool iso = false,
                              std::optional<uint64_t> truncate_at = std::nullopt) {
  return make_solver(board, CHECK_DOWN, oop, ip, {.iso = iso, .pot = 10, .cap = 100, .truncate_at = truncate_at});
}

std::vector<double> reach_at(const DepthSolver& s, uint64_t node, uint8_t p) {
  std::vector<double> r = s.hands()[p].weights;
  const CardMask dealt = s.tree().dealt_mask(node);
  for (std::size_t h = 0; h < r.size(); ++h) {
    if (s.hands()[p].hand_mask(h) & dealt) r[h] = 0.0;
  }
  return r;
}

// Pairwise enumeration: for every runout completing `seen`, every own hand against
// every opponent hand that shares no card with it or the runout.
std::vector<double> brute_equity(const HandList& own, std::span<const double> own_reach, const HandList& opp,
                                 std::span<const double> opp_reach, std::vector<Card> seen) {
  const CardMask seen_mask = card_mask(seen);
  std::vector<Card> unseen;
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    if (!(seen_mask & card_bit(static_cast<Card>(c)))) unseen.push_back(static_cast<Card>(c));
  }
  std::vector<std::vector<Card>> runouts;
  const std::size_t m = 5 - seen.size();
  if (m == 0) runouts.push_back({});
  if (m == 1) {
    for (Card a : unseen) runouts.push_back({a});
  }
  if (m == 2) {
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      for (std::size_t j = i + 1; j < unseen.size(); ++j) runouts.push_back({unseen[i], unseen[j]});
    }
  }
  std::vector<double> S(own.size(), 0.0), W(own.size(), 0.0);
  std::vector<HandRank> ro(own.size()), rp(opp.size());
  for (const auto& extra : runouts) {
    std::array<Card, 5> b{};
    std::copy(seen.begin(), seen.end(), b.begin());
    std::copy(extra.begin(), extra.end(), b.begin() + static_cast<std::ptrdiff_t>(seen.size()));
    const CardMask bm = card_mask(b);
    for (std::size_t h = 0; h < own.size(); ++h) {
      ro[h] = (own.hand_mask(h) & bm) ? 0 : evaluate_seven(own.cards[h][0], own.cards[h][1], b);
    }
    for (std::size_t j = 0; j < opp.size(); ++j) {
      rp[j] = (opp.hand_mask(j) & bm) ? 0 : evaluate_seven(opp.cards[j][0], opp.cards[j][1], b);
    }
    for (std::size_t h = 0; h < own.size(); ++h) {
      if (ro[h] == 0) continue;
      for (std::size_t j = 0; j < opp.size(); ++j) {
        if (rp[j] == 0 || (own.hand_mask(h) & opp.hand_mask(j))) continue;
        const double w = static_cast<float>(opp_reach[j]);  // the query narrows reach to single
        W[h] += w;
        S[h] += ro[h] > rp[j] ? w : ro[h] == rp[j] ? w / 2 : 0.0;
      }
    }
  }
  std::vector<double> out(own.size());
  for (std::size_t h = 0; h < own.size(); ++h) {
    out[h] = (own_reach[h] > 0 && W[h] > 1e-12) ? S[h] / W[h] : std::nan("");
  }
  return out;
}

void expect_equities(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t h = 0; h < want.size(); ++h) {
    if (std::isnan(want[h])) {
      EXPECT_TRUE(std::isnan(got[h])) << what << " hand " << h;
    } else {
      ASSERT_NEAR(got[h], want[h], 1e-6) << what << " hand " << h;
    }
  }
}

TEST(HandEquities, FullRangeRiverMatchesPairwiseEnumeration) {
  DepthSolver s = check_down_solver("Kd9s5c3h2d", full_range(), full_range());
  ASSERT_EQ(s.rank_rows().size(), 1u);
  double weighted = 0, weight = 0;
  for (uint8_t p = 0; p < 2; ++p) {
    auto eq = hand_equities(s, 0, p);
    ASSERT_TRUE(eq.has_value()) << eq.error();
    const auto own_reach = reach_at(s, 0, p), opp_reach = reach_at(s, 0, 1 - p);
    expect_equities(*eq, brute_equity(s.hands()[p], own_reach, s.hands()[1 - p], opp_reach, board_of("Kd9s5c3h2d")),
                    "river");
    if (p == 0) {
      // Symmetric ranges: every pair's shares add up to 1, so the reach-weighted
      // average equity is one half (every hand faces the same 990 unblocked hands,
      // so the weights are all equal).
      for (double e : *eq) {
        weighted += e;
        weight += 1;
      }
    }
  }
  EXPECT_NEAR(weighted / weight, 0.5, 1e-9);
}

TEST(HandEquities, TurnTreePoolsEveryRiverAndSymmetricRangesSplitEvenly) {
  std::mt19937 rng(5);
  const Range r = random_range(rng, 0.5);
  DepthSolver s = check_down_solver("Qs8h5d2c", r, r);
  // Every river has a showdown, so construction already built all 48 rows.
  ASSERT_EQ(s.rank_rows().size(), 48u);
  ensure_all_runout_tables(s);
  EXPECT_EQ(s.rank_rows().size(), 48u);
  ASSERT_EQ(s.strength_orders().size(), 48u);

  auto eq = calc_equity_values(s, 0, 0);
  ASSERT_TRUE(eq.has_value()) << eq.error();
  const auto reach = reach_at(s, 0, 0);
  expect_equities(*eq, brute_equity(s.hands()[0], reach, s.hands()[1], reach_at(s, 0, 1), board_of("Qs8h5d2c")),
                  "turn root");

  // Weighted by own reach times unblocked opponent reach summed over the rivers,
  // the equities of identical ranges average exactly one half.
  double num = 0, den = 0;
  for (std::size_t h = 0; h < s.hands()[0].size(); ++h) {
    double w = 0;
    for (unsigned c = 0; c < NUM_CARDS; ++c) {
      const CardMask river = card_bit(static_cast<Card>(c));
      if ((river & s.tree().board_mask()) || (s.hands()[0].hand_mask(h) & river)) continue;
      for (std::size_t j = 0; j < s.hands()[1].size(); ++j) {
        if ((s.hands()[1].hand_mask(j) & (river | s.hands()[0].hand_mask(h))) == 0) {
          w += static_cast<float>(s.hands()[1].weights[j]);
        }
      }
    }
    num += reach[h] * w * (*eq)[h];
    den += reach[h] * w;
  }
  EXPECT_NEAR(num / den, 0.5, 1e-7);

  // A river node below the deal pools the one runout of its dealt card; hands
  // holding that card have no reach there and get NaN.
  uint64_t chance = 0;
  while (!s.tree().is_chance(chance)) ++chance;
  for (const std::size_t slot : {std::size_t{0}, std::size_t{17}, std::size_t{47}}) {
    const uint64_t child = s.tree().child(chance, slot);
    const Card river = s.tree().dealt_card(chance, slot);
    auto at = hand_equities(s, child, 1);
    ASSERT_TRUE(at.has_value()) << at.error();
    std::vector<Card> five = board_of("Qs8h5d2c");
    five.push_back(river);
    expect_equities(*at, brute_equity(s.hands()[1], reach_at(s, child, 1), s.hands()[0], reach_at(s, child, 0), five),
                    "river child");
    for (std::size_t h = 0; h < s.hands()[1].size(); ++h) {
      if (s.hands()[1].hand_mask(h) & card_bit(river)) {
        EXPECT_TRUE(std::isnan((*at)[h]));
      }
    }
  }
}

TEST(HandEquities, LazyFlopTreeNeedsEveryRunoutFirst) {
  std::mt19937 rng(17);
  DepthSolver s = check_down_solver("Jh7c3s", random_range(rng, 0.02), random_range(rng, 0.02), false, 1);
  ASSERT_TRUE(s.tree().lazy() != nullptr);
  ASSERT_TRUE(s.rank_rows().empty());  // no showdown is built yet
  auto eq = hand_equities(s, 0, 0);
  ASSERT_FALSE(eq.has_value());
  EXPECT_EQ(eq.error(), "no rank tables reachable from this node");

  // A few runouts, one listed twice, one listed again later.
  const auto c = [](const char* t) { return card_mask(parse_board(t).value()); };
  const std::vector<CardMask> some{c("2c2d"), c("AsKs"), c("2c2d"), c("Td9d")};
  build_rank_tables(s, some);
  ASSERT_EQ(s.rank_rows().size(), 3u);
  EXPECT_EQ(s.rank_tables().at(c("2c2d")), 0u);
  EXPECT_EQ(s.rank_tables().at(c("AsKs")), 1u);
  EXPECT_EQ(s.rank_tables().at(c("Td9d")), 2u);
  eq = hand_equities(s, 0, 0);
  ASSERT_FALSE(eq.has_value());
  EXPECT_EQ(eq.error(), "rank tables cover 3 of the 1176 runouts from this node (ensure_all_runout_tables first)");

  auto full = calc_equity_values(s, 0, 0);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(s.rank_rows().size(), 1176u);
  EXPECT_EQ(s.rank_tables().size(), 1176u);
  EXPECT_EQ(s.strength_orders().size(), 1176u);
  EXPECT_EQ(s.rank_tables().at(c("AsKs")), 1u);  // earlier rows keep their numbers
  ensure_all_runout_tables(s);
  EXPECT_EQ(s.rank_rows().size(), 1176u);

  // Each row holds its runout's rankings and strength orders.
  for (const auto& [mask, row] : s.rank_tables()) {
    if (row % 97 != 0) continue;
    const RankTableRow want = rank_table_row(s.tree().board(), s.hands()[0], s.hands()[1], mask);
    EXPECT_EQ(s.rank_rows()[row][0].strength, want[0].strength);
    EXPECT_EQ(s.rank_rows()[row][1].order, want[1].order);
    ASSERT_EQ(s.strength_orders()[row][1].size(), want[1].order.size());
  }

  for (uint8_t p = 0; p < 2; ++p) {
    auto e = hand_equities(s, 0, p);
    ASSERT_TRUE(e.has_value()) << e.error();
    expect_equities(
        *e, brute_equity(s.hands()[p], reach_at(s, 0, p), s.hands()[1 - p], reach_at(s, 0, 1 - p), board_of("Jh7c3s")),
        "flop root");
  }
}

TEST(HandEquities, NaNWithoutOwnReachOrComparableOpponent) {
  Range oop{}, ip{};
  const auto combo = [](const char* t) {
    const auto c = parse_board(t).value();
    return combo_index(c[0], c[1]);
  };
  oop[combo("AhKd")] = 1;
  oop[combo("QcQd")] = 1;
  oop[combo("6s4s")] = 1;
  ip[combo("AhKh")] = 1;
  DepthSolver s = check_down_solver("Kc9s5c3h2d", oop, ip);
  const uint64_t qq = s.hands()[0].hand_of(combo("QcQd"));
  std::vector<double> own = reach_at(s, 0, 0);
  own[qq] = 0.0;  // QQ folded earlier
  auto eq = hand_equities_from_reach(s, 0, 0, reach_at(s, 0, 1), own);
  ASSERT_TRUE(eq.has_value()) << eq.error();
  EXPECT_TRUE(std::isnan((*eq)[s.hands()[0].hand_of(combo("AhKd"))]));  // every opponent hand blocked
  EXPECT_TRUE(std::isnan((*eq)[qq]));                                   // no own reach
  EXPECT_EQ((*eq)[s.hands()[0].hand_of(combo("6s4s"))], 1.0);           // straight beats a pair
  // The same through the query's own reach: QQ has reach there.
  eq = hand_equities(s, 0, 0);
  ASSERT_TRUE(eq.has_value()) << eq.error();
  EXPECT_FALSE(std::isnan((*eq)[qq]));
}

TEST(HandEquities, IsomorphicRiverNodesAnswerThroughTheirRepresentative) {
  // Four hearts on the turn: clubs, diamonds and spades are interchangeable, so most
  // river deals are members of another deal's class.
  DepthSolver s = check_down_solver("AhKh7h2h", full_range(), full_range(), true);
  ASSERT_FALSE(s.iso_classes().empty());
  uint64_t chance = 0;
  while (!s.tree().is_chance(chance)) ++chance;
  int members = 0;
  for (std::size_t slot = 0; slot < s.tree().num_children(chance); slot += 5) {
    const uint64_t child = s.tree().child(chance, slot);
    members += s.iso_member()[child];
    const Card river = s.tree().dealt_card(chance, slot);
    std::vector<Card> five = board_of("AhKh7h2h");
    five.push_back(river);
    auto at = hand_equities(s, child, 0);  // the analysis layer's representative and reach
    ASSERT_TRUE(at.has_value()) << at.error();
    expect_equities(*at, brute_equity(s.hands()[0], reach_at(s, child, 0), s.hands()[1], reach_at(s, child, 1), five),
                    "member river");
  }
  EXPECT_GT(members, 0);
}

}  // namespace
}  // namespace kv

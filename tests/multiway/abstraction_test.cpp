// Card abstraction: dense renumbering, river strength and percentile buckets, turn
// histograms against a counting oracle, deterministic k-means and turn maps.
#include "multiway/tree/abstraction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/eval.h"
#include "common/fatal.h"
#include "multiway/showdown/showdown.h"

namespace kv {
namespace {

// Dereferences the parse result unchecked, so every text passed here must be a card that parses.
Card C(const char* t) { return *parse_card(t); }

// A hand list of the given combinations and weights (no board filtering).
HandList make_list(const std::vector<ComboIndex>& combos, const std::vector<double>& weights) {
  // Fills the parallel arrays and the combo-to-slot position map in one pass, so weights must be
  // at least as long as combos.
  HandList h;
  for (std::size_t i = 0; i < combos.size(); ++i) {
    h.combos.push_back(combos[i]);
    h.cards.push_back(combo_cards(combos[i]));
    h.weights.push_back(weights[i]);
    h.position[combos[i]] = i;
  }
  return h;
}

TEST(CardAbstraction, CountBuckets) {
  std::vector<uint32_t> ids = {0, 5, 9, 9};
  EXPECT_EQ(count_buckets(ids), 3u);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 2}));
  // Renumbering follows value order, not first appearance: 3 becomes 0, 7 becomes 1 and 100
  // becomes 2.
  ids = {7, 3, 7, 100, 3};
  EXPECT_EQ(count_buckets(ids), 3u);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 0, 1, 2, 0}));
  ids.clear();
  // An empty list still reports one bucket and stays empty.
  EXPECT_EQ(count_buckets(ids), 1u);
  EXPECT_TRUE(ids.empty());
}

TEST(CardAbstraction, RiverBucketsFromGroups) {
  std::vector<uint32_t> groups(NUM_COMBOS, NO_STRENGTH_GROUP);
  struct Case {
    const char* what;
    std::vector<uint32_t> hand_groups;  // per hand; NO_STRENGTH_GROUP: blocked
    std::vector<double> weights;
    uint64_t k;
    std::vector<uint32_t> ids;
    uint64_t count;
  };
  const uint32_t B = NO_STRENGTH_GROUP;
  // The expected ids fit this rule: each group's weight midpoint is scaled by k over the total
  // weight and floored, and the result is renumbered densely. For "four equal", sorted groups
  // 1,2,3,4 have midpoints 0.5,1.5,2.5,3.5; times 2/4 these are 0.25,0.75,1.25,1.75, which floor
  // to 0,0,1,1. With k 0 the ids are the strength groups renumbered, and blocked hands share id 0.
  const std::vector<Case> cases = {
      {"midpoints 0.375 1.125 2.25", {10, 20, 30}, {1, 1, 2}, 3, {0, 1, 2}, 3},
      {"four equal", {4, 1, 3, 2}, {1, 1, 1, 1}, 2, {1, 0, 1, 0}, 2},
      {"one group", {7, 7, 7}, {1, 2, 3}, 4, {0, 0, 0}, 1},
      {"strength", {B, 5, 9, 9}, {1, 1, 1, 1}, 0, {0, 1, 2, 2}, 3},
      {"strength with group 0", {B, 0, 9}, {1, 1, 1}, 0, {0, 0, 1}, 2},
      {"percentile, blocked joins lowest", {B, 30, 10}, {5, 1, 1}, 2, {0, 1, 0}, 2},
      {"heavy weak group", {1, 2, 3}, {10, 1, 1}, 3, {0, 1, 1}, 2},  // raw 1 (1.25), 2 (2.625), 2 (2.875)
      {"k above groups", {1, 2}, {1, 1}, 10, {0, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ComboIndex> combos;
    for (std::size_t h = 0; h < c.hand_groups.size(); ++h) {
      // Combos from 100 up stand in for the hands. Groups left over from a longer earlier case sit
      // on combos outside this list and are never read.
      combos.push_back(100 + h);
      groups[100 + h] = c.hand_groups[h];
    }
    const BucketMap m = river_buckets(groups, make_list(combos, c.weights), c.k);
    EXPECT_EQ(m.ids, c.ids);
    EXPECT_EQ(m.count, c.count);
  }
}

TEST(CardAbstraction, StrengthGroupsMatchRiverRanking) {
  const std::vector<std::vector<const char*>> boards = {
      {"2c", "7d", "Kh", "9s", "3c"}, {"Ts", "Js", "Qs", "Ks", "As"}, {"5h", "5d", "5c", "9h", "9c"}};
  for (const auto& b : boards) {
    std::vector<Card> board;
    for (const char* t : b) board.push_back(C(t));
    const auto groups = strength_groups(board);
    const RiverRanking r = river_ranking(board);
    EXPECT_EQ(groups, r.group_of);
    std::size_t live = 0;
    for (uint32_t g : groups) live += g != NO_STRENGTH_GROUP;
    // The 47 cards off the board give 47·46/2 = 1081 combinations.
    EXPECT_EQ(live, 1081u);
  }
}

// On a royal flush board every live hand plays the board and ties. With 0 weaker and 1081 equal,
// (0 + 1080/2)/1080 = 0.5 exactly.
TEST(CardAbstraction, PercentilesMeanPositions) {
  std::vector<Card> royal = {C("Ts"), C("Js"), C("Qs"), C("Ks"), C("As")};
  const auto p = river_strength_percentiles(royal);
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto cards = combo_cards(i);
    const bool blocked = std::find(royal.begin(), royal.end(), cards[0]) != royal.end() ||
                         std::find(royal.begin(), royal.end(), cards[1]) != royal.end();
    if (blocked) {
      ASSERT_TRUE(std::isnan(p[i]));
    }
    if (!blocked) {
      ASSERT_EQ(p[i], 0.5f);
    }
  }
  // Oracle by counting: (weaker + (equal - 1) / 2) / 1080.
  const std::vector<Card> board = {C("2c"), C("7d"), C("Kh"), C("9s"), C("3c")};
  const auto q = river_strength_percentiles(board);
  std::vector<std::pair<ComboIndex, HandRank>> ranks;
  const std::array<Card, 5> b5 = {board[0], board[1], board[2], board[3], board[4]};
  CardMask mask = card_mask(board);
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto cards = combo_cards(i);
    if (mask & combo_mask(i)) continue;
    ranks.emplace_back(i, evaluate_seven(cards[0], cards[1], b5));
  }
  float lo = 1, hi = 0;
  for (const auto& [i, r] : ranks) {
    double weaker = 0, equal = 0;
    for (const auto& [j, s] : ranks) {
      weaker += s < r;
      equal += s == r;
    }
    // Equal counts the hand itself, hence equal − 1. The denominator 1080 is the other live hands.
    ASSERT_EQ(q[i], static_cast<float>((weaker + (equal - 1) * 0.5) / 1080.0)) << i;
    lo = std::min(lo, q[i]);
    hi = std::max(hi, q[i]);
  }
  EXPECT_GE(lo, 0.0f);
  EXPECT_LE(hi, 1.0f);
}

TEST(CardAbstraction, TurnHistogramsAgainstOracle) {
  const std::vector<Card> board = {C("2c"), C("7d"), C("Kh"), C("9s")};
  const std::vector<ComboIndex> combos = {combo_index(C("Ac"), C("Ad")), combo_index(C("3h"), C("4h")),
                                          combo_index(C("Kc"), C("Kd")), combo_index(C("8c"), C("Tc")),
                                          combo_index(C("2c"), C("3d"))};  // last one holds a board card
  const uint64_t bins = 20;
  const auto hist = turn_histograms(combos, board, bins);
  ASSERT_EQ(hist.size(), combos.size());
  for (std::size_t c = 0; c < combos.size(); ++c) {
    SCOPED_TRACE(c);
    const auto hole = combo_cards(combos[c]);
    std::vector<double> counts(bins, 0);
    double total = 0;
    // A live combo sees 46 rivers. The blocked combo shares 2c with the board, so only 47 cards
    // are skipped for it.
    for (unsigned r = 0; r < 52; ++r) {
      const Card rc = static_cast<Card>(r);
      if (std::find(board.begin(), board.end(), rc) != board.end() || rc == hole[0] || rc == hole[1]) continue;
      const std::vector<Card> full = {board[0], board[1], board[2], board[3], rc};
      const float x = river_strength_percentiles(full)[combos[c]];
      const double scaled = std::floor(static_cast<double>(x) * bins);
      // A NaN percentile from a blocked hand, or a negative one, goes to bin 0. The clamp keeps x
      // = 1.0, which scales to 20, in bin 19.
      const std::size_t bin = std::isnan(scaled) || scaled < 0 ? 0 : std::min<std::size_t>(bins - 1, scaled);
      counts[bin] += 1;
      total += 1;
    }
    double acc = 0;
    for (std::size_t t = 0; t < bins; ++t) {
      acc += counts[t] / total;
      // Exact equality holds only if the histogram adds counts/total in the same bin order as this
      // loop.
      ASSERT_EQ(hist[c][t], acc) << t;
      if (t > 0) {
        ASSERT_GE(hist[c][t], hist[c][t - 1]);
      }
    }
    EXPECT_NEAR(hist[c][bins - 1], 1.0, 1e-12);
  }
  // Aces rarely fall below the middle; a blocked combination lands in bin 0 throughout.
  EXPECT_LT(hist[0][9], 0.1);
  EXPECT_EQ(hist[4][0], 1.0);
}

TEST(CardAbstraction, KMeans) {
  // Three clumps on a line, weights favouring the last point.
  std::vector<std::vector<double>> pts;
  std::vector<double> w;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 5; ++i) {
      // Point c·5+i sits at c·10 + i·0.1 with weight 1+i. Points 4, 9 and 14 tie at weight 5.
      pts.push_back({c * 10.0 + i * 0.1, 1.0});
      w.push_back(1.0 + i);
    }
  }
  const auto a = kmeans_buckets(pts, w, 3);
  EXPECT_EQ(a, kmeans_buckets(pts, w, 3));  // fixed seed: same result every call
  for (int c = 0; c < 3; ++c) {
    for (int i = 1; i < 5; ++i) EXPECT_EQ(a[c * 5 + i], a[c * 5]);
  }
  EXPECT_NE(a[0], a[5]);
  EXPECT_NE(a[5], a[10]);
  EXPECT_NE(a[0], a[10]);
  // The first centre is the heaviest point, the last of equal weights: point 14.
  EXPECT_EQ(a[14], 0u);
  // All points equal: T is 0 after the first centre, one cluster.
  const std::vector<std::vector<double>> same(6, {0.25, 0.5});
  // Six identical points leave no distance once the first centre is chosen, so all of them share
  // cluster 0 even with k 4.
  EXPECT_EQ(kmeans_buckets(same, std::vector<double>(6, 1.0), 4), std::vector<uint32_t>(6, 0));
  // k = 1: everything in cluster 0.
  EXPECT_EQ(kmeans_buckets(pts, w, 1), std::vector<uint32_t>(15, 0));
  // Throw mode turns internal errors into catchable exceptions. The cases are empty points, and 3
  // weights for 15 points.
  set_internal_error_mode(InternalErrorMode::Throw);
  EXPECT_THROW(kmeans_buckets({}, w, 2), InternalError);
  EXPECT_THROW(kmeans_buckets(pts, std::vector<double>(3, 1.0), 2), InternalError);
}

TEST(CardAbstraction, TurnBucketMaps) {
  const std::vector<Card> flop = {C("2c"), C("7d"), C("Kh")};
  const std::vector<Card> turn = {C("2c"), C("7d"), C("Kh"), C("9s")};
  Range r{};
  // A modest range: every pair and every suited ace, with varied weights.
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto cards = combo_cards(i);
    const bool pair = card_rank(cards[0]) == card_rank(cards[1]);
    const bool suited_ace = card_suit(cards[0]) == card_suit(cards[1]) && card_rank(cards[1]) == 12;
    // Weights cycle through 0.25, 0.5, 0.75 and 1.0 by combo index.
    if (pair || suited_ace) r[i] = 0.25 + static_cast<double>(i % 4) * 0.25;
  }
  // Built on the flop, so the list includes hands that hold the turn card 9s.
  const HandList hands = build_hand_list(r, flop);
  ASSERT_GT(hands.size(), 20u);

  // k at least the hand count: identity.
  const BucketMap id = turn_bucket_map(hands, turn, hands.size(), DEFAULT_HISTOGRAM_BINS);
  EXPECT_EQ(id.count, hands.size());
  for (std::size_t h = 0; h < hands.size(); ++h) EXPECT_EQ(id.ids[h], h);

  const BucketMap m = turn_bucket_map(hands, turn, 6, DEFAULT_HISTOGRAM_BINS);
  // Two calls must agree, so the clustering is deterministic.
  EXPECT_EQ(m, turn_bucket_map(hands, turn, 6, DEFAULT_HISTOGRAM_BINS));
  EXPECT_GE(m.count, 2u);
  EXPECT_LE(m.count, 6u);
  // Every id below count must occur, so the ids stay dense.
  std::vector<bool> used(m.count, false);
  for (uint32_t b : m.ids) {
    ASSERT_LT(b, m.count);
    used[b] = true;
  }
  for (bool u : used) EXPECT_TRUE(u);
  // Hands holding the turn card share the bucket of the first live hand.
  std::size_t first_live = hands.size();
  std::size_t blocked = 0;
  for (std::size_t h = 0; h < hands.size(); ++h) {
    const bool b = (hands.hand_mask(h) & card_bit(C("9s"))) != 0;
    // The first hand not holding 9s is the reference for the blocked hands.
    if (!b && first_live == hands.size()) first_live = h;
  }
  for (std::size_t h = 0; h < hands.size(); ++h) {
    if (hands.hand_mask(h) & card_bit(C("9s"))) {
      ++blocked;
      EXPECT_EQ(m.ids[h], m.ids[first_live]);
    }
  }
  EXPECT_GT(blocked, 0u);
  // Same strength class on every river (sets of nines vs. nothing) ends apart:
  // aces and deuces differ.
  EXPECT_NE(m.ids[hands.hand_of(combo_index(C("Ac"), C("Ad")))], m.ids[hands.hand_of(combo_index(C("3c"), C("3d")))]);
}

TEST(CardAbstraction, RiverBucketMapOnBoard) {
  const std::vector<Card> board = {C("2c"), C("7d"), C("Kh"), C("9s"), C("3c")};
  Range r;
  r.fill(1.0);
  const HandList hands = build_hand_list(r, {board.begin(), board.begin() + 3});
  const BucketMap strength = river_bucket_map(hands, board, 0);
  // A k of 0 gives pure strength buckets; a k of 5 yields exactly five.
  const BucketMap k5 = river_bucket_map(hands, board, 5);
  EXPECT_EQ(k5.count, 5u);
  // Coarser buckets never split a strength bucket, and keep the strength order.
  for (std::size_t a = 0; a < hands.size(); ++a) {
    // The stride of 37 samples about one pair in 37 to keep the quadratic check short.
    for (std::size_t b = a + 1; b < hands.size(); b += 37) {
      if (strength.ids[a] < strength.ids[b]) {
        ASSERT_LE(k5.ids[a], k5.ids[b]);
      }
      if (strength.ids[a] == strength.ids[b]) {
        ASSERT_EQ(k5.ids[a], k5.ids[b]);
      }
    }
  }
  set_internal_error_mode(InternalErrorMode::Throw);
  // A river map needs all five board cards, so a four-card board is refused.
  EXPECT_THROW(river_bucket_map(hands, {board.begin(), board.begin() + 4}, 0), InternalError);
  // Turn histograms need exactly four board cards, so a five-card board is refused.
  EXPECT_THROW(turn_histograms(std::vector<ComboIndex>{1}, board, 20), InternalError);
  // 1326 equals 52·51/2, the number of two-card combinations, so as a zero-based index it is out
  // of range.
  EXPECT_THROW(turn_histograms(std::vector<ComboIndex>{1326}, {board.begin(), board.begin() + 4}, 20), InternalError);
}

}  // namespace
}  // namespace kv

/*
 * Checks the depth solver's terminal-value code against slower references: the pot and rake
 * amounts, fold and showdown payoffs, live opponent-hand lists, unblocked reach and the eight-lane
 * batch kernels. The reference is a brute force that evaluates every own hand against every
 * opponent hand sharing no card. The solver's one-terminal forms, full and live, are held to that
 * reference within a tolerance that scales with the chips and the total reach. The batch kernels
 * are then held to the one-terminal forms: the double-precision lanes bit for bit and the
 * single-precision lanes within tolerance. Ranges and reaches come from seeded generators, so
 * every run is repeatable, and they include zeros, NaN, negatives and subnormals. A live list is
 * built from one reach vector and is only valid for reaches that are zero wherever that vector was
 * not positive.
 */
#include "headsup/depth/terminal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"
#include "headsup/tree/line_tree.h"

namespace kv {
namespace {

// Two-card hands conflict when any card of one equals any card of the other; each pairwise sum
// below skips such pairs.
bool shares_card(std::array<Card, 2> a, std::array<Card, 2> b) {
  return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
}

// A range holding each combination off the board with probability p, random weights.
Range random_range(std::mt19937& rng, double p) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Range r;
  // Each weight is zero with chance 1 - p; otherwise it lies in [0.05, 1.05), so a kept
  // combination never has a near-zero weight.
  for (double& w : r) w = u(rng) < p ? 0.05 + u(rng) : 0.0;
  return r;
}

std::vector<float> random_reach(std::mt19937& rng, std::size_t n, double zero_share) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> r(n);
  // An entry is zero with chance zero_share, otherwise uniform in [0, 2); the values are never
  // negative.
  for (float& x : r) x = u(rng) < zero_share ? 0.0f : static_cast<float>(u(rng) * 2.0);
  return r;
}

// River spot: OOP bets 100 (IP calls or folds) or checks; after a check IP bets 50
// (OOP calls or folds) or checks behind.
const std::vector<Line> RIVER_LINES = {{100, 100}, {100, 0}, {0, 50, 50}, {0, 50, 0}, {0, 0}};

DepthSolver river_solver(const char* board, const Range& oop, const Range& ip) {
  // Builds the solver through the fixture helper with a starting pot of 60.
  return make_solver(board, RIVER_LINES, oop, ip, {.pot = 60});
}

// ---- brute force: every opponent hand against every own hand ----

struct BruteTerminal {
  // True for a fold terminal; when false, the hands are compared at showdown.
  bool fold = false;
  // Seat at the fold node; when it equals the traverser, the traverser loses only its own chips.
  uint8_t folder = 0;
  double pot = 0;  // paid out
  double own = 0;  // traverser's chips
};

std::vector<double> brute_values(const HandList& own, const HandList& opp, std::span<const Card> board,
                                 std::span<const float> reach, const BruteTerminal& t, uint8_t traverser) {
  // The board is copied into a fixed five-card array for evaluate_seven, so callers pass a river
  // board of at most five cards.
  std::array<Card, 5> b{};
  std::copy(board.begin(), board.end(), b.begin());
  std::vector<double> out(own.size(), 0.0);
  for (std::size_t h = 0; h < own.size(); ++h) {
    // The own rank is computed once per hand and reused against every opponent hand.
    const HandRank mine = evaluate_seven(own.cards[h][0], own.cards[h][1], b);
    double sum = 0.0;
    for (std::size_t j = 0; j < opp.size(); ++j) {
      if (shares_card(own.cards[h], opp.cards[j])) continue;
      double pay = 0.0;
      if (t.fold) {
        // A fold payoff is the same for every unblocked opponent hand, so only the count of
        // blocked hands changes it.
        pay = t.folder == traverser ? -t.own : t.pot - t.own;
      } else {
        const HandRank theirs = evaluate_seven(opp.cards[j][0], opp.cards[j][1], b);
        pay = mine > theirs ? t.pot - t.own : mine == theirs ? t.pot / 2 - t.own : -t.own;
      }
      sum += static_cast<double>(reach[j]) * pay;
    }
    out[h] = sum;
  }
  return out;
}

// The rake worked out by hand: matched part of the pot at a fold, all of it at a showdown.
BruteTerminal brute_terminal(const DepthSolver& s, uint64_t n, uint8_t traverser) {
  BruteTerminal t;
  t.fold = s.tree().kind(n) == NodeKind::Fold;
  t.folder = s.tree().player(n);
  const auto c = s.tree().committed(n);
  const double whole = s.tree().starting_pot() + c[0] + c[1];
  double rake = 0.0;
  if (s.rake_fraction() > 0) {
    const double base = t.fold ? s.tree().starting_pot() + 2 * std::min(c[0], c[1]) : whole;
    rake = s.rake_fraction() * base;
    // A NaN cap fails the comparison and is never applied, so it means no cap.
    if (!std::isnan(s.rake_cap()) && rake > s.rake_cap()) rake = s.rake_cap();
  }
  t.pot = whole - rake;
  // Own is the traverser's commitment, before rake and independent of it.
  t.own = c[traverser];
  return t;
}

// Summed in double and used only to scale tolerances, since an output error grows with the reach
// it weights.
double total(std::span<const float> r) {
  double x = 0;
  for (float v : r) x += v;
  return x;
}

// Got may be longer than want; only the first want.size() entries are checked, and the first miss
// stops the test.
void expect_close(std::span<const float> got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t h = 0; h < want.size(); ++h) {
    ASSERT_NEAR(got[h], want[h], tol) << what << " hand " << h;
  }
}

// ---- pot and rake ----

TEST(TerminalAmounts, PotRakeAndPayoffPerUnitReach) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double start, c0, c1;
    bool fold;
    double fraction, cap;
    double pot;  // expected P
  };
  // Worked rows: "fold with both in" has base 10 + 2 x 20 = 50, rake 5, whole 60 and pot 55.
  // "Showdown, capped rake" has rake 2.5 capped to 1, so 50 - 1 = 49.
  const Case cases[] = {
      {"fold, no rake", 10, 5, 0, true, 0, 0, 15},
      {"fold, rake on the matched part", 10, 5, 0, true, 0.05, 3, 14.5},
      {"fold after a bet of 20 into 10", 10, 20, 0, true, 0.1, 100, 29},
      {"showdown, capped rake", 10, 20, 20, false, 0.05, 1, 49},
      {"showdown, rake under the cap", 10, 20, 20, false, 0.05, 5, 47.5},
      {"fraction 0 takes no rake whatever the cap", 10, 20, 20, false, 0, -5, 50},
      {"negative fraction takes no rake", 10, 20, 20, false, -0.1, 5, 50},
      {"NaN fraction takes no rake", 10, 20, 20, false, nan, 5, 50},
      {"NaN cap is no cap", 10, 20, 20, false, 0.1, nan, 45},
      {"fold with both in: matched part raked", 10, 30, 20, true, 0.1, nan, 55},
  };
  for (const Case& c : cases) {
    const TerminalAmounts oop = terminal_amounts(c.start, {c.c0, c.c1}, c.fold, c.fraction, c.cap, 0);
    const TerminalAmounts ip = terminal_amounts(c.start, {c.c0, c.c1}, c.fold, c.fraction, c.cap, 1);
    EXPECT_DOUBLE_EQ(oop.pot, c.pot) << c.name;
    EXPECT_DOUBLE_EQ(ip.pot, c.pot) << c.name;
    // Own is each player's own commitment whether or not rake was taken.
    EXPECT_EQ(oop.own, c.c0) << c.name;
    EXPECT_EQ(ip.own, c.c1) << c.name;
  }
  // Folds: IP folds after OOP put in 5 (pot 10). OOP wins 10 per unit reach, IP loses nothing.
  const TerminalAmounts a0 = terminal_amounts(10, {5, 0}, true, 0, 0, 0);
  const TerminalAmounts a1 = terminal_amounts(10, {5, 0}, true, 0, 0, 1);
  // OOP is the traverser and IP folded, so OOP gets pot - own = 15 - 5 = 10; in the next call IP
  // is both the folder and the traverser and loses its own 0.
  EXPECT_EQ(fold_payoff(a0, 1, 0), 10.0);
  EXPECT_EQ(fold_payoff(a1, 1, 1), 0.0);
  // With rake, the base is 10, so rake is 0.5 under the cap of 3: 14.5 - 5 = 9.5.
  EXPECT_EQ(fold_payoff(terminal_amounts(10, {5, 0}, true, 0.05, 3, 0), 1, 0), 9.5);
  // Showdown with rake: a win pays 29, a tie 4.5, a loss -20.
  const TerminalAmounts sd = terminal_amounts(10, {20, 20}, false, 0.05, 1, 0);
  EXPECT_EQ(sd.pot - sd.own, 29.0);
  EXPECT_EQ(sd.pot / 2 - sd.own, 4.5);
}

// ---- single-terminal forms against brute force ----

class RiverSpots : public ::testing::TestWithParam<const char*> {};

TEST_P(RiverSpots, TerminalValuesMatchBruteForceWithAndWithoutRake) {
  // Seeds from the board text, so each board gets its own repeatable ranges and reaches; the mask
  // keeps the seed within 32 bits.
  std::mt19937 rng(std::hash<std::string>{}(GetParam()) & 0xFFFFFFFFu);
  DepthSolver s = river_solver(GetParam(), random_range(rng, 0.25), random_range(rng, 0.25));
  const auto board = s.tree().board();
  struct RakeSetting {
    double fraction, cap;
  };
  const RakeSetting rakes[] = {{0, 0}, {0.05, 3}, {0.1, std::numeric_limits<double>::quiet_NaN()}};
  int terminals = 0;
  for (const RakeSetting& rk : rakes) {
    // Overwrites the solver's rake settings in place; the tree does not change, so the same
    // terminals are revisited under each setting.
    planted(s).rake_fraction = rk.fraction;
    planted(s).rake_cap = rk.cap;
    for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
      if (!s.tree().is_terminal(n)) continue;
      ++terminals;
      for (uint8_t t = 0; t < 2; ++t) {
        const uint8_t o = 1 - t;
        // A new random reach is drawn for every terminal and seat, with about 30 percent of hands
        // at zero reach.
        const std::vector<float> reach = random_reach(rng, s.hands()[o].size(), 0.3);
        const BruteTerminal bt = brute_terminal(s, n, t);
        const std::vector<double> want = brute_values(s.hands()[t], s.hands()[o], board, reach, bt, t);
        // Tolerance is relative to the chip amounts times the total reach, since float
        // accumulation error grows with both.
        const double tol = 2e-7 * (std::abs(bt.pot) + std::abs(bt.own)) * (1.0 + total(reach));

        // Prefilled with -7 so that any hand the function leaves unwritten fails the comparison.
        std::vector<float> full(s.hands()[t].size(), -7.0f);
        // A null live list selects the full form, which walks every opponent hand.
        terminal_node_values(s, n, t, reach, nullptr, full);
        expect_close(full, want, tol, "full form");

        LiveHands live;
        // The live list is built from the same reach that is then passed, as the live form
        // requires.
        live_opponent_hands(live, s.hands()[o], s.rank_rows()[0][o], reach);
        std::vector<float> lv(s.hands()[t].size(), -7.0f);
        terminal_node_values(s, n, t, reach, &live, lv);
        expect_close(lv, want, tol, "live form");
      }
    }
  }
  // Three rake settings times five terminal nodes.
  EXPECT_EQ(terminals, 3 * 5);
}

INSTANTIATE_TEST_SUITE_P(Boards, RiverSpots,
                         ::testing::Values("As7h2c9dKs",    // dry
                                           "8h8d8c8sAh",    // quads on board: many ties
                                           "AsKsQsJsTs",    // royal flush on board: every hand ties
                                           "5c6c7d8h2s",    // straights
                                           "Kh9h4h2dKc"));  // flushes and a pair

TEST(ShowdownPayoffs, EqualRankSplitsAndTheIdenticalCombinationIsRemoved) {
  // Both players hold exactly AhAd, plus hands that tie or lose with it.
  const auto board = board_of("2c7d9hKsQs");
  const auto combo = [](const char* t) {
    const auto c = parse_board(t).value();
    return combo_index(c[0], c[1]);
  };
  Range oop{}, ip{};
  oop[combo("AhAd")] = 1;
  ip[combo("AhAd")] = 1;
  ip[combo("AcAs")] = 1;  // ties AhAd
  ip[combo("3c4c")] = 1;  // loses
  const HandList own = build_hand_list(oop, board), opp = build_hand_list(ip, board);
  const RunoutRanking ro = rank_hands_on_runout(own, board), rp = rank_hands_on_runout(opp, board);
  // Maps each own hand to the opponent hand with the identical combination; here own hand 0 (AhAd)
  // maps to IP's AhAd.
  const SameIndexTable same = same_index_table(own, opp);
  ASSERT_EQ(same[0], opp.hand_of(combo("AhAd")));
  std::vector<float> reach(opp.size(), 0.0f);
  reach[opp.hand_of(combo("AhAd"))] = 100.0f;  // must contribute nothing
  reach[opp.hand_of(combo("AcAs"))] = 2.0f;
  reach[opp.hand_of(combo("3c4c"))] = 3.0f;
  std::vector<float> out(1);
  // Pot 49 and own 20: AcAs ties for 4.5 each and 3c4c loses for 29 each.
  showdown_payoffs(own, ro, opp, rp, same, reach, 49, 20, out);
  // Tie: 2 x (24.5 - 20); win: 3 x 29.
  EXPECT_FLOAT_EQ(out[0], 2 * 4.5f + 3 * 29.0f);
  // AhAd shares cards with IP's AhAd and is skipped, so only AcAs (2) and 3c4c (3) count: 5.
  unblocked_reach(own, opp, reach, out);
  EXPECT_FLOAT_EQ(out[0], 5.0f);
  // hand_equities' call (P = 1, C = 0): the nut hand gets all of its unblocked reach.
  reach[opp.hand_of(combo("AcAs"))] = 0.0f;
  // With AcAs at zero reach, only the win over 3c4c remains: 3 x (1 - 0) = 3.
  showdown_payoffs(own, ro, opp, rp, same, reach, 1, 0, out);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
}

// OOP holds AhKd and IP holds AhQc, so the only pair shares the ace and every terminal must be
// worth exactly zero in both forms.
TEST(TerminalPayoffs, OneOpponentHandSharingACardGivesZero) {
  DepthSolver s = [] {
    Range oop{}, ip{};
    const auto a = board_of("AhKd"), b = board_of("AhQc");
    oop[combo_index(a[0], a[1])] = 1;
    ip[combo_index(b[0], b[1])] = 1;
    return river_solver("2c7d9h3s4s", oop, ip);
  }();
  const std::vector<float> reach{1.0f};
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (!s.tree().is_terminal(n)) continue;
    // Preset to -1 so that a missing write is caught as well as a wrong value.
    std::vector<float> out{-1.0f};
    terminal_node_values(s, n, 0, reach, nullptr, out);
    EXPECT_EQ(out[0], 0.0f) << n;
    LiveHands live;
    live_opponent_hands(live, s.hands()[1], s.rank_rows()[0][1], reach);
    out[0] = -1.0f;
    terminal_node_values(s, n, 0, reach, &live, out);
    EXPECT_EQ(out[0], 0.0f) << n;
  }
}

TEST(LiveOpponentHands, KeepsPositiveReachInStrengthOrderAndRefills) {
  std::mt19937 rng(7);
  const auto board = board_of("Td9c4h2sJd");
  const HandList opp = build_hand_list(random_range(rng, 0.3), board);
  const RunoutRanking rank = rank_hands_on_runout(opp, board);
  LiveHands live;
  // With all-zero reach the lists are empty, but the index still has one NOT_LIVE slot per
  // opponent hand.
  live_opponent_hands(live, opp, rank, std::vector<float>(opp.size(), 0.0f));
  EXPECT_TRUE(live.hands.empty());
  EXPECT_TRUE(live.strengths.empty());
  ASSERT_EQ(live.index.size(), opp.size());
  for (uint16_t x : live.index) EXPECT_EQ(x, NOT_LIVE);

  std::vector<float> reach = random_reach(rng, opp.size(), 0.5);
  // Live means reach > 0; NaN fails that comparison and the negative value at index 1 fails it
  // too.
  reach[0] = std::numeric_limits<float>::quiet_NaN();  // NaN is not live
  reach[1] = -1.0f;
  live_opponent_hands(live, opp, rank, reach);
  std::size_t expected = 0;
  for (std::size_t j = 0; j < opp.size(); ++j) {
    if (reach[j] > 0) {
      ++expected;
      ASSERT_NE(live.index[j], NOT_LIVE);
      EXPECT_EQ(live.hands[live.index[j]], j);
      EXPECT_EQ(live.cards[live.index[j]], opp.cards[j]);
      EXPECT_EQ(live.strengths[live.index[j]], rank.strength[j]);
    } else {
      EXPECT_EQ(live.index[j], NOT_LIVE);
    }
  }
  EXPECT_EQ(live.hands.size(), expected);
  // Live hands come out in ascending strength order.
  EXPECT_TRUE(std::is_sorted(live.strengths.begin(), live.strengths.end()));
}

// The live list is the strength order with every hand of no positive reach left out,
// hand for hand, for lists of every length around the sixteen-hand blocks (full blocks
// and tails) and reaches holding NaN, negative values, signed zeros and subnormals.
TEST(LiveOpponentHands, ListIsTheOrderFilteredAtEveryLength) {
  std::mt19937 rng(41);
  const auto board = board_of("Qh8c5d3s2h");
  const float odd[] = {0.0f, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::quiet_NaN(), -2.0f, 7.0f};
  LiveHands live;
  // These inclusion chances give hand lists of many lengths, from a few hands up to the full
  // range.
  for (const double p : {0.002, 0.005, 0.01, 0.012, 0.015, 0.02, 0.03, 0.5, 1.0}) {
    const HandList opp = build_hand_list(random_range(rng, p), board);
    const RunoutRanking rank = rank_hands_on_runout(opp, board);
    for (int round = 0; round < 4; ++round) {
      // The zero share grows by 0.25 each round, from none to three quarters of the hands.
      std::vector<float> reach = random_reach(rng, opp.size(), 0.25 * round);
      // Every fifth reach becomes one of the seven odd values, rotated by round so each value
      // lands on different hands.
      for (std::size_t j = 0; j < reach.size(); j += 5) reach[j] = odd[(j / 5 + round) % 7];
      live_opponent_hands(live, opp, rank, reach);
      std::vector<uint16_t> hands;
      // The expected list walks the ranking order and keeps positive reach, so its order is the
      // ranking's order.
      for (const uint32_t j : rank.order) {
        if (reach[j] > 0.0f) hands.push_back(static_cast<uint16_t>(j));
      }
      ASSERT_EQ(live.hands, hands) << opp.size() << " hands, round " << round;
      ASSERT_EQ(live.strengths.size(), hands.size());
      ASSERT_EQ(live.cards.size(), hands.size());
      ASSERT_EQ(live.index.size(), opp.size());
      // Expected inverse map: a live hand's slot in the list, NOT_LIVE for every other hand.
      std::vector<uint16_t> index(opp.size(), NOT_LIVE);
      for (std::size_t k = 0; k < hands.size(); ++k) {
        EXPECT_EQ(live.strengths[k], rank.strength[hands[k]]);
        EXPECT_EQ(live.cards[k], opp.cards[hands[k]]);
        index[hands[k]] = static_cast<uint16_t>(k);
      }
      EXPECT_EQ(live.index, index);
    }
  }
}

// Flop board, so no hand is blocked by runout cards; the only exclusions are card conflicts
// between the two lists.
TEST(UnblockedReach, DoubleFormMatchesPairwiseCount) {
  std::mt19937 rng(11);
  const auto board = board_of("Qh8c3d");
  const HandList own = build_hand_list(random_range(rng, 0.2), board);
  const HandList opp = build_hand_list(random_range(rng, 0.2), board);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> reach(opp.size());
  for (double& x : reach) x = u(rng);
  const std::vector<double> got = unblocked_reach_f64(own, opp, reach);
  std::vector<float> reach32(reach.begin(), reach.end());
  std::vector<float> got32(own.size());
  // The float version gets the same reach rounded to float and is held to a looser 1e-4.
  unblocked_reach(own, opp, reach32, got32);
  for (std::size_t h = 0; h < own.size(); ++h) {
    double want = 0;
    for (std::size_t j = 0; j < opp.size(); ++j) {
      if (!shares_card(own.cards[h], opp.cards[j])) want += reach[j];
    }
    EXPECT_NEAR(got[h], want, 1e-9) << h;
    EXPECT_NEAR(got32[h], want, 1e-4) << h;
  }
}

// ---- eight-lane kernels against the one-terminal forms ----

struct LaneSetup {
  std::vector<float> base;                 // reach the LiveHands were built from
  std::array<std::vector<float>, 8> lane;  // per lane: base x random factor (some 0)
  std::vector<float> packed;               // j * 8 + k over live hands
};

// Hands ranked with strength 0 (holding a runout card) get zero base reach, and the live list is
// built from that base. Each lane is the base times a random factor, or zero with chance 0.2. A
// hand missing from the live list is therefore zero in every lane, so packing only live hands
// loses no reach.
LaneSetup make_lanes(std::mt19937& rng, std::size_t n, LiveHands& live, const HandList& opp,
                     const RunoutRanking& rank) {
  LaneSetup ls;
  ls.base = random_reach(rng, n, 0.25);
  // As the chance walks do: no reach for hands holding a runout card.
  for (std::size_t j = 0; j < n; ++j) {
    if (rank.strength[j] == 0) ls.base[j] = 0.0f;
  }
  live_opponent_hands(live, opp, rank, ls.base);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (auto& v : ls.lane) {
    v.resize(n);
    for (std::size_t j = 0; j < n; ++j) v[j] = u(rng) < 0.2 ? 0.0f : ls.base[j] * static_cast<float>(u(rng));
  }
  ls.packed.resize(live.size() * 8);
  for (std::size_t j = 0; j < live.size(); ++j) {
    // Interleaved layout: the eight lanes of live hand j sit side by side at j * 8 through j * 8 +
    // 7.
    for (std::size_t k = 0; k < 8; ++k) ls.packed[j * 8 + k] = ls.lane[k][live.hands[j]];
  }
  return ls;
}

// Compares bit patterns, so 0 and -0 differ and the match must be exact, not just numerically
// equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BatchKernels, LanesAgreeWithTheOneTerminalForms) {
  std::mt19937 rng(2024);
  const char* boards[] = {"Ac7d7h2s9c", "AsKsQsJsTs", "4h5h6h7d8d"};
  for (const char* bt : boards) {
    const auto board = board_of(bt);
    // Lists built on the turn and ranked on the river: hands holding the river card
    // are blocked. A few combinations sit in both lists so the identical-combination
    // term is exercised.
    const std::span<const Card> turn(board.data(), 4);
    Range ro = random_range(rng, 0.3), rp = random_range(rng, 0.3);
    for (std::size_t i = 0; i < NUM_COMBOS; i += 7) ro[i] = rp[i] = 1.0;
    const HandList own = build_hand_list(ro, turn), opp = build_hand_list(rp, turn);
    const RunoutRanking own_rank = rank_hands_on_runout(own, board), opp_rank = rank_hands_on_runout(opp, board);
    const SameIndexTable same = same_index_table(own, opp);
    // Own-side tables for the kernels: the showdown kernels take the ranked order and the fold
    // kernels take the removal keys.
    const std::vector<RankedHand> order = build_ranked_hands(own_rank, own, same);
    const std::vector<uint64_t> keys = build_removal_keys(own, same);
    const std::size_t H = own.size();

    LiveHands live;
    LaneSetup ls = make_lanes(rng, opp.size(), live, opp, opp_rank);
    // Lane k writes its H values into output row rows[k]; the buffers have ten rows, so rows 6 and
    // 8 must keep their fill.
    const std::array<uint32_t, 8> rows{3, 0, 7, 1, 9, 2, 5, 4};  // row 6 and 8 untouched
    std::array<double, 8> pots{}, owns{};
    std::array<float, 8> pay{};
    for (std::size_t k = 0; k < 8; ++k) {
      // Pots and commitments differ by lane. Pay alternates: odd lanes win pot - own and even
      // lanes lose own. For example, lane 1 pays 97.5 - 10 = 87.5 and lane 2 pays -20.
      pots[k] = 60.0 + 37.5 * static_cast<double>(k);
      owns[k] = 10.0 * static_cast<double>(k % 3);
      pay[k] = static_cast<float>(k % 2 ? pots[k] - owns[k] : -owns[k]);
    }

    // Every buffer is prefilled with -9 to expose writes to the wrong row and rows left unwritten.
    std::vector<float> sd(10 * H, -9.0f), sd32(10 * H, -9.0f), fd(10 * H, -9.0f), fd32(10 * H, -9.0f);
    batch_showdown_values(order, H, live, ls.packed, pots, owns, sd, rows);
    batch_showdown_values_single(order, H, live, ls.packed, pots, owns, sd32, rows);
    batch_fold_values(keys, H, live, ls.packed, pay, fd, rows);
    batch_fold_values_single(keys, H, live, ls.packed, pay, fd32, rows);

    for (std::size_t k = 0; k < 8; ++k) {
      // Start of lane k's row in the output buffers.
      const std::size_t at = std::size_t{rows[k]} * H;
      std::vector<float> one(H), full(H);
      // Double lanes repeat the live one-terminal forms operation for operation.
      live_showdown_payoffs(own, own_rank, live, same, ls.lane[k], pots[k], owns[k], one);
      showdown_payoffs(own, own_rank, opp, opp_rank, same, ls.lane[k], pots[k], owns[k], full);
      const double scale = (pots[k] + owns[k]) * (1.0 + total(ls.lane[k]));
      std::size_t blocked = 0;
      for (std::size_t h = 0; h < H; ++h) {
        ASSERT_TRUE(same_bits(sd[at + h], one[h])) << bt << " lane " << k << " hand " << h;
        EXPECT_NEAR(sd[at + h], full[h], 2e-6 * scale) << bt << " lane " << k << " hand " << h;
        EXPECT_NEAR(sd32[at + h], one[h], 2e-5 * scale) << bt << " lane " << k << " hand " << h;
        // An own hand holding the river card ranks 0 and must come out exactly 0, with no
        // reach-weighted residue.
        if (own_rank.strength[h] == 0) {
          ++blocked;
          EXPECT_EQ(sd[at + h], 0.0f);
          EXPECT_EQ(sd32[at + h], 0.0f);
        }
      }
      // Lists are built on the turn, so some own hands must hold the river card; this keeps the
      // zero check above from passing vacuously.
      EXPECT_GT(blocked, 0u);
      live_unblocked_reach(own, opp, live, ls.lane[k], one);
      unblocked_reach(own, opp, ls.lane[k], full);
      for (std::size_t h = 0; h < H; ++h) {
        // A fold lane is the live unblocked reach times that lane's pay, and must match to the
        // bit.
        ASSERT_TRUE(same_bits(fd[at + h], one[h] * pay[k])) << bt << " lane " << k << " hand " << h;
        EXPECT_NEAR(fd32[at + h], full[h] * pay[k], 2e-5 * scale) << bt << " lane " << k << " hand " << h;
      }
    }
    for (std::size_t h = 0; h < H; ++h) {
      // Only sd row 6 and fd32 row 8 are checked here as untouched.
      EXPECT_EQ(sd[6 * H + h], -9.0f);
      EXPECT_EQ(fd32[8 * H + h], -9.0f);
    }
  }
}

TEST(BatchKernels, ShowdownLanesMatchBruteForce) {
  std::mt19937 rng(99);
  const auto board = board_of("Jc8d8s3h2c");
  const HandList own = build_hand_list(random_range(rng, 0.3), board);
  const HandList opp = build_hand_list(random_range(rng, 0.3), board);
  const RunoutRanking own_rank = rank_hands_on_runout(own, board), opp_rank = rank_hands_on_runout(opp, board);
  const SameIndexTable same = same_index_table(own, opp);
  const std::vector<RankedHand> order = build_ranked_hands(own_rank, own, same);
  const std::size_t H = own.size();
  LiveHands live;
  LaneSetup ls = make_lanes(rng, opp.size(), live, opp, opp_rank);
  // Identity rows, so the eight lanes fill sd32 in order with no spare rows.
  const std::array<uint32_t, 8> rows{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<double, 8> pots{}, owns{};
  for (std::size_t k = 0; k < 8; ++k) {
    // Large pots and commitments stress float accumulation against the double brute force.
    pots[k] = 1000.0 * static_cast<double>(k + 1) + 0.5;
    owns[k] = 400.0 * static_cast<double>(k);
  }
  std::vector<float> sd32(8 * H);
  batch_showdown_values_single(order, H, live, ls.packed, pots, owns, sd32, rows);
  for (std::size_t k = 0; k < 8; ++k) {
    // A default BruteTerminal is a showdown (fold is false), with the traverser set to OOP below.
    BruteTerminal bt;
    bt.pot = pots[k];
    bt.own = owns[k];
    const std::vector<double> want = brute_values(own, opp, board, ls.lane[k], bt, 0);
    const double tol = 2e-5 * (pots[k] + owns[k]) * (1.0 + total(ls.lane[k]));
    expect_close(std::span<const float>(sd32).subspan(k * H, H), want, tol, "single lanes");
  }
}

}  // namespace
}  // namespace kv

// The DCFR iteration's eight-hand paths (the vector regret update and regret
// matching) and the live-hands path of the river walks under games whose answer is
// known in closed form. The small closed-form games elsewhere hold fewer than eight
// hands per player and so run only the one-hand tails of those loops.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

using HandWeights = std::vector<std::pair<std::string, double>>;

struct EngineFlags {
  const char* name;
  bool river_engine;
  bool river_batch;
  bool f32_lanes;
  bool rbp;
};

std::size_t action_of(const DepthSolver& s, uint64_t n, ActionKind k) {
  for (std::size_t a = 0; a < s.tree().num_children(n); ++a) {
    if (s.tree().action_kind(n, a) == k) return a;
  }
  ADD_FAILURE() << "node " << n << " has no such action";
  return 0;
}

uint64_t next_choice(const DepthSolver& s, uint64_t n) {
  while (s.tree().is_decision(n) && s.tree().num_children(n) == 1) n = s.tree().child(n, 0);
  return n;
}

// The average-strategy probability of action a at node n, over the listed hands of
// the acting player weighted by their range weights.
double avg_prob_over(const DepthSolver& s, uint64_t n, const HandWeights& hands, std::size_t a) {
  const uint8_t p = s.tree().player(n);
  const std::size_t H = s.hands()[p].size();
  const std::size_t A = s.tree().num_children(n);
  const std::vector<float> sums = strategy_row_f32(s, n);
  double num = 0.0, den = 0.0;
  for (const auto& [text, w] : hands) {
    const auto c = board_of(text);
    const uint64_t h = s.hands()[p].hand_of(combo_index(c[0], c[1]));
    EXPECT_NE(h, NO_HAND) << text;
    if (h == NO_HAND) continue;
    double total = 0.0;
    for (std::size_t k = 0; k < A; ++k) total += sums.empty() ? 0.0 : sums[k * H + h];
    num += w * (total > 0.0 ? sums[a * H + h] / total : 1.0 / static_cast<double>(A));
    den += w;
  }
  return den > 0.0 ? num / den : 0.0;
}

HandWeights combos(std::initializer_list<const char*> texts) {
  HandWeights out;
  for (const char* t : texts) out.emplace_back(t, 1.0);
  return out;
}

HandWeights concat(HandWeights a, const HandWeights& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- regret matching at every vector width ----

// Regret matching gives the same bits whichever width ran: sixteen hands at a time
// (AVX-512, where the processor has it), eight (AVX2; regret_match_from(0) skips the
// sixteen-hand loop) or one (each hand alone, as a row of length 1).
TEST(DcfrFastPaths, RegretMatchingSameBitsAtEveryWidth) {
  std::mt19937 rng(27);
  std::uniform_int_distribution<int> code(-32768, 32767);
  for (const std::size_t A : {std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    for (const std::size_t H : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{40}, std::size_t{539}}) {
      for (const uint32_t excluded : {0u, 2u}) {
        std::vector<int16_t> codes(A * H);
        for (auto& c : codes) c = static_cast<int16_t>(rng() % 3 == 0 ? -1 - (code(rng) & 0x7FFF) : code(rng));
        const float uniform = 1.0f / static_cast<float>(A - (excluded != 0 ? 1 : 0));
        std::vector<float> wide(A * H), wide_t(H), eight(A * H), eight_t(H), one(A * H), one_t(H);
        rowk::regret_match(codes.data(), A, H, excluded, uniform, wide.data(), wide_t.data());
        rowk::regret_match_from(0, codes.data(), A, H, excluded, uniform, eight.data(), eight_t.data());
        for (std::size_t h = 0; h < H; ++h) {
          std::vector<int16_t> col(A);
          std::vector<float> sg(A);
          for (std::size_t a = 0; a < A; ++a) col[a] = codes[a * H + h];
          rowk::regret_match(col.data(), A, 1, excluded, uniform, sg.data(), &one_t[h]);
          for (std::size_t a = 0; a < A; ++a) one[a * H + h] = sg[a];
        }
        for (std::size_t i = 0; i < A * H; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(wide[i]), std::bit_cast<uint32_t>(one[i])) << A << " " << H << " " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(eight[i]), std::bit_cast<uint32_t>(one[i])) << A << " " << H << " " << i;
        }
        for (std::size_t h = 0; h < H; ++h) {
          ASSERT_EQ(std::bit_cast<uint32_t>(wide_t[h]), std::bit_cast<uint32_t>(one_t[h])) << A << " " << H;
          ASSERT_EQ(std::bit_cast<uint32_t>(eight_t[h]), std::bit_cast<uint32_t>(one_t[h])) << A << " " << H;
        }
      }
    }
  }
}

// ---- the polar river game with eighteen hands a side ----
//
// Pot P, OOP bets B or checks, IP calls or folds a bet and checks behind. On
// Ks Qd 7h 4c 2s OOP holds nine value hands (kings, queens, kings and queens: each
// beats every IP hand) and nine air hands (six-five: each loses to every IP hand);
// IP holds eighteen pocket pairs from nines to jacks, each beating air and losing to
// the value hands. No OOP hand shares a card with an IP hand, so every matchup counts
// with weight 1, and value and air weigh the same: the game is the one-combination
// polar game (OOP bets value always and air with B / (P + B), IP calls with
// P / (P + B), OOP's value (P + B c) / 2 per matchup) played 9 x 18 times over. With
// eighteen hands a side, sixteen of them go through the eight-hand loops of the
// regret update and regret matching, two through the tails.
const HandWeights kPolarValue = combos({"KhKd", "KhKc", "KdKc", "QhQs", "QhQc", "QsQc", "KhQh", "KdQs", "KcQc"});
const HandWeights kPolarAir = combos({"6h5h", "6d5d", "6c5c", "6s5s", "6h5d", "6d5c", "6c5s", "6s5h", "6h5c"});
const HandWeights kPolarCatchers = combos({"JhJd", "JhJc", "JhJs", "JdJc", "JdJs", "JcJs", "ThTd", "ThTc", "ThTs",
                                           "TdTc", "TdTs", "TcTs", "9h9d", "9h9c", "9h9s", "9d9c", "9d9s", "9c9s"});

const EngineFlags kRiverFlags[] = {
    {"river walk, f32 lanes", true, true, true, false},
    {"river walk, f64 lanes", true, true, false, false},
    {"recursive walk", false, true, true, false},
    {"recursive walk with pruning", true, true, true, true},
};

TEST(DcfrFastPaths, PolarGameWithEighteenHandsASide) {
  struct Bet {
    const char* name;
    double pot, bet;
  };
  for (const Bet& b : {Bet{"pot-sized bet", 100, 100}, Bet{"half-pot bet", 100, 50}}) {
    for (const EngineFlags& f : kRiverFlags) {
      const std::string what = std::string(b.name) + " / " + f.name;
      const int64_t B = static_cast<int64_t>(b.bet);
      DepthSolver s =
          make_solver("Ks Qd 7h 4c 2s", {{B, B}, {0, 0}}, weighted_range_from(concat(kPolarValue, kPolarAir)),
                      weighted_range_from(kPolarCatchers), {.rbp = f.rbp, .pot = b.pot});
      ASSERT_EQ(s.hands()[0].size(), 18u);
      ASSERT_EQ(s.hands()[1].size(), 18u);
      edit_options(s, [&](EngineOptions& o) {
        o.river_engine = f.river_engine;
        o.river_batch = f.river_batch;
        o.f32_lanes = f.f32_lanes;
      });
      run_steps(s, 3000);
      const double P = b.pot, Bv = b.bet;
      const double c = P / (P + Bv);
      const double oop = (P + Bv * c) / 2.0;
      const double tol = 0.005 * P;
      EXPECT_NEAR(root_ev(s, 0), oop, tol) << what;
      EXPECT_NEAR(root_ev(s, 1), P - oop, tol) << what;
      EXPECT_LT(exploitability(s).exploitability, tol) << what;
      const uint64_t root = next_choice(s, s.tree().root());
      const std::size_t bet = action_of(s, root, ActionKind::Bet);
      const uint64_t facing = next_choice(s, s.tree().child(root, bet));
      const std::size_t call = action_of(s, facing, ActionKind::Call);
      EXPECT_NEAR(avg_prob_over(s, root, kPolarValue, bet), 1.0, 0.01) << what;
      EXPECT_NEAR(avg_prob_over(s, root, kPolarAir, bet), Bv / (P + Bv), 0.02) << what;
      EXPECT_NEAR(avg_prob_over(s, facing, kPolarCatchers, call), c, 0.02) << what;
    }
  }
}

// ---- a lock below a river deal, reached through the live-hands path ----
//
// Turn 2c 2d 7h 7s, pot 100; the lines: check down, or OOP bets 50 on the turn, IP
// calls or folds, and on the river OOP bets 50 (IP calls or folds) or checks down.
// OOP holds quad twos (2h2s), one air hand 3h4h and 31 more air hands (three-four,
// six-five); IP six combinations of aces, which beat all air on every river and lose
// to the quads (no flush, straight or better full house can come: the board holds one
// card of each suit and no river lets air pair into more than two pair).
// OOP is locked: on the turn the quads and 3h4h bet, the rest check; on every river
// after bet and call the quads bet and 3h4h checks. After the turn bet only two of
// OOP's 33 hands are live, fewer than a quarter, so the river walks read OOP's locked
// river strategy through their live-hands path.
// IP's best answer: call the turn (half the time against the quads, -50 after folding
// the river bet; half against air, +150 at the showdown: +50 on average), fold to
// every river bet (it only comes from the quads), win 100 against each checking air
// hand. Per matchup: IP (31 x 100 - 50 + 150) / 33, OOP 100 minus that.
// Regret matching in place of the river lock would play the quads and 3h4h evenly:
// IP would learn to call river bets, and lose 50 more against the quads.
TEST(DcfrFastPaths, RiverLockReachedThroughTheLiveHands) {
  const EngineFlags kTurnFlags[] = {
      {"river walk", true, true, true, false},
      {"pre-pass, f32 lanes", false, true, true, false},
      {"pre-pass, f64 lanes", false, true, false, false},
      {"no pre-pass", false, false, true, false},
      {"pruning with pre-pass", true, true, true, true},
  };
  const HandWeights quads = combos({"2h2s"});
  const HandWeights bluff = combos({"3h4h"});
  HandWeights checkers;
  for (const char* r : {"34", "65"}) {
    for (const char s1 : {'h', 'd', 'c', 's'}) {
      for (const char s2 : {'h', 'd', 'c', 's'}) {
        const std::string t = std::string{r[0], s1, r[1], s2};
        if (t != "3h4h") checkers.emplace_back(t, 1.0);
      }
    }
  }
  const HandWeights oop = concat(concat(quads, bluff), checkers);
  const HandWeights aces = combos({"AhAd", "AhAc", "AhAs", "AdAc", "AdAs", "AcAs"});
  for (const EngineFlags& f : kTurnFlags) {
    DepthSolver s = make_solver("2c 2d 7h 7s", {{0, 0, 0, 0}, {50, 50, 100, 100}, {50, 50, 50, 50}},
                                weighted_range_from(oop), weighted_range_from(aces), {.rbp = f.rbp, .pot = 100});
    ASSERT_EQ(s.hands()[0].size(), 33u);
    edit_options(s, [&](EngineOptions& o) {
      o.river_engine = f.river_engine;
      o.river_batch = f.river_batch;
      o.f32_lanes = f.f32_lanes;
    });

    // Per combination weights of a two-action lock: action `first` for the listed
    // hands, the other action for every other combination.
    const auto lock_two = [&](uint64_t node, std::size_t first, const HandWeights& listed) {
      ASSERT_EQ(s.tree().num_children(node), 2u);
      std::vector<float> v(2 * 1326, 0.0f);
      for (std::size_t c = 0; c < 1326; ++c) v[(1 - first) * 1326 + c] = 1.0f;
      for (const auto& [t, w] : listed) {
        const auto cards = board_of(t);
        const std::size_t c = combo_index(cards[0], cards[1]);
        v[first * 1326 + c] = 1.0f;
        v[(1 - first) * 1326 + c] = 0.0f;
      }
      ASSERT_TRUE(set_strategy_values(s, node, v).has_value());
    };
    const uint64_t root = s.tree().root();
    ASSERT_EQ(s.tree().player(root), 0);
    const std::size_t turn_bet = action_of(s, root, ActionKind::Bet);
    lock_two(root, turn_bet, concat(quads, bluff));
    const uint64_t facing_turn = s.tree().child(root, turn_bet);
    const uint64_t chance = s.tree().child(facing_turn, action_of(s, facing_turn, ActionKind::Call));
    ASSERT_TRUE(s.tree().is_chance(chance));
    std::vector<uint64_t> facing_river;
    for (std::size_t r = 0; r < s.tree().num_children(chance); ++r) {
      const uint64_t river = s.tree().child(chance, r);
      ASSERT_TRUE(s.tree().is_decision(river));
      ASSERT_EQ(s.tree().player(river), 0);
      const std::size_t bet = action_of(s, river, ActionKind::Bet);
      lock_two(river, bet, quads);
      facing_river.push_back(s.tree().child(river, bet));
    }

    run_steps(s, 400);
    const double ip = (31.0 * 100.0 - 50.0 + 150.0) / 33.0;
    EXPECT_NEAR(root_ev(s, 1), ip, 0.1) << f.name;
    EXPECT_NEAR(root_ev(s, 0), 100.0 - ip, 0.1) << f.name;
    // IP calls the turn bet and folds to every river bet.
    EXPECT_NEAR(avg_prob_over(s, facing_turn, aces, action_of(s, facing_turn, ActionKind::Call)), 1.0, 0.01) << f.name;
    // (Not on the rivers 2h and 2s, where OOP cannot hold the quads and the bet never
    // comes; the aces a river card blocks have no strategy there.)
    const CardMask quad_cards = card_bit(board_of("2h")[0]) | card_bit(board_of("2s")[0]);
    for (const uint64_t n : facing_river) {
      if ((s.tree().dealt_mask(n) & quad_cards) != 0) continue;
      HandWeights live_aces;
      for (const auto& [t, w] : aces) {
        const auto cards = board_of(t);
        if ((s.tree().dealt_mask(n) & (card_bit(cards[0]) | card_bit(cards[1]))) == 0) live_aces.emplace_back(t, w);
      }
      ASSERT_FALSE(live_aces.empty());
      EXPECT_NEAR(avg_prob_over(s, n, live_aces, action_of(s, n, ActionKind::Fold)), 1.0, 0.01)
          << f.name << " node " << n;
    }
  }
}

}  // namespace
}  // namespace kv

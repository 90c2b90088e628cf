// The value walk against a brute-force evaluator written here: a plain recursion
// over the tree that enumerates every pair of hands, ranks showdowns with
// evaluate_seven and applies the rake by hand. The walk's own kernels (card sums,
// strength sweeps, eight-lane batches, cache, river form) are all checked against it.
#include "headsup/analysis/value_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/analysis/river_values.h"
#include "headsup/depth/average_strategy.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// Random strategy sums at every stored decision node: some hands all zero, some
// nodes left without rows (both play uniformly).
void randomise_strategies(DepthSolver& s, std::mt19937_64& rng, uint32_t min_dealt = 0) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (!s.tree().is_decision(n) || s.tree().num_children(n) < 2 || s.iso_member()[n]) continue;
    if (s.tree().dealt_count(n) < min_dealt) continue;
    if (u(rng) < 0.1f) continue;
    const std::size_t A = s.tree().num_children(n);
    const std::size_t H = s.hands()[s.tree().player(n)].size();
    std::vector<float> v(A * H);
    for (float& x : v) x = u(rng);
    for (std::size_t h = 0; h < H; ++h) {
      if (u(rng) < 0.1f) {
        for (std::size_t a = 0; a < A; ++a) v[a * H + h] = 0.0f;
      }
    }
    store_strategy_row(s, n, v);
  }
}

// ---- the brute-force evaluator ----

struct Oracle {
  const DepthSolver& s;

  bool shares(std::array<Card, 2> a, CardMask m) const { return ((card_bit(a[0]) | card_bit(a[1])) & m) != 0; }
  bool shares(std::array<Card, 2> a, std::array<Card, 2> b) const {
    return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
  }

  // Average strategy from the decoded row, hand-major.
  std::vector<double> strategy(uint64_t n) const {
    const std::size_t A = s.tree().num_children(n);
    const std::size_t H = s.hands()[s.tree().player(n)].size();
    std::vector<double> out(A * H, 1.0 / static_cast<double>(A));
    const std::vector<float> row = strategy_row_f32(s, n);
    if (row.empty()) return out;
    for (std::size_t h = 0; h < H; ++h) {
      double t = 0;
      for (std::size_t a = 0; a < A; ++a) t += row[a * H + h];
      if (t > 0) {
        for (std::size_t a = 0; a < A; ++a) out[h * A + a] = row[a * H + h] / t;
      }
    }
    return out;
  }

  double pot_after_rake(uint64_t n, bool fold) const {
    const double S = s.tree().starting_pot();
    const auto c = s.tree().committed(n);
    double rake = 0;
    if (s.rake_fraction() > 0) {
      const double base = fold ? S + 2 * std::min(c[0], c[1]) : S + c[0] + c[1];
      rake = std::min(s.rake_fraction() * base, s.rake_cap());
    }
    return S + c[0] + c[1] - rake;
  }

  std::vector<double> values(uint64_t n, uint8_t p, const std::vector<double>& r, ValueMode m) const {
    const uint8_t o = 1 - p;
    const HandList& mine = s.hands()[p];
    const HandList& theirs = s.hands()[o];
    const std::size_t H = mine.size(), K = theirs.size();
    std::vector<double> out(H, 0.0);
    const LineTree& t = s.tree();
    switch (t.kind(n)) {
      case NodeKind::Fold: {
        const double P = pot_after_rake(n, true);
        const double C = t.committed(n, p);
        const double f = t.player(n) == p ? -C : P - C;
        for (std::size_t h = 0; h < H; ++h) {
          for (std::size_t j = 0; j < K; ++j) {
            if (!shares(mine.cards[h], theirs.cards[j])) out[h] += r[j] * f;
          }
        }
        return out;
      }
      case NodeKind::Showdown: {
        const double P = pot_after_rake(n, false);
        const double C = t.committed(n, p);
        std::vector<Card> runout(t.board().begin(), t.board().end());
        for (Card c : mask_cards(t.dealt_mask(n))) runout.push_back(c);
        const CardMask rm = card_mask(runout);
        std::array<Card, 5> five{};
        std::copy(runout.begin(), runout.end(), five.begin());
        for (std::size_t h = 0; h < H; ++h) {
          if (shares(mine.cards[h], rm)) continue;
          const HandRank mh = evaluate_seven(mine.cards[h][0], mine.cards[h][1], five);
          for (std::size_t j = 0; j < K; ++j) {
            if (shares(theirs.cards[j], rm) || shares(mine.cards[h], theirs.cards[j])) continue;
            const HandRank oj = evaluate_seven(theirs.cards[j][0], theirs.cards[j][1], five);
            const double pay = mh > oj ? P - C : (mh == oj ? P / 2 - C : -C);
            out[h] += r[j] * pay;
          }
        }
        return out;
      }
      case NodeKind::Chance: {
        const auto kids = t.children(n);
        const DealtCards dealt = t.dealt_cards(n);
        for (std::size_t i = 0; i < kids.size(); ++i) {
          const CardMask cm = card_bit(dealt[i]);
          std::vector<double> rr = r;
          for (std::size_t j = 0; j < K; ++j) {
            if (shares(theirs.cards[j], cm)) rr[j] = 0;
          }
          const std::vector<double> v = values(kids[i], p, rr, m);
          for (std::size_t h = 0; h < H; ++h) {
            if (!shares(mine.cards[h], cm)) out[h] += v[h];
          }
        }
        const double weight = 1.0 / (48.0 - static_cast<double>(t.board().size() + t.dealt_count(n)));
        for (double& x : out) x *= weight;
        return out;
      }
      case NodeKind::Decision: {
        const auto kids = t.children(n);
        const std::size_t A = kids.size();
        if (A == 1) return values(kids[0], p, r, m);
        const std::vector<double> st = strategy(n);
        if (t.player(n) == p) {
          if (m == ValueMode::best_response) {
            std::fill(out.begin(), out.end(), -std::numeric_limits<double>::infinity());
            const auto mi = s.action_masks().find(n);
            const uint16_t mask = mi == s.action_masks().end() ? 0 : mi->second;
            for (std::size_t a = 0; a < A; ++a) {
              if (mask & (1u << a)) continue;
              const auto v = values(kids[a], p, r, m);
              for (std::size_t h = 0; h < H; ++h) out[h] = std::max(out[h], v[h]);
            }
          } else {
            for (std::size_t a = 0; a < A; ++a) {
              const auto v = values(kids[a], p, r, m);
              for (std::size_t h = 0; h < H; ++h) out[h] += st[h * A + a] * v[h];
            }
          }
          return out;
        }
        for (std::size_t a = 0; a < A; ++a) {
          std::vector<double> rr(K);
          for (std::size_t j = 0; j < K; ++j) rr[j] = r[j] * st[j * A + a];
          const auto v = values(kids[a], p, rr, m);
          for (std::size_t h = 0; h < H; ++h) out[h] += v[h];
        }
        return out;
      }
    }
    return out;
  }
};

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1.0;
  for (double w : want) scale = std::max(scale, std::abs(w));
  for (std::size_t h = 0; h < want.size(); ++h) {
    EXPECT_NEAR(got[h], want[h], rel * scale) << what << " hand " << h;
  }
}

// OOP bets 200, 100 or 30 or checks, with raises and re-raises; after a check IP
// bets 120 or 50. Ten showdowns and nine folds: the eight-lane batches run full
// and part-filled.
const std::vector<Line> RIVER_LINES = {{100, 100},         {100, 300, 300}, {30, 30},    {30, 90, 90},
                                       {30, 90, 270, 270}, {200, 200},      {0, 50, 50}, {0, 50, 150, 150},
                                       {0, 120, 120},      {0, 0}};
// Turn then river (chip totals): bets of 60 on the turn; river bets and calls on
// every line.
const std::vector<Line> TURN_LINES = {
    {0, 0, 0, 0},       {0, 0, 50, 50},      {0, 0, 0, 40, 40},        {60, 60, 60, 60},
    {60, 60, 100, 100}, {0, 60, 60, 60, 60}, {0, 60, 60, 60, 100, 100}};

struct Spot {
  const char* name;
  const char* board;
  const std::vector<Line>* lines;
  std::size_t combos;
};

class ValueWalkSpots : public ::testing::TestWithParam<Spot> {};

// For both players and modes, with and without rake, with the river form on (in
// both lane precisions) and off, the root values equal the brute-force ones.
TEST_P(ValueWalkSpots, RootValuesMatchBruteForce) {
  const Spot spot = GetParam();
  std::mt19937_64 rng(7);
  const auto b = board_of(spot.board);
  DepthSolver s =
      make_solver(spot.board, *spot.lines, random_range(rng, b, spot.combos), random_range(rng, b, spot.combos));
  randomise_strategies(s, rng);
  // A disabled action at OOP's root must never count for OOP's best response.
  planted(s).action_masks[0] = 1u;
  const Oracle oracle{s};
  struct Engine {
    bool river;
    bool f32;
  };
  for (const double rake : {0.0, 0.05}) {
    set_rake(s, rake, 7);
    for (const Engine e : {Engine{false, false}, Engine{true, true}, Engine{true, false}}) {
      edit_options(s, [&](EngineOptions& o) {
        o.river_engine = e.river;
        o.f32_lanes = e.f32;
      });
      for (uint8_t p = 0; p < 2; ++p) {
        for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
          note_change(s);  // the settings changed under the cache
          const std::vector<double>& r = s.hands()[1 - p].weights;
          const auto got = value_walk(s, 0, p, r, m);
          const auto want = oracle.values(0, p, r, m);
          const std::string what = std::string(spot.name) + " rake " + std::to_string(rake) + " river " +
                                   std::to_string(e.river) + " f32 " + std::to_string(e.f32) + " player " +
                                   std::to_string(p) + " mode " + std::to_string(static_cast<int>(m));
          expect_close(got, want, 2e-5, what);
          // The cached entry answers the same.
          EXPECT_EQ(node_values(s, 0, p, r, m), got) << what;
        }
      }
    }
  }
}

// At every river decision node, for random opponent reaches with zeros in them, the
// river form equals the recursive walk.
TEST_P(ValueWalkSpots, RiverFormMatchesRecursiveWalk) {
  const Spot spot = GetParam();
  std::mt19937_64 rng(11);
  const auto b = board_of(spot.board);
  DepthSolver s =
      make_solver(spot.board, *spot.lines, random_range(rng, b, spot.combos), random_range(rng, b, spot.combos));
  randomise_strategies(s, rng);
  set_rake(s, 0.05, 4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  ValueWalkScratch scratch;
  int checked = 0;
  for (uint64_t n = 0; n < s.tree().node_count() && checked < 40; ++n) {
    if (!s.tree().is_decision(n) || b.size() + s.tree().dealt_count(n) != 5) continue;
    const auto row = s.rank_tables().find(s.tree().dealt_mask(n));
    if (row == s.rank_tables().end()) continue;
    // Sample the river nodes of a turn tree sparsely.
    if (b.size() == 4 && u(rng) > 0.1) continue;
    ++checked;
    for (uint8_t p = 0; p < 2; ++p) {
      std::vector<double> r(s.hands()[1 - p].size());
      for (double& x : r) x = u(rng) < 0.3 ? 0.0 : u(rng);
      // Callers never give reach to hands holding a card dealt above the node.
      for (const Card c : mask_cards(s.tree().dealt_mask(n))) {
        for (const uint32_t j : s.blocked()[1 - p][c]) r[j] = 0.0;
      }
      for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
        for (const bool f32 : {true, false}) {
          edit_options(s, [&](EngineOptions& o) {
            o.f32_lanes = f32;
            o.river_engine = false;
          });
          note_change(s);
          const auto recursive = value_walk(s, n, p, r, m);
          const auto river = river_value_walk(s, n, p, r, m, row->second, scratch);
          expect_close(river, recursive, 2e-5, "node " + std::to_string(n));
          expect_close(river, Oracle{s}.values(n, p, r, m), 2e-5, "oracle node " + std::to_string(n));
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// The river form keeps its lists between calls and does not clear them: a call after
// others (larger and smaller subtrees, both players, both modes, reaches with many and
// with few live hands) gives the same bits as a call on fresh lists.
TEST_P(ValueWalkSpots, RiverFormOnReusedListsIsTheSameBits) {
  const Spot spot = GetParam();
  std::mt19937_64 rng(23);
  const auto b = board_of(spot.board);
  DepthSolver s =
      make_solver(spot.board, *spot.lines, random_range(rng, b, spot.combos), random_range(rng, b, spot.combos));
  randomise_strategies(s, rng);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Call {
    uint64_t node;
    uint32_t row;
    uint8_t player;
    ValueMode mode;
    std::vector<double> reach;
  };
  std::vector<Call> calls;
  for (uint64_t n = 0; n < s.tree().node_count() && calls.size() < 48; ++n) {
    if (!s.tree().is_decision(n) || b.size() + s.tree().dealt_count(n) != 5) continue;
    const auto row = s.rank_tables().find(s.tree().dealt_mask(n));
    if (row == s.rank_tables().end() || (b.size() == 4 && u(rng) > 0.1)) continue;
    for (uint8_t p = 0; p < 2; ++p) {
      for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
        // Every other call keeps under a quarter of the opponent's hands.
        const double keep = calls.size() % 2 == 0 ? 0.7 : 0.15;
        std::vector<double> r(s.hands()[1 - p].size());
        for (double& x : r) x = u(rng) < keep ? u(rng) : 0.0;
        for (const Card c : mask_cards(s.tree().dealt_mask(n))) {
          for (const uint32_t j : s.blocked()[1 - p][c]) r[j] = 0.0;
        }
        calls.push_back(Call{n, row->second, p, m, std::move(r)});
      }
    }
  }
  ASSERT_GT(calls.size(), 4u);
  for (const bool f32 : {true, false}) {
    edit_options(s, [&](EngineOptions& o) { o.f32_lanes = f32; });
    ValueWalkScratch reused;
    for (const std::size_t order : {0, 1}) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = order == 0 ? calls[i] : calls[calls.size() - 1 - i];
        ValueWalkScratch fresh;
        const auto want = river_value_walk(s, c.node, c.player, c.reach, c.mode, c.row, fresh);
        const auto got = river_value_walk(s, c.node, c.player, c.reach, c.mode, c.row, reused);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t h = 0; h < want.size(); ++h) {
          ASSERT_EQ(std::bit_cast<uint64_t>(got[h]), std::bit_cast<uint64_t>(want[h]))
              << "node " << c.node << " player " << int{c.player} << " hand " << h;
        }
      }
    }
  }
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t h = 0; h < want.size(); ++h) {
    ASSERT_EQ(std::bit_cast<uint64_t>(got[h]), std::bit_cast<uint64_t>(want[h])) << what << " hand " << h;
  }
}

// One walk in both modes gives each mode's list bit for bit as that mode's own walk:
// at the root (recursive walk, river form on in both lane precisions and off, with and
// without rake, a disabled action at OOP's root and at river nodes of both players)
// and at river nodes for reaches with many and with few live hands.
TEST_P(ValueWalkSpots, PairWalkIsTheSameBitsAsEachModesWalk) {
  const Spot spot = GetParam();
  std::mt19937_64 rng(31);
  const auto b = board_of(spot.board);
  DepthSolver s =
      make_solver(spot.board, *spot.lines, random_range(rng, b, spot.combos), random_range(rng, b, spot.combos));
  randomise_strategies(s, rng);
  planted(s).action_masks[0] = 1u;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<uint64_t> river_nodes;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (!s.tree().is_decision(n) || b.size() + s.tree().dealt_count(n) != 5 || s.tree().num_children(n) < 2) continue;
    if (b.size() == 4 && u(rng) > 0.1) continue;
    river_nodes.push_back(n);
    // Some river decisions have their first action disabled.
    if (river_nodes.size() % 3 == 0) planted(s).action_masks[n] = 1u;
  }
  ASSERT_FALSE(river_nodes.empty());
  struct Engine {
    bool river;
    bool f32;
  };
  for (const double rake : {0.0, 0.05}) {
    set_rake(s, rake, 7);
    for (const Engine e : {Engine{false, false}, Engine{true, true}, Engine{true, false}}) {
      edit_options(s, [&](EngineOptions& o) {
        o.river_engine = e.river;
        o.f32_lanes = e.f32;
      });
      note_change(s);
      for (uint8_t p = 0; p < 2; ++p) {
        const std::string what = std::string(spot.name) + " rake " + std::to_string(rake) + " river " +
                                 std::to_string(e.river) + " f32 " + std::to_string(e.f32) + " player " +
                                 std::to_string(p);
        const std::vector<double>& r = s.hands()[1 - p].weights;
        const ValuePair pair = value_pair_walk(s, 0, p, r);
        expect_same_bits(pair.ev, value_walk(s, 0, p, r, ValueMode::ev), what + " ev");
        expect_same_bits(pair.best_response, value_walk(s, 0, p, r, ValueMode::best_response), what + " br");
      }
    }
  }
  ValueWalkScratch scratch;
  std::size_t call = 0;
  for (const uint64_t n : river_nodes) {
    const uint32_t row = s.rank_tables().at(s.tree().dealt_mask(n));
    for (uint8_t p = 0; p < 2; ++p) {
      // Every other call keeps under a quarter of the opponent's hands live.
      const double keep = ++call % 2 == 0 ? 0.7 : 0.15;
      std::vector<double> r(s.hands()[1 - p].size());
      for (double& x : r) x = u(rng) < keep ? u(rng) : 0.0;
      for (const Card c : mask_cards(s.tree().dealt_mask(n))) {
        for (const uint32_t j : s.blocked()[1 - p][c]) r[j] = 0.0;
      }
      for (const bool f32 : {true, false}) {
        edit_options(s, [&](EngineOptions& o) { o.f32_lanes = f32; });
        const std::string what = "node " + std::to_string(n) + " player " + std::to_string(p);
        const ValuePair pair = river_value_pair_walk(s, n, p, r, row, scratch);
        expect_same_bits(pair.ev, river_value_walk(s, n, p, r, ValueMode::ev, row, scratch), what + " ev");
        expect_same_bits(pair.best_response, river_value_walk(s, n, p, r, ValueMode::best_response, row, scratch),
                         what + " br");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spots, ValueWalkSpots,
                         ::testing::Values(Spot{"river", "Ks Qd 7h 4c 2s", &RIVER_LINES, 40},
                                           Spot{"river_paired", "9s 9d 5h 5c Js", &RIVER_LINES, 40},
                                           Spot{"turn", "Ks Qd 7h 4c", &TURN_LINES, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// A turn solver with random ranges and random strategies.
DepthSolver random_turn_solver(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto b = board_of("Ks Qd 7h 4c");
  DepthSolver s = make_solver("Ks Qd 7h 4c", TURN_LINES, random_range(rng, b, 20), random_range(rng, b, 20));
  randomise_strategies(s, rng);
  return s;
}

// OOP's root strategy becomes "always the first action".
void play_first_action_at_root(DepthSolver& s) {
  const std::size_t A = s.tree().num_children(0), H = s.hands()[0].size();
  std::vector<float> pure(A * H, 0.0f);
  std::fill(pure.begin(), pure.begin() + static_cast<std::ptrdiff_t>(H), 1.0f);
  store_strategy_row(s, 0, pure);
}

// A change of strategy moves the change counter: the next query is computed afresh.
// The strategy totals are summed in 32-bit integers eight hands at a time; each must
// be the same double as the sum of the codes in action order in double precision, for
// hand counts on and off the eight-hand body, with codes at both ends of 16 bits (an
// accumulator narrower than 32 bits, a swapped half or a lost tail shows here).
TEST(AverageStrategy, CodeTotalsAreTheDoubleSumsInActionOrder) {
  std::mt19937_64 rng(27);
  std::uniform_int_distribution<int> code(-32768, 32767);
  for (const std::size_t A : {1u, 2u, 3u, 7u}) {
    for (std::size_t H = 0; H <= 21; ++H) {
      std::vector<int16_t> codes(A * H);
      for (std::size_t i = 0; i < codes.size(); ++i) {
        // Every fourth entry at an end of the range, so the sums run far past 16 bits.
        codes[i] = i % 4 == 0 ? (i % 8 == 0 ? int16_t{32767} : int16_t{-32768}) : static_cast<int16_t>(code(rng));
      }
      std::vector<double> totals(H + 1, -1.0);
      sum_strategy_codes(codes.data(), A, H, totals.data());
      for (std::size_t h = 0; h < H; ++h) {
        double want = 0.0;
        for (std::size_t a = 0; a < A; ++a) want += static_cast<double>(codes[a * H + h]);
        EXPECT_EQ(std::bit_cast<uint64_t>(totals[h]), std::bit_cast<uint64_t>(want))
            << "A " << A << " H " << H << " hand " << h;
      }
      EXPECT_EQ(totals[H], -1.0) << "written past the hands, A " << A << " H " << H;
    }
  }
}

// The river form's live list is live_opponent_hands of the reach narrowed to single
// precision, list for list: hand lists of many lengths, reaches holding NaN, negative
// values, signed zeros and doubles that narrow to 0 or to a subnormal single.
TEST(ValueWalk, RiverLiveListIsTheListOfTheNarrowedReach) {
  std::mt19937_64 rng(43);
  const auto board = board_of("Qh 8c 5d 3s 2h");
  const double odd[] = {0.0, -0.0, 1e-50, 1e-40, -1e-40, std::numeric_limits<double>::quiet_NaN(), -2.0, 7.0};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  LiveHands got;
  LiveHands want;
  for (const std::size_t combos : {1, 3, 17, 100, 400}) {
    const HandList opp = build_hand_list(random_range(rng, board, combos), board);
    const RunoutRanking rank = rank_hands_on_runout(opp, board);
    for (std::size_t round = 0; round < 4; ++round) {
      std::vector<double> reach(opp.size());
      for (double& x : reach) x = u(rng) < 0.25 * static_cast<double>(round) ? 0.0 : u(rng);
      for (std::size_t j = round; j < reach.size(); j += 4) reach[j] = odd[(j + round) % 8];
      std::vector<float> narrowed(reach.size());
      for (std::size_t j = 0; j < reach.size(); ++j) narrowed[j] = static_cast<float>(reach[j]);
      live_opponent_hands(want, opp, rank, narrowed);
      live_hands_of(got, opp, rank, reach);
      const std::string what = std::to_string(opp.size()) + " hands, round " + std::to_string(round);
      EXPECT_EQ(got.hands, want.hands) << what;
      EXPECT_EQ(got.strengths, want.strengths) << what;
      EXPECT_EQ(got.cards, want.cards) << what;
      EXPECT_EQ(got.index, want.index) << what;
    }
  }
}

// Batches of every size, from one terminal to eight and past: the river trees of the
// first k river lines (k = 1 to 10) hold 1 to 10 showdowns and up to 9 folds below the
// root. For each player and mode, in both lane precisions, the river form at the root
// equals the brute-force values (a lane filled from the wrong reach, or left out, in a
// batch of any size shows here).
TEST(ValueWalk, RiverFormFillsBatchesOfEverySize) {
  std::mt19937_64 rng(23);
  const char* board = "Ks Qd 7h 4c 2s";
  const auto b = board_of(board);
  for (std::size_t k = 1; k <= RIVER_LINES.size(); ++k) {
    const std::vector<Line> lines(RIVER_LINES.begin(), RIVER_LINES.begin() + static_cast<std::ptrdiff_t>(k));
    DepthSolver s = make_solver(board, lines, random_range(rng, b, 30), random_range(rng, b, 30));
    randomise_strategies(s, rng);
    const auto row = s.rank_tables().find(s.tree().dealt_mask(0));
    ASSERT_NE(row, s.rank_tables().end());
    ValueWalkScratch scratch;
    for (uint8_t p = 0; p < 2; ++p) {
      const std::vector<double>& r = s.hands()[1 - p].weights;
      for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
        for (const bool f32 : {true, false}) {
          edit_options(s, [&](EngineOptions& o) { o.f32_lanes = f32; });
          const std::string what = std::to_string(k) + " lines, player " + std::to_string(p) + " f32 " +
                                   std::to_string(f32) + " mode " + std::to_string(static_cast<int>(m));
          expect_close(river_value_walk(s, 0, p, r, m, row->second, scratch), Oracle{s}.values(0, p, r, m), 2e-5, what);
        }
      }
    }
  }
}

TEST(ValueWalk, CacheFollowsTheChangeCounter) {
  DepthSolver s = random_turn_solver(3);
  const std::vector<double>& r = s.hands()[1].weights;
  const auto before = node_values(s, 0, 0, r, ValueMode::ev);
  EXPECT_GT(s.value_cache()->entries_for(s.change_counter()), 0u);
  play_first_action_at_root(s);
  const auto after = node_values(s, 0, 0, r, ValueMode::ev);
  EXPECT_NE(before, after);
  const auto first = node_values(s, s.tree().child(0, 0), 0, r, ValueMode::ev);
  expect_close(after, first, 1e-12, "pure root");
  expect_close(after, Oracle{s}.values(0, 0, r, ValueMode::ev), 2e-5, "oracle");
}

// A paused cache is neither read nor filled, and the values are the same bits: the
// walks past it are the walks behind it. A stale entry left from before the pause is
// not served under it.
TEST(ValueWalk, PausedCacheIsPassedBy) {
  DepthSolver s = random_turn_solver(5);
  const std::vector<double>& r = s.hands()[1].weights;
  std::vector<double> paused;
  {
    const ValueCachePause pause(s);
    paused = node_values(s, 0, 0, r, ValueMode::ev);
    EXPECT_EQ(s.value_cache()->entries_for(s.change_counter()), 0u);
  }
  const auto cached = node_values(s, 0, 0, r, ValueMode::ev);
  EXPECT_GT(s.value_cache()->entries_for(s.change_counter()), 0u);
  EXPECT_EQ(paused, cached);
  EXPECT_EQ(cached, value_walk(s, 0, 0, r, ValueMode::ev));

  // Under a pause a changed strategy is seen even though the counter did not move.
  const uint64_t counter = s.change_counter();
  play_first_action_at_root(s);
  planted(s).change_counter = counter;
  const ValueCachePause pause(s);
  EXPECT_EQ(node_values(s, 0, 0, r, ValueMode::ev), value_walk(s, 0, 0, r, ValueMode::ev));
  EXPECT_NE(node_values(s, 0, 0, r, ValueMode::ev), cached);
}

// Isomorphism: a solver that stores only representative deals gives the same root
// values as one that stores every deal, when each member deal of the second plays
// its representative's strategy through the suit permutation.
TEST(ValueWalk, IsomorphicDealsAnswerThroughHandMaps) {
  // Hearts, diamonds and clubs are interchangeable on this board with these ranges.
  const char* board = "As Ks 7s 2s";
  Range oop, ip;
  oop.fill(0.0);
  ip.fill(0.0);
  const CardMask dead = card_mask(board_of(board));
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto c = combo_cards(i);
    if (combo_mask(i) & dead) continue;
    const unsigned r0 = card_rank(c[0]), r1 = card_rank(c[1]);
    if (r0 == r1 && (r0 == 10 || r0 == 5 || r0 == 3)) oop[i] = 1.0;                          // QQ 77 55
    if ((r0 == 12 || r1 == 12) && (r0 == 9 || r1 == 9 || r0 == 4 || r1 == 4)) oop[i] = 0.5;  // AJ A6
    if (r0 == r1 && (r0 == 8 || r0 == 6)) ip[i] = 1.0;                                       // TT 88
    if ((r0 == 11 || r1 == 11) && (r0 == 10 || r1 == 10)) ip[i] = 0.75;                      // KQ
  }
  const std::vector<Line> lines = {{0, 0, 0, 0}, {0, 0, 50, 50}, {40, 40, 40, 40}, {40, 40, 40, 100, 100}};
  DepthSolver with = make_solver(board, lines, oop, ip, {.iso = true});
  DepthSolver without = make_solver(board, lines, oop, ip);
  ASSERT_FALSE(with.iso_classes().empty());
  ASSERT_EQ(with.tree().node_count(), without.tree().node_count());
  std::mt19937_64 rng(5);
  // The turn plays uniformly: suit-symmetric reach at the deal is what lets a
  // member deal be answered by its representative.
  randomise_strategies(with, rng, 1);
  // Copy every decision's strategy codes into the plain solver, members through
  // their representatives' rows and hand maps.
  for (uint64_t n = 0; n < with.tree().node_count(); ++n) {
    if (!with.tree().is_decision(n) || with.tree().num_children(n) < 2) continue;
    const auto rep = representative_node(with, n).value();
    const std::vector<float> row = strategy_row_f32(with, rep.node);
    if (row.empty()) continue;
    const std::size_t A = with.tree().num_children(n);
    const uint8_t pl = with.tree().player(n);
    const std::size_t H = with.hands()[pl].size();
    std::vector<float> out(A * H);
    for (std::size_t i = 0; i < H; ++i) {
      const std::size_t from = rep.symmetry ? with.symmetry_hand_maps()[*rep.symmetry][pl][i] : i;
      for (std::size_t a = 0; a < A; ++a) out[a * H + i] = row[a * H + from];
    }
    store_strategy_row(without, n, out);
  }
  for (const bool river : {false, true}) {
    for (uint8_t p = 0; p < 2; ++p) {
      for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
        for (DepthSolver* x : {&with, &without}) edit_options(*x, [&](EngineOptions& o) { o.river_engine = river; });
        note_change(with);
        note_change(without);
        const auto a = value_walk(with, 0, p, with.hands()[1 - p].weights, m);
        const auto b = value_walk(without, 0, p, without.hands()[1 - p].weights, m);
        expect_close(a, b, 1e-5, "iso player " + std::to_string(p));
      }
    }
  }
  // A member deal's node_ev is its representative's read through the hand map, and
  // equals the plain solver's value at the same node.
  uint64_t member = 0;
  for (uint64_t n = 1; n < with.tree().node_count(); ++n) {
    if (with.iso_member()[n] && with.tree().is_decision(n) && !with.iso_member()[n - 1]) {
      member = n;
      break;
    }
  }
  ASSERT_NE(member, 0u);
  note_change(with);
  const auto a = node_ev(with, member, 0).value();
  const auto b = node_ev(without, member, 0).value();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t h = 0; h < a.size(); ++h) {
    if (std::isnan(b[h])) {
      EXPECT_TRUE(std::isnan(a[h]));
    } else {
      EXPECT_NEAR(a[h], b[h], 1e-4 * (1 + std::abs(b[h])));
    }
  }
}

// Stored values at a cut answer ev queries while the layer below is unsolved, and
// never best responses.
TEST(ValueWalk, StoredValuesAnswerAtUnsolvedCuts) {
  std::mt19937_64 rng(9);
  const auto b = board_of("Ks Qd 7h 4c");
  DepthSolver s = make_solver("Ks Qd 7h 4c", TURN_LINES, random_range(rng, b, 16), random_range(rng, b, 16));
  randomise_strategies(s, rng);
  uint64_t cut = 0;
  while (!s.tree().is_chance(cut)) ++cut;
  BoundaryValues bv;
  bv.values[0].assign(s.hands()[0].size(), 3.5f);
  bv.values[1].assign(s.hands()[1].size(), -1.25f);
  planted(s).boundary_values[static_cast<uint32_t>(cut)] = bv;
  const std::vector<double>& r = s.hands()[1].weights;
  // Layer below solved: the walk goes below the cut.
  note_change(s);
  expect_close(value_walk(s, cut, 0, r, ValueMode::ev), Oracle{s}.values(cut, 0, r, ValueMode::ev), 2e-5, "solved");
  // One river decision below it unsolved: the stored list answers.
  uint64_t below = cut + 1;
  while (!(s.tree().is_decision(below) && s.tree().num_children(below) >= 2)) ++below;
  planted(s).solved[below] = 0;
  note_change(s);
  EXPECT_EQ(value_walk(s, cut, 0, r, ValueMode::ev), std::vector<double>(s.hands()[0].size(), 3.5));
  expect_close(value_walk(s, cut, 0, r, ValueMode::best_response),
               Oracle{s}.values(cut, 0, r, ValueMode::best_response), 2e-5, "best response walks below");
}

// The river form's reach with few live opponent hands (under a quarter) is formed four
// hands at a time and the rest one by one: with an odd count of opponent hands, the last
// of them live, the last hand's reach must reach the walk below, alone or beside others.
TEST(ValueWalk, FewLiveHandsKeepTheLastOpponentHand) {
  std::mt19937_64 rng(23);
  const char* board = "Ks Qd 7h 4c 2s";
  const auto b = board_of(board);
  DepthSolver s = make_solver(board, RIVER_LINES, random_range(rng, b, 41), random_range(rng, b, 37));
  randomise_strategies(s, rng);
  const auto row = s.rank_tables().find(0);
  ASSERT_NE(row, s.rank_tables().end());
  ValueWalkScratch scratch;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::size_t K = s.hands()[1 - p].size();
    ASSERT_EQ(K % 2, 1u) << "player " << int(p);
    for (const std::vector<std::size_t>& live : {std::vector<std::size_t>{K - 1}, {0, K / 2, K - 1}}) {
      std::vector<double> r(K, 0.0);
      for (const std::size_t j : live) r[j] = 0.25 + 0.5 * static_cast<double>(j) / static_cast<double>(K);
      const std::string what = "player " + std::to_string(p) + ", " + std::to_string(live.size()) + " live";
      const Oracle oracle{s};
      for (const ValueMode m : {ValueMode::ev, ValueMode::best_response}) {
        const std::vector<double> want = oracle.values(0, p, r, m);
        expect_close(river_value_walk(s, 0, p, r, m, row->second, scratch), want, 2e-5,
                     what + " mode " + std::to_string(static_cast<int>(m)));
      }
      const ValuePair pair = river_value_pair_walk(s, 0, p, r, row->second, scratch);
      expect_close(pair.ev, oracle.values(0, p, r, ValueMode::ev), 2e-5, what + " pair ev");
      expect_close(pair.best_response, oracle.values(0, p, r, ValueMode::best_response), 2e-5, what + " pair br");
    }
  }
}

// A hand whose every opponent hand is blocked is worth 0 and normalises to NaN.
TEST(ValueWalk, FullyBlockedHandIsZeroAndNaN) {
  Range oop, ip;
  oop.fill(0.0);
  ip.fill(0.0);
  const auto ah_kh = board_of("AhKh");
  const auto ah_qh = board_of("AhQh");
  const auto jc_tc = board_of("JcTc");
  oop[combo_index(ah_kh[0], ah_kh[1])] = 1;
  oop[combo_index(jc_tc[0], jc_tc[1])] = 1;
  ip[combo_index(ah_qh[0], ah_qh[1])] = 1;
  DepthSolver s = make_solver("Ks Qd 7h 4c 2s", RIVER_LINES, oop, ip);
  const std::size_t blocked = s.hands()[0].hand_of(combo_index(ah_kh[0], ah_kh[1]));
  const auto v = node_values(s, 0, 0, s.hands()[1].weights, ValueMode::ev);
  EXPECT_EQ(v[blocked], 0.0);
  const auto norm = normalised_node_values(s, 0, 0, s.hands()[1].weights, ValueMode::ev);
  EXPECT_TRUE(std::isnan(norm[blocked]));
  EXPECT_FALSE(std::isnan(norm[1 - blocked]));
}

}  // namespace
}  // namespace kv

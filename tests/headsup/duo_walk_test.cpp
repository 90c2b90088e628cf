// Both players' pair walks side by side (value_pair_walks, and the measurement's batch
// root_value_pairs, which walks a first-deal child both walks take with both sides at
// once) against each player's own pair walk, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "common/cards.h"
#include "common/pool.h"
#include "common/range.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// Random strategy sums at the stored decision nodes: a third of the nodes play one
// action per hand (a reach with few live hands then meets actions no live hand takes,
// where one walk goes on alone), the others random shares with some hands all zero;
// a tenth keep no row.
void randomise_strategies(DepthSolver& s, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (!s.tree().is_decision(n) || s.tree().num_children(n) < 2 || s.iso_member()[n]) continue;
    if (u(rng) < 0.1f) continue;
    const std::size_t A = s.tree().num_children(n);
    const std::size_t H = s.hands()[s.tree().player(n)].size();
    std::vector<float> v(A * H, 0.0f);
    const bool pure = u(rng) < 0.33f;
    for (std::size_t h = 0; h < H; ++h) {
      if (pure) {
        v[std::min(A - 1, static_cast<std::size_t>(u(rng) * static_cast<float>(A))) * H + h] = 1.0f;
      } else if (u(rng) >= 0.1f) {
        for (std::size_t a = 0; a < A; ++a) v[a * H + h] = u(rng);
      }
    }
    store_strategy_row(s, n, v);
  }
}

// Stored values (random per hand, far from any value the walk forms) at every other
// river deal, each with a river decision below it marked unsolved, so that the stored
// lists answer the ev there.
void plant_unsolved_cuts(DepthSolver& s, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-500.0f, 500.0f);
  const LineTree& t = s.tree();
  bool take = true;
  for (uint64_t n = 0; n < t.node_count(); ++n) {
    if (!t.is_chance(n) || t.dealt_count(n) != 1 || s.iso_member()[n]) continue;
    take = !take;
    if (!take) continue;
    BoundaryValues bv;
    for (uint8_t p = 0; p < 2; ++p) {
      bv.values[p].resize(s.hands()[p].size());
      for (float& x : bv.values[p]) x = u(rng);
    }
    planted(s).boundary_values[static_cast<uint32_t>(n)] = std::move(bv);
    // (A runout without a decision below, after an all-in, answers with its stored
    // values as it stands.)
    for (uint64_t below = n + 1; below < t.subtree_end(n); ++below) {
      if (t.is_decision(below) && t.num_children(below) >= 2) {
        planted(s).solved[below] = 0;
        break;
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

// OOP bets 200, 100 or 30 or checks, with raises; after a check IP bets 120 or 50.
const std::vector<Line> RIVER_LINES = {{100, 100},         {100, 300, 300}, {30, 30},    {30, 90, 90},
                                       {30, 90, 270, 270}, {200, 200},      {0, 50, 50}, {0, 50, 150, 150},
                                       {0, 120, 120},      {0, 0}};
// Turn then river: bets of 60 on the turn, river bets and calls on every line.
const std::vector<Line> TURN_LINES = {
    {0, 0, 0, 0},       {0, 0, 50, 50},      {0, 0, 0, 40, 40},        {60, 60, 60, 60},
    {60, 60, 100, 100}, {0, 60, 60, 60, 60}, {0, 60, 60, 60, 100, 100}};
// Flop, turn and river, with all-ins on the flop and the turn (showdowns on every runout).
const std::vector<Line> FLOP_LINES = {{0, 0, 0, 0, 0, 0},    {0, 0, 0, 0, 60, 60}, {0, 0, 50, 50, 0, 0},
                                      {40, 40, 0, 0, 0, 0},  {0, 1000, 1000},      {0, 0, 80, 1000, 1000},
                                      {40, 40, 0, 0, 70, 70}};
// Clubs and spades alike on the board and in both ranges: with isomorphism many turn
// and river cards are answered through their representatives.
const Range FLOP_OOP = weighted_range(
    {{"AsAc", 1}, {"KhKd", 0.8}, {"QsJs", 1}, {"QcJc", 1}, {"8h7h", 0.7}, {"9s8s", 0.5}, {"9c8c", 0.5}, {"6d6h", 1}});
const Range FLOP_IP = weighted_range(
    {{"AhAd", 1}, {"KsQs", 0.9}, {"KcQc", 0.9}, {"JhTh", 1}, {"TsTc", 0.6}, {"7s7c", 0.4}, {"5h4h", 1}, {"AdKd", 0.8}});

struct DuoSpot {
  const char* name;
  const char* board;
  const std::vector<Line>* lines;
  std::size_t combos;  // random ranges of this many combinations; 0: the flop ranges above
  bool iso;
  double rake;
  bool masks;         // a first or last action disabled at some nodes of both players
  bool river_engine;  // the river form below river decisions, or the recursion
  double keep;        // share of opponent hands live in the reaches given at sampled nodes
  bool cuts;          // stored values at every other river deal, the layer below unsolved
};

const DuoSpot SPOTS[] = {
    {"river", "Ks Qd 7h 4c 2s", &RIVER_LINES, 40, false, 0.0, false, true, 0.7, false},
    {"river rake, disabled actions", "Ks Qd 7h 4c 2s", &RIVER_LINES, 40, false, 0.05, true, true, 0.7, false},
    {"river, few live hands", "9s 9d 5h 5c Js", &RIVER_LINES, 40, false, 0.0, true, true, 0.05, false},
    {"turn", "Ks Qd 7h 4c", &TURN_LINES, 24, false, 0.0, true, true, 0.5, false},
    {"turn rake, few live hands", "Ks Qd 7h 4c", &TURN_LINES, 24, false, 0.05, false, true, 0.1, false},
    {"turn, recursion at the river", "Ks Qd 7h 4c", &TURN_LINES, 24, false, 0.0, true, false, 0.5, false},
    {"flop, isomorphic deals", "Kd 9d 6h", &FLOP_LINES, 0, true, 0.0, false, true, 0.6, false},
    {"flop iso, rake, disabled actions", "Kd 9d 6h", &FLOP_LINES, 0, true, 0.05, true, true, 0.3, false},
    {"flop, three hands each", "Kd 9d 6h", &FLOP_LINES, 3, false, 0.0, true, true, 1.0, false},
    // The walks below a flop root reach the river deals side by side: at a cut each side
    // answers with its stored values, as its own walk does, never with the layer below.
    {"flop, stored values at unsolved river cuts", "Kd 9d 6h", &FLOP_LINES, 12, false, 0.0, true, true, 0.6, true},
    {"flop iso, stored values at unsolved river cuts", "Kd 9d 6h", &FLOP_LINES, 0, true, 0.05, false, true, 0.4, true},
};

TEST(DuoWalk, EachSideIsTheSameBitsAsItsOwnPairWalk) {
  uint64_t seed = 5;
  for (const DuoSpot& spot : SPOTS) {
    std::mt19937_64 rng(++seed);
    const auto b = board_of(spot.board);
    const Range oop = spot.combos == 0 ? FLOP_OOP : random_range(rng, b, spot.combos);
    const Range ip = spot.combos == 0 ? FLOP_IP : random_range(rng, b, spot.combos);
    DepthSolver s = make_solver(spot.board, *spot.lines, oop, ip, SpotOptions{.iso = spot.iso});
    randomise_strategies(s, rng);
    set_rake(s, spot.rake, 7);
    edit_options(s, [&](EngineOptions& o) { o.river_engine = spot.river_engine; });
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (spot.masks) {
      for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
        if (!s.tree().is_decision(n) || s.tree().num_children(n) < 2 || u(rng) > 0.3) continue;
        planted(s).action_masks[n] = u(rng) < 0.5 ? 1u : uint16_t(1u << (s.tree().num_children(n) - 1));
      }
    }
    if (spot.cuts) plant_unsolved_cuts(s, rng);
    note_change(s);
    // The root and a sample of the nodes below it, each with a random reach per side
    // (zero for hands holding a card dealt above the node).
    std::vector<uint64_t> nodes{s.tree().root()};
    const double share = 40.0 / static_cast<double>(s.tree().node_count());
    for (uint64_t n = 1; n < s.tree().node_count(); ++n) {
      if (!s.tree().is_terminal(n) && !s.iso_member()[n] && u(rng) < share) nodes.push_back(n);
    }
    std::vector<std::array<std::vector<double>, 2>> reaches;
    for (const uint64_t n : nodes) {
      std::array<std::vector<double>, 2> r;
      for (uint8_t p = 0; p < 2; ++p) {
        r[p].resize(s.hands()[1 - p].size());
        for (double& x : r[p]) x = u(rng) < spot.keep ? u(rng) : 0.0;
        for (const Card c : mask_cards(s.tree().dealt_mask(n))) {
          for (const uint32_t j : s.blocked()[1 - p][c]) r[p][j] = 0.0;
        }
      }
      reaches.push_back(std::move(r));
    }
    // At each planted cut both sides answer with the stored lists themselves.
    for (const auto& [cut, bv] : s.boundary_values()) {
      const std::array<ValuePair, 2> both = value_pair_walks(s, cut, {s.hands()[1].weights, s.hands()[0].weights});
      for (uint8_t p = 0; p < 2; ++p) {
        expect_same_bits(both[p].ev, std::vector<double>(bv.values[p].begin(), bv.values[p].end()),
                         std::string(spot.name) + ", cut " + std::to_string(cut) + ", player " + std::to_string(p));
      }
    }
    for (const uint32_t threads : {1u, 8u}) {
      pool::PrivatePool team(threads);
      team.run([&] {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          const auto& r = reaches[i];
          const std::array<ValuePair, 2> both = value_pair_walks(s, nodes[i], {r[0], r[1]});
          for (uint8_t p = 0; p < 2; ++p) {
            const std::string what = std::string(spot.name) + ", " + std::to_string(threads) + " threads, node " +
                                     std::to_string(nodes[i]) + ", player " + std::to_string(p);
            const ValuePair own = value_pair_walk(s, nodes[i], p, r[p]);
            expect_same_bits(both[p].ev, own.ev, what + " ev");
            expect_same_bits(both[p].best_response, own.best_response, what + " br");
          }
        }
        const std::array<ValuePair, 2> root = root_value_pairs(s);
        for (uint8_t p = 0; p < 2; ++p) {
          const std::string what = std::string(spot.name) + ", " + std::to_string(threads) +
                                   " threads, root batch, player " + std::to_string(p);
          const ValuePair own = value_pair_walk(s, s.tree().root(), p, s.hands()[1 - p].weights);
          expect_same_bits(root[p].ev, own.ev, what + " ev");
          expect_same_bits(root[p].best_response, own.best_response, what + " br");
        }
      });
    }
  }
}

}  // namespace
}  // namespace kv

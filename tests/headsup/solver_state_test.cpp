// The solver state that saves exchange: locked node ids, off-tree best-response records
// (stored, read back per hand, and computed), the masks of hands their own play keeps
// from a cut, and the per-hand values at cuts, given by the user or computed. Values
// are checked against brute force over the runouts and the opponent's hands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/analysis/best_response.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/analysis/off_tree.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/solver_state.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::size_t hand_of(const DepthSolver& s, uint8_t p, const char* text) {
  const auto c = board_of(text);
  return s.hands()[p].hand_of(combo_index(c[0], c[1]));
}

std::size_t action_of(const DepthSolver& s, uint64_t node, ActionKind kind) {
  for (std::size_t a = 0; a < s.tree().num_actions(node); ++a) {
    if (s.tree().action_kind(node, a) == kind) return a;
  }
  ADD_FAILURE() << "node " << node << " has no such action";
  return 0;
}

// Writes strategy-sum codes for some hands of a decision node (action order); the
// other hands keep 0 codes.
void set_sum_codes(DepthSolver& s, uint64_t node,
                   const std::vector<std::pair<std::size_t, std::vector<int16_t>>>& rows) {
  ASSERT_TRUE(ensure_node_rows(s, node));
  RowSlot* slot = node_slot(s, node);
  const std::size_t H = s.hands()[s.tree().player(node)].size();
  for (const auto& [h, codes] : rows) {
    for (std::size_t a = 0; a < codes.size(); ++a) slot->strategy_row()[a * H + h] = codes[a];
  }
  slot->scales[1] = 1.0f;
  note_change(s);
}

// The first deal node below a node, following the first child that is no terminal.
uint64_t deal_below(const DepthSolver& s, uint64_t n) {
  while (!s.tree().is_chance(n)) {
    const auto kids = s.tree().children(n);
    const auto next = std::find_if(kids.begin(), kids.end(), [&](uint32_t c) { return !s.tree().is_terminal(c); });
    if (next == kids.end()) {
      ADD_FAILURE() << "no deal below node " << n;
      return 0;
    }
    n = *next;
  }
  return n;
}

bool shares_card(const std::array<Card, 2>& h, CardMask m) { return (card_bit(h[0]) | card_bit(h[1])) & m; }

// +1 when a beats b on the complete board, 0 on a tie, -1 when it loses.
int compare_on(const std::vector<Card>& board, const std::array<Card, 2>& a, const std::array<Card, 2>& b) {
  const std::span<const Card, 5> five(board.data(), 5);
  const HandRank ra = evaluate_seven(a[0], a[1], five);
  const HandRank rb = evaluate_seven(b[0], b[1], five);
  return ra > rb ? 1 : ra < rb ? -1 : 0;
}

TEST(SolverState, LockedNodeIds) {
  DepthSolver s =
      make_solver("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, weighted_range({{"KhKd", 1}}), weighted_range({{"AcQc", 1}}));
  EXPECT_TRUE(locked_node_ids(s).empty());
  for (const uint64_t n : {40u, 7u, 12u}) planted(s).locked[n] = {};
  EXPECT_EQ(locked_node_ids(s), (std::vector<uint32_t>{7, 12, 40}));
}

TEST(SolverState, OffTreeRecordsInstallAndCopy) {
  DepthSolver s =
      make_solver("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, weighted_range({{"KhKd", 1}}), weighted_range({{"AcQc", 1}}));
  const uint64_t counter = s.change_counter();
  install_off_tree(s, {});
  EXPECT_TRUE(s.has_off_tree());
  EXPECT_TRUE(s.off_tree().empty());
  install_off_tree(s, {{9, 1, {{0, 1.0f}}}, {3, 0, {{1, 2.0f}}}, {9, 0, {{2, 3.0f}}}, {3, 0, {{4, 5.0f}}}});
  const std::vector<OffTreeBr> got = off_tree_entries(s);
  ASSERT_EQ(got.size(), 3u);
  // Ascending by node, then action; of two records with one key the later one holds.
  EXPECT_EQ(std::pair(got[0].node, got[0].action), std::pair(3u, 0u));
  EXPECT_EQ(got[0].values, (std::vector<std::pair<uint16_t, float>>{{4, 5.0f}}));
  EXPECT_EQ(std::pair(got[1].node, got[1].action), std::pair(9u, 0u));
  EXPECT_EQ(std::pair(got[2].node, got[2].action), std::pair(9u, 1u));
  EXPECT_EQ(s.change_counter(), counter);
  // Installing again replaces the whole map.
  install_off_tree(s, {{1, 0, {{0, 1.0f}}}});
  EXPECT_EQ(off_tree_entries(s).size(), 1u);
}

// Stored records read back per hand: each value over the hand's unblocked opponent reach
// at the child; hands without a record, or blocked, read NaN.
TEST(SolverState, OffTreeValuesReadBackPerHand) {
  DepthSolver s =
      make_solver("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, weighted_range({{"KhKd", 1}, {"AhQh", 1}, {"6h5h", 1}}),
                  weighted_range({{"AcQc", 0.5}, {"AhJh", 0.25}}));
  EXPECT_FALSE(off_tree_best_responses(s, 0, 0).value().has_value());
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  const std::size_t kk = hand_of(s, 0, "KhKd"), aq = hand_of(s, 0, "AhQh"), air = hand_of(s, 0, "6h5h");
  install_off_tree(
      s,
      {{0,
        static_cast<uint32_t>(bet),
        {{static_cast<uint16_t>(kk), 30.0f}, {static_cast<uint16_t>(aq), 12.0f}, {static_cast<uint16_t>(99), 1.0f}}}});
  const auto lists = off_tree_best_responses(s, 0, 0).value();
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->size(), 2u);
  // KK meets both IP hands (0.75); AhQh meets only AcQc (AhJh shares the Ah).
  EXPECT_DOUBLE_EQ((*lists)[bet][kk], 30.0 / 0.75);
  EXPECT_DOUBLE_EQ((*lists)[bet][aq], 12.0 / 0.5);
  EXPECT_TRUE(std::isnan((*lists)[bet][air]));
  for (const double v : (*lists)[1 - bet]) EXPECT_TRUE(std::isnan(v));
}

TEST(SolverState, RareActionHandsAndFiniteValues) {
  // Hand 0 at exactly 0.001 is rare, hand 1 at 0.0010001 is not, hand 2 has no reach,
  // hand 3's probability is NaN.
  const std::vector<double> reach = {0.5, 0.5, 0.0, 1.0};
  const std::vector<double> avg = {0.999, 0.001, 0.9989999, 0.0010001, 1.0, 0.0, 0.5, NaN};
  EXPECT_EQ(rare_action_hands(reach, avg, 2, 1), (std::vector<uint32_t>{0}));
  EXPECT_EQ(rare_action_hands(reach, avg, 2, 0), (std::vector<uint32_t>{}));
  const std::vector<double> values = {1.5, NaN, std::numeric_limits<double>::infinity(), -2.25};
  EXPECT_EQ(finite_hand_values({3, 0, 1, 2}, values),
            (std::vector<std::pair<uint16_t, float>>{{3, -2.25f}, {0, 1.5f}}));
}

// Flop, pot 100: OOP bets 50 or checks, IP calls or folds a bet; the turn and the river
// are checked down. OOP's sums say AA never bets and 65 bets half the time, so AA is
// the one rare hand of the bet. Its record is its best response after the bet against
// IP's fresh (uniform) answer, by brute force: half the time IP folds (AA wins 100),
// half the time it calls and the board runs out (150 won, 50 tied, -50 lost), summed
// over IP's hands, the runouts weighted 1/45 x 1/44 (runouts through AA's or the IP
// hand's cards count with 0).
TEST(SolverState, OffTreeRecordsOfAFlopTree) {
  DepthSolver s = make_solver("Ks Qd 7h", {{0, 0, 0, 0, 0, 0}, {50, 50, 50, 50, 50, 50}},
                              weighted_range({{"AhAd", 1}, {"6h5h", 1}}), weighted_range({{"KcJc", 1}, {"9c9d", 0.5}}));
  const std::size_t bet = action_of(s, 0, ActionKind::Bet);
  const std::size_t aa = hand_of(s, 0, "AhAd"), air = hand_of(s, 0, "6h5h");
  std::vector<int16_t> never(2, 0), half(2, 5);
  never[1 - bet] = 10;
  set_sum_codes(s, 0, {{aa, never}, {air, half}});

  auto records = compute_off_tree_brs(s);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 1u);
  const OffTreeBr& r = records->front();
  EXPECT_EQ(r.node, 0u);
  EXPECT_EQ(r.action, bet);
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0].first, aa);

  const std::vector<Card> flop = board_of("Ks Qd 7h");
  const HandList& ip = s.hands()[1];
  const auto& mine = s.hands()[0].cards[aa];
  // The fold comes before any card: AA takes 100 from every IP hand it does not block.
  double want = 0.0;
  for (std::size_t j = 0; j < ip.size(); ++j) {
    if (!shares_card(ip.cards[j], card_bit(mine[0]) | card_bit(mine[1]))) want += ip.weights[j] * 0.5 * 100;
  }
  for (unsigned t = 0; t < NUM_CARDS; ++t) {
    for (unsigned v = 0; v < NUM_CARDS; ++v) {
      const Card turn = static_cast<Card>(t), river = static_cast<Card>(v);
      const CardMask dealt = card_bit(turn) | card_bit(river);
      if (t == v || (card_mask(flop) & dealt) || shares_card(mine, dealt)) continue;
      std::vector<Card> board = flop;
      board.push_back(turn);
      board.push_back(river);
      for (std::size_t j = 0; j < ip.size(); ++j) {
        if (shares_card(ip.cards[j], dealt | card_bit(mine[0]) | card_bit(mine[1]))) continue;
        const int r2 = compare_on(board, mine, ip.cards[j]);
        const double called = r2 > 0 ? 150 : r2 == 0 ? 50 : -50;
        want += ip.weights[j] * 0.5 * called / (45.0 * 44.0);
      }
    }
  }
  EXPECT_NEAR(r.values[0].second, want, 1e-4 * std::abs(want));

  // Stored values at a turn deal below the bet: a best response there needs the
  // strategies beneath, so the computation refuses.
  const uint64_t turn_deal = deal_below(s, s.tree().child(0, bet));
  planted(s).boundary_values[static_cast<uint32_t>(turn_deal)] = BoundaryValues{};
  EXPECT_EQ(compute_off_tree_brs(s).error(),
            "calc_br: the subtree below holds stored values (a trimmed save); a best response needs the strategies "
            "beneath, resolve_subtree first");
}

TEST(SolverState, NoRecordsOffTheFlop) {
  DepthSolver s =
      make_solver("Ks Qd 7h 4c 2s", {{100, 100}, {0, 0}}, weighted_range({{"KhKd", 1}}), weighted_range({{"AcQc", 1}}));
  set_sum_codes(s, 0, {{0, {0, 10}}});
  EXPECT_TRUE(compute_off_tree_brs(s).value().empty());
}

// Turn, pot 100: OOP bets 50 or checks; IP calls or folds a bet. After the check the
// river is checked down; after bet and call OOP may bet 50 on the river, and IP calls
// or folds. Cut: the river deals.
class TurnCut : public ::testing::Test {
 protected:
  DepthSolver s = make_solver("Ks Qd 7h 4c", {{0, 0, 0, 0}, {50, 50, 50, 50}, {50, 50, 100, 100}},
                              weighted_range({{"AhAd", 1}, {"6h5h", 1}, {"QcJc", 1}}),
                              weighted_range({{"KcTc", 1}, {"9s9d", 0.5}}));
  std::size_t bet = action_of(s, 0, ActionKind::Bet);
  // The river deal below a root action.
  uint64_t deal_after(std::size_t action) const { return deal_below(s, s.tree().child(0, action)); }
};

// A hand whose own play takes the path's action with probability at most 0.001 is
// marked in every cut node below that action.
TEST_F(TurnCut, CutMasksMarkHandsThatNeverTakeThePath) {
  const std::size_t aa = hand_of(s, 0, "AhAd"), air = hand_of(s, 0, "6h5h"), qj = hand_of(s, 0, "QcJc");
  std::vector<int16_t> aa_codes(2), air_codes(2), qj_codes(2);
  aa_codes[bet] = 999, aa_codes[1 - bet] = 1;      // checks with probability 0.001: marked
  air_codes[bet] = 9989, air_codes[1 - bet] = 11;  // 0.0011: not marked
  qj_codes[bet] = 0, qj_codes[1 - bet] = 5;        // never bets
  set_sum_codes(s, 0, {{aa, aa_codes}, {air, air_codes}, {qj, qj_codes}});
  const CutMasks masks = cut_reach_masks(s, 4);
  ASSERT_EQ(masks.size(), 2u);
  const CutMaskPair& after_check = masks.at(deal_after(1 - bet));
  const CutMaskPair& after_bet = masks.at(deal_after(bet));
  std::vector<uint8_t> want_check(3, 0), want_bet(3, 0);
  want_check[aa] = 1;
  want_bet[qj] = 1;
  EXPECT_EQ(after_check[0], want_check);
  EXPECT_EQ(after_bet[0], want_bet);
  EXPECT_EQ(after_check[1], std::vector<uint8_t>(2, 0));
  EXPECT_EQ(after_bet[1], std::vector<uint8_t>(2, 0));
  // A cut below the board size gives no cut node reached.
  EXPECT_TRUE(cut_reach_masks(s, 3).empty());
}

// At the deal after bet and call, OOP's marked hand carries its best response, the
// others their expected value under the fresh (uniform) river strategies; brute force
// over the 44 rivers and IP's hands, IP's reach halved by its call.
TEST_F(TurnCut, NodeBoundaryValuesGiveMarkedHandsTheirBestResponse) {
  const uint64_t deal = deal_after(bet);
  const std::size_t qj = hand_of(s, 0, "QcJc");
  CutMaskPair masks{std::vector<uint8_t>(3, 0), std::vector<uint8_t>(2, 0)};
  masks[0][qj] = 1;
  auto plain = boundary_values_for_cut(s, deal);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  auto none = node_boundary_values(s, deal, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->values, plain->values);
  auto marked = node_boundary_values(s, deal, &masks);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  EXPECT_EQ(marked->values[1], plain->values[1]);

  const std::vector<Card> turn = board_of("Ks Qd 7h 4c");
  const HandList& oop = s.hands()[0];
  const HandList& ip = s.hands()[1];
  for (std::size_t h = 0; h < oop.size(); ++h) {
    double ev = 0.0, best = 0.0;
    for (unsigned v = 0; v < NUM_CARDS; ++v) {
      const Card river = static_cast<Card>(v);
      if ((card_mask(turn) & card_bit(river)) || shares_card(oop.cards[h], card_bit(river))) continue;
      std::vector<Card> board = turn;
      board.push_back(river);
      double check = 0.0, bet_river = 0.0;
      for (std::size_t j = 0; j < ip.size(); ++j) {
        const CardMask mine = card_bit(oop.cards[h][0]) | card_bit(oop.cards[h][1]) | card_bit(river);
        if (shares_card(ip.cards[j], mine)) continue;
        const double w = 0.5 * ip.weights[j];
        const int r = compare_on(board, oop.cards[h], ip.cards[j]);
        check += w * (r > 0 ? 150 : r == 0 ? 50 : -50);
        bet_river += w * (0.5 * 150 + 0.5 * (r > 0 ? 200 : r == 0 ? 50 : -100));
      }
      ev += (0.5 * check + 0.5 * bet_river) / 44.0;
      best += std::max(check, bet_river) / 44.0;
    }
    const double want = h == qj ? best : ev;
    EXPECT_NEAR(marked->values[0][h], want, 1e-4 * std::max(1.0, std::abs(want))) << h;
    if (h != qj) {
      EXPECT_EQ(marked->values[0][h], plain->values[0][h]) << h;
    }
  }
  EXPECT_GT(marked->values[0][qj], plain->values[0][qj]);

  // Stored values win over the masks.
  store_boundary_values(s, static_cast<uint32_t>(deal), *plain);
  EXPECT_EQ(node_boundary_values(s, deal, &masks)->values, plain->values);
}

// set_boundary_ev stores each given expected value times the hand's unblocked opponent
// reach; unusable values and fully blocked hands store 0; the refusals come in order and
// change nothing.
TEST_F(TurnCut, SetBoundaryEvStoresCounterfactualValues) {
  const uint64_t deal = deal_after(1 - bet);  // after check, check: IP's reach is its weights
  std::vector<double> oop(1326, 0.0), ip(1326, 0.0);
  const std::size_t aa = hand_of(s, 0, "AhAd"), air = hand_of(s, 0, "6h5h"), qj = hand_of(s, 0, "QcJc");
  oop[s.hands()[0].combos[aa]] = 40;
  oop[s.hands()[0].combos[air]] = NaN;
  oop[s.hands()[0].combos[qj]] = std::numeric_limits<double>::infinity();
  const std::size_t kt = hand_of(s, 1, "KcTc"), nines = hand_of(s, 1, "9s9d");
  ip[s.hands()[1].combos[kt]] = -10;
  ip[s.hands()[1].combos[nines]] = 8;

  const std::vector<double> short_list(1325, 0.0);
  const uint64_t counter = s.change_counter();
  EXPECT_EQ(set_boundary_ev(s, deal, short_list, ip).error(), "expected 1326 values per player, got 1325 and 1326");
  EXPECT_EQ(set_boundary_ev(s, 0, oop, ip).error(), "node 0 is not a chance node");
  EXPECT_TRUE(s.boundary_values().empty());
  EXPECT_EQ(s.change_counter(), counter);

  planted(s).boundary_values_16[static_cast<uint32_t>(deal)] = BoundaryValues16{};
  ASSERT_TRUE(set_boundary_ev(s, deal, oop, ip).has_value());
  EXPECT_GT(s.change_counter(), counter);
  EXPECT_TRUE(s.boundary_values_16().empty());
  const BoundaryValues* got = stored_boundary_values(s, static_cast<uint32_t>(deal));
  ASSERT_NE(got, nullptr);
  // AA meets both IP hands (1 + 0.5); OOP checked half the time with each of its
  // three hands, none of which shares a card with IP's.
  EXPECT_EQ(got->values[0][aa], 60.0f);
  EXPECT_EQ(got->values[0][air], 0.0f);
  EXPECT_EQ(got->values[0][qj], 0.0f);
  EXPECT_EQ(got->values[1][kt], -15.0f);
  EXPECT_EQ(got->values[1][nines], 12.0f);

  // The stored values answer for the cut even though the layer below is solved; a
  // second store replaces the first.
  EXPECT_EQ(boundary_values_for_cut(s, deal)->values, got->values);
  oop[s.hands()[0].combos[aa]] = 1;
  ASSERT_TRUE(set_boundary_ev(s, deal, oop, ip).has_value());
  EXPECT_EQ(stored_boundary_values(s, static_cast<uint32_t>(deal))->values[0][aa], 1.5f);
}

TEST(BoundaryValues, MembersAreRefusedBeforeTheBoundaryTest) {
  DepthSolver s = make_solver("As Ks 7s", {{0, 0, 0, 0, 0, 0}}, full_range(), full_range(), {.iso = true});
  uint64_t member = 0;
  for (uint64_t n = 0; n < s.tree().node_count(); ++n) {
    if (s.iso_member()[n] != 0 && s.tree().is_chance(n)) {
      member = n;
      break;
    }
  }
  ASSERT_NE(member, 0u);
  const std::vector<double> values(1326, 1.0);
  EXPECT_EQ(set_boundary_ev(s, member, values, values).error(),
            "node " + std::to_string(member) + " is an isomorphism member -- set its representative");
  // No cut node lies below a member.
  for (const auto& [node, masks] : cut_reach_masks(s, 4)) EXPECT_EQ(s.iso_member()[node], 0) << node;
  EXPECT_FALSE(cut_reach_masks(s, 4).empty());
}

TEST(BoundaryValues, UnsolvedLayerCannotBeComputed) {
  DepthSolver s = make_solver("Ks Qd 7h 4c", {{0, 0, 0, 0}, {0, 0, 50, 50}}, weighted_range({{"AhAd", 1}}),
                              weighted_range({{"KcTc", 1}}));
  uint64_t deal = 0;
  while (!s.tree().is_chance(deal)) ++deal;
  for (uint64_t n = deal; n < s.tree().subtree_end(deal); ++n) planted(s).solved[n] = 0;
  EXPECT_EQ(boundary_values_for_cut(s, deal).error(),
            "node " + std::to_string(deal) +
                ": the layer below this cut is unsolved, so its values cannot be                  computed -- a trim "
                "cannot be given boundary values after the fact, only a                  solve or a file that already "
                "carries them can supply them");
}

}  // namespace
}  // namespace kv

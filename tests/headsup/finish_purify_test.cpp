// Finish: purification of hand-made strategy rows (exactly the cells under the
// threshold change, each hand keeps its total), the cut re-solves of rare and closed
// river deals, the summary text and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "headsup/analysis/finish.h"
#include "headsup/analysis/resolve.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/resolve_fixtures.h"

namespace kv {
namespace {

// A river spot whose root (OOP) has three actions: check, bet 50, bet 100.
DepthSolver three_action_river() {
  return make_solver("Ks Qd 7h 4c 2s", {{0, 0}, {50, 50}, {100, 100}},
                     range_of({"KhKd", "6h5h", "AhAd", "3c3d", "8h8d"}), range_of({"AhQh"}));
}

std::size_t hand_index(const DepthSolver& s, uint8_t p, const char* hand) {
  const auto c = board_of(hand);
  return s.hands()[p].hand_of(combo_index(c[0], c[1]));
}

// Sets the node's strategy sums to the given rows (per hand, one value per action).
// A largest value of 32767 keeps every whole number exact in the 16-bit codes.
void set_sums(DepthSolver& s, uint64_t node, const std::vector<std::vector<float>>& per_hand) {
  const std::size_t A = s.tree().num_children(node);
  const std::size_t H = per_hand.size();
  std::vector<float> row(A * H);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t a = 0; a < A; ++a) row[a * H + h] = per_hand[h][a];
  }
  ASSERT_TRUE(ensure_node_rows(s, node));
  store_strategy_row(s, node, row);
  ASSERT_EQ(strategy_row_f32(s, node), row);
}

std::vector<float> hand_row(const DepthSolver& s, uint64_t node, std::size_t h) {
  const std::vector<float> row = strategy_row_f32(s, node);
  const std::size_t A = s.tree().num_children(node);
  const std::size_t H = row.size() / A;
  std::vector<float> out;
  for (std::size_t a = 0; a < A; ++a) out.push_back(row[a * H + h]);
  return out;
}

TEST(Purify, ChangesExactlyTheCellsUnderTheThresholdAndKeepsEachHandsTotal) {
  DepthSolver s = three_action_river();
  const uint64_t root = s.tree().root();
  ASSERT_EQ(s.tree().num_children(root), 3u);
  const char* hands[] = {"KhKd", "6h5h", "AhAd", "3c3d", "8h8d"};
  // Per hand (in the hand list's order): its sums and what purification at 5 % makes
  // of them (worked out by hand).
  struct Case {
    std::vector<float> sums, expected;
    uint64_t cells;
  };
  const Case cases[] = {
      {{32767, 655, 0}, {33422, 0, 0}, 1},              // a 2 % bet goes to the check
      {{0, 0, 0}, {0, 0, 0}, 0},                        // no sums at all
      {{16000, 16000, 767}, {16383.5, 16383.5, 0}, 1},  // 2.3 % shared out in proportion
      {{100, 100, 100}, {100, 100, 100}, 0},            // nothing below the threshold
      // 2000 / 34767 = 5.8 % stays; 767 / 34767 = 2.2 % goes, its weight to the other two.
      {{32000, 2000, 767}, {32000.0f * 34767 / 34000, 2000.0f * 34767 / 34000, 0}, 1},
  };
  std::vector<std::vector<float>> rows(5);
  uint64_t cells = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    rows[hand_index(s, 0, hands[i])] = cases[i].sums;
    cells += cases[i].cells;
  }
  set_sums(s, root, rows);
  const uint64_t counter = s.change_counter();

  EXPECT_EQ(purify_subtree(s, 0.05, 0, s.tree().node_count()), cells);
  EXPECT_GE(s.change_counter(), counter + 2);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::vector<float> got = hand_row(s, root, hand_index(s, 0, hands[i]));
    for (std::size_t a = 0; a < 3; ++a) {
      // The purified row is re-encoded: one code step is about 1.06 here.
      EXPECT_NEAR(got[a], cases[i].expected[a], 0.6) << hands[i] << " action " << a;
    }
  }
}

TEST(Purify, ThresholdEdgesZeroCellsAndLocks) {
  DepthSolver s = polar_river();
  const uint64_t root = s.tree().root();
  const uint64_t facing = next_choice(s, s.tree().child(root, action_of(s, root, ActionKind::Bet)));
  const std::size_t nuts = hand_index(s, 0, "KhKd");
  std::vector<std::vector<float>> rows(2);
  rows[nuts] = {32767, 8191};
  rows[1 - nuts] = {32767, 0};  // a frequency of exactly 0 is no purified cell
  set_sums(s, root, rows);
  const double freq = 8191.0 / 40958.0;
  // Exactly at the threshold stays; just above it, it goes.
  EXPECT_EQ(purify_subtree(s, freq, 0, s.tree().node_count()), 0u);
  EXPECT_EQ(hand_row(s, root, nuts), (std::vector<float>{32767, 8191}));
  EXPECT_EQ(purify_subtree(s, std::nextafter(freq, 1.0), root, root + 1), 1u);
  EXPECT_EQ(hand_row(s, root, nuts)[1], 0.0f);

  // Three equal actions all under the threshold: the hand keeps its strategy.
  DepthSolver t = three_action_river();
  std::vector<std::vector<float>> even(5, std::vector<float>{32767, 32767, 32767});
  set_sums(t, t.tree().root(), even);
  EXPECT_EQ(purify_subtree(t, 0.4, 0, t.tree().node_count()), 0u);

  // A locked node keeps its strategy.
  set_locked_strategy(s, facing, {0.97f, 0.03f});
  const std::vector<float> locked = strategy_row_f32(s, facing);
  EXPECT_EQ(purify_subtree(s, 0.49, 0, s.tree().node_count()), 0u);
  EXPECT_EQ(strategy_row_f32(s, facing), locked);
}

// The summary's numbers; the seconds are whatever the clock says.
// Each "{digits}.{digit}s" becomes "#s"; one "*" in the pattern stands for a count.
std::string masked_seconds(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i && j + 2 < text.size() && text[j] == '.' && std::isdigit(static_cast<unsigned char>(text[j + 1])) &&
        text[j + 2] == 's') {
      out += "#s";
      i = j + 3;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool summary_matches(const std::string& summary, const std::string& pattern) {
  const std::string got = masked_seconds(summary);
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return got == pattern;
  const std::string head = pattern.substr(0, star);
  const std::string tail = pattern.substr(star + 1);
  if (got.size() < head.size() + tail.size() + 1 || !got.starts_with(head) || !got.ends_with(tail)) return false;
  const std::string count = got.substr(head.size(), got.size() - head.size() - tail.size());
  return std::all_of(count.begin(), count.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

TEST(Finish, DefaultPlanDoesNothingButSayIt) {
  DepthSolver s = polar_river();
  run_steps(s, 20);
  const auto before = node_states(s);
  const auto summary = finish(s, FinishPlan{}, false, 0);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary_matches(*summary, "purified 0 cells; total #s")) << *summary;
  EXPECT_EQ(node_states(s), before);
}

// A tree carrying boundary values (a trimmed save) is purified below its cuts only:
// the turn decision above them keeps its 1 % bet, the river decision below loses it.
TEST(Finish, TrimmedTreeIsPurifiedBelowItsCutsOnly) {
  DepthSolver s = polar_turn(true);
  const uint64_t ip_turn = next_choice(s, s.tree().root());
  const std::vector<uint64_t> deals = cut_nodes(s.tree(), s.iso_member(), 4);
  ASSERT_EQ(deals.size(), 2u);
  const uint64_t river = next_choice(s, s.tree().child(deals[0], 0));
  ASSERT_EQ(s.tree().player(river), 0);
  set_sums(s, ip_turn, {{32767, 331}});
  set_sums(s, river, {{32767, 331}, {331, 32767}});
  planted(s).boundary_values[static_cast<uint32_t>(deals[1])] = BoundaryValues{};
  const std::vector<float> turn_row = strategy_row_f32(s, ip_turn);

  const auto summary = finish(s, {.purify = 0.05}, false, 0);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary_matches(*summary, "purified 2 cells (below the cut only: a trim); total #s")) << *summary;
  EXPECT_EQ(strategy_row_f32(s, ip_turn), turn_row);
  for (std::size_t h = 0; h < 2; ++h) {
    const std::vector<float> row = hand_row(s, river, h);
    EXPECT_TRUE(row[0] == 0.0f || row[1] == 0.0f);
  }
  // Also when nothing is purified, the summary says the tree is trimmed.
  const auto nothing = finish(s, FinishPlan{}, false, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(summary_matches(*nothing, "purified 0 cells (below the cut only: a trim); total #s")) << *nothing;
}

// The turn spot with turn bets: IP checks the turn (99 %) or bets 50 (1 %, then OOP
// calls or folds). The deal after the bet is rare below a 2 % river cut; purifying IP's
// bet away closes it instead, and only `closed` re-solves it then.
struct CutCase {
  const char* name;
  FinishPlan plan;
  std::string summary;  // "#s" for seconds, "*" for a count
  bool bet_deal_resolved;
};

TEST(Finish, RareAndClosedRiverDeals) {
  const std::vector<CutCase> cases{
      {"rare",
       {.rivers = 0.02, .steps = 30},
       "purified 0 cells; 4-card cuts: 1 rare + 0 closed re-solved at 30 steps in #s, 0 cells purified after; total #s",
       true},
      {"not rare",
       {.rivers = 0.005, .steps = 30},
       "purified 0 cells; 4-card cuts: 0 rare + 0 closed re-solved at 30 steps in #s, 0 cells purified after; total #s",
       false},
      {"closed, not re-solved",
       {.purify = 0.05, .rivers = 0.02, .steps = 30},
       "purified 1 cells; 4-card cuts: 0 rare + 0 closed re-solved at 30 steps in #s, 0 cells purified after; total #s",
       false},
      {"closed, re-solved",
       {.purify = 0.05, .rivers = 0.02, .steps = 30, .closed = true},
       "purified 1 cells; 4-card cuts: 0 rare + 1 closed re-solved at 30 steps in #s, * cells purified after; total #s",
       true},
  };
  for (const CutCase& c : cases) {
    DepthSolver s = polar_turn(true);
    const uint64_t ip_turn = next_choice(s, s.tree().root());
    ASSERT_EQ(s.tree().player(ip_turn), 1);
    const std::size_t check = action_of(s, ip_turn, ActionKind::Check);
    std::vector<float> sums(2);
    sums[check] = 32767;
    sums[1 - check] = 331;  // a 1 % bet
    set_sums(s, ip_turn, {sums});
    const std::vector<uint64_t> deals = cut_nodes(s.tree(), s.iso_member(), 4);
    ASSERT_EQ(deals.size(), 2u);
    const uint64_t bet_deal = deals[0] > deals[1] ? deals[0] : deals[1];
    const uint64_t check_deal = deals[0] > deals[1] ? deals[1] : deals[0];
    ASSERT_GT(bet_deal, s.tree().child(ip_turn, 1 - check));
    const auto before = node_states(s);

    const auto summary = finish(s, c.plan, false, 0);
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    EXPECT_TRUE(summary_matches(*summary, c.summary)) << c.name << ": " << *summary;
    EXPECT_EQ(s.iteration(), 30u) << c.name;
    const auto after = node_states(s);
    bool bet_rows_changed = false;
    for (uint64_t n = bet_deal; n < s.tree().subtree_end(bet_deal); ++n) bet_rows_changed |= !(after[n] == before[n]);
    EXPECT_EQ(bet_rows_changed, c.bet_deal_resolved) << c.name;
    for (uint64_t n = check_deal; n < s.tree().subtree_end(check_deal); ++n) {
      EXPECT_EQ(after[n], before[n]) << c.name << " node " << n;
    }
  }
}

TEST(Finish, Refusals) {
  // Cut re-solves on a tree whose rivers are not built; purification alone runs.
  DepthSolver lazy = polar_turn(true, {.truncate_at = 1});
  const auto cut = finish(lazy, {.purify = 0.1, .rivers = 0.1}, false, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            "finish: cut re-solves need a full build (a lazily loaded tree has no rivers to solve; unset "
            "KESTRIVANE_LAZY_RIVERS)");
  EXPECT_TRUE(finish(lazy, {.purify = 0.1}, false, 0));

  DepthSolver s = polar_turn(true);
  const auto before = node_states(s);
  const auto steps = finish(s, {.purify = 0.1, .rivers = 0.1, .steps = 10'000'001}, false, 0);
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error(), "finish: 10000001 steps is more than the 10000000 iterations a solve may run");
  EXPECT_EQ(node_states(s), before);
  // On a river tree the river cut is ignored, and so are its steps.
  DepthSolver river = polar_river();
  EXPECT_TRUE(finish(river, {.rivers = 0.1, .steps = 10'000'001}, false, 0));
}

}  // namespace
}  // namespace kv

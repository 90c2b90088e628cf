#include "headsup/depth/depth_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/iso.h"
#include "common/range.h"
#include "common/schedule.h"
#include "headsup/depth/strategy.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

// River spot: OOP bets 100 or checks; after a check IP bets 50 or checks; OOP facing
// 50 folds or calls.
const std::vector<Line> RIVER_LINES = {{100, 100}, {0, 50, 50}, {0, 0}};

TEST(DepthSolver, RiverConstructionMarksCountsAndLazyRows) {
  const Range oop = range_of({"AhAd", "QdJd", "9c8c", "6h6c"});
  const Range ip = range_of({"KhQh", "TcTh", "5d4d"});
  DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, oop, ip);
  const uint64_t n = s.tree().node_count();
  ASSERT_GT(n, 5u);
  EXPECT_EQ(s.node_count(), n);
  EXPECT_EQ(s.hands()[0].size(), 4u);
  EXPECT_EQ(s.hands()[1].size(), 3u);

  // One runout (mask 0) shared by every showdown node; other nodes have none.
  ASSERT_EQ(s.rank_rows().size(), 1u);
  ASSERT_EQ(s.strength_orders().size(), 1u);
  ASSERT_EQ(s.rank_tables().size(), 1u);
  EXPECT_EQ(s.rank_tables().at(0), 0u);
  uint64_t showdowns = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const bool sd = s.tree().kind(i) == NodeKind::Showdown;
    showdowns += sd;
    EXPECT_EQ(s.showdown_rows()[i], sd ? 0u : NO_SHOWDOWN_ROW) << i;
  }
  EXPECT_EQ(showdowns, 3u);
  const auto ranked = rank_hands_on_runout(s.hands()[1], s.tree().board());
  EXPECT_EQ(s.rank_rows()[0][1].strength, ranked.strength);
  EXPECT_EQ(s.strength_orders()[0][0].size(), 4u);

  // Fresh state: nothing marked, everything solved, no rows, no pruning state.
  EXPECT_TRUE(std::all_of(s.iso_member().begin(), s.iso_member().end(), [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(s.solved().begin(), s.solved().end(), [](uint8_t v) { return v == 1; }));
  EXPECT_TRUE(std::all_of(s.row_slot().begin(), s.row_slot().end(), [](uint32_t v) { return v == NO_ROW_SLOT; }));
  EXPECT_EQ(s.rows()->slot_count(), 0u);
  EXPECT_TRUE(s.prune_offset().empty());
  EXPECT_TRUE(s.iso_classes().empty());
  EXPECT_TRUE(s.symmetry_perms().empty());
  EXPECT_EQ(s.iteration(), 0u);
  EXPECT_EQ(s.clock(), 0u);
  EXPECT_EQ(s.change_counter(), 0u);
  EXPECT_EQ(s.dcfr().discount.positive, std::vector<double>{0.0});
  EXPECT_EQ(s.dcfr().schedule, depth_settings_from_environment().schedule);
  EXPECT_EQ(s.dcfr().strategy_gamma, depth_settings_from_environment().schedule[0].gamma);
  EXPECT_FALSE(s.options().par_flop);  // one betting street
  EXPECT_EQ(s.per_node_state_bytes(), 10 * n);

  // Per-card lists and same-index tables.
  for (int p = 0; p < 2; ++p) {
    for (unsigned c = 0; c < NUM_CARDS; ++c) {
      for (uint32_t h : s.blocked()[p][c]) EXPECT_TRUE(s.hands()[p].cards[h][0] == c || s.hands()[p].cards[h][1] == c);
    }
    EXPECT_EQ(s.removal_keys()[p].size(), s.hands()[p].size());
  }
  EXPECT_EQ(s.blocked()[0][parse_card("Ah").value()],
            std::vector<uint32_t>{static_cast<uint32_t>(s.hands()[0].size() - 1)});
  EXPECT_EQ(s.same_index()[0], SameIndexTable(4, NO_SAME_HAND));

  // Rows appear on first use only, for decision nodes that are no members.
  uint64_t decision = n, showdown = n;
  for (uint64_t i = 0; i < n; ++i) {
    if (s.tree().is_decision(i) && s.tree().num_actions(i) > 1 && decision == n) decision = i;
    if (s.tree().kind(i) == NodeKind::Showdown && showdown == n) showdown = i;
  }
  EXPECT_FALSE(ensure_node_rows(s, showdown));
  EXPECT_EQ(s.row_slot()[showdown], NO_ROW_SLOT);
  ASSERT_TRUE(ensure_node_rows(s, decision));
  const std::size_t len = s.tree().num_actions(decision) * s.hands()[s.tree().player(decision)].size();
  const auto codes = regret_codes(s, decision);
  ASSERT_EQ(codes.size(), len);
  EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](int16_t c) { return c == 0; }));
  EXPECT_EQ(strategy_codes(s, decision).size(), len);
  const int16_t* where = codes.data();
  EXPECT_TRUE(ensure_node_rows(s, decision));  // a second call changes nothing
  EXPECT_EQ(regret_codes(s, decision).data(), where);
  EXPECT_EQ(s.rows()->slot_count(), 1u);
  EXPECT_EQ(s.change_counter(), 0u);
  EXPECT_EQ(node_row_scales(s, decision), (std::array<float, 2>{0.0f, 0.0f}));
}

TEST(DepthSolver, RefusesAPlayerWithoutLiveHands) {
  const auto board = board_of("As7h2c9dKs");
  Range blocked = range_of({"AsAd", "KsKd"});  // every hand touches the board
  for (int p = 0; p < 2; ++p) {
    HandList live = build_hand_list(full_range(), board);
    HandList dead = build_hand_list(blocked, board);
    ASSERT_TRUE(dead.empty());
    auto s =
        p == 0
            ? build_depth_solver(make_tree("As7h2c9dKs", RIVER_LINES), std::move(dead), std::move(live), false, false)
            : build_depth_solver(make_tree("As7h2c9dKs", RIVER_LINES), std::move(live), std::move(dead), false, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), p == 0 ? "OOP has no live hand on this board" : "IP has no live hand on this board");
  }
}

// Turn spot on a monotone board with full ranges: clubs, diamonds and hearts are
// interchangeable. Two lines reach the river deal, so two chance nodes share the
// dealt mask 0.
TEST(DepthSolver, TurnConstructionWithIsomorphism) {
  const std::vector<Line> lines = {{0, 0, 0, 0}, {50, 50, 0, 0}};
  DepthSolver s = make_solver("As Ks 7s 2s", lines, full_range(), full_range(), {.iso = true});
  const uint64_t n = s.tree().node_count();
  std::vector<uint64_t> chance;
  for (uint64_t i = 0; i < n; ++i) {
    if (s.tree().is_chance(i)) chance.push_back(i);
  }
  ASSERT_EQ(chance.size(), 2u);
  // The five permutations of clubs, diamonds and hearts that fix spades.
  ASSERT_EQ(s.symmetry_perms().size(), 5u);
  for (const auto& perm : s.symmetry_perms()) EXPECT_EQ(perm[3], 3);
  ASSERT_EQ(s.symmetry_hand_maps().size(), 5u);
  ASSERT_EQ(s.iso_classes().size(), 1u);
  const ChanceClasses& cc = s.iso_classes().at(0);
  const DealtCards dealt = s.tree().dealt_cards(chance[0]);
  ASSERT_EQ(cc.classes.size(), 48u);
  // Independent check of the classes: per rank, the first non-spade card dealt is the
  // representative of the other non-spade cards of that rank, and the recorded
  // permutation maps each member onto its representative.
  std::size_t members = 0, represented = 0;
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    const Card c = dealt[i];
    const CardClass& k = cc.classes[i];
    if (card_suit(c) == 3 || card_suit(c) == 2) {
      EXPECT_EQ(k.kind, CardClassKind::Representative) << format_card(c);
    } else {
      ASSERT_EQ(k.kind, CardClassKind::Member) << format_card(c);
      ++members;
      const Card rep = dealt[k.representative];
      EXPECT_EQ(card_rank(rep), card_rank(c));
      EXPECT_EQ(card_suit(rep), 2u);
      ASSERT_LT(k.permutation, s.symmetry_perms().size());
      EXPECT_EQ(permute_card(s.symmetry_perms()[k.permutation], c), rep);
    }
    represented += cc.represented[i].size();
    if (k.kind == CardClassKind::Member) {
      EXPECT_TRUE(cc.represented[i].empty());
    }
  }
  EXPECT_EQ(members, 26u);
  EXPECT_EQ(represented, 26u);

  // Member subtrees are marked whole, under both chance nodes; nothing else is.
  std::vector<uint8_t> expect(n, 0);
  for (uint64_t ch : chance) {
    const auto kids = s.tree().children(ch);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (cc.classes[i].kind == CardClassKind::Member) {
        std::fill(expect.begin() + kids[i], expect.begin() + s.tree().subtree_end(kids[i]), 1);
      }
    }
  }
  EXPECT_EQ(s.iso_member(), expect);
  // One runout per representative river card; member showdowns have no row.
  EXPECT_EQ(s.rank_rows().size(), 22u);
  for (uint64_t i = 0; i < n; ++i) {
    if (s.tree().kind(i) != NodeKind::Showdown) continue;
    if (s.iso_member()[i]) {
      EXPECT_EQ(s.showdown_rows()[i], NO_SHOWDOWN_ROW);
    } else {
      ASSERT_LT(s.showdown_rows()[i], s.rank_rows().size());
      EXPECT_EQ(s.rank_tables().at(s.tree().dealt_mask(i)), s.showdown_rows()[i]);
    }
  }
  // A member decision node holds no rows.
  for (uint64_t i = 0; i < n; ++i) {
    if (s.iso_member()[i] && s.tree().is_decision(i)) {
      EXPECT_FALSE(ensure_node_rows(s, i));
      break;
    }
  }
  if (std::getenv("KESTRIVANE_PAR_FLOP") == nullptr) {
    EXPECT_TRUE(s.options().par_flop);
  }
}

TEST(DepthSolver, IsomorphismOffOrWithoutSymmetryMarksNothing) {
  const std::vector<Line> lines = {{0, 0, 0, 0}};
  DepthSolver off = make_solver("As Ks 7s 2s", lines, full_range(), full_range());
  EXPECT_TRUE(off.iso_classes().empty());
  EXPECT_TRUE(off.symmetry_perms().empty());
  EXPECT_EQ(off.rank_rows().size(), 48u);
  // Rainbow board: no symmetry, so every card is a representative.
  DepthSolver none = make_solver("As Kd 7h 2c", lines, full_range(), full_range(), {.iso = true});
  EXPECT_TRUE(none.symmetry_perms().empty());
  ASSERT_EQ(none.iso_classes().size(), 1u);
  for (const auto& k : none.iso_classes().at(0).classes) EXPECT_EQ(k.kind, CardClassKind::Representative);
  EXPECT_TRUE(std::all_of(none.iso_member().begin(), none.iso_member().end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(none.rank_rows().size(), 48u);
}

// Sets the engine variables, reads the options a build would take and ends the process
// with 0 when every field is as the settings say (1 + the number of the first wrong
// field otherwise).
[[noreturn]] void read_options_from_environment() {
  ::setenv("KESTRIVANE_AVG_DELAY", "3.7", 1);
  ::setenv("KESTRIVANE_RBP_THR", "0.3", 1);
  ::setenv("KESTRIVANE_RBP_NO_RIVER", "nan", 1);
  ::setenv("KESTRIVANE_PAR_FLOP", "2", 1);
  ::setenv("KESTRIVANE_RIVER_BATCH", "0", 1);
  ::setenv("KESTRIVANE_RIVER_ENGINE", "-0", 1);
  ::setenv("KESTRIVANE_F32_LANES", "x", 1);  // unparsable: the default, on
  const EngineSettings settings = depth_settings_from_environment().engine;
  const EngineOptions o = engine_options_from_settings(settings, true, 3);
  const EngineOptions river = engine_options_from_settings(settings, false, 1);
  const bool ok[] = {o.rbp,           !river.rbp,  o.avg_delay == 3, o.rbp_threshold == 0.3f,
                     o.rbp_no_river,  o.par_flop,  !river.par_flop,  !o.river_batch,
                     !o.river_engine, o.f32_lanes, o.parallel};
  for (int i = 0; i < static_cast<int>(std::size(ok)); ++i) {
    if (!ok[i]) std::_Exit(1 + i);
  }
  std::_Exit(0);
}

// The variables stay set in the child process only: the check runs in a fresh one.
TEST(DepthSolverDeathTest, EngineOptionsFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_options_from_environment(), ::testing::ExitedWithCode(0), "");
}

TEST(DepthSolver, TimingLinesUnderKestrivaneTiming) {
  const Range r = range_of({"AhAd", "QdJd"});
  ::setenv("KESTRIVANE_TIMING", "", 1);
  testing::internal::CaptureStderr();
  { DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, r, r); }
  { DepthSolver s = make_solver("As7h2c9dKs", {{0, 0}}, r, r); }
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRIVANE_TIMING");
  const char* labels[] = {"[timing] solver: iso + dead marks: ", "[timing] solver: accumulator allocs: ",
                          "[timing] solver: rank tables (1 runouts): ", "[timing] solver: blocked + same_index: "};
  std::size_t pos = 0;
  for (const char* l : labels) {
    pos = err.find(l, pos);
    ASSERT_NE(pos, std::string::npos) << l << "\n" << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8);
  // Each line ends in seconds with three decimals.
  const std::size_t eol = err.find('\n');
  const std::size_t colon = err.rfind(": ", eol);
  const std::string secs = err.substr(colon + 2, eol - colon - 2);
  ASSERT_GE(secs.size(), 6u);
  EXPECT_EQ(secs.back(), 's');
  EXPECT_EQ(secs[secs.size() - 5], '.');
  testing::internal::CaptureStderr();
  { DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, r, r); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DepthSolver, PruningStateAndRowViews) {
  const Range oop = range_of({"AhAd", "QdJd", "9c8c"});
  const Range ip = range_of({"KhQh", "TcTh"});
  DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, oop, ip, {.rbp = true});
  const uint64_t n = s.tree().node_count();
  ASSERT_EQ(s.prune_offset().size(), n);
  EXPECT_EQ(s.per_node_state_bytes(), 14 * n);
  RowView view = whole_row_view(s);
  uint64_t with_rows = 0, actions = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const PruneRows pr = prune_rows(view, i);
    const bool expect = s.tree().is_decision(i) && s.tree().num_children(i) > 1;
    EXPECT_EQ(pr.until.size(), expect ? s.tree().num_children(i) : 0u) << i;
    EXPECT_EQ(pr.skip.size(), pr.until.size());
    for (auto v : pr.until) EXPECT_EQ(v, 0u);
    with_rows += expect;
    actions += pr.until.size();
  }
  EXPECT_EQ(s.prune_until().size(), actions);
  EXPECT_GE(with_rows, 3u);
  // Root: bet 100 and check.
  ASSERT_EQ(s.tree().num_actions(0), 2u);
  prune_rows(view, 0).until[1] = 10;
  EXPECT_EQ(pruned_mask(view, 0, 5), 0b10);
  EXPECT_EQ(pruned_mask(view, 0, 10), 0);

  // Splitting by the root's children, in either order.
  const auto kids = s.tree().children(0);
  std::vector<uint64_t> children(kids.begin(), kids.end());
  ASSERT_FALSE(std::is_sorted(children.begin(), children.end()));  // bet child after check subtree
  const auto parts = split_row_view(view, s.tree(), children);
  ASSERT_EQ(parts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parts[i].first, children[i]);
    EXPECT_EQ(parts[i].size(), s.tree().subtree_end(children[i]) - children[i]);
    EXPECT_EQ(parts[i].row_slot.data(), s.row_slot().data() + children[i]);
    EXPECT_EQ(parts[i].prune_offset.data(), s.prune_offset().data() + children[i]);
  }
  // A walk allocates a node's rows through its view.
  const uint64_t node = children[1];  // IP's decision after the check
  ASSERT_TRUE(s.tree().is_decision(node));
  EXPECT_EQ(view_slot(parts[1], node), nullptr);
  const std::size_t len = s.tree().num_actions(node) * s.hands()[1].size();
  RowSlot& sl = ensure_view_rows(parts[1], node, len);
  EXPECT_EQ(sl.regret_len, len);
  EXPECT_EQ(sl.strategy_len, len);
  EXPECT_EQ(view_slot(parts[1], node), &sl);
  EXPECT_EQ(node_slot(s, node), &sl);
  EXPECT_EQ(s.rows()->slot_count(), 1u);
}

TEST(DepthSolver, StoresLocksAndClock) {
  const Range oop = range_of({"AhAd", "QdJd"});
  const Range ip = range_of({"KhQh", "TcTh", "5d4d"});
  DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, oop, ip, {.rbp = true});
  const uint64_t root = 0;
  ASSERT_EQ(s.tree().num_actions(root), 2u);

  store_loaded_rows(s, {}, {});
  EXPECT_EQ(s.change_counter(), 1u);

  const std::vector<float> regrets{3.0f, -1.0f, 0.0f, 1.0f};
  store_regret_row(s, root, regrets);
  EXPECT_EQ(s.change_counter(), 2u);
  const auto back = regret_row_f32(s, root);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], 3.0f);
  EXPECT_NEAR(back[3], 1.0f, 3.0f / 32767);
  EXPECT_TRUE(strategy_row_f32(s, root).empty());

  // A strategy row that a load left shorter grows; ensure_node_rows then adds the
  // missing regret row of another node and leaves present rows alone.
  store_loaded_rows(s, {{static_cast<uint32_t>(root), {1.0f, 0.0f}}}, {});
  EXPECT_EQ(strategy_codes(s, root).size(), 2u);
  store_strategy_row(s, root, std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f});
  EXPECT_EQ(strategy_codes(s, root).size(), 4u);
  EXPECT_EQ(strategy_codes(s, root)[2], 16384);

  planted(s).solved[root] = 0;
  prune_rows(whole_row_view(s), root).until[0] = 99;
  prune_rows(whole_row_view(s), root).skip[0] = 8;
  const uint64_t before = s.change_counter();
  const auto scales_before = node_row_scales(s, root);
  set_locked_strategy(s, root, {1.0f, 0.0f, 0.0f, 1.0f});
  EXPECT_EQ(s.change_counter(), before + 1);
  EXPECT_EQ(s.solved()[root], 1);
  EXPECT_EQ(s.locked().at(root), (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(regret_row_f32(s, root), back);  // regrets untouched
  EXPECT_EQ(node_row_scales(s, root)[0], scales_before[0]);
  EXPECT_EQ(strategy_row_f32(s, root), (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(prune_rows(whole_row_view(s), root).until[0], 0u);
  EXPECT_EQ(prune_rows(whole_row_view(s), root).skip[0], 0u);

  // Clock: nodes with and without rows report the restored iteration.
  set_all_last_update(s, 17);
  EXPECT_EQ(node_last_update(s, root), 17u);
  EXPECT_EQ(node_last_update(s, 1), 17u);
}

// current_strategy on hand-made regret codes. Root: bet 100, bet 50, check
// (three actions); OOP holds two hands, so the codes are [a * 2 + h].
class CurrentStrategy : public testing::Test {
 protected:
  void SetUp() override {
    s_ = make_solver("As7h2c9dKs", {{100}, {50}, {0, 0}}, range_of({"AhAd", "QdJd"}), range_of({"KhQh"}));
    ASSERT_EQ(s_.tree().num_actions(0), 3u);
  }
  std::vector<float> run(std::vector<int16_t> codes, uint16_t extra = 0) {
    std::vector<float> out(2 + 3 * 2 + 2, -7.0f);
    current_strategy(s_, 0, codes, out, 2, extra);
    EXPECT_EQ(out[0], -7.0f);  // nothing before the start position
    EXPECT_EQ(out[1], -7.0f);
    return std::vector<float>(out.begin() + 2, out.end());
  }
  DepthSolver s_;
};

TEST_F(CurrentStrategy, RegretMatching) {
  // hand 0: (300, -5, 100); hand 1: (0, -7, -1)
  const auto out = run({300, 0, -5, -7, 100, -1});
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(out, (std::vector<float>{0.75f, third, 0.0f, third, 0.25f, third, 400.0f, 0.0f}));
}

TEST_F(CurrentStrategy, DisabledAndExcludedActions) {
  planted(s_).action_masks[0] = 0b010;  // action 1 disabled
  // hand 0: (-2, 50, -3) plays (0.5, 0, 0.5); hand 1: (10, 90, 30) ignores action 1.
  auto out = run({-2, 10, 50, 90, -3, 30});
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f, 0.5f, 0.75f, 0.0f, 40.0f}));
  // The extra set joins the mask; every action excluded gives all zeros.
  out = run({-2, 10, 50, 90, -3, 30}, 0b101);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  // An empty row plays the enabled actions uniformly.
  out = run({});
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f}));
  planted(s_).action_masks.clear();
  out = run({});
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(out, (std::vector<float>{third, third, third, third, third, third, 0.0f, 0.0f}));
  // A mask bit beyond the node's actions excludes nothing.
  out = run({}, 0x8000);
  EXPECT_EQ(out[0], third);
}

TEST_F(CurrentStrategy, ListedHandsOnlyWithTheSameUniformFallback) {
  // hand 0: (300, -5, 100); hand 1: (0, -7, -1) has no positive regret.
  const std::vector<int16_t> codes{300, 0, -5, -7, 100, -1};
  const float third = 1.0f / 3.0f;
  const auto listed = [&](std::vector<uint16_t> hands) {
    std::vector<float> out(3 * 2 + 2, -7.0f);
    current_strategy(s_, 0, codes, out, 0, 0, hands);
    return out;
  };
  // Hand 1 alone: uniform play; hand 0's entries and total are left as they were.
  EXPECT_EQ(listed({1}), (std::vector<float>{-7.0f, third, -7.0f, third, -7.0f, third, -7.0f, 0.0f}));
  EXPECT_EQ(listed({0}), (std::vector<float>{0.75f, -7.0f, 0.0f, -7.0f, 0.25f, -7.0f, 400.0f, -7.0f}));
  // Both listed: exactly the unlisted form.
  EXPECT_EQ(listed({0, 1}), run(codes));
}

TEST_F(CurrentStrategy, LockedNodePlaysItsStrategy) {
  const std::vector<float> lock{0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.4f};
  planted(s_).locked[0] = lock;
  planted(s_).action_masks[0] = 0b001;
  auto out = run({300, 0, -5, -7, 100, -1}, 0b100);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.4f, 0.0f, 0.0f}));
}

// The accessors hand out read-only views: none of these writes compiles against a
// DepthSolver. The same writes compile against an object whose accessors are
// writable, so the checks are not vacuous.
template <class S>
concept WritesTree = requires(S& s) {
  s.tree() = std::move(s.tree());
};
template <class S>
concept WritesRowSlots = requires(S& s) {
  s.row_slot()[0] = 0u;
};
template <class S>
concept WritesLocks = requires(S& s) {
  s.locked()[0] = std::vector<float>{};
};
template <class S>
concept WritesOptions = requires(S& s) {
  s.options().parallel = false;
};
template <class S>
concept WritesRows = requires(S& s) {
  s.rows()->allocate_codes(1);
};
template <class S>
concept WritesCounters = requires(S& s) {
  s.iteration() = 1u;
};

struct WritableAccessors {
  LineTree& tree();
  std::vector<uint32_t>& row_slot();
  std::unordered_map<uint64_t, std::vector<float>>& locked();
  EngineOptions& options();
  RowStore* rows();
  uint64_t& iteration();
};
static_assert(WritesTree<WritableAccessors>);
static_assert(WritesRowSlots<WritableAccessors>);
static_assert(WritesLocks<WritableAccessors>);
static_assert(WritesOptions<WritableAccessors>);
static_assert(WritesRows<WritableAccessors>);
static_assert(WritesCounters<WritableAccessors>);
static_assert(!WritesTree<DepthSolver> && !WritesRowSlots<DepthSolver> && !WritesLocks<DepthSolver> &&
              !WritesOptions<DepthSolver> && !WritesRows<DepthSolver> && !WritesCounters<DepthSolver>);

// set_engine_options takes every option but the pruning switch, which stays as built
// (the pruning entries exist exactly when it is on).
TEST(DepthSolverOperations, EngineOptionsKeepTheBuiltPruningSwitch) {
  for (const bool built : {false, true}) {
    DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, full_range(), full_range(), {.rbp = built});
    const uint64_t counter = s.change_counter();
    EngineOptions o = s.options();
    o.rbp = !built;
    o.rbp_no_river = !o.rbp_no_river;
    o.rbp_threshold = 0.25f;
    o.avg_delay = 7;
    o.parallel = !o.parallel;
    o.river_batch = !o.river_batch;
    o.river_engine = !o.river_engine;
    o.f32_lanes = !o.f32_lanes;
    s.set_engine_options(o);
    const EngineOptions& got = s.options();
    EXPECT_EQ(got.rbp, built);
    EXPECT_EQ(s.prune_offset().empty(), !built);
    EXPECT_EQ(got.rbp_no_river, o.rbp_no_river);
    EXPECT_EQ(got.rbp_threshold, 0.25f);
    EXPECT_EQ(got.avg_delay, 7u);
    EXPECT_EQ(got.parallel, o.parallel);
    EXPECT_EQ(got.river_batch, o.river_batch);
    EXPECT_EQ(got.river_engine, o.river_engine);
    EXPECT_EQ(got.f32_lanes, o.f32_lanes);
    EXPECT_EQ(s.change_counter(), counter);
  }
}

// The run loops' operations: the schedule installed on the solver, its discount
// tables grown to an iteration (against tables grown directly from the schedule),
// and the iteration count and clock.
TEST(DepthSolverOperations, ScheduleDiscountsAndCounters) {
  DepthSolver s = make_solver("As7h2c9dKs", RIVER_LINES, full_range(), full_range());
  EXPECT_EQ(s.dcfr().schedule, depth_settings_from_environment().schedule);
  const DcfrSchedule schedule = parse_dcfr_schedule("2:0.5:3@4 > 1:1:3").value();
  s.install_schedule(schedule);
  EXPECT_EQ(s.dcfr().schedule, schedule);
  EXPECT_EQ(s.dcfr().strategy_gamma, 3.0);
  EXPECT_EQ(s.dcfr().discount.positive.size(), 1u);

  s.extend_discounts(9);
  DiscountTables want;
  extend_discount_tables(schedule, want, 9);
  EXPECT_EQ(s.dcfr().discount.positive, want.positive);
  EXPECT_EQ(s.dcfr().discount.negative, want.negative);
  EXPECT_GE(want.positive.size(), 10u);

  // The same schedule again keeps the tables; another one starts them over.
  s.install_schedule(schedule);
  EXPECT_EQ(s.dcfr().discount.positive, want.positive);
  s.install_schedule(depth_settings_from_environment().schedule);
  EXPECT_EQ(s.dcfr().discount.positive.size(), 1u);

  s.set_clock(41);
  s.set_iteration(40);
  EXPECT_EQ(s.clock(), 41u);
  EXPECT_EQ(s.iteration(), 40u);
}

}  // namespace
}  // namespace kv

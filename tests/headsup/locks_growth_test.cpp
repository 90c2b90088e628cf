// Growing a lazily built solver: the subtree of an unbuilt deal is built on demand and
// every per-node array grows with it, the new nodes fresh (no rows, never solved, member
// marks from their deal's classes, pruning entries with pruning on, rank rows for their
// runouts), the old ones untouched. The grown subtree is worth what the same subtree of
// the tree built whole is worth.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/growth.h"
#include "headsup/depth/node_paths.h"
#include "headsup/fixtures.h"

namespace kv {
namespace {

constexpr const char* TURN = "Ks Qd 7h 4c";
const std::vector<Line> TURN_LINES = {{0, 0, 0, 0}, {0, 0, 50, 50}, {50, 50, 50, 50}};

Range oop_range() { return weighted_range({{"AhAd", 1}, {"6h5h", 0.5}, {"QcJc", 1}, {"8s8h", 0.25}}); }
Range ip_range() { return weighted_range({{"KcTc", 1}, {"9s9d", 0.5}, {"AsQs", 1}}); }

void expect_arrays_match_the_tree(const DepthSolver& s) {
  const uint64_t n = s.tree().node_count();
  EXPECT_EQ(s.row_slot().size(), n);
  EXPECT_EQ(s.iso_member().size(), n);
  EXPECT_EQ(s.solved().size(), n);
  EXPECT_EQ(s.showdown_rows().size(), n);
  if (s.options().rbp) {
    EXPECT_EQ(s.prune_offset().size(), n);
  } else {
    EXPECT_TRUE(s.prune_offset().empty());
  }
  EXPECT_EQ(s.strength_orders().size(), s.rank_rows().size());
}

std::vector<uint64_t> unbuilt_deals(const DepthSolver& s) {
  std::vector<uint64_t> out;
  for (const auto& [node, record] : s.tree().lazy()->unbuilt) out.push_back(node);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Growth, BuildsOneDealWithFreshState) {
  for (const bool rbp : {false, true}) {
    DepthSolver s = make_solver(TURN, TURN_LINES, oop_range(), ip_range(), {.rbp = rbp, .truncate_at = 1});
    DepthSolver whole = make_solver(TURN, TURN_LINES, oop_range(), ip_range(), {.rbp = rbp});
    const std::vector<uint64_t> deals = unbuilt_deals(s);
    ASSERT_GE(deals.size(), 2u);
    const uint64_t deal = deals[1];
    const uint64_t old_nodes = s.tree().node_count();
    const std::vector<uint8_t> old_solved = s.solved();
    const uint64_t counter = s.change_counter();

    auto range = build_unbuilt_subtree(s, deal);
    ASSERT_TRUE(range.has_value()) << range.error();
    EXPECT_EQ(range->first, old_nodes);
    EXPECT_EQ(range->second, s.tree().node_count());
    EXPECT_EQ(s.change_counter(), counter + 1);
    expect_arrays_match_the_tree(s);
    EXPECT_TRUE(std::equal(old_solved.begin(), old_solved.end(), s.solved().begin()));
    for (uint64_t i = range->first; i < range->second; ++i) {
      EXPECT_EQ(s.solved()[i], 0) << i;
      EXPECT_EQ(s.row_slot()[i], NO_ROW_SLOT) << i;
      EXPECT_EQ(s.iso_member()[i], 0) << i;
      if (s.tree().kind(i) == NodeKind::Showdown) {
        ASSERT_LT(s.showdown_rows()[i], s.rank_rows().size()) << i;
        EXPECT_EQ(s.rank_tables().at(s.tree().dealt_mask(i)), s.showdown_rows()[i]) << i;
      } else {
        EXPECT_EQ(s.showdown_rows()[i], NO_SHOWDOWN_ROW) << i;
      }
      const bool split = s.tree().is_decision(i) && s.tree().num_actions(i) >= 2;
      if (rbp) {
        EXPECT_EQ(s.prune_offset()[i] != NO_PRUNE_ROW, split) << i;
        if (split) {
          EXPECT_EQ(prune_rows(whole_row_view(s), i).until[0], 0u);
        }
      }
    }

    // The grown rivers are worth what the rivers of the whole tree are worth.
    const uint64_t full_deal = s.tree().lazy()->trunk_to_full.at(deal);
    ASSERT_EQ(s.tree().num_children(deal), whole.tree().num_children(full_deal));
    for (uint8_t p = 0; p < 2; ++p) {
      const std::vector<double> reach = s.hands()[1 - p].weights;
      for (std::size_t slot = 0; slot < s.tree().num_children(deal); slot += 7) {
        const uint64_t a = s.tree().child(deal, slot), b = whole.tree().child(full_deal, slot);
        for (const ValueMode mode : {ValueMode::ev, ValueMode::best_response}) {
          EXPECT_EQ(value_walk(s, a, p, reach, mode), value_walk(whole, b, p, reach, mode)) << slot;
        }
      }
    }

    // A deal grows once; the arrays stay in step with the tree.
    EXPECT_EQ(build_unbuilt_subtree(s, deal).error(), "node " + std::to_string(deal) + " has no unbuilt subtree");
    expect_arrays_match_the_tree(s);
    EXPECT_EQ(build_unbuilt_subtree(whole, 0).error(), "tree was not built lazily");
  }
}

// With isomorphism on, growing a member deal first grows its representative's deal:
// the member's new nodes are all marked and get no rank rows.
TEST(Growth, MemberDealGrowsItsRepresentativeFirst) {
  DepthSolver s = make_solver("As Ks 7s", {{0, 0, 0, 0, 0, 0}}, full_range(), full_range(),
                              {.iso = true, .pot = 10, .cap = 100, .truncate_at = 2});
  uint64_t member = 0;
  for (const uint64_t d : unbuilt_deals(s)) {
    if (s.iso_member()[d] == 1) {
      member = d;
      break;
    }
  }
  ASSERT_NE(member, 0u);
  const uint64_t rep = representative_node(s, member).value().node;
  ASSERT_NE(rep, member);
  ASSERT_TRUE(s.tree().is_unbuilt(rep));

  auto range = build_unbuilt_subtree(s, member);
  ASSERT_TRUE(range.has_value()) << range.error();
  EXPECT_FALSE(s.tree().is_unbuilt(rep));
  EXPECT_FALSE(s.tree().is_unbuilt(member));
  expect_arrays_match_the_tree(s);
  for (uint64_t i = range->first; i < range->second; ++i) {
    EXPECT_EQ(s.iso_member()[i], 1) << i;
    EXPECT_EQ(s.showdown_rows()[i], NO_SHOWDOWN_ROW) << i;
  }
  // The representative's rivers: members where the deal's classes say so, and every
  // showdown that is no member has its rank row.
  std::size_t members = 0, showdowns = 0;
  for (uint64_t i = 0; i < range->first; ++i) {
    if (i < s.tree().lazy()->trunk_len) continue;
    members += s.iso_member()[i];
    if (s.tree().kind(i) == NodeKind::Showdown && s.iso_member()[i] == 0) {
      ++showdowns;
      EXPECT_EQ(s.rank_tables().at(s.tree().dealt_mask(i)), s.showdown_rows()[i]) << i;
    }
  }
  EXPECT_GT(members, 0u);
  EXPECT_GT(showdowns, 0u);
}

}  // namespace
}  // namespace kv

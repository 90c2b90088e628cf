// Game symmetries: kept permutations in the fixed lexicographic order on rainbow,
// two-tone and monotone boards, deal classes, member marks, tie classes, the
// build-summary figures and the small helpers.
#include "multiway/tree/iso.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fatal.h"
#include "common/platform.h"
#include "multiway/upi/settings.h"

namespace kv {
namespace {

Card C(const char* t) { return *parse_card(t); }

Range full_range() {
  Range r;
  r.fill(1.0);
  return r;
}

Spot flop_spot(std::vector<Card> board, double stack) {
  Spot s;
  s.players = 2;
  s.stacks = {stack, stack};
  s.pot = 10;
  s.bb = 1;
  s.board = std::move(board);
  s.streets.assign(6 - s.board.size(), StreetSettings{{}, {}, 0, false});  // checks only
  return s;
}

std::vector<HandList> lists(const Spot& s, const std::vector<Range>& ranges) {
  std::vector<HandList> out;
  for (const Range& r : ranges) out.push_back(build_hand_list(r, s.board));
  return out;
}

TEST(GameSymmetries, LexicographicTable) {
  const auto& p = lexicographic_suit_permutations();
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(p[0], (SuitPermutation{0, 1, 2, 3}));
  EXPECT_EQ(p[1], (SuitPermutation{0, 1, 3, 2}));
  EXPECT_EQ(p[6], (SuitPermutation{1, 0, 2, 3}));
  EXPECT_EQ(p[13], (SuitPermutation{2, 0, 3, 1}));
  EXPECT_EQ(p[23], (SuitPermutation{3, 2, 1, 0}));
}

TEST(GameSymmetries, KeptPermutationsByBoardTexture) {
  struct Case {
    std::vector<const char*> board;
    std::vector<SuitPermutation> want;  // empty: nothing kept
  };
  const std::vector<Case> cases = {
      {{"2c", "7d", "Kh"}, {}},                            // rainbow, three ranks
      {{"2c", "7c", "Kh"}, {{0, 1, 2, 3}, {0, 3, 2, 1}}},  // two-tone: d <-> s
      {{"7c", "7d", "Kh"}, {{0, 1, 2, 3}, {1, 0, 2, 3}}},  // paired: c <-> d
      {{"2c", "7c", "Kc"},                                 // monotone: fix clubs
       {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1}}},
      {{"2c", "7c", "Kh", "Qh"}, {{0, 1, 2, 3}, {0, 3, 2, 1}}},  // turn board, two-tone
  };
  for (const auto& c : cases) {
    std::vector<Card> board;
    for (const char* t : c.board) board.push_back(C(t));
    SCOPED_TRACE(board.size());
    Spot s = flop_spot(board, 0);
    const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
    const auto hl = lists(s, {full_range(), full_range()});
    const auto sym = build_game_symmetries(tree, hl, 2);
    if (c.want.empty()) {
      EXPECT_FALSE(sym.has_value());
      continue;
    }
    ASSERT_TRUE(sym.has_value());
    EXPECT_EQ(sym->perms, c.want);
    // Group laws of the composition table.
    for (std::size_t i = 0; i < sym->perms.size(); ++i) {
      EXPECT_EQ(sym->compose[0][i], i);
      EXPECT_EQ(sym->compose[i][0], i);
    }
    // Hand maps are permutations; map 0 is the identity.
    for (std::size_t k = 0; k < sym->perms.size(); ++k) {
      for (std::size_t p = 0; p < 2; ++p) {
        std::vector<uint32_t> m = sym->hand_maps[k][p];
        ASSERT_EQ(m.size(), hl[p].size());
        if (k == 0) {
          for (std::size_t h = 0; h < m.size(); ++h) ASSERT_EQ(m[h], h);
        }
        std::sort(m.begin(), m.end());
        for (std::size_t h = 0; h < m.size(); ++h) ASSERT_EQ(m[h], h);
      }
    }
  }
}

TEST(GameSymmetries, AsymmetricRangeKeepsNothing) {
  const Spot s = flop_spot({C("2c"), C("7c"), C("Kh")}, 0);
  const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
  Range r = full_range();
  r[combo_index(C("Ad"), C("Qh"))] = 0.5;  // its spade image AsQh keeps 1
  EXPECT_FALSE(build_game_symmetries(tree, lists(s, {full_range(), r}), 2).has_value());
  r[combo_index(C("As"), C("Qh"))] = 0.5;
  EXPECT_TRUE(build_game_symmetries(tree, lists(s, {full_range(), r}), 2).has_value());
}

TEST(GameSymmetries, DealClassesMembersAndCardsSolved) {
  const Spot s = flop_spot({C("2c"), C("7c"), C("Kh")}, 0);  // everyone all-in: chance nodes only
  const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
  const auto sym = build_game_symmetries(tree, lists(s, {full_range(), full_range()}), 2);
  ASSERT_TRUE(sym.has_value());
  const DealClasses* turn = sym->deal_of(0);
  ASSERT_NE(turn, nullptr);
  const auto cards = tree.nodes.edge_card(0);
  ASSERT_EQ(cards.size(), 49u);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const unsigned suit = card_suit(cards[i]);
    SCOPED_TRACE(format_card(cards[i]));
    if (suit == 3) {  // spade: member of the diamond of the same rank, through d <-> s
      ASSERT_EQ(turn->classes[i].kind, CardClassKind::Member);
      EXPECT_EQ(cards[turn->classes[i].representative], cards[i] - 2);
      EXPECT_EQ(turn->classes[i].permutation, 1u);
      EXPECT_EQ(turn->class_size[i], 2u);
      EXPECT_EQ(turn->class_of[i], turn->classes[i].representative);
    } else {
      EXPECT_EQ(turn->classes[i].kind, CardClassKind::Representative);
      EXPECT_EQ(turn->class_of[i], i);
      EXPECT_EQ(turn->class_size[i], suit == 1 ? 2u : 1u);
      EXPECT_EQ(turn->members[i], suit == 1 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
  }
  EXPECT_EQ(iso_cards_solved(*sym, tree, 3), (std::pair<uint64_t, uint64_t>{36, 49}));
  EXPECT_EQ(iso_cards_solved(*sym, tree, 4), (std::pair<uint64_t, uint64_t>{1429, 1728}));
  EXPECT_EQ(iso_summary(*sym, tree), "; isomorphism 1 symmetries, cards solved turn 36 of 49, river 1429 of 1728");
  // A member turn card marks its whole subtree; under a representative only the
  // member river cards are marked (none under a diamond turn).
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const uint32_t child = tree.nodes.children(0)[k];
    const unsigned suit = card_suit(cards[k]);
    uint64_t marked = 0;
    for (uint64_t j = child; j < tree.nodes.subtree_end(child); ++j) marked += sym->member[j];
    EXPECT_EQ(marked, suit == 3 ? 49u : suit == 1 ? 0u : 13u) << format_card(cards[k]);
    EXPECT_EQ(sym->member[child], suit == 3 ? 1 : 0);
  }
  EXPECT_EQ(sym->member[0], 0);
  EXPECT_EQ(sym->deals.size(), 37u);  // the root's deal and one per representative turn card
}

TEST(GameSymmetries, TieClassesFollowDealtCards) {
  const Spot s = flop_spot({C("2c"), C("7c"), C("Kh")}, 100);  // checks only, with decisions
  const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
  const auto hl = lists(s, {full_range(), full_range()});
  const auto sym = build_game_symmetries(tree, hl, 2);
  ASSERT_TRUE(sym.has_value());
  // Root (seat 0, nothing dealt) and node 1 (seat 1): classes 0 and 1.
  EXPECT_EQ(sym->tie_class[0], 0u);
  EXPECT_EQ(sym->tie_class[1], 1u);
  ASSERT_EQ(sym->tie_canon.size() >= 2, true);
  const auto& canon = sym->tie_canon[0];
  for (std::size_t h = 0; h < hl[0].size(); ++h) {
    ASSERT_EQ(canon[h], std::min<uint32_t>(h, sym->hand_maps[1][0][h]));
  }
  // Under a heart turn the swap still fixes the dealt card: a class; under a diamond
  // turn it does not: none. Spade turns are members and carry no class.
  const uint32_t chance = 2;
  ASSERT_EQ(tree.nodes.kind(chance), ThreeWayNodeKind::Chance);
  const auto cards = tree.nodes.edge_card(chance);
  for (std::size_t k = 0; k < cards.size(); ++k) {
    const uint32_t d = tree.nodes.children(chance)[k];
    ASSERT_EQ(tree.nodes.kind(d), ThreeWayNodeKind::Decision);
    const unsigned suit = card_suit(cards[k]);
    if (suit == 1 || suit == 3) {
      EXPECT_EQ(sym->tie_class[d], NO_TIE_CLASS);
    } else {
      EXPECT_NE(sym->tie_class[d], NO_TIE_CLASS);
    }
    EXPECT_EQ(sym->member[d], suit == 3 ? 1 : 0);
  }
  // Chance and terminal nodes never carry a class.
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (tree.nodes.kind(i) != ThreeWayNodeKind::Decision) {
      ASSERT_EQ(sym->tie_class[i], NO_TIE_CLASS);
    }
  }
  // One record per distinct (dealt, actor): the root pair, 2 per club/heart turn
  // card (11 + 12), and 2 per unordered club/heart pair of turn and river.
  EXPECT_EQ(sym->tie_canon.size(), 2u + 2u * 23u + 2u * (23u * 22u / 2));
}

TEST(GameSymmetries, ValueMovesAreInverse) {
  const Spot s = flop_spot({C("2c"), C("7c"), C("Kh")}, 0);
  const ThreeWayTree tree = build_betting_tree(s, NO_NODE_LIMIT);
  const auto hl = lists(s, {full_range(), full_range()});
  const auto sym = build_game_symmetries(tree, hl, 2);
  ASSERT_TRUE(sym.has_value());
  std::vector<double> v(hl[1].size());
  for (std::size_t h = 0; h < v.size(); ++h) v[h] = static_cast<double>(h) * 0.5 + 1;
  EXPECT_EQ(values_under_symmetry(*sym, 0, 1, v), v);
  EXPECT_EQ(values_onto_image(*sym, 0, 1, v), v);
  const auto moved = values_onto_image(*sym, 1, 1, v);
  EXPECT_NE(moved, v);
  EXPECT_EQ(values_under_symmetry(*sym, 1, 1, moved), v);
  EXPECT_EQ(values_onto_image(*sym, 1, 1, values_under_symmetry(*sym, 1, 1, v)), v);
  set_internal_error_mode(InternalErrorMode::Throw);
  EXPECT_THROW(values_under_symmetry(*sym, 2, 1, v), InternalError);
  EXPECT_THROW(values_under_symmetry(*sym, 1, 2, v), InternalError);
  EXPECT_THROW(values_under_symmetry(*sym, 1, 1, std::vector<double>(3)), InternalError);
}

TEST(GameSymmetries, SampledClassWeights) {
  DealClasses d;
  d.class_of = {0, 0, 2, 2, 4};
  d.class_size = {2, 2, 2, 2, 1};
  const std::vector<uint64_t> sampled = {4, 1};
  EXPECT_EQ(sampled_class_weights(d, sampled), (std::vector<std::pair<uint64_t, double>>{{0, 0.5}, {4, 1.0}}));
  const std::vector<uint32_t> both = {0, 1, 3};
  EXPECT_EQ(sampled_class_weights(d, both), (std::vector<std::pair<uint64_t, double>>{{0, 1.0}, {2, 0.5}}));
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::vector<uint64_t> bad = {5};
  EXPECT_THROW(sampled_class_weights(d, bad), InternalError);
}

TEST(GameSymmetries, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {"", false},    {"1", true},  {"on", true},     {" on ", true}, {"\u00a0true\t", true},
      {"ON", false},    {"yes", false}, {"2", false}, {"true!", false}, {"\xff", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(iso_switch_value(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
  // The program's settings apply the rule to the variable.
  setenv("KESTRIVANE_MW_ISO", " on ", 1);
  EXPECT_TRUE(mw::read_multiway_settings(platform::environment_value)->isomorphism);
  unsetenv("KESTRIVANE_MW_ISO");
  EXPECT_FALSE(mw::read_multiway_settings(platform::environment_value)->isomorphism);
}

}  // namespace
}  // namespace kv

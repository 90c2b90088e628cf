// Spot validation: every refusal text, its order, and what is not checked.
#include "multiway/tree/spot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kv {
namespace {

// Every case starts from this spot, which the "valid" case shows is accepted as is: three players,
// a 3-card board, three streets and a cap of 2 under the limit of 8.
Spot base_spot() {
  Spot s;
  s.players = 3;
  s.stacks = {100, 100, 100};
  s.pot = 10;
  s.bb = 1;
  s.board = {0, 5, 10};
  s.streets.assign(3, StreetSettings{{0.5}, {1.0}, 2, true});
  return s;
}

TEST(SpotValidation, RefusalTable) {
  struct Case {
    const char* what;
    std::function<void(Spot&)> edit;
    std::string want;  // empty: accepted
  };
  // Cases with two faults fix the order of checks: the expected text names the one reported first.
  const std::vector<Case> cases = {
      {"valid", [](Spot&) {}, ""},
      {"four players before stacks",
       [](Spot& s) {
         // Clearing the stacks too shows the player count is refused before the stack count is
         // compared.
         s.players = 4;
         s.stacks.clear();
       },
       "4 players; a tree has 2 or 3"},
      {"one player", [](Spot& s) { s.players = 1; }, "1 players; a tree has 2 or 3"},
      {"stack count", [](Spot& s) { s.stacks.pop_back(); }, "2 stacks for 3 players"},
      {"no streets", [](Spot& s) { s.streets.clear(); }, "0 streets; a tree has 1 to 3"},
      {"four streets", [](Spot& s) { s.streets.resize(4); }, "4 streets; a tree has 1 to 3"},
      {"board and streets", [](Spot& s) { s.streets.resize(2); }, "a 3-card board and 2 streets do not make 5 cards"},
      {"card above 51",
       [](Spot& s) {
         // Both 60 and 70 are out of range, but only the first bad card is named.
         s.board = {12, 60, 70};
       },
       "the board has card index 60; cards are 0..=51"},
      {"one live seat", [](Spot& s) { s.folded = 0b011; }, "a tree needs at least two live players"},
      {"seat 2 of two players",
       [](Spot& s) {
         s.players = 2;
         s.stacks.pop_back();
         // The folded bit is seat 2, which a two-player spot has no seat for, so seats 0 and 1
         // stay live and the spot passes.
         s.folded = 0b100;
       },
       ""},
      {"bb 0", [](Spot& s) { s.bb = 0; }, "bb must be a positive chip amount"},
      {"bb -1", [](Spot& s) { s.bb = -1; }, "bb must be a positive chip amount"},
      {"bb NaN", [](Spot& s) { s.bb = std::nan(""); }, "bb must be a positive chip amount"},
      {"bb inf", [](Spot& s) { s.bb = INFINITY; }, "bb must be a positive chip amount"},
      {"bb 0.5", [](Spot& s) { s.bb = 0.5; }, ""},
      {"seat sizes street", [](Spot& s) { s.seat_sizes.resize(4); },
       "seat sizes for a street or a player the tree does not have"},
      {"seat sizes seat",
       [](Spot& s) {
         s.players = 2;
         s.stacks.pop_back();
         // The seat list of street 1 has three entries for two players, so it is refused even
         // though each entry is empty.
         s.seat_sizes = {{}, {{}, {}, {}}};
       },
       "seat sizes for a street or a player the tree does not have"},
      {"gate street", [](Spot& s) { s.allin_below.resize(4); }, "an all-in gate for a street the tree does not have"},
      {"gate 0",
       [](Spot& s) {
         // The empty gate for street 0 is skipped, and only the 0.0 on street 1 is refused.
         s.allin_below = {std::nullopt, 0.0};
       },
       "all-in gate 0: a percentage of the pot above 0"},
      {"gate 2.5 negative", [](Spot& s) { s.allin_below = {-2.5}; },
       "all-in gate -2.5: a percentage of the pot above 0"},
      {"gate NaN", [](Spot& s) { s.allin_below = {std::nan("")}; }, "all-in gate NaN: a percentage of the pot above 0"},
      {"absent gates",
       [](Spot& s) {
         // A gate above 100 passes, so the gate is only checked for being above 0, not for an
         // upper bound.
         s.allin_below = {std::nullopt, std::nullopt, 150.0};
       },
       ""},
      {"cap 9", [](Spot& s) { s.streets[1].cap = 9; }, "street 1 allows 9 raises; no street allows more than 8"},
      {"cap 8", [](Spot& s) { s.streets[1].cap = 8; }, ""},
      {"street 0 list first",
       [](Spot& s) {
         s.streets[1].cap = 9;
         // Street 0's 17 sizes are reported instead of street 1's cap of 9.
         s.streets[0].raise.assign(17, 1.0);
       },
       "street 0 lists 17 sizes; no list has more than 16"},
      {"seat list 17",
       [](Spot& s) {
         // A seat's own list is held to the same 16-size limit, and the refusal names its street,
         // 1.
         s.seat_sizes = {{}, {std::nullopt, SeatSizes{std::nullopt, std::vector<double>(17, 1.0)}}};
       },
       "street 1 lists 17 sizes; no list has more than 16"},
      {"list 16", [](Spot& s) { s.streets[2].bet.assign(16, 1.0); }, ""},
      {"no values checked",
       [](Spot& s) {
         // Zero stacks, a negative pot, a negative bet and a repeated board card all pass, so
         // validate_spot checks shapes and limits only.
         s.stacks = {0, 0, 0};
         s.pot = -5;
         s.streets[0].bet = {-1};
         s.board = {1, 1, 1};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spot s = base_spot();
    c.edit(s);
    const auto r = validate_spot(s);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // This is ASSERT rather than EXPECT so that error() is never read from an accepted result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(SpotValidation, SeatSizeHelpersKeepThreeStates) {
  Spot s = base_spot();
  // Street 0 holds no entry for seat 0, a bet list that is present but empty for seat 1, and no
  // raise list.
  s.seat_sizes = {{std::nullopt, SeatSizes{std::vector<double>{}, std::nullopt}}};
  EXPECT_EQ(seat_sizes_of(s, 0, 0), nullptr);
  ASSERT_NE(seat_sizes_of(s, 0, 1), nullptr);
  EXPECT_TRUE(seat_sizes_of(s, 0, 1)->bet.has_value());
  EXPECT_TRUE(seat_sizes_of(s, 0, 1)->bet->empty());
  EXPECT_FALSE(seat_sizes_of(s, 0, 1)->raise.has_value());
  // Seats and streets past the stored vectors give nullptr rather than failing.
  EXPECT_EQ(seat_sizes_of(s, 0, 2), nullptr);
  EXPECT_EQ(seat_sizes_of(s, 1, 0), nullptr);
  s.allin_below = {std::nullopt, 50.0};
  EXPECT_FALSE(allin_gate_of(s, 0));
  EXPECT_EQ(allin_gate_of(s, 1), 50.0);
  // A gate index past the stored vector reads as no gate, just like a stored nullopt.
  EXPECT_FALSE(allin_gate_of(s, 2));
}

TEST(SpotValidation, AssembledStreets) {
  const StreetSettings a{{0.5}, {1}, 1, false}, b{{1}, {}, 0, true};
  std::vector<std::optional<StreetSettings>> stored = {a};
  // With 4 the first two stored entries are required, so the error names the missing index 1.
  auto r = assemble_streets(4, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_street 1 missing");
  stored.push_back(b);
  r = assemble_streets(4, stored);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<StreetSettings>{a, b}));
  // With 5 only one street is taken, and the extra stored entry is ignored.
  r = assemble_streets(5, stored);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  stored = {std::nullopt, b, b};
  // The first gap is reported even though the later entries are present.
  r = assemble_streets(3, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_street 0 missing");
}

}  // namespace
}  // namespace kv

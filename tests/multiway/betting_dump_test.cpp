// Betting dump: the JSON lines of the builder's worked example written out by hand,
// the linking of street lines, short calls, folded seats, rounding and the refusals.
#include "multiway/tree/betting_dump.h"

#include <gtest/gtest.h>

#include "common/numtext.h"

namespace kv {
namespace {

Spot make(std::vector<double> stacks, std::size_t board_cards, std::vector<StreetSettings> streets, double pot = 10) {
  Spot s;
  s.players = stacks.size();
  s.stacks = std::move(stacks);
  const Card cards[] = {48, 45, 22, 3, 28};  // Ac Kd 7h 2s 9c
  s.board.assign(cards, cards + board_cards);
  s.streets = std::move(streets);
  s.pot = pot;
  s.bb = 1;
  return s;
}

std::vector<std::string> dump(const Spot& spot) {
  auto lines = dump_betting_lines(spot);
  EXPECT_TRUE(lines.has_value()) << lines.error();
  return lines ? *lines : std::vector<std::string>{};
}

TEST(BettingDump, WorkedRiverExample) {
  const Spot spot = make({20, 20}, 5, {StreetSettings{{1}, {1}, 1, false}});
  const std::vector<std::string> want = {
      R"({"s":0,"k":0,"n":0,"t":"d","p":0,"c":[0,0],"f":0,"pot":10,"a":[["x",0],["b",10]],"ch":[1,9]})",
      R"({"s":0,"k":0,"n":1,"t":"d","p":1,"c":[0,0],"f":0,"pot":10,"a":[["x",0],["b",10]],"ch":[2,3]})",
      R"({"s":0,"k":0,"n":2,"t":"t","c":[0,0],"f":0,"pot":10,"showdown":true,"next":null})",
      R"({"s":0,"k":0,"n":3,"t":"d","p":0,"c":[0,10],"f":0,"pot":20,"a":[["f",0],["c",10],["r",20]],"ch":[4,5,6]})",
      R"({"s":0,"k":0,"n":4,"t":"t","c":[0,10],"f":1,"pot":20,"showdown":false,"next":null})",
      R"({"s":0,"k":0,"n":5,"t":"t","c":[10,10],"f":0,"pot":30,"showdown":true,"next":null})",
      R"({"s":0,"k":0,"n":6,"t":"d","p":1,"c":[20,10],"f":0,"pot":40,"a":[["f",0],["c",10]],"ch":[7,8]})",
      R"({"s":0,"k":0,"n":7,"t":"t","c":[20,10],"f":2,"pot":40,"showdown":false,"next":null})",
      R"({"s":0,"k":0,"n":8,"t":"t","c":[20,20],"f":0,"pot":50,"showdown":true,"next":null})",
      R"({"s":0,"k":0,"n":9,"t":"d","p":1,"c":[10,0],"f":0,"pot":20,"a":[["f",0],["c",10],["r",20]],"ch":[10,11,12]})",
      R"({"s":0,"k":0,"n":10,"t":"t","c":[10,0],"f":2,"pot":20,"showdown":false,"next":null})",
      R"({"s":0,"k":0,"n":11,"t":"t","c":[10,10],"f":0,"pot":30,"showdown":true,"next":null})",
      R"({"s":0,"k":0,"n":12,"t":"d","p":0,"c":[10,20],"f":0,"pot":40,"a":[["f",0],["c",10]],"ch":[13,14]})",
      R"({"s":0,"k":0,"n":13,"t":"t","c":[10,20],"f":1,"pot":40,"showdown":false,"next":null})",
      R"({"s":0,"k":0,"n":14,"t":"t","c":[20,20],"f":0,"pot":50,"showdown":true,"next":null})",
  };
  EXPECT_EQ(dump(spot), want);
}

TEST(BettingDump, StreetLinesAreLinkedAndEmittedOnce) {
  // Turn: check-check ends at [0,0]; both bet-call paths end at [10,10] and share
  // one river line. Lines: 0 turn, 1 river from [0,0], 2 river from [10,10].
  const Spot spot = make({100, 100}, 4, {StreetSettings{{1}, {}, 0, false}, StreetSettings{{1}, {}, 0, false}});
  const auto lines = dump(spot);
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[2], R"({"s":0,"k":0,"n":2,"t":"t","c":[0,0],"f":0,"pot":10,"showdown":true,"next":1})");
  EXPECT_EQ(lines[5], R"({"s":0,"k":0,"n":5,"t":"t","c":[10,10],"f":0,"pot":30,"showdown":true,"next":2})");
  EXPECT_EQ(lines[8], R"({"s":0,"k":0,"n":8,"t":"t","c":[10,10],"f":0,"pot":30,"showdown":true,"next":2})");
  // A fold ends the hand whatever the street.
  EXPECT_EQ(lines[4], R"({"s":0,"k":0,"n":4,"t":"t","c":[0,10],"f":1,"pot":20,"showdown":false,"next":null})");
  // Line 2 starts from the turn's totals: its bet is a pot of 30.
  EXPECT_EQ(lines[18],
            R"({"s":1,"k":2,"n":0,"t":"d","p":0,"c":[10,10],"f":0,"pot":30,"a":[["x",0],["b",30]],"ch":[1,6]})");
  // The last street's showdowns continue nowhere.
  EXPECT_EQ(lines[26], R"({"s":1,"k":2,"n":8,"t":"t","c":[40,40],"f":0,"pot":90,"showdown":true,"next":null})");
}

TEST(BettingDump, ShortCallShowsTheChipsAdded) {
  // Seat 0 bets 100 (seat 1 covers it); seat 2 has 30 and calls all-in for 30.
  const Spot spot = make({100, 100, 30}, 5, {StreetSettings{{20}, {}, 0, false}});
  const auto lines = dump(spot);
  bool seen = false;
  for (const std::string& l : lines) {
    if (l.find(R"("p":2,"c":[100,0,0])") != std::string::npos) {
      EXPECT_NE(l.find(R"("a":[["f",0],["c",30]])"), std::string::npos) << l;
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(BettingDump, FoldedSeatsAndThreeEntries) {
  Spot spot = make({50, 50, 50}, 5, {StreetSettings{{}, {}, 0, false}});
  spot.folded = 0b010;
  const auto lines = dump(spot);
  // Seat 0 checks, seat 2 checks: showdown. Seat 1 never acts.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"s":0,"k":0,"n":0,"t":"d","p":0,"c":[0,0,0],"f":2,"pot":10,"a":[["x",0]],"ch":[1]})");
  EXPECT_EQ(lines[1], R"({"s":0,"k":0,"n":1,"t":"d","p":2,"c":[0,0,0],"f":2,"pot":10,"a":[["x",0]],"ch":[2]})");
  EXPECT_EQ(lines[2], R"({"s":0,"k":0,"n":2,"t":"t","c":[0,0,0],"f":2,"pot":10,"showdown":true,"next":null})");
}

TEST(BettingDump, AllInLinesAreSingleTerminalsLinkedToTheRiver) {
  const Spot spot = make({0, 0}, 3, {StreetSettings{}, StreetSettings{}, StreetSettings{}});
  const std::vector<std::string> want = {
      R"({"s":0,"k":0,"n":0,"t":"t","c":[0,0],"f":0,"pot":10,"showdown":true,"next":1})",
      R"({"s":1,"k":1,"n":0,"t":"t","c":[0,0],"f":0,"pot":10,"showdown":true,"next":2})",
      R"({"s":2,"k":2,"n":0,"t":"t","c":[0,0],"f":0,"pot":10,"showdown":true,"next":null})",
  };
  EXPECT_EQ(dump(spot), want);
}

TEST(BettingDump, ChipFiguresRoundToSixDecimals) {
  const std::pair<double, const char*> cases[] = {
      {1.0 / 3.0, "0.333333"}, {2.0 / 3.0, "0.666667"},   {3.0, "3"}, {2.5, "2.5"}, {0.0000005, "0.000001"},
      {0.0000004, "0"},        {1e6 + 0.25, "1000000.25"}};
  for (auto [x, want] : cases) EXPECT_EQ(fmt_f64(round_chips(x)), want) << x;
  // A third of a chip as a bet.
  Spot spot = make({10, 10}, 5, {StreetSettings{{1}, {}, 0, false}}, 1.0 / 3.0);
  spot.bb = 0.01;
  const auto lines = dump(spot);
  EXPECT_NE(lines[0].find(R"("pot":0.333333,"a":[["x",0],["b",0.333333]])"), std::string::npos) << lines[0];
}

TEST(BettingDump, Refusals) {
  Spot bad = make({100, 100}, 5, {StreetSettings{{1}, {}, 0, false}});
  bad.bb = 0;
  auto r = dump_betting_lines(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bb must be a positive chip amount");
  // One street line past 1,000,000 nodes: three seats, many sizes, the full cap.
  const StreetSettings wide{
      {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, 1.5}, {0.5, 0.7, 1.0, 1.3, 1.6, 2.0, 2.5, 3.0}, 8, true};
  const Spot huge = make({1e9, 1e9, 1e9}, 4, {StreetSettings{{1}, {}, 0, false}, wide});
  auto h = dump_betting_lines(huge);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), "street 1: more than 1000000 nodes for one line");
}

}  // namespace
}  // namespace kv

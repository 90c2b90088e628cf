// Spot assembly from the session and the token readers of the setting verbs.
#include "multiway/upi/spot_assembly.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/text.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {
namespace {

// Builds a flop fixture with three board cards, three stacks of 100, three default street settings
// and every range at weight 1. The players count keeps its start value, which CopiesTheScalars
// shows to be 3.
ThreeWaySession flop_session() {
  ThreeWaySession s;
  s.board = {0, 5, 10};
  s.stacks = {100, 100, 100};
  s.streets.assign(3, StreetSettings{});
  Range r;
  r.fill(1.0);
  for (auto& slot : s.ranges) slot = r;
  return s;
}

TEST(SessionSpot, SeatSizesAreCutAndTrailingStreetsDropped) {
  ThreeWaySession s = flop_session();
  s.players = 2;
  s.stacks = {100, 100};
  // Only P2 on street 0 (beyond the players), P1 on street 1: street 0 stays as an
  // empty list of one seat, street 1 keeps P0 (absent) and P1.
  s.seat_sizes.resize(2);
  // Street 0 gets three seat slots even though there are only two players. The slot for seat 2 is
  // later cut away.
  s.seat_sizes[0].resize(3);
  s.seat_sizes[0][2] = SeatSizes{std::vector<double>{1.0}, std::nullopt};
  s.seat_sizes[1].resize(2);
  s.seat_sizes[1][1] = SeatSizes{std::nullopt, std::vector<double>{}};
  auto spot = session_spot(s);
  ASSERT_TRUE(spot);
  // Only streets up to the last one with a seat setting are kept, and each is cut to the players
  // count.
  ASSERT_EQ(spot->spot.seat_sizes.size(), 2u);
  EXPECT_EQ(spot->spot.seat_sizes[0].size(), 2u);
  EXPECT_FALSE(spot->spot.seat_sizes[0][0] || spot->spot.seat_sizes[0][1]);
  ASSERT_EQ(spot->spot.seat_sizes[1].size(), 2u);
  EXPECT_TRUE(spot->spot.seat_sizes[1][1]);
  // Ranges are cut to the players count as well.
  EXPECT_EQ(spot->ranges.size(), 2u);

  // Sizes only on street 2 of a flop keep streets 0 and 1 as empty lists.
  s.seat_sizes.clear();
  s.seat_sizes.resize(3);
  s.seat_sizes[2] = {SeatSizes{}};
  spot = session_spot(s);
  ASSERT_EQ(spot->spot.seat_sizes.size(), 3u);
  EXPECT_TRUE(spot->spot.seat_sizes[0].empty());
  EXPECT_TRUE(spot->spot.seat_sizes[1].empty());

  // Nothing set anywhere: no entries at all.
  s.seat_sizes[2][0].reset();
  EXPECT_TRUE(session_spot(s)->spot.seat_sizes.empty());
}

TEST(SessionSpot, AllinGatesBeyondTheStreetsAreDropped) {
  ThreeWaySession s = flop_session();
  // The flop has three streets, so a single gate is kept as given.
  s.allin_gates = {40.0};
  EXPECT_EQ(session_spot(s)->spot.allin_below, (std::vector<std::optional<double>>{40.0}));
  s.allin_gates = {std::nullopt, 25.0, std::nullopt};
  // The trailing empty gate is trimmed, so the list ends at the last gate that is set.
  EXPECT_EQ(session_spot(s)->spot.allin_below, (std::vector<std::optional<double>>{std::nullopt, 25.0}));
  s.board = {0, 5, 10, 15, 20};  // a river: one street, the gate of street 1 is dropped
  // On a river only the first gate remains, and since it is empty, the list is empty.
  EXPECT_TRUE(session_spot(s)->spot.allin_below.empty());
  // The session holds three street settings, but a river spot keeps only one.
  EXPECT_EQ(session_spot(s)->spot.streets.size(), 1u);
}

TEST(SessionSpot, CopiesTheScalars) {
  ThreeWaySession s = flop_session();
  s.pot = 12.5;
  s.bb = 3;
  // The folded value is copied unchanged.
  s.folded = 4;
  auto spot = session_spot(s);
  ASSERT_TRUE(spot);
  EXPECT_EQ(spot->spot.players, 3u);
  EXPECT_EQ(spot->spot.pot, 12.5);
  EXPECT_EQ(spot->spot.bb, 3.0);
  EXPECT_EQ(spot->spot.folded, 4);
  EXPECT_EQ(spot->spot.board, s.board);
  EXPECT_EQ(spot->spot.stacks, s.stacks);
}

TEST(Tokens, Players) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  };
  // Accepted forms: P in either case, an optional plus sign, leading zeros and surrounding
  // whitespace. Refused forms: a seat above 2, a minus sign, trailing characters, a missing number
  // and a number too large to read.
  const Case cases[] = {{"P0", 0},
                        {"p1", 1},
                        {"P+1", 1},
                        {"P01", 1},
                        {" P2 ", 2},
                        {"P3", -1},
                        {"P", -1},
                        {"P+", -1},
                        {"P-1", -1},
                        {"P1x", -1},
                        {"Q1", -1},
                        {"1", -1},
                        {"P99999999999999999999", -1}};
  for (const Case& c : cases) {
    const auto k = parse_player(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(k) << c.text;
      // The error quotes the input with whitespace trimmed from both ends.
      EXPECT_EQ(k.error(), "bad player " + std::string(trim_ws(c.text)) + ": expected P0, P1 or P2");
    } else {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(*k, static_cast<uint64_t>(c.want));
    }
  }
}

TEST(Tokens, Boards) {
  const std::vector<Card> want = {51, 45, 20};
  EXPECT_EQ(read_board_text("AsKd7c"), want);
  // Whitespace between a rank and its suit, or between cards, is ignored.
  EXPECT_EQ(read_board_text("A s\tK d 7 c"), want);
  // Ranks and suits are read in either case.
  EXPECT_EQ(read_board_text("aSkD7C"), want);
  // An odd number of card characters is refused, and so is an unknown rank or suit.
  EXPECT_FALSE(read_board_text("AsKd7"));
  EXPECT_FALSE(read_board_text("AsKdXx"));
  // Non-ASCII input is refused rather than skipped.
  EXPECT_FALSE(read_board_text("As\u00e9d"));
  // Empty text gives an empty board, not an error.
  EXPECT_EQ(read_board_text(""), std::vector<Card>{});
}

TEST(Tokens, CountsAndText) {
  // "all" and "off" both mean no count, while "ALL" is refused, so these words are case-sensitive.
  EXPECT_EQ(parse_card_count("all").value(), std::nullopt);
  EXPECT_EQ(parse_card_count("off").value(), std::nullopt);
  EXPECT_EQ(parse_card_count("+7").value(), 7u);
  EXPECT_EQ(parse_card_count("0").error(), "0: a card count >= 1, or all");
  EXPECT_EQ(parse_card_count("ALL").error(), "ALL: a card count >= 1, or all");
  EXPECT_EQ(parse_bucket_count("kK+50").value(), 50u);
  EXPECT_EQ(parse_bucket_count("k0").error(),
            "k0: a bucket count like k50 (exact and strength are the other settings)");
  EXPECT_EQ(parse_schedule_iteration("1000000").value(), 1000000u);
  // An overflowing literal reads as infinity rather than being refused.
  EXPECT_EQ(parse_chip_token("1e400").value(), INFINITY);
  EXPECT_EQ(parse_chip_token("abc").error(), "abc: invalid float literal");

  std::string out;
  // The limit of 6 counts code points, not bytes: tab and U+0085 each become '?', é is kept, and
  // the output stops before the euro sign.
  push_sanitized("a\tb\u0085c\u00e9\u20acdef", 6, out);
  EXPECT_EQ(out, "a?b?c\u00e9");
  // NaN and infinities print as a dash, while negative zero keeps its sign.
  EXPECT_EQ(format_numbers_or_dash({1.5, NAN, INFINITY, -0.0}), (std::vector<std::string>{"1.5", "-", "-", "-0"}));
  // Bit i gives the label Pi. Bits at or beyond the players count are ignored, so 0b100 with two
  // players gives no labels.
  EXPECT_EQ(player_labels(0b101, 3), (std::vector<std::string>{"P0", "P2"}));
  EXPECT_EQ(player_labels(0b100, 2), std::vector<std::string>{});
  // Only the upper-case word FAILED counts as a failure.
  EXPECT_TRUE(contains_failed("checkpoint FAILED at iteration 3: x"));
  EXPECT_FALSE(contains_failed("checkpoint failed"));
}

}  // namespace
}  // namespace kv::mw

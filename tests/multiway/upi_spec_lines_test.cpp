// Spec lines: the canonical print of a session's spot, and its replay through the
// verb table back to the same spot.
#include "multiway/upi/spec_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/numtext.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/spot_assembly.h"

namespace kv::mw {
namespace {

// Builds a set_range line from the verb, the player token and each weight text in order, separated
// by spaces. The weights go through unparsed, so a test can hand over forms such as "1e-7" or "-0"
// that the handler later prints in its own canonical way.
std::string range_line(std::string_view player, const std::vector<std::string>& weights) {
  std::string s = "set_range " + std::string(player);
  for (const auto& w : weights) s += " " + w;
  return s;
}
// Gives every one of the NUM_COMBOS combos the same weight text, "1" by default. Because the print
// keeps these texts unchanged, the result also serves as the expected line in the tests below.
std::string uniform_range(std::string_view player, std::string_view w = "1") {
  return range_line(player, std::vector<std::string>(NUM_COMBOS, std::string(w)));
}

// Runs lines through the line handler and expects each to succeed.
void run(ThreeWaySession& s, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const Lines out = handle_three_way_line(s, line);
    // The emptiness check comes first because out.back() on an empty reply would be undefined.
    ASSERT_FALSE(out.empty()) << line;
    // Only the reply's last line decides success. The command is cut to 80 characters in the
    // message because range lines carry NUM_COMBOS weights.
    ASSERT_TRUE(out.back().ends_with(" ok!")) << line.substr(0, 80) << " -> " << out.back();
  }
}

// Each test starts from a default-constructed session, so any setting a test leaves out prints at
// its start value.
ThreeWaySession fresh() { return ThreeWaySession{}; }

TEST(SpecLines, TwoPlayerRiverInOrder) {
  ThreeWaySession s = fresh();
  run(s, {"set_players 2", "set_pot 100", "set_stacks 900 900", "set_board AsKd7c2h3s", uniform_range("P0"),
          uniform_range("P1"), "set_street 0"});
  auto lines = spec_lines(s);
  ASSERT_TRUE(lines);
  // The print always has the same order: players, pot, stacks, board, ranges, streets, bb,
  // buckets, accumulators. Settings the test never gave still print: street 0 with empty lists and
  // "cap 0 allin 0", bb 10, exact buckets and 16-bit accumulators.
  const std::vector<std::string> want = {"set_players 2",
                                         "set_pot 100",
                                         "set_stacks 900 900",
                                         "set_board AsKd7c2h3s",
                                         uniform_range("P0"),
                                         uniform_range("P1"),
                                         "set_street 0 bet raise cap 0 allin 0",
                                         "set_bb 10",
                                         "set_buckets exact",
                                         "set_accumulators 16"};
  EXPECT_EQ(*lines, want);
}

TEST(SpecLines, NumbersFoldedStreetsAndBuckets) {
  ThreeWaySession s = fresh();
  // All weights are zero except four, so the test can check each number's printed form: "0.1", "1"
  // and "2.5" stay as given, and the 1e-7 at index 1325 ends the line as 0.0000001.
  std::vector<std::string> w(NUM_COMBOS, "0");
  w[0] = "0.1";
  w[1] = "1";
  w[2] = "2.5";
  w[1325] = "1e-7";
  run(s, {"set_pot 2.5", "set_stacks 1e18 0.30000000000000004 7", "set_board as kd 7C", range_line("P0", w),
          uniform_range("P1"), uniform_range("P2", "0.5"), "set_folded P1", "set_bb 2",
          "set_street 0 raise 1 bet 0.33 0.75 cap 2.7 allin 3 allin_below 40", "set_street 0 P1 bet none raise 2.5",
          "set_street 0 P0 raise 3", "set_street 1 allin", "set_street 2 bet 1", "set_street 2 P2 bet 0.5",
          "set_buckets turn k50", "set_buckets river k200", "set_accumulators f32"});
  auto lines = spec_lines(s);
  ASSERT_TRUE(lines);
  // The 19 lines are four for players, pot, stacks and board, three ranges, one folded line, six
  // street lines, bb, three bucket lines and the accumulators.
  ASSERT_EQ(lines->size(), 19u);
  EXPECT_EQ((*lines)[1], "set_pot 2.5");
  // Here 1e18 prints with all its digits, and 0.30000000000000004 keeps all 17 of its digits, so
  // replaying the text reads back the same double.
  EXPECT_EQ((*lines)[2], "set_stacks 1000000000000000000 0.30000000000000004 7");
  // The lower-case, spaced input "as kd 7C" prints as one word, with upper-case ranks and
  // lower-case suits.
  EXPECT_EQ((*lines)[3], "set_board AsKd7c");
  EXPECT_TRUE((*lines)[4].starts_with("set_range P0 0.1 1 2.5 0 0 "));
  EXPECT_TRUE((*lines)[4].ends_with(" 0 0.0000001"));
  EXPECT_EQ((*lines)[7], "set_folded P1");
  // The bet list prints before the raise list whatever order the input used. In the expected text,
  // cap 2.7 prints as 2 and allin 3 prints as 1.
  EXPECT_EQ((*lines)[8], "set_street 0 bet 0.33 0.75 raise 1 cap 2 allin 1 allin_below 40");
  // Per-seat lines follow their street's general line in seat order, so P0 comes before P1 even
  // though P1 was set first. Only the fields that were given appear.
  EXPECT_EQ((*lines)[9], "set_street 0 P0 raise 3");
  EXPECT_EQ((*lines)[10], "set_street 0 P1 bet none raise 2.5");
  // A bare "allin" with no value gives allin 1.
  EXPECT_EQ((*lines)[11], "set_street 1 bet raise cap 0 allin 1");
  EXPECT_EQ((*lines)[12], "set_street 2 bet 1 raise cap 0 allin 0");
  EXPECT_EQ((*lines)[13], "set_street 2 P2 bet 0.5");
  EXPECT_EQ((*lines)[14], "set_bb 2");
  // "set_buckets exact" always comes first, then one line for each street that has its own mode.
  EXPECT_EQ((*lines)[15], "set_buckets exact");
  EXPECT_EQ((*lines)[16], "set_buckets turn k50");
  EXPECT_EQ((*lines)[17], "set_buckets river k200");
  EXPECT_EQ((*lines)[18], "set_accumulators f32");
}

TEST(SpecLines, RiverStrengthAndTheSpotsRefusal) {
  ThreeWaySession s = fresh();
  // Before any board is set, spec_lines refuses with the same "set_board first" that commit_spec
  // gives.
  EXPECT_EQ(spec_lines(s).error(), "set_board first");
  run(s, {"set_players 2", "set_stacks 5 5", "set_board AsKd7c2h3s", uniform_range("P0"), uniform_range("P1"),
          "set_street 0", "set_buckets river strength"});
  auto lines = spec_lines(s);
  ASSERT_TRUE(lines);
  // The bucket lines sit just before the accumulators line, with "exact" ahead of the river's
  // strength mode.
  EXPECT_EQ(lines->at(lines->size() - 3), "set_buckets exact");
  EXPECT_EQ(lines->at(lines->size() - 2), "set_buckets river strength");
  EXPECT_EQ(lines->back(), "set_accumulators 16");
}

// Replaying the lines into a session that holds other settings gives the same spot
// and prints the same lines again.
TEST(SpecLines, ReplayGivesTheSameSpotAndLines) {
  ThreeWaySession a = fresh();
  // Weights of one third with 16 digits, a negative zero and the tiny 1e-300 check that print and
  // replay agree down to the exact double.
  std::vector<std::string> w(NUM_COMBOS, "0.3333333333333333");
  w[17] = "-0";
  w[18] = "1e-300";
  run(a, {"set_pot 0.1 0.2", "set_stacks 100 200.5 3e10", "set_board 2c3d4h5s", range_line("P0", w),
          uniform_range("P1"), uniform_range("P2"), "set_folded P2", "set_bb 0.25",
          "set_street 0 bet 0.5 raise 1e-3 cap 8 allin allin_below 12.5", "set_street 0 P1 bet none",
          "set_street 0 P0 raise 2 3", "set_street 1", "set_street 2 P2 raise none", "set_buckets turn k7",
          "set_accumulators 32"});
  auto lines = spec_lines(a);
  ASSERT_TRUE(lines);

  ThreeWaySession b = fresh();
  // Session b starts with unrelated settings: a different board, street overrides, folded P0,
  // positions and a seed. The replay must clear the spec settings and positions, and must keep the
  // seed.
  run(b, {"set_players 2", "set_pot 99", "set_board AsKdQh", "set_street 1 bet 9", "set_street 1 P0 bet 3",
          "set_buckets river k3", "set_positions X Y", "set_sampling seed 42", "set_folded P0"});
  ASSERT_TRUE(replay_spec(b, *lines));
  auto again = spec_lines(b);
  ASSERT_TRUE(again);
  // Printing b again gives identical lines, so print followed by replay is a fixed point.
  EXPECT_EQ(*again, *lines);
  auto spot_a = session_spot(a);
  auto spot_b = session_spot(b);
  ASSERT_TRUE(spot_a && spot_b);
  // Equal lines are not enough on their own: the assembled spot, ranges, buckets and accumulator
  // width must also match.
  EXPECT_EQ(spot_a->spot, spot_b->spot);
  EXPECT_EQ(spot_a->ranges, spot_b->ranges);
  EXPECT_EQ(b.buckets, a.buckets);
  EXPECT_EQ(b.acc16, a.acc16);
  // Spot settings not in the lines went back to their start values; the others stay.
  EXPECT_TRUE(b.positions.empty());
  EXPECT_EQ(b.sampling_seed, 42u);
}

TEST(SpecLines, ReplayRefusalsAndSkippedLines) {
  ThreeWaySession s = fresh();
  // Lines that do not start with "set_" are passed over without error. set_positions is applied
  // even though it is not part of the spec.
  const std::vector<std::string> skipped = {"kestrivane-mw 3-way strategies", "kind strategies", "set", "spec_hash abc",
                                            "set_positions BTN SB BB"};
  EXPECT_TRUE(replay_spec(s, skipped));
  EXPECT_EQ(s.positions, (std::vector<std::string>{"BTN", "SB", "BB"}));

  const std::vector<std::string> bare = {"set_"};
  // A bare "set_" with no verb name is refused as a header line that is not a spec command.
  EXPECT_EQ(replay_spec(s, bare).error(), "the save's header has set_, which is not a spec command");

  const std::vector<std::string> threads = {"set_players 2", "set_threads 4"};
  // set_threads is a real verb but not a spec command, so the whole replay is refused.
  EXPECT_EQ(replay_spec(s, threads).error(), "the save's header has set_threads, which is not a spec command");

  const std::vector<std::string> board = {"set_pot 5", "set_board XX", "set_players 2"};
  EXPECT_EQ(replay_spec(s, board).error(), "the save's spec does not replay: set_board XX: bad board XX");
  // The lines before the failing one stay applied, the rest stay at their defaults.
  EXPECT_EQ(s.pot, 5.0);
  EXPECT_EQ(s.players, 3u);

  // The error message cuts a long failing line to its first 60 characters, then adds the handler's
  // own message about the bad token.
  const std::string long_line = "set_stacks 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 x";
  const std::vector<std::string> cut = {long_line};
  EXPECT_EQ(replay_spec(s, cut).error(),
            "the save's spec does not replay: " + long_line.substr(0, 60) + ": x: invalid float literal");

  const std::vector<std::string> no_rest = {"set_players"};
  // A verb with no arguments fails with the handler's usage text, "set_players 2|3".
  EXPECT_EQ(replay_spec(s, no_rest).error(), "the save's spec does not replay: set_players: set_players 2|3");
}

TEST(SpecLines, CommitRecordsLinesAndStorage) {
  ThreeWaySession s = fresh();
  // Without a board, commit_spec refuses and records nothing.
  EXPECT_EQ(commit_spec(s, "ab", {0, 1, 2, 3}).error(), "set_board first");
  EXPECT_FALSE(s.committed);
  run(s, {"set_players 2", "set_stacks 5 5", "set_board AsKd7c2h3s", uniform_range("P0"), uniform_range("P1"),
          "set_street 0", "set_accumulators f32"});
  ASSERT_TRUE(commit_spec(s, "ab", {1, 0, 2, 3}));
  ASSERT_TRUE(s.committed);
  // The commit stores exactly what spec_lines prints, the hash it was given, and storage16 false
  // because of "set_accumulators f32".
  EXPECT_EQ(s.committed->lines, *spec_lines(s));
  EXPECT_EQ(s.committed->spec_hash, "ab");
  EXPECT_FALSE(s.committed->storage16);
}

TEST(SpecTexts, BucketsSamplingCounts) {
  BucketSettings b;
  // Both modes at zero print "exact". turn_mode 1 with turn_k 50 prints "turn k50".
  EXPECT_EQ(buckets_text(b), "exact");
  b.turn_mode = 1;
  b.turn_k = 50;
  EXPECT_EQ(buckets_text(b), "turn k50");
  b.river_mode = 1;
  // river_mode 1 prints "strength" while river_k is unset. With river_k 9 it prints "k9", and turn
  // is dropped once turn_mode is back to 0.
  EXPECT_EQ(buckets_text(b), "turn k50 river strength");
  b.turn_mode = 0;
  b.river_k = 9;
  EXPECT_EQ(buckets_text(b), "river k9");
  // With no counts at all, sampling prints "off" and leaves out the seed. If only one count is
  // given, the other street prints "all".
  EXPECT_EQ(sampling_text(std::nullopt, std::nullopt, 7), "off");
  EXPECT_EQ(sampling_text(5, std::nullopt, 7), "turn 5 river all seed 7");
  EXPECT_EQ(sampling_text(std::nullopt, 12, 1), "turn all river 12 seed 1");
  // Cards print in the order given: 51 as "As", then 0 as "2c".
  EXPECT_EQ(card_list_text(std::vector<Card>{51, 0}), "As2c");
  // Negative zero keeps its sign in the print, so it survives a replay.
  EXPECT_EQ(format_numbers(std::vector<double>{1, -0.0, 0.5}), "1 -0 0.5");
}

}  // namespace
}  // namespace kv::mw

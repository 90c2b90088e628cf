// dump_aggregates through the line handler.
//
// On a river built and not solved (every strategy uniform) the file is worked out by
// hand, in both value modes and with hand classes and line classes. On a check-down
// flop the rows that place nodes in the tree are checked under depth limits. On a
// solved turn spot, with and without suit isomorphism, every number of the file is
// compared with the same quantity asked node by node through the query verbs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/parse.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/export_test_util.h"
#include "temp_dir.h"

namespace kv {
namespace {

const std::string RIVER_HEAD =
    "aggv 1\n"
    "starting_pot 10\n";

// OOP's values, with uniform play below: after the bet KcJc makes 15 (called 20 or
// -10, folded to 10) and AcAs 22.5 (ties AhAd for 5); after the check 7.5 and 13.75.
// Each OOP hand meets both IP hands, so the unblocked weight is 2 and the norm (IP's
// range total) is 2 as well.
TEST(DumpAggregates, RiverWithBetsByHand) {
  TempDir dir;
  HeadsUpSession s = river_with_bets();
  const std::string out = dir / "agg.txt";
  EXPECT_EQ(run(s, "dump_aggregates " + out), Lines{"dump_aggregates ok! 4 nodes"});
  EXPECT_EQ(read_file(out), RIVER_HEAD +
                                "N 0 -1 - OOP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 9.375 1\n"
                                "A c 1 5.3125 1\n"
                                "N 1 0 b10 IP_DEC 10 0 0\n"
                                "R 2\n"
                                "A c 1 0.625 0.5\n"
                                "A f 1 0 0.5\n"
                                "N 2 0 c IP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 2.8125 0.5\n"
                                "A c 1 1.875 0.5\n"
                                "N 3 2 b10 OOP_DEC 0 10 0\n"
                                "R 1\n"
                                "A c 0.5 2.1875 0.25\n"
                                "A f 0.5 0 0.25\n");

  // Per-hand EVs: each value over the hand's unblocked weight, summed with the mass.
  run_ok(s, "set_dump_ev combo");
  EXPECT_EQ(run(s, "dump_aggregates " + out), Lines{"dump_aggregates ok! 4 nodes"});
  EXPECT_EQ(read_file(out), RIVER_HEAD +
                                "N 0 -1 - OOP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 9.375\n"
                                "A c 1 5.3125\n"
                                "N 1 0 b10 IP_DEC 10 0 0\n"
                                "R 2\n"
                                "A c 1 1.25\n"
                                "A f 1 0\n"
                                "N 2 0 c IP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 5.625\n"
                                "A c 1 3.75\n"
                                "N 3 2 b10 OOP_DEC 0 10 0\n"
                                "R 1\n"
                                "A c 0.5 4.375\n"
                                "A f 0.5 0\n");
}

// "classmap 1" with one row for the key, `ids` giving the classes of named hands and
// every other combination 255.
std::string class_map_text(const std::string& key, const std::map<std::string, int>& ids) {
  std::vector<int> row(NUM_COMBOS, 255);
  for (const auto& [hand, id] : ids) row[combo_of(hand)] = id;
  std::string text = "classmap 1\r\nC a comment row\r\n\r\nM " + key;
  for (int id : row) text += " " + std::to_string(id);
  return text + "\r\n";
}

TEST(DumpAggregates, RiverHandClassesByHand) {
  TempDir dir;
  HeadsUpSession s = river_with_bets();
  const std::string out = dir / "agg.txt";
  const std::string classes = dir / "classes.txt";
  write_file(classes, class_map_text("-", {{"KcJc", 3}, {"AcAs", 7}, {"5d4d", 1}, {"AhAd", 2}}));
  EXPECT_EQ(run(s, "dump_aggregates " + out + " \"" + classes + "\""), Lines{"dump_aggregates ok! 4 nodes"});
  EXPECT_EQ(read_file(out), RIVER_HEAD +
                                "N 0 -1 - OOP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 9.375 1\n"
                                "A c 1 5.3125 1\n"
                                "H b10 3 1 0.5 0.5 3.75\n"
                                "H c 3 1 0.5 0.5 1.875\n"
                                "H b10 7 1 0.5 0.5 5.625\n"
                                "H c 7 1 0.5 0.5 3.4375\n"
                                "N 1 0 b10 IP_DEC 10 0 0\n"
                                "R 2\n"
                                "A c 1 0.625 0.5\n"
                                "A f 1 0 0.5\n"
                                "H c 1 1 0.5 0.25 -2.5\n"
                                "H f 1 1 0.5 0.25 0\n"
                                "H c 2 1 0.5 0.25 3.125\n"
                                "H f 2 1 0.5 0.25 0\n"
                                "N 2 0 c IP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 2.8125 0.5\n"
                                "A c 1 1.875 0.5\n"
                                "H b10 1 1 0.5 0.25 0\n"
                                "H c 1 1 0.5 0.25 0\n"
                                "H b10 2 1 0.5 0.25 2.8125\n"
                                "H c 2 1 0.5 0.25 1.875\n"
                                "N 3 2 b10 OOP_DEC 0 10 0\n"
                                "R 1\n"
                                "A c 0.5 2.1875 0.25\n"
                                "A f 0.5 0 0.25\n"
                                "H c 3 0.5 0.25 0.125 0.625\n"
                                "H f 3 0.5 0.25 0.125 0\n"
                                "H c 7 0.5 0.25 0.125 1.5625\n"
                                "H f 7 0.5 0.25 0.125 0\n");
}

// AcAs has no class: it still counts in "R" and "A" but in no class sum. Each (line
// class, hand class) pair gathers every action of every node mapped to it, its reach
// once per such action; depth-0 nodes that changed a sum are marked "h".
TEST(DumpAggregates, RiverLineClassesByHand) {
  TempDir dir;
  HeadsUpSession s = river_with_bets();
  const std::string out = dir / "agg.txt";
  const std::string classes = dir / "classes.txt";
  const std::string lines = dir / "lines map.txt";
  write_file(classes, class_map_text("-", {{"KcJc", 3}, {"5d4d", 1}, {"AhAd", 2}}));
  write_file(lines, "linemap 1\nK r 0 1\nK r:b10 0 0\nK r:c 2 2\n  \nK r:c:b10 0 1");
  EXPECT_EQ(run(s, "dump_aggregates " + out + " \"" + classes + "\" \"" + lines + "\" ignored"),
            Lines{"dump_aggregates ok! 4 nodes 6 class sums"});
  EXPECT_EQ(read_file(out), RIVER_HEAD +
                                "N 0 -1 - OOP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 9.375 1\n"
                                "A c 1 5.3125 1\n"
                                "h\n"
                                "N 1 0 b10 IP_DEC 10 0 0\n"
                                "R 2\n"
                                "A c 1 0.625 0.5\n"
                                "A f 1 0 0.5\n"
                                "h\n"
                                "N 2 0 c IP_DEC 0 0 0\n"
                                "R 2\n"
                                "A b10 1 2.8125 0.5\n"
                                "A c 1 1.875 0.5\n"
                                "h\n"
                                "N 3 2 b10 OOP_DEC 0 10 0\n"
                                "R 1\n"
                                "A c 0.5 2.1875 0.25\n"
                                "A f 0.5 0 0.25\n"
                                "h\n"
                                "G 0 3 1.5 0.75 0.625 4.375\n"
                                "G 1 3 1.5 0.75 0.625 1.875\n"
                                "G 0 1 2 1 0.5 -2.5\n"
                                "G 0 2 2 1 0.5 3.125\n"
                                "G 2 1 2 1 0.5 0\n"
                                "G 2 2 2 1 0.5 4.6875\n");

  // A line the map lacks, or one with the wrong number of classes, ends the export
  // when a node of that line takes part in a class breakdown; the old file stays.
  write_file(lines, "linemap 1\nK r 0 1\nK r:b10 0\nK r:c 2 2\nK r:c:b10 0 1\n");
  EXPECT_EQ(run(s, "dump_aggregates " + out + " \"" + classes + "\" \"" + lines + "\""),
            Lines{"ERROR: dump_aggregates: line r:b10 has 2 actions, the line map 1"});
  write_file(lines, "linemap 1\nK r 0 1\nK r:b10 0 0\n");
  EXPECT_EQ(run(s, "dump_aggregates " + out + " \"" + classes + "\" \"" + lines + "\""),
            Lines{"ERROR: dump_aggregates: line r:c is not in the line map"});
  EXPECT_TRUE(read_file(out).ends_with("G 2 2 2 1 0.5 4.6875\n"));
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
  // Without a row for the node's key there is no breakdown, so no line is looked up.
  write_file(classes, class_map_text("Ah", {{"KcJc", 3}}));
  EXPECT_EQ(run(s, "dump_aggregates " + out + " \"" + classes + "\" \"" + lines + "\""),
            Lines{"dump_aggregates ok! 4 nodes 0 class sums"});
}

// Cards dealt by a chance node, highest first, as the river rows of one turn card.
std::vector<std::string> dealt_texts(CardMask dead) {
  std::vector<std::string> out;
  for (int c = 51; c >= 0; --c) {
    if ((dead >> c & 1) == 0) out.push_back(format_card(static_cast<Card>(c)));
  }
  return out;
}

// OOP's check is checked down to the river; a bet is called or folded and the streets
// after the call are checked down. With the depth limit 0 the deals get their
// "SPLIT_NODE" row and nothing below; with 1 each turn card's decisions follow its
// deal, highest card first, down to the river deal.
TEST(DumpAggregates, FlopRowsUnderDepthLimits) {
  TempDir dir;
  HeadsUpSession s = flop_bet_or_check_down();
  const std::string out = dir / "agg.txt";
  ASSERT_EQ(run(s, "dump_aggregates " + out + " 0"), Lines{"dump_aggregates ok! 5 nodes"});
  const std::vector<std::string> rows = file_lines(out);
  ASSERT_EQ(rows.size(), 13u);
  const std::vector<std::string> head = {"aggv 1", "starting_pot 10", "N 0 -1 - OOP_DEC 0 0 0", "R 1"};
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 4), head);
  EXPECT_TRUE(rows[4].starts_with("A b20 0.5 ")) << rows[4];
  EXPECT_TRUE(rows[5].starts_with("A c 0.5 ")) << rows[5];
  EXPECT_EQ(rows[6], "N 1 0 b20 IP_DEC 20 0 0");
  EXPECT_EQ(rows[7], "R 1");
  EXPECT_TRUE(rows[8].starts_with("A c 0.5 ")) << rows[8];
  EXPECT_TRUE(rows[9].starts_with("A f 0.5 ")) << rows[9];
  EXPECT_EQ(rows[10], "N 2 1 c SPLIT_NODE 20 20 0");
  EXPECT_EQ(rows[11], "N 3 0 c IP_DEC 0 0 0");
  EXPECT_EQ(rows[12], "N 4 3 c SPLIT_NODE 0 0 0");

  ASSERT_EQ(run(s, "dump_aggregates " + out + " 1"),
            Lines{"dump_aggregates ok! " + std::to_string(5 + 2 * 49 * 3) + " nodes"});
  const CardMask flop = card_bit(*parse_card("Kh")) | card_bit(*parse_card("Qd")) | card_bit(*parse_card("7c"));
  const std::vector<std::string> turns = dealt_texts(flop);
  ASSERT_EQ(turns.size(), 49u);
  ASSERT_EQ(turns.front(), "As");
  std::vector<std::string> want(rows.begin(), rows.begin() + 11);
  uint64_t ordinal = 3;
  const auto street = [&](uint64_t deal, const std::string& chips) {
    for (const std::string& card : turns) {
      const uint64_t oop = ordinal++;
      want.push_back("N " + std::to_string(oop) + " " + std::to_string(deal) + " " + card + " OOP_DEC " + chips + " 1");
      const uint64_t ip = ordinal++;
      want.push_back("N " + std::to_string(ip) + " " + std::to_string(oop) + " c IP_DEC " + chips + " 1");
      want.push_back("N " + std::to_string(ordinal++) + " " + std::to_string(ip) + " c SPLIT_NODE " + chips + " 1");
    }
  };
  street(2, "20 20");
  const uint64_t check = ordinal++;
  want.push_back("N " + std::to_string(check) + " 0 c IP_DEC 0 0 0");
  const uint64_t deal = ordinal++;
  want.push_back("N " + std::to_string(deal) + " " + std::to_string(check) + " c SPLIT_NODE 0 0 0");
  street(deal, "0 0");
  EXPECT_EQ(file_lines(out), want);
}

// ---- agreement with the query verbs on a solved turn spot ----

std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> out;
  for (std::string_view t : split_ws(line)) out.push_back(t == "nan" ? NAN : *parse_f64(t));
  return out;
}

// The one line of a query that answers with per-combination lines.
std::vector<double> query_line(HeadsUpSession& s, const std::string& line, std::size_t index = 0) {
  const Lines reply = run(s, line);
  EXPECT_GT(reply.size(), index) << line;
  if (reply.size() <= index) return {};
  EXPECT_FALSE(reply[index].starts_with("ERROR")) << line << ": " << reply[index];
  std::vector<double> v = numbers_of(reply[index]);
  EXPECT_EQ(v.size(), NUM_COMBOS) << line;
  v.resize(NUM_COMBOS, NAN);
  return v;
}

void expect_close(double got, double want, double tolerance, const std::string& what) {
  EXPECT_NEAR(got, want, tolerance * (1.0 + std::fabs(want))) << what;
}

std::vector<std::vector<std::string>> rows_of(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : file_lines(path)) {
    std::vector<std::string> fields;
    for (std::string_view t : split_ws(line)) fields.emplace_back(t);
    out.push_back(std::move(fields));
  }
  return out;
}

// A monotone turn board (clubs, diamonds and spades interchangeable under isomorphism)
// with a bet on each street, solved a few iterations.
HeadsUpSession solved_turn(bool iso) {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qh 7h 3h", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0", "add_line 0 0 5 5",
              "add_line 0 0 0 5 5", "add_line 5 5 5 5", "add_line 5 5 20 20", "add_line 5 5 5 15 15",
              "add_line 0 5 5 5 20 20"});
  run_ok(s, range_line("OOP", rank_hands({"AA", "KK", "AK", "JT", "98", "54"})));
  run_ok(s, range_line("IP", rank_hands({"QQ", "TT", "88", "AQ", "KJ", "65", "A2"})));
  if (iso) run_ok(s, "set_isomorphism 1");
  run_ok(s, "build_tree");
  run_ok(s, "go 25 step");
  return s;
}

// Per combination: the opponent reach of the combinations sharing no card with it, by
// inclusion and exclusion over the two cards.
std::vector<double> unblocked(const std::vector<double>& opp_reach) {
  std::array<double, 52> with_card{};
  double total = 0;
  for (Card hi = 1; hi < 52; ++hi) {
    for (Card lo = 0; lo < hi; ++lo) {
      const double r = opp_reach[combo_index(lo, hi)];
      with_card[lo] += r;
      with_card[hi] += r;
      total += r;
    }
  }
  std::vector<double> out(NUM_COMBOS, 0.0);
  for (Card hi = 1; hi < 52; ++hi) {
    for (Card lo = 0; lo < hi; ++lo) {
      const std::size_t k = combo_index(lo, hi);
      out[k] = total - with_card[lo] - with_card[hi] + opp_reach[k];
    }
  }
  return out;
}

void check_against_queries(bool iso, bool combo) {
  TempDir dir;
  HeadsUpSession s = solved_turn(iso);
  if (combo) run_ok(s, "set_dump_ev combo");
  const std::string out = dir / "agg.txt";
  const Lines reply = run(s, "dump_aggregates " + out);
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_TRUE(reply[0].starts_with("dump_aggregates ok! ")) << reply[0];
  const std::vector<std::vector<std::string>> rows = rows_of(out);
  // Root totals: each player's range weight (the norm of the other's values).
  double w_oop = 0, w_ip = 0;
  for (const double w : query_line(s, "show_range_exact OOP r:0")) w_oop += w;
  for (const double w : query_line(s, "show_range_exact IP r:0")) w_ip += w;
  std::vector<std::string> paths;  // per ordinal
  std::size_t checked = 0;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r[0] != "N") continue;
    const std::size_t ordinal = std::stoul(r[1]);
    const long parent = std::stol(r[2]);
    ASSERT_EQ(ordinal, paths.size());
    paths.push_back(parent < 0 ? std::string("r:0") : paths[static_cast<std::size_t>(parent)] + ":" + r[3]);
    if (i + 1 >= rows.size() || rows[i + 1][0] != "R") continue;
    const std::string& path = paths.back();
    const std::string pos = r[4] == "OOP_DEC" ? "OOP" : "IP";
    const std::string other = pos == "OOP" ? "IP" : "OOP";
    const double norm = pos == "OOP" ? w_ip : w_oop;
    const std::vector<double> reach = query_line(s, "show_range_exact " + pos + " " + path);
    const std::vector<double> opp = query_line(s, "show_range_exact " + other + " " + path);
    const std::vector<double> weights = unblocked(opp);
    double reach_total = 0, opp_total = 0;
    for (std::size_t k = 0; k < NUM_COMBOS; ++k) {
      reach_total += reach[k];
      opp_total += opp[k];
    }
    expect_close(std::stod(rows[i + 1][1]), reach_total, 1e-12, path + " R");
    const Lines strategy = run(s, "show_strategy " + path);
    const Lines action_evs = run(s, "calc_action_ev " + pos + " " + path);
    std::size_t a = 0;
    for (std::size_t j = i + 2; j < rows.size() && rows[j][0] == "A"; ++j, ++a) {
      const auto& row = rows[j];
      const std::string child = path + ":" + row[1];
      const std::string what = child + (combo ? " combo" : " matchup");
      ASSERT_LT(a, strategy.size()) << what;
      const std::vector<double> child_reach = query_line(s, "show_range_exact " + pos + " " + child);
      const std::vector<double> evs = query_line(s, "calc_ev_exact " + pos + " " + child);
      const std::vector<double> printed_strategy = numbers_of(strategy[a]);
      const std::vector<double> printed_evs = numbers_of(action_evs[a]);
      double mass = 0, mass_printed = 0, value = 0, value_printed = 0, weight = 0, scale = 0;
      for (std::size_t k = 0; k < NUM_COMBOS; ++k) {
        mass += child_reach[k];
        mass_printed += reach[k] * printed_strategy[k];
        if (!std::isfinite(evs[k])) continue;
        const double m = child_reach[k];
        value += combo ? m * evs[k] : m * evs[k] * weights[k];
        weight += m * weights[k];
        scale += m * (combo ? 1.0 : weights[k]);
        if (std::isfinite(printed_evs[k])) value_printed += m * printed_evs[k] * (combo ? 1.0 : weights[k]);
      }
      expect_close(std::stod(row[2]), mass, 1e-12, what + " mass");
      expect_close(std::stod(row[2]), mass_printed, 1e-6 * (1 + reach_total), what + " mass from show_strategy");
      if (combo) {
        ASSERT_EQ(row.size(), 4u) << what;
        expect_close(std::stod(row[3]), value, 1e-9, what + " value");
        expect_close(std::stod(row[3]), value_printed, 1e-6 * (1 + scale), what + " value from calc_action_ev");
      } else {
        ASSERT_EQ(row.size(), 5u) << what;
        if (weight > opp_total * (0.001 * mass) * (1 + 1e-9)) {
          expect_close(std::stod(row[3]), value / norm, 1e-6, what + " value");
          expect_close(std::stod(row[4]), weight / norm, 1e-6, what + " weight");
          expect_close(std::stod(row[3]), value_printed / norm, 1e-6 * (1 + scale),
                       what + " value from calc_action_ev");
        } else if (weight < opp_total * (0.001 * mass) * (1 - 1e-9)) {
          EXPECT_EQ(row[3], "0") << what;
          EXPECT_EQ(row[4], "0") << what;
        }
      }
    }
    EXPECT_EQ(a, strategy.size()) << path;
    ++checked;
  }
  // Both streets' decisions took part, through many rivers.
  EXPECT_GT(checked, 100u);
}

TEST(DumpAggregates, MatchupValuesAgreeWithTheQueries) { check_against_queries(false, false); }
TEST(DumpAggregates, ComboValuesAgreeWithTheQueries) { check_against_queries(false, true); }
TEST(DumpAggregates, IsomorphicTreeAgreesWithTheQueries) {
  check_against_queries(true, false);
  check_against_queries(true, true);
}

}  // namespace
}  // namespace kv

// Heads-up saves through the verbs: dump_tree and load_tree in a fresh session answer
// every query as the solved session did, for each option combination the writer
// produces; a loaded tree dumped again gives the same file; go continues the saved
// count; the writers' refusals leave an existing file alone; a failed load keeps the
// previous tree; load_tree onto carries a solve to another board hand by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth_test_access.h"
#include "headsup/fixtures.h"
#include "headsup/save/save_reader.h"
#include "headsup/save_bytes.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi/verbs_solve.h"
#include "headsup/upi_lines.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void ok(HeadsUpSession& s, const std::string& line) {
  const Lines reply = run(s, line);
  ASSERT_TRUE(reply.size() == 1 && reply[0].ends_with(" ok!")) << line << " -> " << (reply.empty() ? "" : reply[0]);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A turn spot: check-check and bet-call on the turn, each followed by check-check or
// bet-call on the river; bet-fold on the turn.
void setup_turn_spot(HeadsUpSession& s, const std::string& board = "As Kd 7c 2h") {
  for (const std::string& line :
       {"set_board " + board, std::string("set_pot 100"), std::string("set_eff_stack 1000"),
        std::string("add_line 0 0 0 0"), std::string("add_line 0 0 50 50"), std::string("add_line 50 50 0 0"),
        std::string("add_line 50 50 100 100"), std::string("add_line 50 0")})
    ok(s, line);
}

HeadsUpSession solved_turn_spot(int steps = 3) {
  HeadsUpSession s = new_session();
  setup_turn_spot(s);
  ok(s, "build_tree");
  ok(s, "go " + std::to_string(steps) + " step");
  return s;
}

// What the queries answer on the root street (answered by trimmed loads too).
Lines root_queries(HeadsUpSession& s) {
  Lines out;
  for (const char* q :
       {"show_strategy r:0", "show_strategy r:0:c", "show_strategy r:0:b50", "show_node r:0", "show_node r:0:c"}) {
    const Lines r = run(s, q);
    out.push_back(std::string("> ") + q);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Every query, the river included, and a go 0 report.
Lines all_queries(HeadsUpSession& s) {
  Lines out = root_queries(s);
  for (const char* q : {"tree_stats", "calc_ev OOP r:0", "calc_ev IP r:0:c", "calc_br IP r:0",
                        "show_strategy r:0:c:c:9s", "show_strategy r:0:b50:c:3c:c", "calc_ev OOP r:0:b50:c:Qh"}) {
    const Lines r = run(s, q);
    out.push_back(std::string("> ") + q);
    out.insert(out.end(), r.begin(), r.end());
  }
  ok(s, "go 0 step");
  const Lines report = without_times(kept_solve_report(s));
  out.insert(out.end(), report.begin(), report.end());
  return out;
}

// Two sets of answers that agree line by line, numbers within `tolerance` (relative
// to numbers above 1).
void expect_close(const Lines& got, const Lines& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::istringstream g(got[i]);
    std::istringstream w(want[i]);
    std::string a;
    std::string b;
    while (true) {
      const bool more_a = static_cast<bool>(g >> a);
      const bool more_b = static_cast<bool>(w >> b);
      ASSERT_EQ(more_a, more_b) << got[i];
      if (!more_a) break;
      auto x = parse_f64(a);
      auto y = parse_f64(b);
      if (x && y && std::isfinite(*x) && std::isfinite(*y)) {
        EXPECT_NEAR(*x, *y, tolerance * std::fmax(1.0, std::fabs(*y))) << "line " << i << ": " << want[i].substr(0, 60);
      } else {
        EXPECT_EQ(a, b) << "line " << i;
      }
    }
  }
}

HeadsUpSession loaded(const std::string& path) {
  HeadsUpSession s = new_session();
  const Lines r = run(s, "load_tree " + path);
  EXPECT_EQ(r, Lines{"load_tree ok!"}) << path;
  return s;
}

TEST(SaveRoundTrip, EveryOptionCombination) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  const Lines a_all = all_queries(a);
  const Lines a_root = root_queries(a);
  struct Case {
    const char* options;
    bool trimmed;
    bool exact;  // values stored in full precision
  };
  const Case cases[] = {
      {"", false, true},
      {"with_regrets", false, true},
      {"zstd", false, true},
      {"with_regrets zstd", false, true},
      {"bf16", false, false},
      {"zstd,bf16,with_regrets", false, false},
      {"no_ev", false, true},
      {"no_rivers", true, true},
      {"no_rivers with_regrets zstd", true, true},
      {"no_rivers bf16", true, false},
      {"no_rivers bf16 player_scales", true, false},
      {"no_rivers player_scales", true, true},
      {"no_rivers no_ev", true, true},
      {"no_turns", true, true},
      {"no_turns bf16 zstd player_scales", true, false},
      {"no_rivers off_tree_br", true, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string first = dir / ("first" + std::to_string(k));
    const std::string again = dir / ("again" + std::to_string(k++));
    ASSERT_EQ(run(a, "dump_tree " + first + " " + c.options), Lines{"dump_tree ok!"});
    EXPECT_FALSE(fs::exists(first + ".part"));
    HeadsUpSession b = loaded(first);
    if (!c.trimmed && c.exact) {
      EXPECT_EQ(all_queries(b), a_all);
    }
    if (c.trimmed && c.exact) {
      EXPECT_EQ(root_queries(b), a_root);
    }
    // A loaded tree dumped again loads to the same answers. Full-precision strategy
    // sums come back bit for bit, so such a file is the same file; regret rows are
    // re-normalised to the engine's full code range on load and bf16 truncates again,
    // so those agree in their answers (bf16 within its precision).
    ASSERT_EQ(run(b, "dump_tree " + again + " " + c.options), Lines{"dump_tree ok!"});
    const std::string opts = c.options;
    if (c.exact && opts.find("with_regrets") == std::string::npos) {
      EXPECT_EQ(read_file(again), read_file(first));
    }
    HeadsUpSession c2 = loaded(again);
    const Lines c2_answers = c.trimmed ? root_queries(c2) : all_queries(c2);
    const Lines b_answers = c.trimmed ? root_queries(b) : all_queries(b);
    if (c.exact) {
      EXPECT_EQ(c2_answers, b_answers);
    } else {
      expect_close(c2_answers, b_answers, 1e-2);
    }
  }
}

// Each player's boundary values carry their own scale. With the IP range weighted 100
// times the OOP one, OOP's values (summed over IP's reach) are about 100 times IP's:
// a scale written in the other player's slot sends a player's values off by that
// factor. The load is compared with the solved session itself.
TEST(SaveRoundTrip, PlayerScalesComeBackToTheirOwnPlayer) {
  TempDir dir;
  HeadsUpSession a = new_session();
  setup_turn_spot(a);
  std::string oop = "set_range OOP";
  std::string ip = "set_range IP";
  for (int c = 0; c < 1326; ++c) {
    oop += " 1";
    ip += " 100";
  }
  ok(a, oop);
  ok(a, ip);
  ok(a, "build_tree");
  ok(a, "go 3 step");
  const std::vector<std::string> queries = {"calc_ev OOP r:0", "calc_ev IP r:0", "calc_ev OOP r:0:c",
                                            "calc_ev IP r:0:b50"};
  const auto answers = [&](HeadsUpSession& s) {
    Lines out;
    for (const std::string& q : queries) {
      const Lines r = run(s, q);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  const Lines solved = answers(a);
  for (const char* options : {"no_rivers bf16 player_scales", "no_turns bf16 zstd player_scales"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(run(a, "dump_tree " + (dir / "s") + " " + options), Lines{"dump_tree ok!"});
    HeadsUpSession b = loaded(dir / "s");
    expect_close(answers(b), solved, 1e-2);
  }
}

TEST(SaveRoundTrip, LocksComeBackAtTheSavedStrategy) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  ok(a, "lock_node r:0:b50");
  ok(a, "lock_node r:0:c");
  ok(a, "go 1 step");
  const Lines before = all_queries(a);
  for (const char* options : {"with_regrets", "no_rivers zstd"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(run(a, "dump_tree " + (dir / "locked") + " " + options), Lines{"dump_tree ok!"});
    auto save = open_save(dir / "locked");
    ASSERT_TRUE(save) << save.error().text;
    EXPECT_EQ(save->locked.size(), 2u);
    HeadsUpSession b = loaded(dir / "locked");
    EXPECT_EQ(b.tree.depth()->locked().size(), 2u);
    for (const auto& [node, values] : a.tree.depth()->locked()) {
      ASSERT_TRUE(b.tree.depth()->locked().contains(node)) << node;
      // The file keeps the ids; the lock is re-taken at the stored average strategy,
      // which comes back within the row's 16-bit precision.
      const std::vector<float>& got = b.tree.depth()->locked().at(node);
      ASSERT_EQ(got.size(), values.size()) << node;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], values[i], 1e-4) << node << " " << i;
    }
    if (std::string(options) == "with_regrets") {
      EXPECT_EQ(all_queries(b), before);
    } else {
      EXPECT_EQ(root_queries(b), root_queries(a));
    }
  }
}

TEST(SaveRoundTrip, GoContinuesTheSavedCount) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  ASSERT_EQ(run(a, "dump_tree " + (dir / "cp") + " with_regrets"), Lines{"dump_tree ok!"});
  HeadsUpSession b = loaded(dir / "cp");
  EXPECT_EQ(b.tree.depth()->iteration(), 3u);
  ok(a, "go 2 step");
  ok(b, "go 2 step");
  EXPECT_EQ(b.tree.depth()->iteration(), 5u);
  // With the regrets and the clock restored the continued solves agree (the regret
  // rows come back within half a code step of the saved ones).
  const Lines report_a = without_times(kept_solve_report(a));
  const Lines report_b = without_times(kept_solve_report(b));
  EXPECT_EQ(report_field(report_b, "iterations: "), "5");
  expect_close(report_b, report_a, 1e-3);
  expect_close(root_queries(b), root_queries(a), 1e-3);
}

TEST(SaveRoundTrip, SavesRecordTheInputsTheTreeWasBuiltFrom) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  const Lines before = all_queries(a);
  // Settings changed after the build do not reach the file.
  for (const char* line :
       {"set_pot 300", "set_eff_stack 50", "add_line 0 0 10 10", "set_isomorphism 1", "set_board Qs Qd 7c 2h"})
    ok(a, line);
  ASSERT_EQ(run(a, "dump_tree " + (dir / "s")), Lines{"dump_tree ok!"});
  auto save = open_save(dir / "s");
  ASSERT_TRUE(save) << save.error().text;
  EXPECT_EQ(save->header.pot, 100.0);
  EXPECT_EQ(save->header.eff_stack, 1000.0);
  EXPECT_EQ(save->header.rake_fraction, 0.0);
  EXPECT_EQ(save->header.flags & FLAG_ISOMORPHISM, 0u);
  EXPECT_EQ(save->lines.size(), 5u);
  EXPECT_EQ(save->header.board, board_of("As Kd 7c 2h"));
  HeadsUpSession b = loaded(dir / "s");
  EXPECT_EQ(all_queries(b), before);
}

TEST(SaveRoundTrip, WriterRefusalsLeaveTheOldFileAlone) {
  TempDir dir;
  const std::string path = dir / "keep";
  std::ofstream(path) << "previous contents";
  HeadsUpSession fresh = new_session();
  setup_turn_spot(fresh);
  ok(fresh, "build_tree");
  EXPECT_EQ(run(fresh, "dump_tree " + path),
            Lines{"ERROR: dump_tree " + path +
                  ": the tree has streets nothing has solved (a trimmed load not re-solved); dump with "
                  "no_rivers/no_turns, or solve first -- an untrimmed file would reload them as silently solved"});
  HeadsUpSession a = solved_turn_spot(1);
  a.tree.depth()->set_iteration(10'000'001);
  EXPECT_EQ(
      run(a, "dump_tree " + path + " zstd"),
      Lines{"ERROR: dump_tree " + path + ": this solve has run 10000001 iterations; a save holds at most 10000000"});
  a.tree.depth()->set_iteration(1);
  planted(*a.tree.depth()).action_masks[1] = 1;
  EXPECT_TRUE(run(a, "dump_tree " + path)[0].starts_with("ERROR: dump_tree " + path + ": this solve has disabled"));
  EXPECT_EQ(read_file(path), "previous contents");
  EXPECT_FALSE(fs::exists(path + ".part"));
  // A path that names a directory is never replaced.
  planted(*a.tree.depth()).action_masks.clear();
  fs::create_directory(dir / "adir");
  EXPECT_TRUE(run(a, "dump_tree " + (dir / "adir"))[0].starts_with("ERROR: dump_tree "));
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
}

TEST(SaveRoundTrip, AFailedLoadKeepsThePreviousTree) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  const Lines before = all_queries(a);
  const std::vector<Card> board = a.board;
  // The save's setup builds a tree, but its strategy entry names a node past it.
  test::Bytes bad = test::save_header_bytes(3, 0, 7, {0, 5, 10, 15, 20});
  bad.put<uint32_t>(1).put<uint32_t>(2).put<int64_t>(0).put<int64_t>(0).floats(2 * 1326, 1.0f);
  bad.put<uint32_t>(1).put<uint32_t>(999999).put<uint32_t>(0).put<uint32_t>(0);
  std::ofstream(dir / "bad", std::ios::binary).write(reinterpret_cast<const char*>(bad.b.data()), bad.b.size());
  const Lines r = run(a, "load_tree " + (dir / "bad"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with("ERROR: save references node 999999 but the rebuilt tree has ")) << r[0];
  // The refusal is the installer's text alone; the session keeps its previous tree.
  EXPECT_TRUE(r[0].ends_with(" nodes -- the setup in the file does not produce this tree")) << r[0];
  EXPECT_EQ(a.board, board);
  EXPECT_EQ(all_queries(a), before);
  // Without a tree before, the same refusal, and the session still has none.
  HeadsUpSession empty = new_session();
  const Lines e = run(empty, "load_tree " + (dir / "bad"));
  EXPECT_EQ(e, r);
  EXPECT_TRUE(empty.tree.empty());
  EXPECT_TRUE(empty.board.empty());
  // A file that cannot be read changes nothing either.
  EXPECT_EQ(run(a, "load_tree " + (dir / "missing")),
            Lines{"ERROR: load_tree " + (dir / "missing") + ": No such file or directory (os error 2)"});
  EXPECT_EQ(all_queries(a), before);
}

// The per-combination numbers of a show_strategy line.
std::vector<std::string> numbers(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(SaveTransplant, CarriesRowsByCombinationAndHonoursTheClock) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot();
  ASSERT_EQ(run(a, "dump_tree " + (dir / "donor") + " with_regrets"), Lines{"dump_tree ok!"});
  const Lines donor = run(a, "show_strategy r:0");

  HeadsUpSession b = solved_turn_spot(1);
  ASSERT_EQ(run(b, "load_tree " + (dir / "donor") + " onto AsKd7c3h keep_clock"), Lines{"load_tree ok!"});
  EXPECT_EQ(b.board, board_of("As Kd 7c 3h"));
  EXPECT_EQ(b.tree.depth()->iteration(), 3u);
  const Lines moved = run(b, "show_strategy r:0");
  ASSERT_EQ(moved.size(), donor.size());
  const Card two_h = *parse_card("2h");
  CardMask target_board = 0;
  for (Card card : board_of("As Kd 7c 3h")) target_board |= card_bit(card);
  const std::size_t actions = donor.size();
  for (std::size_t line = 0; line < actions; ++line) {
    const auto d = numbers(donor[line]);
    const auto m = numbers(moved[line]);
    ASSERT_EQ(d.size(), 1326u);
    ASSERT_EQ(m.size(), 1326u);
    for (ComboIndex c = 0; c < 1326; ++c) {
      const auto cards = combo_cards(c);
      const CardMask hand = card_bit(cards[0]) | card_bit(cards[1]);
      if ((hand & target_board) != 0) continue;
      const bool on_donor = (hand & card_bit(two_h)) != 0;
      const double got = *parse_f64(m[c]);
      // A hand the donor never held starts uniform; the others take the donor's row.
      const double want = on_donor ? 1.0 / static_cast<double>(actions) : *parse_f64(d[c]);
      EXPECT_NEAR(got, want, 1e-4) << c << " " << m[c] << " " << d[c];
    }
  }

  HeadsUpSession clock = new_session();
  ASSERT_EQ(run(clock, "load_tree " + (dir / "donor") + " onto AsKd7c3h clock 0"), Lines{"load_tree ok!"});
  EXPECT_EQ(clock.tree.depth()->iteration(), 0u);
  HeadsUpSession fresh = new_session();
  ASSERT_EQ(run(fresh, "load_tree " + (dir / "donor") + " onto AsKd7c3h"), Lines{"load_tree ok!"});
  EXPECT_EQ(fresh.tree.depth()->iteration(), 0u);
  EXPECT_EQ(run(fresh, "load_tree " + (dir / "donor") + " onto AsKd7c3h clock 10000001"),
            Lines{"ERROR: transplant: clock of 10000001 iterations; no solve runs more than 10000000, so the file "
                  "is corrupt"});
  EXPECT_EQ(run(fresh, "load_tree " + (dir / "donor") + " onto AsKd7c clock 1"),
            Lines{"ERROR: transplant: donor board has 4 cards, target 3"});
  ASSERT_EQ(run(a, "dump_tree " + (dir / "trim") + " no_rivers with_regrets"), Lines{"dump_tree ok!"});
  EXPECT_EQ(run(fresh, "load_tree " + (dir / "trim") + " onto AsKd7c3h"),
            Lines{"ERROR: transplant needs a full save (dump_tree with_regrets), not a trimmed one"});
}

TEST(SaveCheckpoint, RequestedCheckpointResumes) {
  TempDir dir;
  HeadsUpSession a = solved_turn_spot(2);
  ok(a, "set_checkpoint " + (dir / "cps/cp") + " zstd bf16");
  fs::create_directories(dir / "cps");
  std::ofstream(dir / "cps/checkpoint.request") << "";
  ok(a, "go 1000");
  EXPECT_EQ(a.tree.depth()->iteration(), 3u);
  EXPECT_FALSE(fs::exists(dir / "cps/checkpoint.request"));
  EXPECT_FALSE(fs::exists(dir / "cps/cp.part"));
  auto save = open_save(dir / "cps/cp");
  ASSERT_TRUE(save) << save.error().text;
  EXPECT_EQ(save->header.flags, FLAG_WITH_REGRETS | FLAG_BF16 | FLAG_ZSTD);
  EXPECT_EQ(save->header.version, 4u);
  EXPECT_EQ(save->header.iterations, 3u);
  HeadsUpSession b = loaded(dir / "cps/cp");
  ok(b, "go 1 step");
  EXPECT_EQ(b.tree.depth()->iteration(), 4u);
}

}  // namespace
}  // namespace kv

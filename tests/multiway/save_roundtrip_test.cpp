// Strategies saves and checkpoints through the real verbs: what a fresh session loads
// is what was saved, and a loaded checkpoint continues to the same state as a solve
// that never stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/pool.h"
#include "multiway/save/checkpoint.h"
#include "multiway/save/container.h"
#include "multiway/save/strategies.h"
#include "multiway/save_fixtures.h"
#include "multiway/solver/node_images.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/values.h"
#include "multiway/tree/trim.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/node_paths.h"
#include "multiway/upi/session.h"

namespace kv::mw {
namespace {

namespace fs = std::filesystem;
using test::every;
using test::run;

std::string last_line_before_ok(const Lines& out) { return out.size() >= 2 ? out[out.size() - 2] : ""; }

// A three-player turn spot (two streets), every k-th combination per player (about 20
// hands each, more than a vector kernel's width: river and heads-up cuts, side pots and
// 16-bit rows all appear).
std::vector<std::string> spot_lines(const std::string& storage = "16", int k = 54) {
  std::vector<std::string> l = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h"};
  for (int p = 0; p < 3; ++p) l.push_back("set_range P" + std::to_string(p) + " " + every(k, p));
  l.push_back("set_street 0 bet 0.5 allin");
  l.push_back("set_street 1 bet 0.75");
  l.push_back("set_accumulators " + storage);
  return l;
}

class SaveRoundtrip : public ::testing::Test {
 protected:
  void SetUp() override {
    set_internal_error_mode(InternalErrorMode::Throw);
    dir = fs::temp_directory_path() / ("kv_save_rt_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

// The strategy sums of every decision node as the strategies they stand for.
std::vector<float> sums_of(const ThreeWaySolver& s) {
  std::vector<float> out;
  for (uint64_t j = 0; j < s.tree.nodes.size(); ++j) {
    if (!s.acc.has_rows(j)) continue;
    const uint64_t off = s.acc.row_offset[j];
    for (uint64_t k = 0; k < s.acc.row_len(j); ++k)
      out.push_back(s.acc.bits16() ? s.acc.sums_i16[off + k] * s.acc.sum_scale[j] : s.acc.sums_f32[off + k]);
  }
  return out;
}

TEST_F(SaveRoundtrip, FullSaveLoadsTheSameStrategiesAndEvs) {
  for (const std::string storage : {"16", "f32"}) {
    ThreeWaySession a = new_three_way_session();
    run(a, spot_lines(storage));
    run(a, {"build_tree", "go 4 steps"});
    const Lines saved = run(a, {"save_strategies " + path("full.kvs") + " full"});
    ASSERT_EQ(saved.size(), 2u) << saved[0];
    EXPECT_TRUE(std::regex_match(saved[0], std::regex("saved .*full\\.kvs: [0-9]+ bytes, full, 0 EV nodes, [0-9.]+ s")))
        << saved[0];
    const std::vector<double> evs = player_root_evs(*a.solver);

    ThreeWaySession b = new_three_way_session();
    const Lines loaded = run(b, {"load_strategies " + path("full.kvs")});
    ASSERT_EQ(loaded.size(), 2u) << loaded[0];
    EXPECT_TRUE(loaded[0].find("; 4 iterations; full; spec_hash " + a.committed->spec_hash) != std::string::npos)
        << loaded[0];
    ASSERT_TRUE(b.strategies_only);
    EXPECT_EQ(b.strategies_only->iterations, 4u);
    EXPECT_EQ(sums_of(*b.solver), sums_of(*a.solver));
    const std::vector<double> loaded_evs = player_root_evs(*b.solver);
    ASSERT_EQ(loaded_evs.size(), evs.size());
    for (std::size_t p = 0; p < evs.size(); ++p) {
      EXPECT_EQ(loaded_evs[p], evs[p]);
      EXPECT_EQ(b.strategies_only->root_evs[p], evs[p]);
    }
    ASSERT_TRUE(b.strategies_only->gains);
    EXPECT_EQ(*b.strategies_only->gains, a.gains_cache.gains->gains);
    // go is refused on a strategies-only session; the session keeps answering.
    EXPECT_TRUE(run(b, {"go 1 steps"})[0].starts_with("ERROR: this session holds a strategies-only save"));
    EXPECT_EQ(run(b, {"save_checkpoint " + path("c")})[0],
              "ERROR: a strategies-only save has no regrets to checkpoint");
  }
}

TEST_F(SaveRoundtrip, TrimmedSaveStoresTheEvsOfItsCutsAndResavesThem) {
  ThreeWaySession a = new_three_way_session();
  run(a, spot_lines());
  run(a, {"build_tree", "go 3 steps"});
  const Lines saved = run(a, {"save_strategies " + path("t.kvs")});
  ASSERT_EQ(saved.size(), 2u) << saved[0];
  EXPECT_TRUE(saved[0].find(", trimmed (") != std::string::npos) << saved[0];
  const std::vector<TrimClass> classes = trim_classes(a.solver->tree);
  const std::vector<bool> marks = trim_ev_nodes(a.solver->tree, classes);

  ThreeWaySession b = new_three_way_session();
  const Lines loaded = run(b, {"load_strategies " + path("t.kvs")});
  ASSERT_EQ(loaded.size(), 2u) << loaded[0];
  ASSERT_TRUE(b.strategies_only && b.strategies_only->trim_classes);
  EXPECT_EQ(*b.strategies_only->trim_classes, classes);
  // Every marked node has a table; an independent evaluation at the node agrees.
  uint64_t checked = 0;
  for (uint64_t j = 0; j < marks.size(); ++j) {
    if (!marks[j]) continue;
    ASSERT_TRUE(b.strategies_only->ev_map.contains(j)) << j;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  const EvRows& root = b.strategies_only->ev_map.at(a.solver->tree.root);
  std::vector<std::vector<double>> reaches;
  for (const HandList& h : a.solver->hands) reaches.push_back(h.weights);
  for (uint64_t p = 0; p < 3; ++p) {
    const auto direct = hand_evs_at_node(*a.solver, a.solver->tree.root, reaches, p);
    ASSERT_EQ(root[p].size(), direct.size());
    for (std::size_t h = 0; h < direct.size(); ++h) {
      ASSERT_EQ(root[p][h].has_value(), direct[h].has_value());
      if (direct[h]) {
        EXPECT_EQ(*root[p][h], static_cast<double>(static_cast<float>(*direct[h])));
      }
    }
  }
  // A trimmed save cannot be re-saved in full; trimmed, it re-saves what it holds.
  EXPECT_EQ(run(b, {"save_strategies " + path("u.kvs") + " full"})[0],
            "ERROR: this session holds a trimmed save: it has no strategies past its cuts to write in full");
  ASSERT_EQ(run(b, {"save_strategies " + path("u.kvs")}).size(), 2u);
  ThreeWaySession c = new_three_way_session();
  ASSERT_EQ(run(c, {"load_strategies " + path("u.kvs")}).size(), 2u);
  EXPECT_EQ(c.strategies_only->ev_map, b.strategies_only->ev_map);
  EXPECT_EQ(c.strategies_only->root_evs, b.strategies_only->root_evs);
  EXPECT_EQ(c.strategies_only->iterations, 3u);
}

// The path text of every node of a tree, by a walk from the root.
std::vector<std::string> node_paths_of(const ThreeWayTree& tree) {
  std::vector<std::string> paths(tree.nodes.size());
  std::vector<uint64_t> stack{tree.root};
  paths[tree.root] = "r:0";
  while (!stack.empty()) {
    const uint64_t n = stack.back();
    stack.pop_back();
    const auto children = tree.nodes.children(n);
    for (std::size_t c = 0; c < children.size(); ++c) {
      const std::string step = tree.nodes.kind(n) == ThreeWayNodeKind::Chance ? format_card(tree.nodes.edge_card(n)[c])
                                                                              : action_label(tree.nodes.actions(n)[c]);
      paths[children[c]] = paths[n] + ":" + step;
      stack.push_back(children[c]);
    }
  }
  return paths;
}

std::string river_cut_text(const std::string& at) {
  return "ERROR: cut river at " + at +
         ": this river is not in the save (a trimmed save keeps the 3-way streets before the river) -- "
         "subgame_spec at a river card's node prints its re-solve";
}

// The result verbs answer on a loaded save as they did on the solved tree: exactly
// for a full save, and with the cut refusals below the cuts of a trimmed one.
TEST_F(SaveRoundtrip, ResultVerbsAnswerFromALoadedSave) {
  ThreeWaySession a = new_three_way_session();
  run(a, spot_lines());
  run(a, {"build_tree", "go 3 steps"});
  const ThreeWayTree& tree = a.solver->tree;
  const std::vector<std::string> paths = node_paths_of(tree);
  const std::vector<TrimClass> classes = trim_classes(tree);
  // A river cut point whose first river card leads to a decision, and a heads-up cut.
  uint64_t river = UINT64_MAX, headsup = UINT64_MAX;
  for (uint64_t j = 0; j < classes.size(); ++j) {
    if (river == UINT64_MAX && classes[j] == TRIM_RIVER &&
        tree.nodes.kind(tree.nodes.children(j)[0]) == ThreeWayNodeKind::Decision)
      river = j;
    if (headsup == UINT64_MAX && classes[j] == TRIM_HEADSUP && tree.nodes.kind(j) == ThreeWayNodeKind::Decision)
      headsup = j;
  }
  ASSERT_NE(river, UINT64_MAX);
  ASSERT_NE(headsup, UINT64_MAX);
  const uint64_t below = tree.nodes.children(river)[0];
  const std::string below_path = paths[below];
  const std::string below_action = below_path + ":" + action_label(tree.nodes.actions(below)[0]);

  // Questions on kept nodes and on nodes below the cuts, asked of the solved tree.
  std::vector<std::string> questions = {"calc_results", "show_strategy r:0", "show_children " + paths[river]};
  for (const std::string& at : {paths[tree.root], paths[river], below_path, paths[headsup]})
    for (int k = 0; k < 3; ++k) questions.push_back("calc_ev P" + std::to_string(k) + " " + at);
  for (const std::string& at : {below_path, paths[headsup]}) questions.push_back("show_strategy " + at);
  std::vector<Lines> before;
  for (const std::string& q : questions) before.push_back(run(a, {q}));
  ASSERT_EQ(before[0].size(), 8u);
  EXPECT_EQ(before[0][6], "iterations: 3");

  ASSERT_EQ(run(a, {"save_strategies " + path("full.kvs") + " full"}).size(), 2u);
  ThreeWaySession b = new_three_way_session();
  ASSERT_EQ(run(b, {"load_strategies " + path("full.kvs")}).size(), 2u);
  for (std::size_t i = 0; i < questions.size(); ++i) EXPECT_EQ(run(b, {questions[i]}), before[i]) << questions[i];
  Lines gains(before[0].begin() + 3, before[0].begin() + 6);
  gains.push_back("calc_gains ok!");
  EXPECT_EQ(run(b, {"calc_gains"}), gains) << "stored root gains";

  ASSERT_EQ(run(a, {"save_strategies " + path("trim.kvs")}).size(), 2u);
  ThreeWaySession c = new_three_way_session();
  ASSERT_EQ(run(c, {"load_strategies " + path("trim.kvs")}).size(), 2u);
  EXPECT_EQ(run(c, {"calc_results"}), before[0]);
  EXPECT_EQ(run(c, {"show_strategy r:0"}), before[1]);
  // At a river cut point: the cut lines, then the deal line as before.
  const Lines children = run(c, {"show_children " + paths[river]});
  ASSERT_EQ(children.size(), before[2].size() + 3);
  EXPECT_EQ(children[0], "cut river at " + paths[river]);
  EXPECT_TRUE(children[1].starts_with("pot ")) << children[1];
  EXPECT_TRUE(children[2].starts_with("stacks ")) << children[2];
  EXPECT_EQ(Lines(children.begin() + 3, children.end()), before[2]);
  // The cut point's EVs come from the save (stored in single precision).
  for (int k = 0; k < 3; ++k) {
    const Lines stored = run(c, {"calc_ev P" + std::to_string(k) + " " + paths[river]});
    const Lines solved = before[3 + 3 + k];
    ASSERT_EQ(stored.size(), 2u) << stored[0];
    std::istringstream x(stored[0]), y(solved[0]);
    std::string u, v;
    int values = 0;
    while (x >> u && y >> v) {
      ASSERT_EQ(u == "-", v == "-");
      if (u != "-") {
        EXPECT_NEAR(std::stod(u), std::stod(v), 1e-4 * (1 + std::fabs(std::stod(v))));
      }
      values += u != "-";
    }
    EXPECT_GT(values, 0);
  }
  // Below the cuts every question is refused with the cut it lies under.
  const std::string headsup_text = "ERROR: cut headsup at " + paths[headsup] +
                                   ": this heads-up line is not in the save -- the heads-up engine re-solves it from "
                                   "the 3-way reach at the fold";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"show_strategy " + below_path, river_cut_text(paths[river])},
      {"calc_ev P0 " + below_path, river_cut_text(paths[river])},
      {"calc_ev P2 " + below_action, river_cut_text(paths[river])},
      {"show_strategy " + paths[headsup], headsup_text},
      {"calc_ev P1 " + paths[headsup] + ":" + action_label(tree.nodes.actions(headsup)[0]), headsup_text},
      {"calc_gains r:0",
       "ERROR: calc_gains below the root needs every node under it, and this save is trimmed (its rivers and heads-up "
       "lines are cut): the root's gains are in calc_gains; a full save (save_strategies <path> full) answers this"},
  };
  for (const auto& [q, text] : refusals) EXPECT_EQ(run(c, {q}), Lines{text}) << q;
}

// A save whose header holds no usable root gains (the line missing, or a value that is
// not finite) still loads: calc_results and calc_gains print "-" for the gains and keep
// the stored EVs and iteration count.
TEST_F(SaveRoundtrip, SaveWithoutUsableGainsAnswersDashes) {
  ThreeWaySession a = new_three_way_session();
  run(a, spot_lines());
  run(a, {"build_tree", "go 3 steps"});
  const Lines solved = run(a, {"calc_results"});
  ASSERT_EQ(solved.size(), 8u);
  ASSERT_EQ(run(a, {"save_strategies " + path("s.kvs")}).size(), 2u);
  std::string file;
  {
    std::ifstream in(path("s.kvs"), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(file.size(), 20u);
  uint32_t len = 0;
  std::memcpy(&len, file.data() + 16, 4);
  ASSERT_GE(file.size(), 20u + len);
  const std::string header = file.substr(20, len);
  const std::size_t at = header.find("\ngains ");
  ASSERT_NE(at, std::string::npos) << header;
  const std::size_t end = header.find('\n', at + 1);
  ASSERT_NE(end, std::string::npos);
  for (const std::string& replacement : {std::string(), std::string("\ngains 1 nan 2"), std::string("\ngains 1 2")}) {
    std::string edited = header.substr(0, at) + replacement + header.substr(end);
    std::string out = file.substr(0, 20) + edited + file.substr(20 + len);
    const uint32_t n = static_cast<uint32_t>(edited.size());
    std::memcpy(out.data() + 16, &n, 4);
    std::ofstream(path("e.kvs"), std::ios::binary) << out;
    ThreeWaySession b = new_three_way_session();
    ASSERT_EQ(run(b, {"load_strategies " + path("e.kvs")}).size(), 2u) << replacement;
    Lines expected(solved.begin(), solved.begin() + 3);
    for (int p = 0; p < 3; ++p) expected.push_back("BR gain P" + std::to_string(p) + ": - % pot");
    expected.push_back("iterations: 3");
    expected.push_back("calc_results ok!");
    EXPECT_EQ(run(b, {"calc_results"}), expected) << replacement;
    EXPECT_EQ(run(b, {"calc_gains"}),
              (Lines{"BR gain P0: - % pot", "BR gain P1: - % pot", "BR gain P2: - % pot", "calc_gains ok!"}));
  }
}

// Runs a solve of `total` steps in one session, and the same solve stopped after
// `first` steps by a checkpoint that a fresh session loads and continues.
TEST_F(SaveRoundtrip, CheckpointResumesToTheSameDigest) {
  for (const std::string storage : {"16", "f32"}) {
    for (const bool sampled : {false, true}) {
      std::vector<std::string> setup = spot_lines(storage);
      if (sampled) setup.push_back("set_sampling turn 3 river 2 seed 11");
      setup.push_back("set_dcfr_schedule 1.5:0:2@2>1:0.5:2");
      ThreeWaySession whole = new_three_way_session();
      run(whole, setup);
      run(whole, {"build_tree", "go 5 steps"});
      const Lines want = run(whole, {"show_digest"});

      ThreeWaySession first = new_three_way_session();
      run(first, setup);
      run(first, {"build_tree", "go 2 steps"});
      const Lines saved = run(first, {"save_checkpoint " + path("c.kvc")});
      ASSERT_EQ(saved.size(), 2u) << saved[0];
      EXPECT_TRUE(
          std::regex_match(saved[0], std::regex("saved checkpoint .*c\\.kvc: [0-9]+ bytes at iteration 2, [0-9.]+ s")))
          << saved[0];
      ThreeWaySession resumed = new_three_way_session();
      const Lines loaded = run(resumed, {"load_checkpoint " + path("c.kvc")});
      ASSERT_EQ(loaded.size(), 2u) << loaded[0];
      EXPECT_TRUE(loaded[0].find("; iteration 2; sampling " +
                                 std::string(sampled ? "turn 3 river 2 seed 11" : "off")) != std::string::npos)
          << loaded[0];
      run(resumed, {"go 3 steps"});
      EXPECT_EQ(run(resumed, {"show_digest"}), want) << storage << " sampled " << sampled;

      // Periodic checkpoints after every iteration; the last one resumes the same way.
      ThreeWaySession periodic = new_three_way_session();
      run(periodic, setup);
      run(periodic, {"build_tree", "set_checkpoint " + path("p.kvc") + " 0"});
      const Lines go = run(periodic, {"go 4 steps"});
      ASSERT_GE(go.size(), 3u);
      EXPECT_EQ(go[2], "checkpoints written: 4 (last: checkpoint " + path("p.kvc") + ": " +
                           std::to_string(fs::file_size(path("p.kvc"))) + " bytes at iteration 4)");
      ThreeWaySession again = new_three_way_session();
      ASSERT_EQ(run(again, {"load_checkpoint " + path("p.kvc")}).size(), 2u);
      run(again, {"go 1 steps"});
      EXPECT_EQ(run(again, {"show_digest"}), want);
      EXPECT_FALSE(fs::exists(path("p.kvc.part")));
    }
  }
}

// A symmetric solve's saves hold a row for every decision node; loaded into a solver
// without symmetries they give the same values, and a checkpoint resumes exactly.
// The tables the way they were formed before one walk formed them all: from the
// root through marked nodes, each node evaluated on its own with the reaches of the
// path to it; members copied from their images.
using PathReaches = std::vector<std::vector<double>>;

void tables_node_by_node(const ThreeWaySolver& s, uint64_t node, const PathReaches& reaches,
                         std::span<const uint8_t> marks, std::map<uint64_t, EvRows>& out) {
  const ThreeWayNodes& nodes = s.tree.nodes;
  if (s.is_member(node)) return;
  EvRows rows;
  for (uint64_t p = 0; p < s.players(); ++p) rows.push_back(hand_evs_at_node(s, node, reaches, p));
  out.emplace(node, std::move(rows));
  const auto ch = nodes.children(node);
  const std::vector<double> strategy = node_average_strategy(s, node);
  for (std::size_t j = 0; j < ch.size(); ++j) {
    if (!marks[ch[j]]) continue;
    PathReaches r = reaches;
    if (nodes.kind(node) == ThreeWayNodeKind::Decision) {
      const uint64_t a = nodes.actor(node);
      const std::size_t ha = s.hands[a].size();
      for (std::size_t h = 0; h < ha; ++h) r[a][h] *= strategy[j * ha + h];
    } else {
      const Card card = nodes.edge_card(node)[j];
      for (std::size_t p = 0; p < r.size(); ++p)
        for (std::size_t h = 0; h < r[p].size(); ++h)
          if (s.hands[p].cards[h][0] == card || s.hands[p].cards[h][1] == card) r[p][h] = 0.0;
    }
    tables_node_by_node(s, ch[j], r, marks, out);
  }
}

EvNodeValues ev_values_node_by_node(const ThreeWaySolver& s, std::span<const uint8_t> marks) {
  EvNodeValues out;
  for (uint64_t p = 0; p < s.players(); ++p)
    out.root_values.push_back(root_player_value(s, p, TraversalMode::Evaluate));
  std::map<uint64_t, EvRows> tables;
  PathReaches reaches;
  for (const HandList& h : s.hands) reaches.push_back(h.weights);
  if (marks[s.tree.root]) tables_node_by_node(s, s.tree.root, reaches, marks, tables);
  for (uint64_t i = 0; i < marks.size(); ++i) {
    if (!marks[i] || !s.is_member(i)) continue;
    const NodeImage img = node_image(s, i);
    EvRows rows = tables.at(img.node);
    for (uint64_t p = 0; p < rows.size(); ++p)
      for (std::size_t h = 0; h < rows[p].size(); ++h) rows[p][h] = tables.at(img.node)[p].at(img.hand_map[p][h]);
    tables.emplace(i, std::move(rows));
  }
  out.rows.assign(tables.begin(), tables.end());
  return out;
}

// Bits of every root value and table entry (absent entries as one marker).
std::vector<uint64_t> ev_bits(const EvNodeValues& v) {
  std::vector<uint64_t> out;
  for (double x : v.root_values) out.push_back(std::bit_cast<uint64_t>(x));
  for (const auto& [node, rows] : v.rows) {
    out.push_back(node);
    for (const auto& col : rows) {
      out.push_back(col.size());
      for (const auto& e : col) out.push_back(e ? std::bit_cast<uint64_t>(*e) : 0x7ff8dead0000beefull);
    }
  }
  return out;
}

// Weight 1 on the combinations of every k-th class of (ranks, suited), 0 elsewhere: a
// range every suit permutation maps onto itself, so the solve keeps its symmetries.
std::string suit_blind(int k, int offset) {
  std::string s;
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto c = combo_cards(i);
    const unsigned key = card_rank(c[0]) * 13 + card_rank(c[1]) + 169 * (card_suit(c[0]) == card_suit(c[1]));
    s += std::string(i ? " " : "") + ((key + offset) % k == 0 ? "1" : "0");
  }
  return s;
}

// The save's EV tables come from one evaluation walk per player; they are the tables
// of a walk per marked node bit for bit: the trimmed save's marks, every node marked
// (terminals under a batch of terminal values included), a full save's large
// subtrees, symmetry members, two players, on one thread and on several.
TEST_F(SaveRoundtrip, EvTablesOfOneWalkAreThoseOfAWalkPerNode) {
  std::vector<std::string> symmetric = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7s2s4h",
                                        "set_isomorphism on"};
  for (int p = 0; p < 3; ++p) symmetric.push_back("set_range P" + std::to_string(p) + " " + suit_blind(8, p));
  symmetric.push_back("set_street 0 bet 0.5");
  symmetric.push_back("set_street 1");
  std::vector<std::string> two = {"set_players 2", "set_pot 20", "set_stacks 40 40", "set_board Ks7d2c4h"};
  for (int p = 0; p < 2; ++p) two.push_back("set_range P" + std::to_string(p) + " " + every(13, p));
  two.push_back("set_street 0 bet 0.5 raise 1 cap 1 allin");
  two.push_back("set_street 1 bet 0.75 allin");
  enum class Marks { Trimmed, Every, Large };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Marks marks;
  };
  const std::vector<Case> cases = {
      {"three-way, trimmed", spot_lines(), Marks::Trimmed},
      {"three-way, every node", spot_lines("f32", 89), Marks::Every},
      {"three-way, subtrees of 40 nodes", spot_lines(), Marks::Large},
      {"symmetric, every node", symmetric, Marks::Every},
      {"symmetric, trimmed", symmetric, Marks::Trimmed},
      {"two players, every node", two, Marks::Every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeWaySession a = new_three_way_session();
    run(a, c.lines);
    run(a, {"build_tree", "go 3 steps"});
    const ThreeWaySolver& s = *a.solver;
    const uint64_t n = s.tree.nodes.size();
    std::vector<uint8_t> marks(n, 0);
    if (c.marks == Marks::Trimmed) {
      const std::vector<bool> m = trim_ev_nodes(s.tree, trim_classes(s.tree));
      for (uint64_t j = 0; j < n; ++j) marks[j] = m[j];
    } else {
      for (uint64_t j = 0; j < n; ++j) marks[j] = c.marks == Marks::Every || s.tree.nodes.subtree_end(j) - j >= 40;
    }
    const std::vector<uint64_t> want = ev_bits(ev_values_node_by_node(s, marks));
    ASSERT_GT(want.size(), 2 * s.players());
    for (uint32_t threads : {1u, 5u}) {
      std::vector<uint64_t> got;
      pool::PrivatePool pool(threads);
      pool.run([&] { got = ev_bits(ev_node_values(s, marks)); });
      EXPECT_EQ(got, want) << threads << " threads";
    }
  }
}

TEST_F(SaveRoundtrip, SymmetricSolvesSaveEveryNode) {
  std::vector<std::string> setup = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7s2s4h",
                                    "set_isomorphism on"};
  for (int p = 0; p < 3; ++p) setup.push_back("set_range P" + std::to_string(p) + " " + suit_blind(5, p));
  setup.push_back("set_street 0 bet 0.5");
  setup.push_back("set_street 1");
  ThreeWaySession a = new_three_way_session();
  run(a, setup);
  run(a, {"build_tree", "go 3 steps"});
  ASSERT_TRUE(a.solver->symmetries);
  const std::vector<double> evs = player_root_evs(*a.solver);
  ASSERT_EQ(run(a, {"save_strategies " + path("f.kvs") + " full"}).size(), 2u);
  ThreeWaySession b = new_three_way_session();
  ASSERT_EQ(run(b, {"load_strategies " + path("f.kvs")}).size(), 2u);
  EXPECT_FALSE(b.solver->symmetries);
  const std::vector<double> loaded = player_root_evs(*b.solver);
  for (std::size_t p = 0; p < evs.size(); ++p) EXPECT_NEAR(loaded[p], evs[p], 1e-9 * (1 + std::fabs(evs[p])));
  // Checkpoint and resume of the symmetric solve.
  ASSERT_EQ(run(a, {"save_checkpoint " + path("c.kvc")}).size(), 2u);
  run(a, {"go 2 steps"});
  ThreeWaySession d = new_three_way_session();
  ASSERT_EQ(run(d, {"load_checkpoint " + path("c.kvc")}).size(), 2u);
  EXPECT_TRUE(d.isomorphism);
  run(d, {"go 2 steps"});
  EXPECT_EQ(run(d, {"show_digest"}), run(a, {"show_digest"}));
}

TEST_F(SaveRoundtrip, FailedPeriodicWritesAreReportedAndTheSolveGoesOn) {
  ThreeWaySession s = new_three_way_session();
  run(s, spot_lines());
  std::ofstream(path("file")) << "x";
  run(s, {"build_tree", "set_checkpoint " + path("file") + "/sub/c.kvc 0"});
  const Lines go = run(s, {"go 2 steps"});
  ASSERT_EQ(go.size(), 5u);
  EXPECT_TRUE(go[2].starts_with("checkpoint FAILED at iteration 1: ")) << go[2];
  EXPECT_TRUE(go[3].starts_with("checkpoint FAILED at iteration 2: ")) << go[3];
  EXPECT_EQ(go[4], "go ok!");
  EXPECT_EQ(s.solver->iteration(), 2u);
}

// The training precision goes with a checkpoint: a resume in the other precision is
// refused, the same precision resumes to the uninterrupted solve's digest, and a file
// from before the record (no "training" line) loads under either.
TEST_F(SaveRoundtrip, CheckpointRecordsTheTrainingPrecision) {
  struct F32Setting {
    explicit F32Setting(const char* value) {
      if (value)
        ::setenv("KESTRIVANE_MW_F32", value, 1);
      else
        ::unsetenv("KESTRIVANE_MW_F32");
    }
    ~F32Setting() { ::unsetenv("KESTRIVANE_MW_F32"); }
  };
  const std::vector<std::string> setup = spot_lines();
  for (const bool f32 : {false, true}) {
    SCOPED_TRACE(f32 ? "f32" : "double");
    const char* mine = f32 ? "1" : nullptr;
    const char* other = f32 ? nullptr : "1";
    const std::string file = path(f32 ? "f.kvc" : "d.kvc");
    Lines want;
    {
      const F32Setting e(mine);
      ThreeWaySession whole = new_three_way_session();
      run(whole, setup);
      run(whole, {"build_tree", "go 3 steps"});
      want = run(whole, {"show_digest"});
      ThreeWaySession first = new_three_way_session();
      run(first, setup);
      run(first, {"build_tree", "go 2 steps"});
      ASSERT_EQ(run(first, {"save_checkpoint " + file}).size(), 2u);
    }
    auto opened = open_3way_save(file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(header_value(opened->lines, "training"), std::optional<std::string>(f32 ? "f32" : "double"));
    {
      const F32Setting e(other);
      ThreeWaySession s = new_three_way_session();
      EXPECT_EQ(run(s, {"load_checkpoint " + file})[0],
                "ERROR: " + file + " was trained in " + (f32 ? "f32" : "double") +
                    " precision and this process trains in " + (f32 ? "double" : "f32") +
                    " (KESTRIVANE_MW_F32): a resume would not be the same solve");
    }
    {
      const F32Setting e(mine);
      ThreeWaySession s = new_three_way_session();
      ASSERT_EQ(run(s, {"load_checkpoint " + file}).size(), 2u);
      run(s, {"go 1 steps"});
      EXPECT_EQ(run(s, {"show_digest"}), want);
    }
    // The same file without the line, its header's length mended.
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string line = std::string("training ") + (f32 ? "f32" : "double") + "\n";
    const std::size_t at = bytes.find(line);
    const std::size_t text = bytes.find("kestrivane-mw 3-way save v1");
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(text != std::string::npos && text >= 4 && text < at);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + text - 4, 4);
    length -= static_cast<uint32_t>(line.size());
    std::memcpy(bytes.data() + text - 4, &length, 4);
    bytes.erase(at, line.size());
    const std::string old_file = path("old.kvc");
    std::ofstream(old_file, std::ios::binary) << bytes;
    for (const char* setting : {mine, other}) {
      const F32Setting e(setting);
      ThreeWaySession s = new_three_way_session();
      EXPECT_EQ(run(s, {"load_checkpoint " + old_file}).size(), 2u) << (setting ? "f32" : "double");
    }
  }
}

TEST_F(SaveRoundtrip, LoadRefusalsKeepTheSessionWorking) {
  ThreeWaySession a = new_three_way_session();
  run(a, spot_lines());
  run(a, {"build_tree", "go 1 steps", "save_strategies " + path("s.kvs"), "save_checkpoint " + path("c.kvc")});
  ThreeWaySession b = new_three_way_session();
  EXPECT_EQ(run(b, {"load_checkpoint " + path("s.kvs")})[0],
            "ERROR: " + path("s.kvs") +
                " is a strategies save: it has no regrets and cannot continue a solve (load_strategies opens it)");
  EXPECT_EQ(run(b, {"load_strategies " + path("c.kvc")})[0],
            "ERROR: " + path("c.kvc") + " is a checkpoint save: load_checkpoint opens it");
  // A session with a different spot is refused before anything changes.
  ThreeWaySession c = new_three_way_session();
  std::vector<std::string> other = spot_lines();
  other[1] = "set_pot 21";
  run(c, other);
  const Lines r = run(c, {"load_checkpoint " + path("c.kvc")});
  EXPECT_EQ(r[0],
            "ERROR: the checkpoint is of a different spec: this session has set_pot 21, the checkpoint set_pot 20");
  EXPECT_EQ(c.pot, 21.0);
  // Truncated files: every cut of the checkpoint is refused, and the session can
  // still build and solve afterwards.
  std::string bytes;
  {
    std::ifstream in(path("c.kvc"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{30}, bytes.size() / 2, bytes.size() - 1}) {
    std::ofstream(path("cut.kvc"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    ThreeWaySession d = new_three_way_session();
    const Lines out = run(d, {"load_checkpoint " + path("cut.kvc")});
    ASSERT_EQ(out.size(), 1u) << cut;
    EXPECT_TRUE(out[0].starts_with("ERROR: " + path("cut.kvc") + ": ")) << out[0];
    run(d, spot_lines());
    EXPECT_EQ(last_line_before_ok(run(d, {"build_tree", "go 1 steps"})), "iterations: 1");
  }
}

}  // namespace
}  // namespace kv::mw

// Flop files written from a solved flop and read back through the line protocol: the
// file verifies; a whole load agrees with the solve within share and cut quantisation;
// a rewrite keeps the cut values bit for bit; a lazy load answers exactly like the
// whole load once a turn block is in; damaged and partial files get their refusals and
// the session keeps working.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"
#include "headsup/temp_dir.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

Lines run(HeadsUpSession& s, const std::string& line) { return handle_line(s, line); }

std::string one(HeadsUpSession& s, const std::string& line) {
  const Lines reply = run(s, line);
  return reply.size() == 1 ? reply[0] : "(" + std::to_string(reply.size()) + " lines)";
}

void run_ok(HeadsUpSession& s, const std::string& line) {
  const Lines reply = run(s, line);
  ASSERT_EQ(reply.size(), 1u) << line;
  ASSERT_TRUE(reply[0].ends_with(" ok!")) << line << ": " << reply[0];
}

std::string range_line(const std::string& pos, const std::vector<std::string>& hands) {
  std::vector<int> weights(NUM_COMBOS, 0);
  for (const std::string& h : hands) weights[combo_index(*parse_card(h.substr(0, 2)), *parse_card(h.substr(2, 2)))] = 1;
  std::string out = "set_range " + pos;
  for (int w : weights) out += w != 0 ? " 1" : " 0";
  return out;
}

// Every pair of the ranks, and the listed hands.
std::vector<std::string> pairs_of(const std::string& ranks, std::vector<std::string> extra) {
  const std::string suits = "cdhs";
  for (char r : ranks)
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) extra.push_back(std::string{r, suits[a], r, suits[b]});
  return extra;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A monotone flop whose ranges are closed under exchanging clubs, diamonds and hearts,
// so with isomorphism the turns Ac, Ad and Ah are one class. Flop: check or bet 20
// (called or folded); after checks the turn may be bet 40 (called or folded); every
// river may be bet 30 and called, so no river layer is solved by its forced moves alone
// (a whole load would then walk it instead of reading the cut values).
void solved_flop(HeadsUpSession& s, bool iso) {
  s = new_session();
  for (const char* line :
       {"set_board Ks 7s 2s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 30 30",
        "add_line 0 0 40 40 40 40", "add_line 0 0 40 40 70 70", "add_line 0 0 40 0", "add_line 20 20 20 20 20 20",
        "add_line 20 20 20 20 50 50", "add_line 20 0"})
    run_ok(s, line);
  run_ok(s, range_line("OOP", pairs_of("AQ", {"JsTs", "6s5s"})));
  run_ok(s, range_line("IP", pairs_of("K8", {"QsJs", "9h9d", "9h9c", "9d9c"})));
  if (iso) run_ok(s, "set_isomorphism 1");
  run_ok(s, "build_tree");
  run_ok(s, "go 12 step");
}

// Where two replies first differ (line, word and both words), for a short message.
std::string first_difference(const Lines& a, const Lines& b) {
  if (a.size() != b.size()) return std::to_string(a.size()) + " lines against " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::vector<std::string_view> x = split_ws(a[i]), y = split_ws(b[i]);
    for (std::size_t k = 0; k < std::min(x.size(), y.size()); ++k)
      if (x[k] != y[k])
        return "line " + std::to_string(i) + " word " + std::to_string(k) + ": " + std::string(x[k]) + " against " +
               std::string(y[k]);
    if (x.size() != y.size()) return "line " + std::to_string(i) + " lengths differ";
  }
  return "same";
}

class V5File : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    solve_ = new HeadsUpSession;
    solved_flop(*solve_, true);
    path_ = *dir_ / "flop.v5";
    const Lines r = run(*solve_, "dump_tree " + path_ + " v5 no_rivers");
    ASSERT_EQ(r, Lines{"dump_tree ok!"});
    bytes_ = new Bytes(read_bytes(path_));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete solve_;
    delete dir_;
  }
  static V5Index index() {
    auto ix =
        parse_v5_index(std::span<const uint8_t>(*bytes_).subspan(59), std::span<const uint8_t>(*bytes_).first(59));
    EXPECT_TRUE(ix) << ix.error().text;
    return *ix;
  }

  static inline TempDir* dir_ = nullptr;
  static inline HeadsUpSession* solve_ = nullptr;
  static inline std::string path_;
  static inline Bytes* bytes_ = nullptr;
};

TEST_F(V5File, WrittenFileVerifies) {
  const Bytes& b = *bytes_;
  ASSERT_GT(b.size(), 59u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".part"));
  auto h = parse_v5_header_start(b);
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(parse_v5_board(std::span<const uint8_t>(b).subspan(56, 3), *h));
  EXPECT_EQ(h->flags, 0x145u);
  EXPECT_EQ(h->iterations, 12u);
  EXPECT_EQ(h->pot, 100.0);
  EXPECT_EQ(v5_header_bytes(*h), Bytes(b.begin(), b.begin() + 59));
  const V5Index ix = index();
  // Blocks back to back from the end of the index to the end of the file, each one
  // matching its digest and decompressing to its raw size.
  uint64_t at = 59 + ix.length;
  for (const V5BlockEntry& e : ix.entries) {
    EXPECT_EQ(e.offset, at);
    const std::span<const uint8_t> stored(b.data() + e.offset, e.stored);
    EXPECT_EQ(v5_digest(stored), e.digest);
    auto raw = fetch_v5_block(e, stored);
    ASSERT_TRUE(raw) << raw.error().text;
    at += e.stored;
  }
  EXPECT_EQ(at, b.size());
  // The flop block first, then turn blocks in ascending card order.
  ASSERT_GE(ix.entries.size(), 2u);
  EXPECT_EQ(ix.entries[0].kind, 0);
  for (std::size_t i = 1; i < ix.entries.size(); ++i) {
    EXPECT_EQ(ix.entries[i].kind, 1);
    if (i > 1) {
      EXPECT_LT(ix.entries[i - 1].card, ix.entries[i].card);
    }
  }
  // Suit twins share one block; a spade turn (no twin) has its own; board cards none.
  const auto block_of = [&](const char* c) { return ix.card_table[*parse_card(c)]; };
  EXPECT_NE(block_of("Ac"), 255);
  EXPECT_EQ(block_of("Ac"), block_of("Ad"));
  EXPECT_EQ(block_of("Ac"), block_of("Ah"));
  EXPECT_NE(block_of("As"), block_of("Ah"));
  EXPECT_NE(block_of("As"), 255);
  EXPECT_EQ(block_of("Ks"), 255);
  EXPECT_EQ(ix.entries[block_of("Ac")].card, *parse_card("Ah"));
  // 49 turn cards in 4 suit classes of 13 ranks less the board: spades 10 + 13 for the rest.
  EXPECT_EQ(ix.entries.size(), 1u + 10u + 13u);
}

// Whole load in a fresh session: strategies within share quantisation, cut values within
// the 16-bit cut quantisation of the values of the solve.
TEST_F(V5File, WholeLoadAgreesWithTheSolve) {
  HeadsUpSession loaded = new_session();
  run_ok(loaded, "load_tree " + path_);
  const DepthSolver& a = *solve_->tree.depth();
  const DepthSolver& b = *loaded.tree.depth();
  ASSERT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(b.iteration(), 12u);
  const LineTree& t = a.tree();
  uint64_t compared = 0;
  for (uint64_t n = 0; n < t.size(); ++n) {
    if (!t.is_decision(n) || t.num_children(n) < 2 || a.iso_member()[n] || t.dealt_count(n) > 1) continue;
    if (strategy_codes(a, n).empty()) continue;
    ASSERT_FALSE(strategy_codes(b, n).empty()) << "node " << n;
    const uint8_t p = t.player(n);
    auto reach = reach_range(a, n, p);
    ASSERT_TRUE(reach);
    const std::vector<double> sa = stored_average_strategy(a, n), sb = stored_average_strategy(b, n);
    const std::size_t K = t.num_children(n);
    for (std::size_t h = 0; h < a.hands()[p].size(); ++h) {
      if ((*reach)[h] < 1e-3) continue;  // hands the file leaves out
      for (std::size_t k = 0; k < K; ++k) EXPECT_NEAR(sa[h * K + k], sb[h * K + k], 1.2e-3) << n << " " << h;
      ++compared;
    }
  }
  EXPECT_GT(compared, 100u);
  // Turn-deal cuts: values of the solve against the stored ones.
  uint64_t cuts = 0;
  for (uint64_t n : cut_nodes(t, a.iso_member(), 3)) {
    ASSERT_TRUE(b.boundary_values().contains(static_cast<uint32_t>(n))) << n;
    const BoundaryValues& bv = b.boundary_values().at(static_cast<uint32_t>(n));
    for (uint8_t p = 0; p < 2; ++p) {
      auto own = reach_range(a, n, p);
      auto opp = reach_range(a, n, 1 - p);
      ASSERT_TRUE(own && opp);
      const std::vector<double> v = node_values(a, n, p, *opp, ValueMode::ev);
      double m = 0;
      for (double x : v) m = std::max(m, std::fabs(x));
      for (std::size_t h = 0; h < v.size(); ++h) {
        if ((*own)[h] < 1e-3) continue;
        EXPECT_NEAR(bv.values[p][h], v[h], 2e-3 * m + 1e-6) << "cut " << n << " player " << int(p) << " hand " << h;
      }
    }
    ++cuts;
  }
  EXPECT_EQ(cuts, 2u);  // after checks, and after a called bet
  EXPECT_FALSE(b.boundary_values_16().empty());
}

TEST_F(V5File, LoadAndRewriteKeepsCutValuesBitForBit) {
  HeadsUpSession loaded = new_session();
  run_ok(loaded, "load_tree " + path_);
  const std::string again = *dir_ / "again.v5";
  run_ok(loaded, "dump_tree " + again + " v5 no_rivers");
  auto first = load_v5_file(path_);
  auto second = load_v5_file(again);
  ASSERT_TRUE(first && second);
  const auto& ca = first->contents.cuts;
  const auto& cb = second->contents.cuts;
  ASSERT_EQ(ca.size(), cb.size());
  ASSERT_GT(ca.size(), 20u);
  // Same blocks in the same order, so the cut lists line up record by record.
  for (std::size_t i = 0; i < ca.size(); ++i) {
    EXPECT_EQ(ca[i].node, cb[i].node);
    EXPECT_EQ(std::memcmp(ca[i].scales.data(), cb[i].scales.data(), 8), 0) << i;
    EXPECT_EQ(ca[i].codes, cb[i].codes) << i;
  }
  EXPECT_EQ(first->contents.off_tree.size(), second->contents.off_tree.size());
}

TEST_F(V5File, LazyTurnsAnswerExactlyLikeTheWholeLoad) {
  HeadsUpSession whole = new_session();
  run_ok(whole, "load_tree " + path_);
  HeadsUpSession lazy = new_session();
  run_ok(lazy, "load_tree " + path_ + " lazy_turns");
  const V5Index ix = index();
  const int blk = ix.card_table[*parse_card("Ac")];

  // Before its block is in, a path through Ad is refused (the node itself may be shown).
  EXPECT_EQ(one(lazy, "show_strategy r:0:c:c:Ad"), "ERROR: turn block Ad not loaded (load_turn Ad)");
  EXPECT_EQ(one(lazy, "calc_ev OOP \"r:0:c:c:Ad:c\""), "ERROR: turn block Ad not loaded (load_turn Ad)");
  EXPECT_FALSE(one(lazy, "show_node r:0:c:c:Ad").starts_with("ERROR"));
  const std::string where = " stored " + std::to_string(ix.entries[blk].offset) + " " +
                            std::to_string(ix.entries[blk].offset + ix.entries[blk].stored) + " plain " +
                            std::to_string(ix.entries[blk].offset) + " " + std::to_string(ix.entries[blk].stored);
  EXPECT_EQ(one(lazy, "show_turn_block Ad"),
            "turn_block Ad block " + std::to_string(blk) + " card Ah" + where + " loaded false");

  // One load serves all three suit twins.
  const std::string loaded = one(lazy, "load_turn ad");
  EXPECT_TRUE(loaded.starts_with("load_turn ok! ad: ")) << loaded;
  EXPECT_TRUE(loaded.ends_with(" decisions")) << loaded;
  EXPECT_EQ(one(lazy, "load_turn Ac"), "load_turn ok! Ac already loaded");
  EXPECT_EQ(one(lazy, "show_turn_block Ac"),
            "turn_block Ac block " + std::to_string(blk) + " card Ah" + where + " loaded true");
  EXPECT_EQ(one(lazy, "show_strategy r:0:c:c:As"), "ERROR: turn block As not loaded (load_turn As)");

  for (const char* q : {"show_strategy r:0:c:c:Ah", "show_strategy r:0:c:c:Ad", "calc_ev OOP r:0:c:c:Ah",
                        "calc_ev_exact IP r:0:c:c:Ac:c", "show_range_exact IP r:0:c:c:Ah:b40",
                        "calc_ev_exact IP r:0:c:c:Ah:b40", "show_strategy r:0"}) {
    const Lines l = run(lazy, q), w = run(whole, q);
    ASSERT_FALSE(l.empty()) << q;
    EXPECT_FALSE(l[0].starts_with("ERROR")) << q << ": " << l[0];
    EXPECT_TRUE(l == w) << q << ": " << first_difference(l, w);
  }
  // A path into a river, which the lazy load left unbuilt, builds it on the way.
  const DepthSolver& before = *lazy.tree.depth();
  const uint64_t nodes = before.node_count();
  const Lines river = run(lazy, "show_node r:0:c:c:Ah:c:c:3c");
  ASSERT_FALSE(river.empty());
  EXPECT_EQ(river[0], "r:0:c:c:Ah:c:c:3c");
  EXPECT_GT(lazy.tree.depth()->node_count(), nodes);
  // The rest of the session goes on: build_tree drops the lazy state.
  run_ok(lazy, "build_tree");
  EXPECT_EQ(one(lazy, "load_turn Ac"),
            "ERROR: load_turn: no v5 tree loaded with lazy_turns (load_tree \"<path>\" lazy_turns)");
}

// A lazily built tree numbers its nodes differently, but writes the ids of the full
// tree: once every turn block is in, its file is the whole load's file byte for byte.
// Verbs that would walk its unbuilt rivers are refused; the v5 dump is not.
TEST_F(V5File, LazyTreeWritesTheSameFileAsTheWholeLoad) {
  HeadsUpSession whole = new_session();
  run_ok(whole, "load_tree " + path_);
  const std::string from_whole = *dir_ / "from_whole.v5";
  run_ok(whole, "dump_tree " + from_whole + " v5 no_rivers");

  HeadsUpSession lazy = new_session();
  run_ok(lazy, "load_tree " + path_ + " lazy_turns");
  const std::string from_lazy = *dir_ / "from_lazy.v5";
  const std::string refused = one(lazy, "dump_tree " + from_lazy + " v5 no_rivers");
  EXPECT_TRUE(refused.starts_with("ERROR: dump_tree " + from_lazy + ": node ")) << refused;
  EXPECT_TRUE(
      refused.ends_with(" has no strategy (an unloaded turn block, or an unsolved street): a v5 file needs "
                        "every flop and turn decision"))
      << refused;
  EXPECT_EQ(one(lazy, "go 1 step"),
            "ERROR: go is not available on a lazily loaded tree (KESTRIVANE_LAZY_RIVERS): its unbuilt streets have no "
            "state to walk -- reload without the flag");
  EXPECT_EQ(one(lazy, "dump_tree " + from_lazy + " no_rivers"),
            "ERROR: dump_tree is not available on a lazily loaded tree (KESTRIVANE_LAZY_RIVERS): its unbuilt streets "
            "have no state to walk -- reload without the flag");
  for (const char* rank : {"2", "3", "4", "5", "6", "7", "8", "9", "T", "J", "Q", "K", "A"})
    for (const char* suit : {"c", "d", "h", "s"}) {
      const std::string card = std::string(rank) + suit;
      const std::string r = one(lazy, "load_turn " + card);
      if (card == "Ks" || card == "7s" || card == "2s")
        EXPECT_EQ(r, "ERROR: load_turn: no turn deals " + card + " here");
      else
        EXPECT_TRUE(r.starts_with("load_turn ok! " + card)) << r;
    }
  run_ok(lazy, "dump_tree " + from_lazy + " v5 no_rivers");
  EXPECT_EQ(read_bytes(from_lazy), read_bytes(from_whole));
  // With every block in, queries at the root agree too.
  for (const char* q : {"calc_ev_exact OOP r:0", "calc_ev_exact IP r:0:b20", "show_range_exact OOP r:0:b20:c:As"}) {
    const Lines l = run(lazy, q), w = run(whole, q);
    ASSERT_FALSE(l.empty()) << q;
    EXPECT_FALSE(l[0].starts_with("ERROR")) << q << ": " << l[0];
    EXPECT_TRUE(l == w) << q << ": " << first_difference(l, w);
  }
}

TEST_F(V5File, PartialAndDamagedFilesGetTheirRefusals) {
  const V5Index ix = index();
  const Bytes& b = *bytes_;
  const V5BlockEntry& flop = ix.entries[0];
  const int blk = ix.card_table[*parse_card("As")];
  const V5BlockEntry& as = ix.entries[blk];
  const std::string cut = *dir_ / "cut.v5";
  write_bytes(cut, Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(flop.offset + flop.stored)));
  const std::string off = std::to_string(as.offset), len = std::to_string(as.stored);

  HeadsUpSession s = new_session();
  // Whole load of the partial file: the size check.
  EXPECT_EQ(one(s, "load_tree " + cut), "ERROR: load_tree " + cut + ": v5: the index accounts for " +
                                            std::to_string(b.size()) + " bytes, the file has " +
                                            std::to_string(flop.offset + flop.stored));
  run_ok(s, "load_tree " + cut + " lazy_turns");
  const std::string missing = "ERROR: v5: bytes " + off + ".." + "+" + len + " are not in this file (not downloaded)";
  EXPECT_EQ(one(s, "load_turn As"), missing);
  // A part file one byte short is skipped.
  const std::string part = *dir_ / "as.part";
  write_bytes(part, Bytes(b.begin() + static_cast<std::ptrdiff_t>(as.offset),
                          b.begin() + static_cast<std::ptrdiff_t>(as.offset + as.stored - 1)));
  EXPECT_EQ(one(s, "load_turn As " + part), missing);
  // A part file holding everything from the Qs block on serves Qs, and later As too.
  const int qblk = ix.card_table[*parse_card("Qs")];
  const V5BlockEntry& qs = ix.entries[qblk];
  ASSERT_LT(qs.offset, as.offset);
  const std::string tail = *dir_ / "tail.part";
  write_bytes(tail, Bytes(b.begin() + static_cast<std::ptrdiff_t>(qs.offset), b.end()));
  {
    HeadsUpSession t = new_session();
    run_ok(t, "load_tree " + cut + " lazy_turns");
    EXPECT_TRUE(one(t, "load_turn Qs \"" + tail + "\"").starts_with("load_turn ok! Qs: "));
    EXPECT_TRUE(one(t, "load_turn As").starts_with("load_turn ok! As: "));
  }
  // Where parts overlap, the one added last is read: a damaged copy of the As block
  // added after the good tail part fails its digest, and the block stays unloaded.
  Bytes block(b.begin() + static_cast<std::ptrdiff_t>(as.offset),
              b.begin() + static_cast<std::ptrdiff_t>(as.offset + as.stored));
  block[block.size() / 2] ^= 0x10;
  const std::string bad = *dir_ / "as.bad";
  write_bytes(bad, block);
  const std::string digest = "ERROR: v5 block (card " + std::to_string(as.card) + "): digest mismatch";
  {
    HeadsUpSession t = new_session();
    run_ok(t, "load_tree " + cut + " lazy_turns");
    EXPECT_TRUE(one(t, "load_turn Qs " + tail).starts_with("load_turn ok! Qs: "));
    EXPECT_EQ(one(t, "load_turn As " + bad), digest);
    EXPECT_TRUE(one(t, "show_turn_block As").ends_with(" loaded false"));
    EXPECT_EQ(one(t, "load_turn As"), digest);
    // A good copy added after the damaged one wins again.
    block[block.size() / 2] ^= 0x10;
    const std::string fixed = *dir_ / "as.fixed";
    write_bytes(fixed, block);
    EXPECT_TRUE(one(t, "load_turn As " + fixed).starts_with("load_turn ok! As: "));
    EXPECT_TRUE(one(t, "show_turn_block As").ends_with(" loaded true"));
  }

  // Flipped bytes: in a turn block (whole load names its card), in the flop block
  // (card 255), in the header (the index digest).
  const auto flipped_load = [&](std::size_t at) {
    Bytes x = b;
    x[at] ^= 0x20;
    const std::string p = *dir_ / "flip.v5";
    write_bytes(p, x);
    HeadsUpSession u = new_session();
    const std::string reply = one(u, "load_tree " + p);
    const std::string prefix = "ERROR: load_tree " + p + ": ";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    return reply.substr(std::min(reply.size(), prefix.size()));
  };
  EXPECT_EQ(flipped_load(as.offset + as.stored / 2),
            "v5 block (card " + std::to_string(as.card) + "): digest mismatch");
  EXPECT_EQ(flipped_load(flop.offset + 5), "v5 block (card 255): digest mismatch");
  EXPECT_EQ(flipped_load(25), "v5 index: digest mismatch (a damaged or altered file)");
  EXPECT_EQ(flipped_load(59 + 20), "v5 index: digest mismatch (a damaged or altered file)");

  // A file shorter than 56 bytes opened lazily.
  const std::string tiny = *dir_ / "tiny.v5";
  write_bytes(tiny, Bytes(b.begin(), b.begin() + 30));
  EXPECT_EQ(one(s, "load_tree " + tiny + " lazy_turns"),
            "ERROR: load_tree " + tiny + ": v5: bytes 0..+56 are not in this file (not downloaded)");
  // The session still answers after every refusal.
  run_ok(s, "load_tree " + path_);
  EXPECT_FALSE(one(s, "show_node r:0").starts_with("ERROR"));
}

// A flop file whose turn bet of 60, once called, leads to a river of checks only: below
// that river cut no one has a choice. Loaded whole, the river layer is built; loaded
// lazily (lazy_turns, or KESTRIVANE_LAZY_RIVERS) it is not. Every hand's values, reached
// or not, must be the same bits either way: at the root, at a turn decision, at the
// forced river cut and below it, and at a river cut that has a choice below it.
TEST(V5FileLoads, LazyAndWholeLoadsGiveTheSameBitsBelowForcedRivers) {
  TempDir dir;
  HeadsUpSession solve = new_session();
  for (const char* line :
       {"set_board Ks 7s 2s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 30 30",
        "add_line 0 0 60 60 0 0", "add_line 0 0 40 0", "add_line 20 20 20 20 20 20", "add_line 20 0"})
    run_ok(solve, line);
  run_ok(solve, range_line("OOP", pairs_of("AQ", {"JsTs", "6s5s"})));
  run_ok(solve, range_line("IP", pairs_of("K8", {"QsJs", "9h9d", "9h9c", "9d9c"})));
  run_ok(solve, "set_isomorphism 1");
  run_ok(solve, "build_tree");
  run_ok(solve, "go 6 step");
  const std::string path = dir / "forced.v5";
  ASSERT_EQ(run(solve, "dump_tree " + path + " v5 no_rivers"), Lines{"dump_tree ok!"});

  const std::vector<std::string> queries = {
      "r:0",                    // the root
      "r:0:b20",                // the flop bet, whose turns are forced too
      "r:0:c:c:Ah",             // a turn decision
      "r:0:c:c:Ah:b60",         // the turn decision that leads to the forced river
      "r:0:c:c:Ah:b60:c",       // the forced river cut
      "r:0:c:c:Ah:b60:c:3c",    // below it: a river decision without a choice
      "r:0:c:c:Ah:b60:c:3c:c",  // and its forced check
      "r:0:c:c:Ah:c:c",         // a river cut with a choice below
      "r:0:b20:c:Ah:c:c",       // a forced river cut below the flop bet
  };
  const auto answers = [&](HeadsUpSession& s) {
    Lines out;
    for (const std::string& q : queries)
      for (const char* who : {"OOP", "IP"}) {
        const Lines r = run(s, "calc_ev_exact " + std::string(who) + " " + q);
        out.push_back(q + " " + who);
        out.insert(out.end(), r.begin(), r.end());
      }
    return out;
  };

  HeadsUpSession whole = new_session();
  run_ok(whole, "load_tree " + path);
  const Lines want = answers(whole);
  for (const std::string& line : want) ASSERT_FALSE(line.starts_with("ERROR")) << line;

  HeadsUpSession turns = new_session();
  run_ok(turns, "load_tree " + path + " lazy_turns");
  // Before any turn block is in, the root already answers from the turn cuts.
  const Lines root = run(turns, "calc_ev_exact OOP r:0");
  EXPECT_TRUE(root == Lines(want.begin() + 1, want.begin() + 1 + root.size())) << first_difference(root, want);
  EXPECT_TRUE(one(turns, "load_turn Ah").starts_with("load_turn ok! Ah: "));
  const Lines lazy_turns = answers(turns);
  EXPECT_TRUE(lazy_turns == want) << "lazy_turns: " << first_difference(lazy_turns, want);

  ::setenv("KESTRIVANE_LAZY_RIVERS", "1", 1);
  HeadsUpSession rivers = new_session();
  const Lines loaded = run(rivers, "load_tree " + path);
  ::unsetenv("KESTRIVANE_LAZY_RIVERS");
  ASSERT_EQ(loaded, Lines{"load_tree ok!"});
  ASSERT_NE(rivers.tree.depth()->tree().lazy(), nullptr);
  const Lines lazy_rivers = answers(rivers);
  EXPECT_TRUE(lazy_rivers == want) << "KESTRIVANE_LAZY_RIVERS: " << first_difference(lazy_rivers, want);
}

// Writer refusals come before the file is touched: an existing file stays as it was.
TEST(V5Writer, RefusalsLeaveTheTargetAlone) {
  TempDir dir;
  const std::string path = dir / "keep.v5";
  write_bytes(path, Bytes{1, 2, 3});
  HeadsUpSession s = new_session();
  for (const char* line : {"set_board Ks 7s 2s 3d", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0"})
    run_ok(s, line);
  run_ok(s, range_line("OOP", {"AcAd", "QhQd"}));
  run_ok(s, range_line("IP", {"KcKd", "8c8d"}));
  run_ok(s, "build_tree");
  run_ok(s, "go 2 step");
  EXPECT_EQ(one(s, "dump_tree " + path + " v5 no_rivers"),
            "ERROR: dump_tree " + path + ": v5 is for flop-rooted trims only");
  EXPECT_EQ(one(s, "dump_tree " + path + " v5"), "ERROR: dump_tree v5 writes a no_rivers trim: say no_rivers");
  // An unsolved flop: the first decision with two actions has no strategy.
  HeadsUpSession f = new_session();
  for (const char* line : {"set_board Ks 7s 2s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0 0 0",
                           "add_line 10 10 10 10 10 10"})
    run_ok(f, line);
  run_ok(f, range_line("OOP", {"AcAd", "QhQd"}));
  run_ok(f, range_line("IP", {"KcKd", "8c8d"}));
  run_ok(f, "build_tree");
  EXPECT_EQ(one(f, "dump_tree " + path + " v5 no_rivers"),
            "ERROR: dump_tree " + path +
                ": node 0 has no strategy (an unloaded turn block, or an unsolved street): a v5 file needs every flop "
                "and turn decision");
  EXPECT_EQ(read_bytes(path), (Bytes{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

}  // namespace
}  // namespace kv

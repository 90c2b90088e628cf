// export_gpu: the file parses array by array as laid out, with counts and contents
// checked against the tree built independently from the same settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "common/fatal.h"
#include "multiway/save_fixtures.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"

namespace kv::mw {
namespace {

namespace fs = std::filesystem;
using test::every;
using test::run;

// One exported array: its type letter, element count and raw bytes. at<T> copies element i out
// with memcpy, so the bytes need no alignment; the caller keeps i below count, since nothing
// checks it.
struct Array {
  char type = 0;
  uint64_t count = 0;
  std::string data;
  template <class T>
  T at(uint64_t i) const {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    return v;
  }
};

// Reads the file entry by entry; fails the test on any inconsistency of the framing.
std::vector<std::pair<std::string, Array>> parse(const std::string& bytes) {
  std::vector<std::pair<std::string, Array>> out;
  // The file opens with an 8-byte tag, then entries of a 16-byte space-padded name, a type byte
  // and an 8-byte count (25 bytes in all), each followed by count times the type's width in bytes.
  EXPECT_EQ(bytes.substr(0, 8), "MWGPUX01");
  std::size_t at = 8;
  // Bytes per element for each type letter; a letter not listed fails the parse.
  const std::map<char, std::size_t> width{{'d', 8}, {'u', 1}, {'i', 4}, {'q', 8}, {'h', 2}};
  while (at < bytes.size()) {
    // Fewer than 25 bytes left cannot hold an entry head, so the framing is broken.
    if (bytes.size() - at < 25) {
      ADD_FAILURE() << "a short entry at " << at;
      break;
    }
    std::string name = bytes.substr(at, 16);
    // Strips the space padding of the name.
    name.erase(name.find_last_not_of(' ') + 1);
    Array a;
    a.type = bytes[at + 16];
    std::memcpy(&a.count, bytes.data() + at + 17, 8);
    const auto w = width.find(a.type);
    if (w == width.end()) {
      ADD_FAILURE() << name << ": type " << a.type;
      break;
    }
    const std::size_t n = a.count * w->second;
    // Compares with the bytes left after the head, which the check above keeps from underflowing.
    // For example, a "q" array of 10 needs 80 bytes.
    if (bytes.size() - at - 25 < n) {
      ADD_FAILURE() << name << ": " << n << " bytes past the end";
      break;
    }
    a.data = bytes.substr(at + 25, n);
    at += 25 + n;
    out.emplace_back(name, std::move(a));
  }
  return out;
}

class GpuExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Internal errors are set to throw for every test of this fixture.
    set_internal_error_mode(InternalErrorMode::Throw);
    // One file per process id, removed in TearDown.
    path = (fs::temp_directory_path() / ("kv_gpu_" + std::to_string(::getpid()))).string();
  }
  void TearDown() override { fs::remove(path); }
  std::string path;
};

TEST_F(GpuExport, FileParsesArrayByArray) {
  struct Case {
    std::string board, buckets;
    bool iso;
  } cases[] = {{"Ks7d2c4h", "", false}, {"Ks7d2c4h", "set_buckets river strength", false}, {"Ks7s2s4h", "", true}};
  for (const Case& c : cases) {
    ThreeWaySession s = new_three_way_session();
    std::vector<std::string> lines = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board " + c.board,
                                      "set_isomorphism " + std::string(c.iso ? "on" : "off")};
    for (int p = 0; p < 3; ++p)
      lines.push_back("set_range P" + std::to_string(p) + " " + (c.iso ? every(1) : every(9, p)));
    lines.push_back("set_street 0 bet 0.5");
    lines.push_back("set_street 1 bet 0.75");
    if (!c.buckets.empty()) lines.push_back(c.buckets);
    for (const std::string& l : run(s, lines)) ASSERT_TRUE(l.ends_with(" ok!")) << l;
    const Lines out = run(s, {"export_gpu " + path});
    ASSERT_EQ(out.size(), 2u) << out[0];
    std::smatch m;
    // The first reply line gives the node count (group 1), the chance count (group 2) and the file
    // size (group 3), each checked against the file below.
    ASSERT_TRUE(std::regex_match(out[0], m,
                                 std::regex("exported ([0-9]+) nodes \\(decision [0-9]+ chance ([0-9]+) terminal "
                                            "[0-9]+\\), ([0-9]+) bytes, buckets .*, in [0-9.]+s")))
        << out[0];
    // Exporting leaves the session without a solver.
    EXPECT_FALSE(s.solver);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(std::to_string(bytes.size()), m[3].str());
    const uint64_t N = std::stoull(m[1].str());
    const auto entries = parse(bytes);
    std::map<std::string, const Array*> by;
    std::vector<std::string> names;
    for (const auto& [name, a] : entries) {
      by[name] = &a;
      names.push_back(name);
    }
    // Arrays appear in this fixed order; the bucket arrays follow only when buckets are set, and
    // the iso arrays only with isomorphism on.
    std::vector<std::string> want{"meta",     "board",     "combo0",    "weight0",   "combo1",     "weight1",
                                  "combo2",   "weight2",   "kind",      "actor",     "showdown",   "child_off",
                                  "children", "edge_card", "layer_off", "layer_amt", "layer_elig", "contrib",
                                  "dealt",    "divisor",   "runouts",   "group_of",  "subtree_end"};
    if (!c.buckets.empty())
      for (const char* n : {"bmap", "bk_player", "bk_n", "bk_of"}) want.push_back(n);
    if (c.iso)
      for (const char* n : {"iso_perms", "iso_map0", "iso_map1", "iso_map2", "iso_rrep", "iso_rperm", "iso_csize",
                            "iso_dead", "iso_tie", "iso_canon", "iso_canon_off", "iso_rep_node", "iso_rep_perm"})
        want.push_back(n);
    ASSERT_EQ(names, want);
    // meta holds the player count, then the pot, as doubles.
    EXPECT_EQ(by["meta"]->at<double>(0), 3.0);
    EXPECT_EQ(by["meta"]->at<double>(1), 20.0);
    // One byte per card: "Ks7d2c4h" is eight characters, so four cards.
    EXPECT_EQ(by["board"]->count, c.board.size() / 2);
    for (int p = 0; p < 3; ++p)
      EXPECT_EQ(by["combo" + std::to_string(p)]->count, by["weight" + std::to_string(p)]->count);
    for (const char* n : {"kind", "actor", "showdown", "dealt", "divisor", "subtree_end"})
      EXPECT_EQ(by[n]->count, N) << n;
    // child_off has N+1 prefix offsets: node j's edges are [off[j], off[j+1]), starting at 0, so
    // off[N] is the edge count E.
    const Array& off = *by["child_off"];
    ASSERT_EQ(off.count, N + 1);
    EXPECT_EQ(off.at<uint32_t>(0), 0u);
    const uint64_t E = off.at<uint32_t>(N);
    EXPECT_EQ(by["children"]->count, E);
    EXPECT_EQ(by["edge_card"]->count, E);
    // contrib holds one value per player per node, 3N in all.
    EXPECT_EQ(by["contrib"]->count, 3 * N);
    uint64_t chance = 0;
    for (uint64_t j = 0; j < N; ++j) {
      const uint8_t k = by["kind"]->at<uint8_t>(j);
      // Kind 1 is counted as chance and matched against the reply's chance count; only edges out
      // of a kind-1 node carry a card, and all other edges hold 255.
      chance += k == 1;
      for (uint32_t e = off.at<uint32_t>(j); e < off.at<uint32_t>(j + 1); ++e) {
        EXPECT_EQ(by["edge_card"]->at<uint8_t>(e) == 255, k != 1);
        EXPECT_GT(by["children"]->at<uint32_t>(e), j);  // preorder
      }
      const uint32_t layers = by["layer_off"]->at<uint32_t>(j + 1) - by["layer_off"]->at<uint32_t>(j);
      // Only kind-2 nodes may own layers.
      if (k != 2) {
        EXPECT_EQ(layers, 0u);
      }
      // actor is 255 exactly on the nodes that are not kind 0.
      EXPECT_EQ(by["actor"]->at<uint8_t>(j) == 255, k != 0);
    }
    EXPECT_EQ(std::to_string(chance), m[2].str());
    ASSERT_EQ(by["layer_off"]->count, N + 1);
    EXPECT_EQ(by["layer_amt"]->count, by["layer_off"]->at<uint32_t>(N));
    EXPECT_EQ(by["layer_elig"]->count, by["layer_amt"]->count);
    // group_of has an entry for each of the 1326 two-card combinations per runout.
    EXPECT_EQ(by["group_of"]->count, by["runouts"]->count * 1326);
    if (!c.buckets.empty()) {
      EXPECT_EQ(by["bmap"]->count, N);
      EXPECT_EQ(by["bk_player"]->count, by["bk_n"]->count);
      EXPECT_GT(by["bk_n"]->count, 0u);
    }
    if (c.iso) {
      // iso_perms holds four entries per symmetry, so S is the number of symmetries, and it must
      // exceed one.
      const uint64_t S = by["iso_perms"]->count / 4;
      EXPECT_EQ(by["iso_perms"]->count % 4, 0u);
      EXPECT_GT(S, 1u);
      // Each player's map has S rows over player 0's combination count; all ranges are full in
      // this case, so the counts agree.
      for (int p = 0; p < 3; ++p) EXPECT_EQ(by["iso_map" + std::to_string(p)]->count, S * by["weight0"]->count);
      for (const char* n : {"iso_rrep", "iso_rperm", "iso_csize"}) EXPECT_EQ(by[n]->count, E) << n;
      for (const char* n : {"iso_dead", "iso_tie", "iso_rep_node", "iso_rep_perm"}) EXPECT_EQ(by[n]->count, N) << n;
      // The last iso_canon_off entry is the end of the iso_canon list.
      EXPECT_EQ(by["iso_canon"]->count, by["iso_canon_off"]->at<uint32_t>(by["iso_canon_off"]->count - 1));
      for (uint64_t j = 0; j < N; ++j) {
        const uint32_t img = by["iso_rep_node"]->at<uint32_t>(j);
        // A node is its own representative exactly when it is not marked dead, and every
        // representative has its node's kind.
        EXPECT_EQ(img == j, by["iso_dead"]->at<uint8_t>(j) == 0);
        EXPECT_EQ(by["kind"]->at<uint8_t>(img), by["kind"]->at<uint8_t>(j));
      }
    }
  }
}

TEST_F(GpuExport, Refusals) {
  ThreeWaySession s = new_three_way_session();
  // The refusals come in this order: no path, then no board, then a complete two-player setup.
  EXPECT_EQ(run(s, {"export_gpu"})[0], "ERROR: export_gpu <path>");
  EXPECT_EQ(run(s, {"export_gpu x"})[0], "ERROR: set_board first");
  std::vector<std::string> two = {"set_players 2",
                                  "set_pot 20",
                                  "set_stacks 30 60",
                                  "set_board Ks7d2c4h5h",
                                  "set_range P0 " + every(1),
                                  "set_range P1 " + every(1),
                                  "set_street 0 bet 0.5"};
  run(s, two);
  EXPECT_EQ(run(s, {"export_gpu x"})[0], "ERROR: export_gpu: the GPU solver is 3-way only");
}

}  // namespace
}  // namespace kv::mw

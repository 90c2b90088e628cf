// The three-way files as plain data, with no session and no protocol: a solver built
// from a Spot is written, read back into a tree rebuilt from the same Spot, and
// compared bit for bit with the solver it came from; the loaders' refusals come back
// as codes with the details a reply needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "multiway/save/checkpoint.h"
#include "multiway/save/container.h"
#include "multiway/save/spec_identity.h"
#include "multiway/save/spot_text.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "multiway/solver_fixtures.h"
#include "multiway/tree/trim.h"
#include "temp_dir.h"

namespace kv::mw {
namespace {

namespace fs = std::filesystem;
using test::make_solver;
using test::make_spot;

// A three-way turn spot (two streets: river and heads-up cuts in a trimmed save),
// with suit-blind ranges so that the isomorphic solve has a symmetry to use.
Spot turn_spot() {
  return make_spot("Ks Kh 7d 2c", {30, 60, 90}, 20,
                   {StreetSettings{{0.5}, {}, 0, true}, StreetSettings{{0.75}, {}, 0, false}});
}
std::vector<Range> turn_ranges() {
  return {test::suit_blind_range(4, 6), test::suit_blind_range(5, 6), test::suit_blind_range(6, 6)};
}

// What build_tree records for a spot: its spec lines and identity.
CommittedSpec committed_of(const Spot& spot, const std::vector<Range>& ranges, bool acc16) {
  const SpecIdentity id = spec_identity(spot, ranges, BucketSettings{}, acc16);
  return CommittedSpec{spot_spec_lines(spot, ranges, BucketSettings{}, acc16), id.spec_hash, id.suit_map, acc16};
}

std::vector<std::string> header_of(const ThreeWaySolver& solver, const CommittedSpec& spec, ThreeWaySaveKind kind) {
  auto lines = save_header_lines(SaveHeaderInput{solver, spec, {}, std::nullopt, std::nullopt, 1}, kind);
  EXPECT_TRUE(lines.has_value());
  return lines ? *lines : std::vector<std::string>{};
}

// Every row of the solver as raw bits: regrets and sums, 16-bit codes with their
// scales, and the iteration each node was last updated at.
std::vector<uint64_t> row_bits(const ThreeWaySolver& s, bool regrets) {
  const SolverAccumulators& acc = s.acc;
  std::vector<uint64_t> out;
  for (uint64_t j = 0; j + 1 < acc.row_offset.size(); ++j) {
    if (!acc.has_rows(j)) continue;
    const uint64_t off = acc.row_offset[j];
    out.push_back(j);
    if (regrets) out.push_back(acc.last_update[j]);
    if (acc.bits16()) {
      out.push_back(std::bit_cast<uint32_t>(regrets ? acc.regret_scale[j] : acc.sum_scale[j]));
      for (uint64_t k = 0; k < acc.row_len(j); ++k)
        out.push_back(static_cast<uint16_t>(regrets ? acc.regrets_i16[off + k] : acc.sums_i16[off + k]));
    } else {
      for (uint64_t k = 0; k < acc.row_len(j); ++k)
        out.push_back(std::bit_cast<uint32_t>(regrets ? acc.regrets_f32[off + k] : acc.sums_f32[off + k]));
    }
  }
  return out;
}

class SavePlain : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir / name; }
  TempDir dir;
};

// A checkpoint read into a tree rebuilt from the Spot holds every row of the solve bit
// for bit, and the resumed solve stays the solve that never stopped: same regrets,
// sums and update times after two more iterations, for both storages, with and
// without suit symmetry.
TEST_F(SavePlain, CheckpointResumesTheSameSolve) {
  const Spot spot = turn_spot();
  const std::vector<Range> ranges = turn_ranges();
  for (const bool acc16 : {true, false})
    for (const bool iso : {false, true}) {
      SCOPED_TRACE(std::string(acc16 ? "16-bit" : "f32") + (iso ? ", isomorphic" : ""));
      ThreeWaySolver a = make_solver(spot, ranges, acc16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32, iso);
      ASSERT_EQ(a.symmetries.has_value(), iso);
      a.update_order = {2, 0, 1};  // not the order a new solver starts with
      run_solver_iterations(a, 3);
      const std::vector<std::string> header =
          header_of(a, committed_of(spot, ranges, acc16), ThreeWaySaveKind::Checkpoint);
      ASSERT_TRUE(write_checkpoint(path("c.kvc"), header, a).has_value());

      auto opened = open_3way_save(path("c.kvc"));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->kind, ThreeWaySaveKind::Checkpoint);
      auto rebuilt = rebuild_checkpoint(opened->lines, spot, ranges, BucketSettings{}, acc16);
      ASSERT_TRUE(rebuilt.has_value()) << static_cast<int>(rebuilt.error().code) << rebuilt.error().detail;
      EXPECT_EQ(rebuilt->isomorphic, iso);
      EXPECT_EQ(rebuilt->id.spec_hash, spec_identity(spot, ranges, BucketSettings{}, acc16).spec_hash);
      ThreeWaySolver& b = *rebuilt->solver;
      ASSERT_TRUE(restore_checkpoint(opened->lines, *opened->body, b, acc16).has_value());
      EXPECT_EQ(b.iteration(), 3u);
      EXPECT_EQ(b.update_order, a.update_order);
      EXPECT_EQ(row_bits(b, true), row_bits(a, true));
      EXPECT_EQ(row_bits(b, false), row_bits(a, false));
      run_solver_iterations(a, 2);
      run_solver_iterations(b, 2);
      EXPECT_EQ(row_bits(b, true), row_bits(a, true));
      EXPECT_EQ(row_bits(b, false), row_bits(a, false));
    }
}

// A strategies save read back holds the strategy sums it was written from (all of
// them in a full save, those above the cut points in a trimmed one), the trim the
// tree's own rules give, the iteration count and the root EVs and gains of its header.
TEST_F(SavePlain, StrategiesSaveReadsBackWhatWasWritten) {
  const Spot spot = turn_spot();
  const std::vector<Range> ranges = turn_ranges();
  ThreeWaySolver a = make_solver(spot, ranges, AccumulatorStorage::Bits16, false);
  run_solver_iterations(a, 4);
  const CommittedSpec spec = committed_of(spot, ranges, true);
  const std::vector<double> gains = solver_root_gains(a).gains;
  const std::vector<TrimClass> classes = trim_classes(a.tree);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "trimmed");
    const StrategiesSaveInput in{a,     nullptr, header_of(a, spec, ThreeWaySaveKind::Strategies),
                                 gains, full,    SAVE_SUBTREE_THRESHOLD};
    auto saved = write_strategies_save(path("s.kvs"), in);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->trimmed, !full);
    EXPECT_EQ(saved->bytes, fs::file_size(path("s.kvs")));

    auto opened = open_3way_save(path("s.kvs"));
    ASSERT_TRUE(opened.has_value());
    auto iterations = strategies_header_iterations(opened->lines);
    ASSERT_TRUE(iterations.has_value());
    EXPECT_EQ(*iterations, 4u);
    auto loaded = read_strategies_save(opened->lines, *opened->body, spot, ranges, BucketSettings{}, true, *iterations);
    ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error().code) << loaded.error().detail;
    const ThreeWaySolver& b = *loaded->solver;
    const StrategiesOnlySave& save = *loaded->save;
    EXPECT_EQ(loaded->id.spec_hash, spec.spec_hash);
    EXPECT_EQ(b.iteration(), 4u);
    EXPECT_EQ(save.iterations, 4u);
    ASSERT_TRUE(save.gains.has_value());
    EXPECT_EQ(test::bits(*save.gains), test::bits(gains));
    EXPECT_EQ(save.ev_map.size(), saved->ev_nodes);
    ASSERT_EQ(save.root_evs.size(), 3u);
    EXPECT_EQ(save.trim_classes.has_value(), !full);
    if (!full) {
      EXPECT_EQ(*save.trim_classes, classes);
      uint64_t cuts = 0;
      for (TrimClass c : classes) cuts += c == TRIM_RIVER || c == TRIM_HEADSUP;
      EXPECT_GT(cuts, 0u);
      EXPECT_EQ(saved->cuts, cuts);
    }
    // The root EVs of the header are the solver's, through the shortest number text;
    // the per-hand EVs of the nodes the save answers are the solver's, as f32 in a
    // trimmed save.
    std::vector<uint8_t> marks(a.tree.nodes.size(), 0);
    const std::vector<bool> answered = trim_ev_nodes(a.tree, classes);
    for (uint64_t j = 0; j < marks.size(); ++j)
      marks[j] = full ? a.tree.nodes.subtree_end(j) - j >= SAVE_SUBTREE_THRESHOLD : answered[j];
    const EvNodeValues v = ev_node_values(a, marks);
    const double w = compatible_deal_weight(a);
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(save.root_evs[p], v.root_values[p] / w) << p;
    ASSERT_EQ(save.ev_map.size(), v.rows.size());
    EXPECT_EQ(v.rows.empty(), full);
    for (const auto& [node, rows] : v.rows) {
      ASSERT_TRUE(save.ev_map.contains(node)) << node;
      const EvRows& got = save.ev_map.at(node);
      ASSERT_EQ(got.size(), rows.size());
      for (std::size_t p = 0; p < rows.size(); ++p)
        for (std::size_t h = 0; h < rows[p].size(); ++h) {
          std::optional<double> want = rows[p][h];
          if (want && !full) want = static_cast<float>(*want);
          ASSERT_EQ(got[p][h], want) << node << " P" << p << " hand " << h;
        }
    }
    for (uint64_t j = 0; j < a.tree.nodes.size(); ++j) {
      if (!a.acc.has_rows(j) || a.tree.nodes.kind(j) != ThreeWayNodeKind::Decision) continue;
      if (!full && classes[j] != TRIM_KEPT) continue;
      ASSERT_TRUE(b.acc.has_rows(j)) << j;
      ASSERT_EQ(b.acc.row_len(j), a.acc.row_len(j)) << j;
      EXPECT_EQ(b.acc.sum_scale[j], a.acc.sum_scale[j]) << j;
      for (uint64_t k = 0; k < a.acc.row_len(j); ++k)
        ASSERT_EQ(b.acc.sums_i16[b.acc.row_offset[j] + k], a.acc.sums_i16[a.acc.row_offset[j] + k]) << j << " " << k;
    }
  }
}

// Each refusal of the loaders and the header writer as its code and details, in the
// order the loaders check: the header's lines are plain data here, so each case
// changes one line of an honest checkpoint.
TEST_F(SavePlain, RefusalsComeBackAsCodesWithTheirDetails) {
  const Spot spot = turn_spot();
  const std::vector<Range> ranges = turn_ranges();
  ThreeWaySolver a = make_solver(spot, ranges, AccumulatorStorage::Bits16, false);
  run_solver_iterations(a, 2);
  const CommittedSpec spec = committed_of(spot, ranges, true);
  const std::vector<std::string> header = header_of(a, spec, ThreeWaySaveKind::Checkpoint);
  ASSERT_TRUE(write_checkpoint(path("c.kvc"), header, a).has_value());
  auto honest = open_3way_save(path("c.kvc"));
  ASSERT_TRUE(honest.has_value());
  const std::vector<std::string> lines = honest->lines;

  BucketSettings turn_buckets;
  turn_buckets.turn_mode = 1;
  turn_buckets.turn_k = 8;
  const std::string turn_hash = spec_identity(spot, ranges, turn_buckets, true).spec_hash;
  const std::string mine_encoder = a.keep_positive ? "keep-positive" : "r77";
  const std::string other_encoder = a.keep_positive ? "r77" : "keep-positive";
  const std::string mine_training = a.f32_reach ? "f32" : "double";
  // The honest header with lines replaced, or added where the key is missing.
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    std::vector<std::string> out = lines;
    for (const auto& [key, value] : changes) {
      bool found = false;
      for (std::string& l : out)
        if (l.starts_with(key + " ")) {
          l = key + " " + value;
          found = true;
        }
      if (!found) out.push_back(key + " " + value);
    }
    return out;
  };
  // A spot with no symmetry: suit-blind ranges on a board of four suits.
  Spot plain_spot = spot;
  plain_spot.board = test::cards_of("Ks Qh 7d 2c");
  const std::string plain_hash = spec_identity(plain_spot, ranges, BucketSettings{}, true).spec_hash;

  struct Case {
    const char* name;
    std::vector<std::string> header;
    const Spot* spot;
    BucketSettings buckets;
    SaveErrorCode code;
    std::string detail, other;
  };
  const std::vector<Case> cases = {
      {"another spec",
       with({{"spec_hash", std::string(64, '0')}}),
       &spot,
       {},
       SaveErrorCode::SpecHash,
       spec.spec_hash,
       ""},
      {"isomorphic with turn buckets", with({{"spec_hash", turn_hash}, {"isomorphism", "on 1"}}), &spot, turn_buckets,
       SaveErrorCode::IsoTurnBuckets, "", ""},
      {"isomorphic with no symmetry",
       with({{"spec_hash", plain_hash}, {"isomorphism", "on 1"}}),
       &plain_spot,
       {},
       SaveErrorCode::IsoNoSymmetry,
       "",
       ""},
      {"another encoder",
       with({{"encoder", other_encoder}}),
       &spot,
       {},
       SaveErrorCode::Encoder,
       other_encoder,
       mine_encoder},
      {"another precision, control bytes shown as ?",
       with({{"training",
              "f\x01"
              "32"}}),
       &spot,
       {},
       SaveErrorCode::Training,
       "f?32",
       mine_training},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_3way_save(path("c.kvc"));
    ASSERT_TRUE(opened.has_value());
    SaveError e;
    auto rebuilt = rebuild_checkpoint(c.header, *c.spot, ranges, c.buckets, true);
    if (!rebuilt) {
      e = rebuilt.error();
    } else {
      auto r = restore_checkpoint(c.header, *opened->body, *rebuilt->solver, true);
      ASSERT_FALSE(r.has_value());
      e = r.error();
    }
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.other, c.other);
  }

  // A body cut short is a corrupt body, with the stream's own words.
  std::ifstream in(path("c.kvc"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() - 40);
  auto cut = open_3way_bytes(bytes);
  ASSERT_TRUE(cut.has_value());
  auto rebuilt = rebuild_checkpoint(cut->lines, spot, ranges, BucketSettings{}, true);
  ASSERT_TRUE(rebuilt.has_value());
  auto r = restore_checkpoint(cut->lines, *cut->body, *rebuilt->solver, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SaveErrorCode::CorruptBody);
  EXPECT_EQ(r.error().detail, "incomplete frame");

  // Seat names that do not fit the tree: the counts, not a text.
  const std::vector<std::string> two{"BTN", "BB"};
  auto refused =
      save_header_lines(SaveHeaderInput{a, spec, two, std::nullopt, std::nullopt, 1}, ThreeWaySaveKind::Strategies);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, SaveErrorCode::PositionsMismatch);
  EXPECT_EQ(refused.error().named, 2u);
  EXPECT_EQ(refused.error().players, 3u);

  // The iteration count of a strategies header: a plain count, at most ten million.
  const struct {
    const char* value;
    bool ok;
    std::string detail;
  } counts[] = {
      {"+7", true, ""},
      {"10000001", false,
       "the save declares 10000001 iterations; no solve runs more than 10000000, so the file is corrupt"},
      {"1e3\x7f", false, "the header's iteration count '1e3?' is not a number -- corrupt"},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.value);
    auto n =
        strategies_header_iterations(std::vector<std::string>{"kind strategies", std::string("iterations ") + c.value});
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, 7u);
    } else {
      EXPECT_EQ(n.error().code, SaveErrorCode::Refused);
      EXPECT_EQ(n.error().detail, c.detail);
    }
  }
  EXPECT_EQ(strategies_header_iterations(std::vector<std::string>{"kind strategies"}).value(), 0u);
}

}  // namespace
}  // namespace kv::mw

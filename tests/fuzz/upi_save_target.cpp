// Fuzz target of the heads-up save reader and installer: any bytes are read as a
// save (a zstd body may expand to 64 MiB at most); what loads is installed on a
// small river tree. Refusals are fine; a crash, a sanitizer report or an internal
// error is a finding.
#include <cstdint>

// g++ 12 reports a vector copy in the seed writer as writing past an empty region (a
// false positive of its flow analysis at -O2).
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/locks.h"
#include "headsup/save/install.h"
#include "headsup/save/save_reader.h"
#include "headsup/save/save_writer.h"
#include "headsup/save_bytes.h"
#include "headsup/tree/line_tree.h"

namespace {

using namespace kv;

constexpr uint64_t ZSTD_LIMIT = uint64_t{64} << 20;

std::vector<Card> river_board() { return *parse_board("As Kd 7c 2h 3s"); }

Range few_hands(std::initializer_list<const char*> hands) {
  Range r;
  r.fill(0.0);
  for (const char* h : hands) {
    const auto c = *parse_board(h);
    r[combo_index(c[0], c[1])] = 1.0;
  }
  return r;
}

std::array<Range, 2> ranges() {
  return {few_hands({"QhQc", "8d8c", "AhJh", "6d5d"}), few_hands({"KhKc", "TdTc", "9h9c"})};
}

// A river tree of bet-call, bet-fold, check-check and check-bet-call with a few hands.
DepthSolver small_solver() {
  LineTreeSpec spec;
  spec.board = river_board();
  spec.lines = {{0, 0}, {50, 50}, {50, 0}, {0, 50, 50}};
  spec.starting_pot = 100;
  spec.all_in_cap = 1000;
  spec.streets = 1;
  auto tree = build_tree_full(std::move(spec));
  const auto r = ranges();
  auto s = build_depth_solver(std::move(*tree), build_hand_list(r[0], river_board()),
                              build_hand_list(r[1], river_board()), false, false);
  return std::move(*s);
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Both readings: unbounded, as load_tree onto reads, and against the tree, as
  // load_tree reads (its checksummed zstd frame read to the end).
  if (auto save = open_save_bytes(std::span(data, size), ZSTD_LIMIT)) {
    DepthSolver s = small_solver();
    (void)apply_loaded_save(s, std::move(*save));
  }
  auto file = SaveFile::open_bytes(std::span(data, size), ZSTD_LIMIT);
  if (!file) return 0;
  DepthSolver s = small_solver();
  auto save = (*file)->read_contents(save_bounds(s, (*file)->setup().header.flags));
  if (!save) return 0;
  (void)apply_loaded_save(s, std::move(*save));
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  DepthSolver s = small_solver();
  run_steps(s, 3);
  SaveSetup setup;
  setup.pot = 100;
  setup.eff_stack = 1000;
  setup.lines = {{0, 0}, {50, 50}, {50, 0}, {0, 50, 50}};
  setup.ranges = ranges();
  struct Seed {
    const char* name;
    DumpOptions options;
  };
  DumpOptions regrets;
  regrets.with_regrets = true;
  DumpOptions bf16 = regrets;
  bf16.bf16 = true;
  DumpOptions zstd = regrets;
  zstd.zstd = true;
  DumpOptions both = bf16;
  both.zstd = true;
  for (const Seed& seed : {Seed{"plain", DumpOptions{}}, Seed{"regrets", regrets}, Seed{"bf16", bf16},
                           Seed{"zstd", zstd}, Seed{"bf16_zstd", both}}) {
    if (!write_save(std::string(dir) + "/" + seed.name, s, setup, s.iteration(), seed.options)) return 1;
  }
  // A lock, and remove_line records (versions 6 and 7).
  (void)lock_node(s, 0);
  setup.lines.push_back({-1, 0, 50, 50});
  if (!write_save(std::string(dir) + "/locked_v7", s, setup, s.iteration(), regrets)) return 1;
  setup.lines.back() = {-1, 0, 50};
  if (!write_save(std::string(dir) + "/locked_v6", s, setup, s.iteration(), DumpOptions{})) return 1;
  // Old versions and the trimmed sections, put together by hand.
  using test::Bytes;
  Bytes v1 = test::save_header_bytes(1, FLAG_WITH_REGRETS, 9, {51, 40, 21, 0, 5});
  v1.append(test::lines_and_ranges()).put<uint32_t>(1).put<uint32_t>(0).put<uint32_t>(2).put(1.0f).put(0.0f);
  v1.put<uint32_t>(0).put<uint32_t>(2).put(0.5f).put(-0.5f);
  write_bytes(std::string(dir) + "/v1", v1.b);
  Bytes v2 = test::save_header_bytes(2, FLAG_NO_TURNS | FLAG_BOUNDARY_PLAYER_SCALES | FLAG_BF16 | FLAG_OFF_TREE_BR);
  v2.append(test::lines_and_ranges()).put<uint32_t>(0);
  v2.put<uint32_t>(1).put<uint32_t>(2).put<uint32_t>(1).put<uint32_t>(3).put(2.0f).put(1.0f);
  v2.put<int16_t>(100).put<int16_t>(-32767).put<int16_t>(5);
  v2.put<uint32_t>(1).put<uint32_t>(0).put<uint32_t>(1).put<uint32_t>(2).put<uint16_t>(0).put<uint16_t>(1);
  v2.put(0.25f).put(-4.0f);
  write_bytes(std::string(dir) + "/v2_trim", v2.b);
  return 0;
}

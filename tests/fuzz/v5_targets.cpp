// Fuzz targets of the flop-file readers.
#include "fuzz/v5_targets.h"

#include <array>
#include <fstream>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"
#include "headsup/save/v5_parts.h"

namespace kv::fuzz {

namespace {

// Built once; the same three cards make_seed puts in the seed's header, so the seed's blocks
// decode against a matching flop.
const std::array<Card, 3>& flop() {
  static const std::array<Card, 3> f{*parse_card("Ks"), *parse_card("7s"), *parse_card("2s")};
  return f;
}

// Two small ranges, symmetric in clubs, diamonds and hearts, so twins occur.
const std::array<HandList, 2>& hands() {
  static const std::array<HandList, 2> h = [] {
    Range a{}, b{};
    for (const char* x : {"AcAd", "AcAh", "AdAh", "QcQd", "QcQh", "QdQh", "JsTs"})
      a[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
    for (const char* x : {"KcKd", "KcKh", "KdKh", "8c8d", "8c8h", "8d8h", "QsJs"})
      b[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
    // Built once and shared by every call; their sizes are the per-player hand counts given to the
    // flop decoder.
    return std::array<HandList, 2>{build_hand_list(a, flop()), build_hand_list(b, flop())};
  }();
  return h;
}

void write_all(const std::string& path, std::span<const uint8_t> data) {
  // Truncating keeps no tail of a longer earlier input in the reused path.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

void v5_index_target(std::span<const uint8_t> data) {
  // Inputs shorter than the header are skipped; the first 59 bytes go in as the header the index
  // digest covers.
  if (data.size() < 59) return;
  (void)parse_v5_index(data.subspan(59), data.first(59));
}

void v5_blocks_target(std::span<const uint8_t> data) {
  V5Contents c;
  (void)decode_flop_block(data, flop(), {static_cast<uint32_t>(hands()[0].size()),
                                         static_cast<uint32_t>(hands()[1].size())}, c);
  std::vector<StrategyRecord> s;
  std::vector<CutRecord> cuts;
  (void)decode_turn_block(data, *parse_card("Ah"), flop(), hands(), s, cuts);
}

void v5_parts_target(std::span<const uint8_t> data, const std::string& dir) {
  const std::string main = dir + "/main";
  write_all(main, data);
  auto open = open_v5_lazy(main);
  // A file the lazy open refuses ends this input.
  if (!open) return;
  const std::string part = dir + "/part";
  // The part file is the input's second half: a 300-byte input gives bytes 150 to 299.
  write_all(part, data.subspan(data.size() / 2));
  for (const V5BlockEntry& e : open->state.entries) {
    // Kind 1 marks turn blocks; assemble writes kind 0 only for the flop block.
    if (e.kind != 1) continue;
    add_part_file(open->state.parts, e.offset, part);
    auto stored = read_part_range(open->state.parts, e.offset, e.stored);
    // A failed read or fetch skips only this entry, so later entries are still tried.
    if (!stored) continue;
    auto raw = fetch_v5_block(e, *stored);
    if (!raw) continue;
    std::vector<StrategyRecord> s;
    std::vector<CutRecord> cuts;
    (void)decode_turn_block(*raw, e.card, open->state.flop, open->state.hands, s, cuts);
  }
}

}  // namespace kv::fuzz

// A version-5 flop file opened lazily: where its bytes come from (the main file and
// part files of a partial download), the state kept between turn-block loads, and the
// lazy open itself.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/range.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"

namespace kv {

// A file holding the flop file's bytes from `start` on.
struct FilePart {
  uint64_t start = 0;
  std::string path;
};

// The parts in the order they were added: the main file first (start 0), the newest
// last. Reads search newest first, so a later part for the same range wins.
struct PartList {
  std::vector<FilePart> parts;
};

PartList open_part_list(const std::string& path);
void add_part_file(PartList& parts, uint64_t start, const std::string& path);

// Exactly n bytes of the flop file from offset a on, from the newest part that covers
// them now (a part still being downloaded counts with its present length).
V5Result<std::vector<uint8_t>> read_part_range(const PartList& parts, uint64_t a, uint64_t n);

// What a lazily opened flop file keeps for its turn blocks.
struct LazyTurnState {
  PartList parts;
  std::vector<V5BlockEntry> entries;
  std::array<uint32_t, 2> hand_counts{};
  uint64_t data_start = 0;
  std::array<uint8_t, NUM_CARDS> card_table{};
  std::array<Card, 3> flop{};
  std::array<HandList, 2> hands;
};

struct V5LazyOpen {
  V5Header header;
  V5Contents flop;  // the flop block's contents
  LazyTurnState state;
};

// Reads the header, the index and the flop block only. The file may end anywhere after
// the flop block (a partial download).
V5Result<V5LazyOpen> open_v5_lazy(const std::string& path);

}  // namespace kv

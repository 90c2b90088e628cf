// Blocks of a version-5 flop file: verifying and decompressing one block, compressing
// one, decoding the flop and turn blocks, and reading a whole file at once.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/v5_format.h"

namespace kv {

// What the blocks of a file hold, node ids as the fully built tree numbers them.
struct V5Contents {
  std::vector<std::vector<int64_t>> lines;
  std::array<Range, 2> ranges{};
  std::vector<uint32_t> locked;
  std::array<HandList, 2> hands;  // both ranges' hand lists on the flop
  std::vector<StrategyRecord> strategies;
  std::vector<CutRecord> cuts;
  std::vector<OffTreeBr> off_tree;  // the flop store
};

// A whole v5 file as read: its header and its contents.
struct V5File {
  V5Header header;
  V5Index index;
  V5Contents contents;
};

// Checks the stored bytes against the entry's digest and sizes and decompresses them
// into exactly the entry's raw size.
V5Result<std::vector<uint8_t>> fetch_v5_block(const V5BlockEntry& entry, std::span<const uint8_t> stored);

// One zstd frame at level 19 with a fresh context.
V5Result<std::vector<uint8_t>> compress_v5_block(std::span<const uint8_t> raw);

V5Result<void> decode_flop_block(std::span<const uint8_t> raw, std::span<const Card> board,
                                 std::array<uint32_t, 2> hand_counts, V5Contents& out);
V5Result<void> decode_turn_block(std::span<const uint8_t> raw, Card turn, std::span<const Card> board,
                                 const std::array<HandList, 2>& hands, std::vector<StrategyRecord>& strategies,
                                 std::vector<CutRecord>& cuts);

// Reads exactly the bytes asked for, or fails (an unexpected end of file with
// V5_EOF_TEXT when the source runs out).
using V5ByteSource = std::function<V5Result<void>(std::span<uint8_t>)>;

// Everything after the header: index, size check (when the file size is known), all
// blocks read, verified and decompressed in parallel, then decoded in index order.
V5Result<V5File> load_v5_full(const V5ByteSource& source, std::span<const uint8_t> header_bytes,
                              std::span<const Card> board, std::optional<uint64_t> file_size);

// The checks a v5 reader makes on the first 56 header bytes (magic, version 5,
// iterations, a 3-card board) and the fields they hold; the board is left to
// parse_v5_board.
V5Result<V5Header> parse_v5_header_start(std::span<const uint8_t> first56);
// The three flop cards (bytes 56..59 of the file).
V5Result<void> parse_v5_board(std::span<const uint8_t> three, V5Header& header);

// Reads a whole v5 file from a path: header, then load_v5_full.
V5Result<V5File> load_v5_file(const std::string& path);

}  // namespace kv

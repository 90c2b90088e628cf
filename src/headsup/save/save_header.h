// The header that opens every heads-up save file, its flag bits, the version a
// writer chooses, and the error value all save readers and writers return.
//
// Layout (little-endian, packed):
//   0  8 bytes  magic "KVSOLVE" and a zero byte
//   8  u32      version 1..7
//   12 u32      flags (SaveFlags)
//   16 u32      iterations, at most 10,000,000
//   20 f64      pot
//   28 f64      effective stack
//   36 f64      rake fraction   (version >= 2)
//   44 f64      rake cap        (version >= 2)
//   52 u32      board count, at most 5 (offset 36 in version 1)
//   56 bytes    board cards, one Card per byte
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/file_error.h"

namespace kv {

// ---- errors ----

// The common file error: DoesNotFit marks contents that do not fit the tree rebuilt
// from the file's setup; Other, the file system or zstd.
using SaveErrorKind = FileErrorKind;
using SaveError = FileError;
template <class T>
using SaveResult = FileResult<T>;

inline std::unexpected<SaveError> save_error(SaveErrorKind kind, std::string text) {
  return file_error(kind, std::move(text));
}
inline std::unexpected<SaveError> invalid_save(std::string text) { return invalid_file_data(std::move(text)); }

inline constexpr const char* SAVE_OUT_OF_MEMORY_TEXT =
    "not enough memory to load this save (it holds, or claims to hold, more than this machine can)";
inline std::unexpected<SaveError> save_out_of_memory() {
  return save_error(SaveErrorKind::OutOfMemory, SAVE_OUT_OF_MEMORY_TEXT);
}
// The refusal of a zstd body that decodes to more than the tree it describes can hold.
inline constexpr const char* OVERSIZED_BODY_TEXT =
    "the compressed body decodes to more than the rebuilt tree can hold -- the file is damaged";
// The unexpected-end error around the description of the short read.
SaveError truncated_save(const std::string& what);

// ---- header ----

inline constexpr uint8_t SAVE_MAGIC[8] = {'K', 'V', 'S', 'O', 'L', 'V', 'E', 0};
inline constexpr uint8_t THREE_WAY_MAGIC[8] = {'K', 'V', '3', 'W', 'A', 'Y', 0, 0};
inline constexpr uint32_t NEWEST_SAVE_VERSION = 7;
inline constexpr uint32_t V5_SAVE_VERSION = 5;
// No solve runs more iterations than this; a larger count in a file marks it corrupt.
inline constexpr uint64_t MAX_SAVED_ITERATIONS = 10'000'000;
inline constexpr uint32_t MAX_BOARD_CARDS = 5;

// SaveFlags bits.
inline constexpr uint32_t FLAG_NO_RIVERS = 0x1;
inline constexpr uint32_t FLAG_WITH_REGRETS = 0x2;
inline constexpr uint32_t FLAG_ISOMORPHISM = 0x4;
inline constexpr uint32_t FLAG_NO_TURNS = 0x8;
inline constexpr uint32_t FLAG_BF16 = 0x10;
inline constexpr uint32_t FLAG_ZSTD = 0x20;
inline constexpr uint32_t FLAG_BOUNDARY_EV = 0x40;
inline constexpr uint32_t FLAG_BOUNDARY_PLAYER_SCALES = 0x80;
inline constexpr uint32_t FLAG_OFF_TREE_BR = 0x100;

inline bool is_trimmed(uint32_t flags) { return (flags & (FLAG_NO_RIVERS | FLAG_NO_TURNS)) != 0; }

struct SaveHeader {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t iterations = 0;
  double pot = 0.0;
  double eff_stack = 0.0;
  double rake_fraction = 0.0;  // 0 in version 1
  double rake_cap = 0.0;
  std::vector<Card> board;
};

// The count when it is at most 10,000,000, else "the save declares {} iterations; no
// solve runs more than {}, so the file is corrupt".
SaveResult<uint32_t> check_iteration_count(uint64_t iterations);

struct RemoveLineVersion {
  bool any = false;      // some remove_line record is present
  uint32_t version = 6;  // 7 when some record ends in a call, else 6
};
// What the remove_line records among the betting lines require of the file version.
RemoveLineVersion remove_line_version(std::span<const std::vector<int64_t>> lines);
// The version a writer writes: 7 or 6 with remove_line records, else 4 with bf16 or
// zstd in the flags, else 3.
uint32_t save_version_for(std::span<const std::vector<int64_t>> lines, uint32_t flags);

// The header bytes: magic through the board. Version 1 omits the rake pair.
std::vector<uint8_t> encode_save_header(const SaveHeader& header);
// Bytes the header of this version and board count takes.
uint64_t save_header_size(uint32_t version, std::size_t board_count);

// Where header_from_bytes and the file readers take their bytes: an exact read of n
// bytes, or the unexpected-end error.
class ByteSource;
// Reads and checks the header: magic, version, iteration count, board.
SaveResult<SaveHeader> read_save_header(ByteSource& in);

}  // namespace kv

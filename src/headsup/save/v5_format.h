// The version-5 flop file: header bytes, index and block entries, the two digests, the
// block cursor and the two section codecs (strategy records and cut values).
//
// File: 59 header bytes, the index (84 + 40 x blocks bytes), then the blocks back to
// back. Each block is one zstd frame; the flop block holds lines, ranges, locked nodes,
// the flop decisions, the turn-deal cuts and the off-tree best responses; each turn
// block holds the decisions below its turn card and the river-deal cuts there.
// Every reader here checks each count and offset against the bytes present before it
// allocates or indexes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/file_error.h"
#include "common/le_bytes.h"
#include "common/range.h"

namespace kv {

inline constexpr uint32_t V5_VERSION = 5;
inline constexpr uint64_t V5_HEADER_BYTES = 59;
inline constexpr uint32_t V5_MIN_INDEX_BYTES = 84;
inline constexpr uint32_t V5_MAX_INDEX_BYTES = 2644;
inline constexpr uint32_t V5_ENTRY_BYTES = 40;
inline constexpr uint32_t V5_MAX_BLOCKS = 64;
inline constexpr uint32_t V5_MAX_BLOCK_BYTES = 268435456;
inline constexpr uint64_t V5_MAX_RAW_TOTAL = 4294967296ull;
inline constexpr uint64_t V5_MAX_EXPANSION = 64;
inline constexpr uint64_t V5_DECODE_FACTOR = 32;
inline constexpr uint32_t V5_MAX_ACTIONS = 64;
inline constexpr uint32_t V5_SHARE_TOTAL = 65535;
inline constexpr uint8_t V5_NO_CARD = 255;
inline constexpr uint8_t V5_CODE_TWIN = 253;
inline constexpr uint8_t V5_CODE_MIXED = 254;
inline constexpr uint8_t V5_CODE_NOT_STORED = 255;
inline constexpr uint32_t V5_MAX_ITERATIONS = 10000000;

// Header flags a v5 writer sets (no rivers, boundary values, off-tree best responses),
// plus isomorphism when the solve used it.
inline constexpr uint32_t V5_FLAG_NO_RIVERS = 0x1;
inline constexpr uint32_t V5_FLAG_ISOMORPHISM = 0x4;
inline constexpr uint32_t V5_FLAG_BOUNDARY_EV = 0x40;
inline constexpr uint32_t V5_FLAG_OFF_TREE_BR = 0x100;
inline constexpr uint32_t V5_BASE_FLAGS = V5_FLAG_NO_RIVERS | V5_FLAG_BOUNDARY_EV | V5_FLAG_OFF_TREE_BR;

inline constexpr const char* V5_EOF_TEXT = SHORT_READ_TEXT;
inline constexpr const char* V5_OOM_TEXT =
    "not enough memory to load this save (it holds, or claims to hold, more than this machine can)";

// The error of the v5 readers and writer: the common file error (Other for the file
// system and zstd).
using V5ErrorKind = FileErrorKind;
using V5Error = FileError;
template <class T>
using V5Result = FileResult<T>;

std::unexpected<V5Error> v5_invalid(std::string text);
std::unexpected<V5Error> v5_eof();
std::unexpected<V5Error> v5_oom();

// The first 16 bytes of the SHA-256 digest of the concatenated parts.
using V5Digest = std::array<uint8_t, 16>;
V5Digest v5_digest(std::span<const uint8_t> first, std::span<const uint8_t> second = {});

// ---- header ----

struct V5Header {
  uint32_t version = V5_VERSION;
  uint32_t flags = V5_BASE_FLAGS;
  uint32_t iterations = 0;
  double pot = 0.0;
  double eff_stack = 0.0;
  double rake_fraction = 0.0;
  double rake_cap = 0.0;
  std::array<Card, 3> board{};
};

// The 59 header bytes of a v5 file, every field at its stored width.
std::vector<uint8_t> v5_header_bytes(uint32_t version, uint32_t flags, uint32_t iterations, double pot,
                                     double eff_stack, double rake_fraction, double rake_cap,
                                     std::span<const Card> board);
std::vector<uint8_t> v5_header_bytes(const V5Header& h);

// ---- index ----

struct V5BlockEntry {
  uint8_t kind = 0;  // 0 flop block, 1 turn block
  uint8_t card = V5_NO_CARD;
  uint32_t record_count = 0;
  uint64_t offset = 0;
  uint32_t stored = 0;
  uint32_t raw = 0;
  V5Digest digest{};
};

struct V5Index {
  uint32_t length = 0;
  std::array<uint32_t, 2> hand_counts{};
  std::vector<V5BlockEntry> entries;
  uint64_t data_start = 0;  // header length + index length: where entry 0 starts
  std::array<uint8_t, NUM_CARDS> card_table{};
};

// Parses and checks the index bytes (length field first) against the header bytes.
V5Result<V5Index> parse_v5_index(std::span<const uint8_t> index_bytes, std::span<const uint8_t> header_bytes);

// The size limits of one block; `label` goes after "v5 " in the messages.
V5Result<void> check_v5_block_size(const std::string& label, uint64_t stored, uint64_t raw);

// The strategy decoder's bound: records whose weights take `decoded` bytes may come
// from a block of `raw` bytes only when decoded <= 32 x raw. The writer applies the
// same check to every block before it creates the file.
V5Result<void> check_v5_decoded_size(const std::string& label, uint64_t records, uint64_t decoded, uint64_t raw);

// ---- decoded forms ----

// Weights of a decision node, actions x hands of the actor, action-major, on the
// 65535 scale.
struct StrategyRecord {
  uint32_t node = 0;
  std::vector<float> weights;
};

// One cut: per player a scale and one i16 code per hand.
struct CutRecord {
  uint32_t node = 0;
  std::array<float, 2> scales{};
  std::array<std::vector<int16_t>, 2> codes;
};

// What the writer hands the strategy encoder for one decision node.
struct DecisionShares {
  uint32_t node = 0;
  uint8_t actor = 0;
  uint8_t actions = 0;
  uint8_t turn_card = V5_NO_CARD;
  std::vector<uint16_t> shares;    // hand-major: hand h's share of action a at h * actions + a
  std::vector<uint8_t> leave_out;  // per hand: 1 = not stored
};

// ---- block cursor ----

class BlockCursor {
 public:
  BlockCursor(std::span<const uint8_t> raw, std::string label) : raw_(raw), label_(std::move(label)) {}
  V5Result<uint32_t> read_u32();
  V5Result<std::span<const uint8_t>> read_bytes(uint64_t n);
  // A u32 count whose entries need at least min_size bytes each after it.
  V5Result<uint32_t> read_count(uint64_t min_size);
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return raw_.size() - pos_; }
  uint64_t raw_size() const { return raw_.size(); }
  const std::string& label() const { return label_; }

 private:
  std::span<const uint8_t> raw_;
  std::string label_;
  uint64_t pos_ = 0;
};

// For every hand of the player, the position of its representative under the suit
// symmetries of the cards (board plus turn card) and both hand lists.
std::vector<uint32_t> v5_hand_map(std::span<const Card> cards, const HandList& oop, const HandList& ip, uint8_t player);

// Appends the records of one strategy section.
V5Result<void> decode_strategy_records(BlockCursor& cur, const std::array<HandList, 2>& hands,
                                       std::span<const Card> board, std::optional<Card> turn,
                                       std::vector<StrategyRecord>& out);
// Appends the records of one cut-values section.
V5Result<void> decode_cut_values(BlockCursor& cur, std::array<uint64_t, 2> hand_counts, std::vector<CutRecord>& out);

std::vector<uint8_t> encode_strategy_records(std::span<const DecisionShares> records,
                                             const std::array<HandList, 2>& hands, std::span<const Card> board);
std::vector<uint8_t> encode_cut_values(std::span<const CutRecord> cuts, std::array<uint64_t, 2> hand_counts);

}  // namespace kv

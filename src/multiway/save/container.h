// The KV3WAY container that strategies saves and checkpoints share: a fixed header
// (magic, version, kind, header length), the header text of key-value lines, and one
// zstd frame holding the kind's body as tagged sections.
//
// Writing goes to "<path>.part" through 4 MiB buffers on both sides of the
// compressor; only a complete, synced file is moved onto the path, and any failure
// deletes the part file, so the path holds either the old file or the whole new one.
// Reading decompresses in a stream; the body readers compare every count with the
// rebuilt tree before they allocate.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_error.h"
#include "multiway/save/spot_text.h"

namespace kv {
struct ThreeWaySolver;
}

namespace kv::mw {

// A full strategies save keeps the per-hand EVs of every node whose subtree holds at
// least this many nodes.
inline constexpr uint64_t SAVE_SUBTREE_THRESHOLD = 100000;

// The error value of the three-way file code, the common file error (System for the
// operating system's refusals, Other for zstd's and the body writers'); callers print
// the text.
using IoErrorKind = FileErrorKind;
using IoError = FileError;
template <class T>
using IoResult = FileResult<T>;
inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string text) {
  return file_error(kind, std::move(text));
}
inline std::unexpected<IoError> invalid_data(std::string text) { return invalid_file_data(std::move(text)); }

// Why a three-way file was refused, with what its reply needs; the protocol layer
// words it with the file's path.
enum class SaveErrorCode : uint8_t {
  CorruptBody,        // detail: the body reader's error
  Refused,            // detail: what is wrong with the file or the tree it rebuilds
  PositionsMismatch,  // named seats and players: the positions do not fit the tree
  SpecHash,           // detail: the hash of the spot the header's spec lines give
  IsoTurnBuckets,     // an isomorphic checkpoint with turn buckets
  IsoNoSymmetry,      // an isomorphic checkpoint of a spot with no symmetry
  Encoder,            // detail: the file's 16-bit encoder, other: this process's
  Training,           // detail: the file's training precision, other: this process's
};

struct SaveError {
  SaveErrorCode code = SaveErrorCode::Refused;
  std::string detail;
  std::string other;
  uint64_t named = 0;    // PositionsMismatch: seats named
  uint64_t players = 0;  // PositionsMismatch: players of the tree
};
template <class T>
using SaveResult = std::expected<T, SaveError>;
inline std::unexpected<SaveError> save_error(SaveErrorCode code, std::string detail = {}, std::string other = {}) {
  return std::unexpected(SaveError{code, std::move(detail), std::move(other)});
}
inline std::unexpected<SaveError> refused(std::string detail) {
  return save_error(SaveErrorCode::Refused, std::move(detail));
}
inline std::unexpected<SaveError> corrupt_body(const IoError& e) {
  return save_error(SaveErrorCode::CorruptBody, e.text);
}

enum class ThreeWaySaveKind : uint32_t { Strategies = 1, Checkpoint = 2 };
// "strategies" or "checkpoint".
const char* save_kind_text(ThreeWaySaveKind kind);

inline constexpr std::array<uint8_t, 8> KV3WAY_MAGIC{'K', 'V', '3', 'W', 'A', 'Y', 0, 0};
inline constexpr uint32_t MAX_HEADER_BYTES = 16u << 20;
inline constexpr std::size_t FILE_BUFFER_BYTES = 4u << 20;

// Where a body writer puts its bytes (the buffered compressor).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult<void> write(std::span<const uint8_t> bytes) = 0;
  IoResult<void> write_u8(uint8_t v) { return write(std::span<const uint8_t>(&v, 1)); }
  IoResult<void> write_u32(uint32_t v);
  IoResult<void> write_u64(uint64_t v);
  IoResult<void> write_f32(float v);
  IoResult<void> write_f64(double v);
  IoResult<void> write_tag(std::string_view tag4);
};

// The decompressed body of an opened file.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Exactly bytes.size() bytes, or the stream's error ("failed to fill whole buffer"
  // when the data ends first, "incomplete frame" when the compressed stream does).
  virtual IoResult<void> read_exact(std::span<uint8_t> bytes) = 0;
  // Decompresses to the end of the frame, so that a cut or damaged tail (the frame's
  // checksum included) is found; data after the last section is not looked at.
  virtual IoResult<void> check_frame_end() = 0;
  IoResult<uint8_t> read_u8();
  IoResult<uint32_t> read_u32();
  IoResult<uint64_t> read_u64();
  IoResult<float> read_f32();
  IoResult<double> read_f64();
};

using BodyWriter = std::function<IoResult<void>(ByteSink&)>;

struct OpenedThreeWaySave {
  std::vector<std::string> lines;
  ThreeWaySaveKind kind = ThreeWaySaveKind::Strategies;
  std::unique_ptr<BodyReader> body;
};

// What a save's header records besides the tree: the spec the tree was made from,
// the seat names (empty: none) and the sampling of the solve.
struct SaveHeaderInput {
  const ThreeWaySolver& solver;
  const CommittedSpec& spec;
  std::span<const std::string> positions;
  std::optional<uint64_t> sampling_turn;
  std::optional<uint64_t> sampling_river;
  uint64_t sampling_seed = 1;
};

// The header lines of a file of the kind, or PositionsMismatch when positions are
// named and their count is not the tree's players.
SaveResult<std::vector<std::string>> save_header_lines(const SaveHeaderInput& in, ThreeWaySaveKind kind);

// Writes the container through the platform layer's file writer ("<path>.part" beside
// the file a link names, missing folders created, a special file at the path refused)
// and returns the size of the file.
IoResult<uint64_t> write_3way_file(const std::string& path, uint32_t version, ThreeWaySaveKind kind,
                                   std::span<const std::string> header_lines, const BodyWriter& body);

IoResult<OpenedThreeWaySave> open_3way_save(const std::string& path);
// The same over bytes in memory (fuzzing and tests).
IoResult<OpenedThreeWaySave> open_3way_bytes(std::string bytes);

// The four bytes of the tag, or "corrupt save: expected section \"TAG\"".
IoResult<void> expect_section(BodyReader& reader, std::string_view tag4);
// Reads n values into a new list (the length comes from the caller, never the file).
IoResult<void> read_f32_into(BodyReader& reader, std::span<float> out, std::vector<uint8_t>& scratch);
IoResult<void> read_i16_into(BodyReader& reader, std::span<int16_t> out, std::vector<uint8_t>& scratch);
IoResult<void> read_f64_into(BodyReader& reader, std::span<double> out, std::vector<uint8_t>& scratch);
IoResult<void> write_f32_array(ByteSink& sink, std::span<const float> values, std::vector<uint8_t>& scratch);
IoResult<void> write_i16_array(ByteSink& sink, std::span<const int16_t> values, std::vector<uint8_t>& scratch);
IoResult<void> write_f64_array(ByteSink& sink, std::span<const double> values, std::vector<uint8_t>& scratch);

// The rest of the first line "key value..." (not trimmed), or nothing.
std::optional<std::string> header_value(std::span<const std::string> lines, std::string_view key);
// The path with ".part" appended.
std::string part_path(const std::string& path);
// The tag as a quoted text with a zero byte shown as \0.
std::string quoted_tag(std::string_view tag4);
// The text with every control character replaced by "?": what a file says is
// never echoed into the protocol as it stands.
std::string sanitized(std::string_view text);
// "{path}: corrupt or truncated body ({error})".
std::string corrupt_body_error(const std::string& path, const IoError& e);

}  // namespace kv::mw

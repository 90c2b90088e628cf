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

#include "multiway/upi/session.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {

enum class IoErrorKind : uint8_t { InvalidData, UnexpectedEof, Other, System };

// The error value of the three-way file code; callers print the text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
};
template <class T>
using IoResult = std::expected<T, IoError>;
inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}
inline std::unexpected<IoError> invalid_data(std::string text) {
  return io_error(IoErrorKind::InvalidData, std::move(text));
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

// The header lines of the session's tree for a file of the kind, or "no tree:
// build_tree first" / "set_positions names {} seats for {} players".
std::expected<std::vector<std::string>, std::string> save_header_lines(const ThreeWaySession& session,
                                                                       ThreeWaySaveKind kind);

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

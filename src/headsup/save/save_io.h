// Byte sources and sinks of the heads-up save code: the file with its count of bytes
// left, bytes in memory, and zstd streams on either side.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "common/zstd_stream.h"
#include "headsup/save/save_header.h"

namespace kv {

// Where a reader takes its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly out.size() bytes, or an error (UnexpectedEof when the source ends first).
  virtual SaveResult<void> read_exact(std::span<uint8_t> out) = 0;
  // Up to out.size() bytes, at least one unless the source has ended (0).
  virtual SaveResult<std::size_t> read_up_to(std::span<uint8_t> out) = 0;
  // The bytes left when the size is known (a regular file, bytes in memory); nothing
  // when it is not (a zstd stream, a pipe).
  virtual std::optional<uint64_t> bytes_left() const = 0;
};

// Where a writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual SaveResult<void> write(std::span<const uint8_t> bytes) = 0;
};

// ---- sources ----

// A file opened for reading behind a 4 MiB buffer. The size is known when the path
// names a regular file.
class FileSource final : public ByteSource {
 public:
  // The open error of the file system ("{strerror} (os error {})").
  static SaveResult<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  SaveResult<void> read_exact(std::span<uint8_t> out) override;
  SaveResult<std::size_t> read_up_to(std::span<uint8_t> out) override;
  std::optional<uint64_t> bytes_left() const override;

 private:
  FileSource() = default;
  int fd_ = -1;
  bool size_known_ = false;
  uint64_t left_ = 0;
  // Left uninitialised: a load of a small file touches only the bytes it reads.
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Bytes in memory (tests and fuzzing); the size is known.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  SaveResult<void> read_exact(std::span<uint8_t> out) override;
  SaveResult<std::size_t> read_up_to(std::span<uint8_t> out) override;
  std::optional<uint64_t> bytes_left() const override { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The zstd stream decoder over another source, behind a 4 MiB buffer; the size is
// unknown. It never produces more than `limit` bytes in all: asking for more gives
// the out-of-memory error, so a small stream cannot expand past what the machine
// can hold.
class ZstdSource final : public ByteSource {
 public:
  ZstdSource(ByteSource& inner, uint64_t limit);
  SaveResult<void> read_exact(std::span<uint8_t> out) override;
  SaveResult<std::size_t> read_up_to(std::span<uint8_t> out) override;
  std::optional<uint64_t> bytes_left() const override { return std::nullopt; }
  // From the next byte read on the stream may deliver at most `bytes` more; decoding
  // past that is refused with OVERSIZED_BODY_TEXT.
  void cap_rest(uint64_t bytes);
  // Decodes the rest of the frame, dropping its bytes, so that a cut or damaged end
  // (its checksum) is found: the decoder's error, or UnexpectedEof for a cut. The number
  // of decoded bytes that were left unread, and whether compressed bytes follow the
  // frame's end in what was taken from the inner source.
  struct FrameRest {
    uint64_t unread = 0;
    bool input_after = false;
  };
  SaveResult<FrameRest> finish_frame();

 private:
  SaveResult<std::size_t> fill();
  uint64_t limit_;
  uint64_t cap_ = UINT64_MAX;  // on produced_, from cap_rest
  uint64_t produced_ = 0;
  ZstdStreamDecoder decoder_;
  std::span<const uint8_t> piece_;  // the decoded bytes not yet read
};

// The most bytes a zstd body may expand to: what the machine can still allocate, or
// all of memory's address range when that cannot be read.
uint64_t decompression_limit();

// ---- sinks ----

// The zstd stream encoder at level 1 with min(logical processors, 4) worker threads,
// behind a 4 MiB buffer, writing its frame into another sink.
class ZstdSink final : public ByteSink {
 public:
  static SaveResult<std::unique_ptr<ZstdSink>> open(ByteSink& inner);
  SaveResult<void> write(std::span<const uint8_t> bytes) override;
  // Empties the buffer and ends the stream.
  SaveResult<void> finish();

 private:
  ZstdSink() = default;
  std::unique_ptr<ZstdStreamEncoder> encoder_;
  std::vector<uint8_t> buffer_;
};

}  // namespace kv

// Byte sources and sinks of the heads-up save code: the file with its count of bytes
// left, bytes in memory, and zstd streams on either side; little-endian helpers.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// ---- little-endian encoding ----

template <class T>
inline void put_le(std::vector<uint8_t>& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  uint8_t b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));  // x86-64 is little-endian
  out.insert(out.end(), b, b + sizeof(T));
}
template <class T>
inline T get_le(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <class T>
SaveResult<T> read_le(ByteSource& in) {
  uint8_t b[sizeof(T)];
  if (auto r = in.read_exact(b); !r) return std::unexpected(std::move(r.error()));
  return get_le<T>(b);
}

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
  ~ZstdSource() override;
  SaveResult<void> read_exact(std::span<uint8_t> out) override;
  SaveResult<std::size_t> read_up_to(std::span<uint8_t> out) override;
  std::optional<uint64_t> bytes_left() const override { return std::nullopt; }
  // From the next byte read on the stream may deliver at most `bytes` more; decoding
  // past that is refused with OVERSIZED_BODY_TEXT.
  void cap_rest(uint64_t bytes);
  // Decodes the rest of the frame, dropping its bytes, so that a cut or damaged end
  // (its checksum) is found: the decoder's error, or UnexpectedEof for a cut.
  SaveResult<void> finish_frame();

 private:
  SaveResult<std::size_t> fill();
  ByteSource& inner_;
  uint64_t limit_;
  uint64_t cap_ = UINT64_MAX;  // on produced_, from cap_rest
  uint64_t produced_ = 0;
  void* dctx_ = nullptr;
  std::vector<uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool inner_done_ = false;
  bool frame_done_ = true;  // no frame begun yet, or the last one ended
  // Left uninitialised, as FileSource's buffer.
  std::unique_ptr<uint8_t[]> out_;
  std::size_t out_pos_ = 0;
  std::size_t out_end_ = 0;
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
  ~ZstdSink() override;
  SaveResult<void> write(std::span<const uint8_t> bytes) override;
  // Empties the buffer and ends the stream.
  SaveResult<void> finish();

 private:
  explicit ZstdSink(ByteSink& inner) : inner_(inner) {}
  SaveResult<void> compress(std::span<const uint8_t> bytes, bool end);
  ByteSink& inner_;
  void* cctx_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> stage_;
};

}  // namespace kv

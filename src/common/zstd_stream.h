// zstd on either side of a file: a streaming encoder that hands its output to a
// writer, a streaming decoder that pulls compressed bytes from a reader, and one-shot
// compression and decompression of a single frame. Each caller keeps its own
// buffering and error texts; these own the zstd contexts, the staging buffers and the
// frame bookkeeping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/file_error.h"

namespace kv {

class ZstdStreamEncoder {
 public:
  struct Settings {
    int level = 1;
    bool checksum = true;  // the frame carries a checksum of its content
    int workers = 0;       // compression threads (0: the calling thread)
    // false: a library that refuses worker threads compresses on the calling thread.
    bool workers_required = true;
    std::size_t stage_bytes = 0;  // output staged per write to the sink (0: zstd's own size)
    const char* create_error = "cannot create the zstd encoder";  // when no context can be made
  };
  // Takes each piece of compressed output.
  using Push = std::function<FileResult<void>(std::span<const uint8_t>)>;

  // The encoder, or an error of kind Other: the settings' create_error, or zstd's
  // name of a refused setting.
  static FileResult<std::unique_ptr<ZstdStreamEncoder>> open(const Settings& settings, Push push);
  ~ZstdStreamEncoder();
  ZstdStreamEncoder(const ZstdStreamEncoder&) = delete;
  ZstdStreamEncoder& operator=(const ZstdStreamEncoder&) = delete;

  // Compresses all of the bytes, pushing whatever output comes; with `end` the frame
  // is then closed and all of it pushed. zstd's errors are of kind Other.
  FileResult<void> compress(std::span<const uint8_t> bytes, bool end);

 private:
  explicit ZstdStreamEncoder(Push push) : push_(std::move(push)) {}
  Push push_;
  void* cctx_ = nullptr;
  std::vector<uint8_t> stage_;
};

class ZstdStreamDecoder {
 public:
  struct Settings {
    std::size_t in_bytes = 0;          // compressed bytes asked of the source at once (0: zstd's own size)
    std::size_t out_bytes = 4u << 20;  // the most decoded bytes one piece holds
    // true: the stream is one frame, which must be there; it ends with that frame and
    // nothing after it is read. false: frames follow each other, and the compressed
    // bytes may end before the first or between two.
    bool one_frame = false;
    const char* incomplete_text = "incomplete zstd frame";  // the compressed bytes end inside a frame
    FileErrorKind error_kind = FileErrorKind::Other;        // of zstd's own decoding errors
  };
  // Fills up to all of the span with compressed bytes; 0 at their end.
  using Pull = std::function<FileResult<std::size_t>(std::span<uint8_t>)>;

  ZstdStreamDecoder(const Settings& settings, Pull pull);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  // False when zstd could not make a context: the caller reports its own error.
  bool ready() const { return dctx_ != nullptr; }
  // The next decoded bytes, valid until the next call; empty at the end of the stream.
  // Errors: the source's own, UnexpectedEof with incomplete_text, or zstd's name of
  // what is wrong with the bytes (of the settings' error_kind).
  FileResult<std::span<const uint8_t>> next();
  // The last frame begun has ended (or, with several frames allowed, none has begun).
  bool frame_done() const { return frame_done_; }
  // Compressed bytes were taken from the source but not yet decoded (after a frame's
  // end: whatever follows it).
  bool input_left() const { return in_pos_ < in_end_; }

 private:
  Settings settings_;
  Pull pull_;
  void* dctx_ = nullptr;
  std::vector<uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool source_done_ = false;
  bool frame_done_ = true;
  // Left uninitialised: a small stream touches only the bytes it decodes.
  std::unique_ptr<uint8_t[]> out_;
};

// One frame of `raw` at the level with a fresh context. OutOfMemory with oom_text when
// the output or the context cannot be had; zstd's errors are of kind Other.
FileResult<std::vector<uint8_t>> zstd_compress_frame(std::span<const uint8_t> raw, int level, const char* oom_text);

// Decodes the frame into `out` with a fresh context and returns the decoded size (an
// error of kind Other when the frame does not fit or is damaged). OutOfMemory with
// oom_text when no context can be had.
FileResult<std::size_t> zstd_decompress_frame(std::span<const uint8_t> frame, std::span<uint8_t> out,
                                              const char* oom_text);

}  // namespace kv

// zstd on either side of a file.
#include "common/zstd_stream.h"

#include <zstd.h>

#include <new>
#include <utility>

namespace kv {

namespace {

// Wraps libzstd for streamed and one-shot compression. ZstdStreamEncoder::compress feeds bytes
// through one compression context and passes each filled staging buffer to the caller's Push.
// ZstdStreamDecoder::next pulls compressed bytes into in_, keeping in_pos_ and in_end_ between
// calls. It returns at most out_bytes of decoded output at a time and tracks with frame_done_
// whether the input may end there. The one-frame functions make and free a fresh context on each
// call. This helper turns a zstd error code into a FileError carrying zstd's own error name.
std::unexpected<FileError> zstd_failure(FileErrorKind kind, std::size_t rc) {
  return file_error(kind, ZSTD_getErrorName(rc));
}

}  // namespace

// ---- ZstdStreamEncoder ----

FileResult<std::unique_ptr<ZstdStreamEncoder>> ZstdStreamEncoder::open(const Settings& settings, Push push) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<ZstdStreamEncoder> enc(new ZstdStreamEncoder(std::move(push)));
  auto* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return file_error(FileErrorKind::Other, settings.create_error);
  enc->cctx_ = cctx;
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, settings.level}, std::pair{ZSTD_c_checksumFlag, settings.checksum ? 1 : 0},
        std::pair{ZSTD_c_nbWorkers, settings.workers}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx, param, value);
    // A refused worker count can be ignored, and compression then stays on the calling thread. A
    // refused level or checksum flag always fails.
    if (ZSTD_isError(rc) && (param != ZSTD_c_nbWorkers || settings.workers_required))
      return zstd_failure(FileErrorKind::Other, rc);
  }
  enc->stage_.resize(settings.stage_bytes != 0 ? settings.stage_bytes : ZSTD_CStreamOutSize());
  return enc;
}

ZstdStreamEncoder::~ZstdStreamEncoder() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

FileResult<void> ZstdStreamEncoder::compress(std::span<const uint8_t> bytes, bool end) {
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{stage_.data(), stage_.size(), 0};
    // With end, zstd flushes and closes the frame. Otherwise it may keep some input buffered
    // inside the context until a later call.
    const std::size_t rc = ZSTD_compressStream2(cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return zstd_failure(FileErrorKind::Other, rc);
    if (out.pos > 0) {
      if (auto r = push_(std::span<const uint8_t>(stage_.data(), out.pos)); !r) return r;
    }
    // With end, rc 0 means the whole frame has been written out. Without end, the loop stops as
    // soon as all of the input is consumed.
    if (end ? rc == 0 : in.pos == in.size) return {};
  }
}

// ---- ZstdStreamDecoder ----

ZstdStreamDecoder::ZstdStreamDecoder(const Settings& settings, Pull pull)
    : settings_(settings), pull_(std::move(pull)), frame_done_(!settings.one_frame) {
  // The context may be null. ready() reports this, and next() must not be called then.
  dctx_ = ZSTD_createDCtx();
  in_.resize(settings.in_bytes != 0 ? settings.in_bytes : ZSTD_DStreamInSize());
  out_ = std::make_unique_for_overwrite<uint8_t[]>(settings.out_bytes);
}

ZstdStreamDecoder::~ZstdStreamDecoder() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

FileResult<std::span<const uint8_t>> ZstdStreamDecoder::next() {
  auto* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  for (;;) {
    // A single-frame stream ends with its frame; what follows is not read.
    if (settings_.one_frame && frame_done_) return std::span<const uint8_t>();
    if (in_pos_ == in_end_ && !source_done_) {
      auto n = pull_(in_);
      if (!n) return std::unexpected(std::move(n.error()));
      // A pull that returns 0 marks the source as finished. No further pulls are made after that.
      source_done_ = *n == 0;
      in_pos_ = 0;
      in_end_ = *n;
    }
    if (in_pos_ == in_end_ && source_done_) {
      // The compressed bytes are gone: fine between frames, early inside one.
      if (!frame_done_) return file_error(FileErrorKind::UnexpectedEof, settings_.incomplete_text);
      return std::span<const uint8_t>();
    }
    // Only the bytes from in_pos_ up to in_end_ are valid, so the buffer size given to zstd is
    // in_end_.
    ZSTD_inBuffer in{in_.data(), in_end_, in_pos_};
    ZSTD_outBuffer out{out_.get(), settings_.out_bytes, 0};
    const std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return zstd_failure(settings_.error_kind, rc);
    // rc 0 marks the end of a frame. For a one-frame stream, the next call returns end without
    // reading further.
    frame_done_ = rc == 0;
    // When a call produced no output, for example because it only consumed a frame header, the
    // loop runs again.
    if (out.pos > 0) return std::span<const uint8_t>(out_.get(), out.pos);
  }
}

// ---- one frame ----

FileResult<std::vector<uint8_t>> zstd_compress_frame(std::span<const uint8_t> raw, int level, const char* oom_text) {
  std::vector<uint8_t> out;
  try {
    // compressBound is the worst-case size, so the single call cannot run out of output space.
    out.resize(ZSTD_compressBound(raw.size()));
  } catch (const std::bad_alloc&) {
    return file_error(FileErrorKind::OutOfMemory, oom_text);
  }
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) return file_error(FileErrorKind::OutOfMemory, oom_text);
  const std::size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), raw.data(), raw.size(), level);
  ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(n)) return zstd_failure(FileErrorKind::Other, n);
  // This shrinks the buffer to the size actually written.
  out.resize(n);
  return out;
}

FileResult<std::size_t> zstd_decompress_frame(std::span<const uint8_t> frame, std::span<uint8_t> out,
                                              const char* oom_text) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) return file_error(FileErrorKind::OutOfMemory, oom_text);
  // The dummy byte keeps the destination pointer valid when out is empty. A frame with no content
  // then still decodes to size 0.
  uint8_t dummy = 0;
  const std::size_t n =
      ZSTD_decompressDCtx(ctx, out.empty() ? &dummy : out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(ctx);
  if (ZSTD_isError(n)) return zstd_failure(FileErrorKind::Other, n);
  return n;
}

}  // namespace kv

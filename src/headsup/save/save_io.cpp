// Byte sources and sinks of the heads-up save code.
#include "headsup/save/save_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/platform.h"

namespace kv {

namespace {

constexpr std::size_t READ_BUFFER_BYTES = std::size_t{4} << 20;
constexpr std::size_t ZSTD_BUFFER_BYTES = std::size_t{4} << 20;

SaveError short_read() { return SaveError{SaveErrorKind::UnexpectedEof, SHORT_READ_TEXT}; }

}  // namespace

// ---- FileSource ----

SaveResult<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return save_error(SaveErrorKind::Other, platform::os_error_text(ENOENT));
  // O_NONBLOCK: a FIFO without a writer reads as empty instead of blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return save_error(SaveErrorKind::Other, platform::os_error_text(errno));
  std::unique_ptr<FileSource> src(new FileSource());
  src->fd_ = fd;
  struct stat st;
  // The size is known for a regular file named by a path that is no symbolic link.
  struct stat link;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lstat(path.c_str(), &link) == 0 && S_ISREG(link.st_mode)) {
    src->size_known_ = true;
    src->left_ = static_cast<uint64_t>(st.st_size);
  }
  src->buffer_ = std::make_unique_for_overwrite<uint8_t[]>(READ_BUFFER_BYTES);
  return src;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> FileSource::bytes_left() const {
  if (!size_known_) return std::nullopt;
  return left_;
}

SaveResult<std::size_t> FileSource::read_up_to(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    const bool direct = out.size() >= READ_BUFFER_BYTES;
    uint8_t* dst = direct ? out.data() : buffer_.get();
    const std::size_t cap = direct ? out.size() : READ_BUFFER_BYTES;
    ssize_t n;
    do {
      n = ::read(fd_, dst, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return save_error(SaveErrorKind::Other, platform::os_error_text(errno));
    if (n == 0) return std::size_t{0};
    if (direct) {
      left_ -= std::min<uint64_t>(left_, static_cast<uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t take = std::min(end_ - pos_, out.size());
  std::memcpy(out.data(), buffer_.get() + pos_, take);
  pos_ += take;
  left_ -= std::min<uint64_t>(left_, take);
  return take;
}

SaveResult<void> FileSource::read_exact(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_up_to(out.subspan(done));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(short_read());
    done += *n;
  }
  return {};
}

// ---- MemorySource ----

SaveResult<void> MemorySource::read_exact(std::span<uint8_t> out) {
  if (out.size() > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return std::unexpected(short_read());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

SaveResult<std::size_t> MemorySource::read_up_to(std::span<uint8_t> out) {
  const std::size_t take = std::min(out.size(), bytes_.size() - pos_);
  if (take > 0) std::memcpy(out.data(), bytes_.data() + pos_, take);
  pos_ += take;
  return take;
}

// ---- ZstdSource ----

uint64_t decompression_limit() {
  if (auto avail = platform::available_memory_bytes()) return *avail;
  return UINT64_MAX;
}

ZstdSource::ZstdSource(ByteSource& inner, uint64_t limit) : inner_(inner), limit_(limit) {
  dctx_ = ZSTD_createDCtx();
  in_.resize(ZSTD_DStreamInSize());
  out_ = std::make_unique_for_overwrite<uint8_t[]>(ZSTD_BUFFER_BYTES);
}

ZstdSource::~ZstdSource() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

// Decodes more bytes into out_; 0 at the end of the stream.
SaveResult<std::size_t> ZstdSource::fill() {
  if (dctx_ == nullptr) return save_out_of_memory();
  auto* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  out_pos_ = 0;
  out_end_ = 0;
  for (;;) {
    if (in_pos_ == in_end_ && !inner_done_) {
      auto n = inner_.read_up_to(in_);
      if (!n) return std::unexpected(std::move(n.error()));
      inner_done_ = *n == 0;
      in_pos_ = 0;
      in_end_ = *n;
    }
    if (in_pos_ == in_end_ && inner_done_) {
      // The compressed bytes are gone: fine between frames, early inside one.
      if (!frame_done_) return save_error(SaveErrorKind::UnexpectedEof, "incomplete zstd frame");
      return std::size_t{0};
    }
    ZSTD_inBuffer in{in_.data(), in_end_, in_pos_};
    ZSTD_outBuffer out{out_.get(), ZSTD_BUFFER_BYTES, 0};
    const std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return save_error(SaveErrorKind::Other, ZSTD_getErrorName(rc));
    frame_done_ = rc == 0;
    if (out.pos > 0) {
      if (out.pos > cap_ - std::min(cap_, produced_)) return invalid_save(OVERSIZED_BODY_TEXT);
      if (out.pos > limit_ - produced_) return save_out_of_memory();
      produced_ += out.pos;
      out_end_ = out.pos;
      return out.pos;
    }
  }
}

void ZstdSource::cap_rest(uint64_t bytes) {
  // produced_ counts the bytes decoded ahead into out_ as well.
  const uint64_t read = produced_ - (out_end_ - out_pos_);
  cap_ = bytes > UINT64_MAX - read ? UINT64_MAX : read + bytes;
}

SaveResult<void> ZstdSource::finish_frame() {
  // Bytes after the frame's end are not looked at.
  out_pos_ = out_end_;
  while (!frame_done_) {
    auto n = fill();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    out_pos_ = out_end_;
  }
  return {};
}

SaveResult<std::size_t> ZstdSource::read_up_to(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (out_pos_ == out_end_) {
    auto n = fill();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::size_t{0};
  }
  const std::size_t take = std::min(out_end_ - out_pos_, out.size());
  std::memcpy(out.data(), out_.get() + out_pos_, take);
  out_pos_ += take;
  return take;
}

SaveResult<void> ZstdSource::read_exact(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (out_pos_ == out_end_) {
      auto n = fill();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return std::unexpected(short_read());
    }
    const std::size_t take = std::min(out_end_ - out_pos_, out.size() - done);
    std::memcpy(out.data() + done, out_.get() + out_pos_, take);
    out_pos_ += take;
    done += take;
  }
  return {};
}

// ---- ZstdSink ----

SaveResult<std::unique_ptr<ZstdSink>> ZstdSink::open(ByteSink& inner) {
  std::unique_ptr<ZstdSink> sink(new ZstdSink(inner));
  auto* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return save_error(SaveErrorKind::Other, "cannot create the zstd encoder");
  sink->cctx_ = cctx;
  const int workers = static_cast<int>(std::min<uint32_t>(platform::logical_processor_count(), 4));
  // The frame carries a checksum of its content, so a damaged body is refused rather
  // than loaded with wrong values.
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 1}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_nbWorkers, workers}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(rc)) return save_error(SaveErrorKind::Other, ZSTD_getErrorName(rc));
  }
  sink->buffer_.reserve(ZSTD_BUFFER_BYTES);
  sink->stage_.resize(ZSTD_CStreamOutSize());
  return sink;
}

ZstdSink::~ZstdSink() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

SaveResult<void> ZstdSink::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t room = ZSTD_BUFFER_BYTES - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() == ZSTD_BUFFER_BYTES) {
      if (auto r = compress(buffer_, false); !r) return r;
      buffer_.clear();
    }
  }
  return {};
}

SaveResult<void> ZstdSink::finish() {
  if (auto r = compress(buffer_, true); !r) return r;
  buffer_.clear();
  return {};
}

SaveResult<void> ZstdSink::compress(std::span<const uint8_t> bytes, bool end) {
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{stage_.data(), stage_.size(), 0};
    const std::size_t rc = ZSTD_compressStream2(cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return save_error(SaveErrorKind::Other, ZSTD_getErrorName(rc));
    if (out.pos > 0) {
      if (auto r = inner_.write(std::span<const uint8_t>(stage_.data(), out.pos)); !r) return r;
    }
    if (end ? rc == 0 : in.pos == in.size) return {};
  }
}

}  // namespace kv

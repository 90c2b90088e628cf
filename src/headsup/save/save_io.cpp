// Byte sources and sinks of the heads-up save code.
#include "headsup/save/save_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/platform.h"

namespace kv {

namespace {

// 4 MiB, which is 4,194,304 bytes.
constexpr std::size_t READ_BUFFER_BYTES = std::size_t{4} << 20;
// Sizes both the decoder's output pieces and ZstdSink's input buffer.
constexpr std::size_t ZSTD_BUFFER_BYTES = std::size_t{4} << 20;

}  // namespace

// ---- FileSource ----

SaveResult<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  // c_str would cut the path at the NUL, so such a path is refused with the not-found text.
  if (path.find('\0') != std::string::npos) return save_error(SaveErrorKind::Other, platform::os_error_text(ENOENT));
  // O_NONBLOCK: a FIFO without a writer reads as empty instead of blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return save_error(SaveErrorKind::Other, platform::os_error_text(errno));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FileSource> src(new FileSource());
  src->fd_ = fd;
  struct stat st;
  // The size is known for a regular file named by a path that is no symbolic link.
  struct stat link;
  // Otherwise size_known_ stays false and left_ stays 0, so bytes_left gives nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lstat(path.c_str(), &link) == 0 && S_ISREG(link.st_mode)) {
    src->size_known_ = true;
    src->left_ = static_cast<uint64_t>(st.st_size);
  }
  src->buffer_ = std::make_unique_for_overwrite<uint8_t[]>(READ_BUFFER_BYTES);
  return src;
}

FileSource::~FileSource() {
  // open sets the descriptor before returning, so a default -1 appears only if construction
  // stopped before that.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> FileSource::bytes_left() const {
  if (!size_known_) return std::nullopt;
  return left_;
}

// The buffer refills only when it is empty. A small request then reads up to 4 MiB and serves the
// rest of that from memory on later calls.
SaveResult<std::size_t> FileSource::read_up_to(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    const bool direct = out.size() >= READ_BUFFER_BYTES;
    uint8_t* dst = direct ? out.data() : buffer_.get();
    const std::size_t cap = direct ? out.size() : READ_BUFFER_BYTES;
    ssize_t n;
    // A read interrupted by a signal is retried rather than reported.
    do {
      n = ::read(fd_, dst, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return save_error(SaveErrorKind::Other, platform::os_error_text(errno));
    // End of file reaches read_exact as 0, which it turns into the short-read error.
    if (n == 0) return std::size_t{0};
    if (direct) {
      // The clamp keeps left_ at 0 instead of wrapping when more bytes arrive than were counted at
      // open. With the size unknown it stays 0.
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

// Partial reads are joined until out is full; the bytes already copied stay in out on error.
SaveResult<void> FileSource::read_exact(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_up_to(out.subspan(done));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return short_read_error();
    done += *n;
  }
  return {};
}

// ---- MemorySource ----

SaveResult<void> MemorySource::read_exact(std::span<uint8_t> out) {
  // Compared against the bytes remaining, so pos_ + size cannot overflow. On a short read pos_
  // jumps to the end, and later reads see the source as ended.
  if (out.size() > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return short_read_error();
  }
  // The copy is skipped for an empty span, whose data pointer may be null.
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
  // When available memory cannot be read, nothing bounds the expansion.
  if (auto avail = platform::available_memory_bytes()) return *avail;
  return UINT64_MAX;
}

// The decoder pulls compressed input through inner's read_up_to, captured by reference, so inner
// must outlive this source.
ZstdSource::ZstdSource(ByteSource& inner, uint64_t limit)
    : limit_(limit),
      decoder_({.out_bytes = ZSTD_BUFFER_BYTES}, [&inner](std::span<uint8_t> in) { return inner.read_up_to(in); }) {}

// Decodes more bytes into piece_; 0 at the end of the stream.
SaveResult<std::size_t> ZstdSource::fill() {
  // A decoder that is not ready is reported as out of memory.
  if (!decoder_.ready()) return save_out_of_memory();
  // Cleared first, so an error or the end of the stream leaves no earlier bytes to be read again.
  piece_ = {};
  auto piece = decoder_.next();
  if (!piece) return std::unexpected(std::move(piece.error()));
  const std::size_t n = piece->size();
  if (n > 0) {
    // The room left under the cap; the min keeps it at 0 once produced_ reaches cap_. For example,
    // cap 100 and produced 90 leave room for 10, so a 16-byte piece is refused.
    if (n > cap_ - std::min(cap_, produced_)) return invalid_save(OVERSIZED_BODY_TEXT);
    // Every addition is checked here, so produced_ never exceeds limit_ and the subtraction cannot
    // wrap.
    if (n > limit_ - produced_) return save_out_of_memory();
    produced_ += n;
    piece_ = *piece;
  }
  return n;
}

void ZstdSource::cap_rest(uint64_t bytes) {
  // produced_ counts the bytes decoded ahead into piece_ as well.
  const uint64_t read = produced_ - piece_.size();
  // The sum saturates at UINT64_MAX instead of wrapping.
  cap_ = bytes > UINT64_MAX - read ? UINT64_MAX : read + bytes;
}

SaveResult<ZstdSource::FrameRest> ZstdSource::finish_frame() {
  FrameRest rest;
  rest.unread = piece_.size();
  piece_ = {};
  // fill still applies the cap and the limit, so a tail longer than allowed fails here instead of
  // being dropped unseen.
  while (!decoder_.frame_done()) {
    auto n = fill();
    if (!n) return std::unexpected(std::move(n.error()));
    // A zero-size piece ends the loop.
    if (*n == 0) break;
    rest.unread += *n;
    piece_ = {};
  }
  rest.input_after = decoder_.input_left();
  return rest;
}

// Each call does at most one fill and returns 0 at the end of the stream.
SaveResult<std::size_t> ZstdSource::read_up_to(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (piece_.empty()) {
    auto n = fill();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::size_t{0};
  }
  const std::size_t take = std::min(piece_.size(), out.size());
  std::memcpy(out.data(), piece_.data(), take);
  piece_ = piece_.subspan(take);
  return take;
}

SaveResult<void> ZstdSource::read_exact(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (piece_.empty()) {
      auto n = fill();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return short_read_error();
    }
    const std::size_t take = std::min(piece_.size(), out.size() - done);
    std::memcpy(out.data() + done, piece_.data(), take);
    piece_ = piece_.subspan(take);
    done += take;
  }
  return {};
}

// ---- ZstdSink ----

SaveResult<std::unique_ptr<ZstdSink>> ZstdSink::open(ByteSink& inner) {
  std::unique_ptr<ZstdSink> sink(new ZstdSink());
  // The worker count is min(logical processors, 4).
  const int workers = static_cast<int>(std::min<uint32_t>(platform::logical_processor_count(), 4));
  // The frame carries a checksum of its content, so a damaged body is refused rather
  // than loaded with wrong values.
  auto encoder = ZstdStreamEncoder::open({.level = 1, .checksum = true, .workers = workers},
                                         [&inner](std::span<const uint8_t> bytes) { return inner.write(bytes); });
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  sink->encoder_ = std::move(*encoder);
  // Reserved once: take never exceeds room, so the buffer never grows past 4 MiB and never
  // reallocates.
  sink->buffer_.reserve(ZSTD_BUFFER_BYTES);
  return sink;
}

// Each full 4 MiB chunk is compressed without ending the frame. For example, a 5 MiB write into an
// empty buffer compresses 4 MiB and keeps 1 MiB buffered.
SaveResult<void> ZstdSink::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t room = ZSTD_BUFFER_BYTES - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() == ZSTD_BUFFER_BYTES) {
      if (auto r = encoder_->compress(buffer_, false); !r) return r;
      buffer_.clear();
    }
  }
  return {};
}

SaveResult<void> ZstdSink::finish() {
  // The final call goes out even with an empty buffer, because the end flag is what closes the
  // frame.
  if (auto r = encoder_->compress(buffer_, true); !r) return r;
  buffer_.clear();
  return {};
}

}  // namespace kv

/*
 * Writes and opens the three-way save container. The container is an 8-byte magic, then
 * little-endian u32 version, kind and header length, then newline-separated header text, then a
 * body that is one zstd frame. On writing, write_3way_file puts the fixed head into a buffered
 * FileOut over the platform's replacing file. The caller's body writer then fills a
 * CompressingSink whose compressed output flows back into the same FileOut, and the file is
 * committed only after the frame is finished and flushed. On reading, a FileSource or MemorySource
 * feeds open_source, which checks the head, splits the header into lines and hands the remaining
 * bytes to a ZstdBodyReader. The rest are little-endian and array helpers for ByteSink and
 * BodyReader, plus lookups in header lines.
 */
#include "multiway/save/container.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/le_bytes.h"
#include "common/platform.h"
#include "common/schedule.h"
#include "common/text.h"
#include "common/zstd_stream.h"
#include "multiway/save/spec_identity.h"
#include "multiway/solver/solver.h"

namespace kv::mw {
namespace {

// Turns an errno value into an io error whose text is the system's description.
std::unexpected<IoError> system_error(int err) { return io_error(IoErrorKind::System, std::strerror(err)); }

// The io error of a failed write: the system's description for the file's own calls,
// the writer's line for a refusal, a rename or a folder's sync or creation.
std::unexpected<IoError> write_failure(const platform::WriteFailure& f) {
  using Kind = platform::WriteFailure::Kind;
  // Renames and syncs keep the failure's own text(), while the file's other system calls give only
  // the bare system description.
  if (f.kind == Kind::PartNotRegular)
    return io_error(IoErrorKind::System, f.path + " exists and is not a regular file");
  if (f.kind == Kind::System && f.step != platform::FileCall::Rename && f.step != platform::FileCall::SyncFolder &&
      f.step != platform::FileCall::SyncFile)
    return system_error(f.error);
  return io_error(IoErrorKind::System, f.text());
}

// A file written by the platform layer's one writer through a 4 MiB buffer.
class FileOut {
 public:
  // Must succeed before any write or commit, since file_ stays empty until then. Missing parent
  // folders are created. The buffer is reserved once, so appends up to 4 MiB never reallocate.
  IoResult<void> open(const std::string& path) {
    auto created = platform::ReplacingFile::create(path, platform::ParentFolders::Create);
    if (!created) return write_failure(created.error());
    file_.emplace(std::move(*created));
    buf_.reserve(FILE_BUFFER_BYTES);
    return {};
  }
  IoResult<void> write(std::span<const uint8_t> b) {
    // Example with 3 MiB already buffered: a 2 MiB write flushes the 3 MiB and then buffers the 2
    // MiB; a 5 MiB write flushes and goes straight to the file; a 1 MiB write only appends.
    if (buf_.size() + b.size() > FILE_BUFFER_BYTES) {
      if (auto r = flush(); !r) return r;
      if (b.size() >= FILE_BUFFER_BYTES) return write_through(b);
    }
    buf_.insert(buf_.end(), b.begin(), b.end());
    return {};
  }
  IoResult<void> flush() {
    // The buffer is cleared even when the write fails. An empty buffer is still handed to the
    // file.
    auto r = write_through(buf_);
    buf_.clear();
    return r;
  }
  // Syncs the file, moves it over the path and syncs the folder.
  IoResult<void> commit() {
    if (auto r = file_->commit(); !r) return write_failure(r.error());
    return {};
  }

 private:
  IoResult<void> write_through(std::span<const uint8_t> b) {
    if (auto r = file_->write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); !r)
      return write_failure(r.error());
    return {};
  }
  std::optional<platform::ReplacingFile> file_;
  std::vector<uint8_t> buf_;
};

// The zstd compressor behind a 4 MiB input buffer, writing into the file.
class CompressingSink final : public ByteSink {
 public:
  explicit CompressingSink(FileOut& out) : out_(out) {}
  IoResult<void> init() {
    // From one to four compression workers, taken from the logical processor count.
    const uint32_t cpus = std::clamp<uint32_t>(platform::logical_processor_count(), 1, 4);
    // A library built without threads refuses workers; it then compresses alone.
    auto encoder = ZstdStreamEncoder::open({.level = 1,
                                            .checksum = true,
                                            .workers = static_cast<int>(cpus),
                                            .workers_required = false,
                                            .stage_bytes = 32768,
                                            .create_error = "cannot create the zstd compressor"},
                                           [this](std::span<const uint8_t> b) { return out_.write(b); });
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    encoder_ = std::move(*encoder);
    in_.reserve(FILE_BUFFER_BYTES);
    return {};
  }
  IoResult<void> write(std::span<const uint8_t> b) override {
    // Same buffering rule as FileOut::write, except that overflow goes to the compressor instead
    // of the file.
    if (in_.size() + b.size() > FILE_BUFFER_BYTES) {
      if (auto r = push(false); !r) return r;
      if (b.size() >= FILE_BUFFER_BYTES) return encoder_->compress(b, false);
    }
    in_.insert(in_.end(), b.begin(), b.end());
    return {};
  }
  // Compresses what is left with the end flag set, which ends the frame. write_3way_file calls it
  // before flushing the file.
  IoResult<void> finish() { return push(true); }

 private:
  IoResult<void> push(bool end) {
    auto r = encoder_->compress(in_, end);
    in_.clear();
    return r;
  }
  FileOut& out_;
  std::unique_ptr<ZstdStreamEncoder> encoder_;
  std::vector<uint8_t> in_;
};

// Raw bytes of the file (or of a buffer) after the header text.
class RawSource {
 public:
  virtual ~RawSource() = default;
  // Up to n bytes; 0 at the end. A read error is returned as such.
  virtual IoResult<std::size_t> read_some(uint8_t* p, std::size_t n) = 0;
  // Exactly n bytes, "failed to fill whole buffer" at the end.
  IoResult<void> read_exact(uint8_t* p, std::size_t n) {
    // Loops because read_some may return fewer bytes than asked; a zero return before n bytes
    // arrive is a short read.
    while (n) {
      auto got = read_some(p, n);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return short_read_error();
      p += *got;
      n -= *got;
    }
    return {};
  }
};

class FileSource final : public RawSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f), buf_(FILE_BUFFER_BYTES) {}
  ~FileSource() override { std::fclose(f_); }
  IoResult<std::size_t> read_some(uint8_t* p, std::size_t n) override {
    // Once the buffered bytes are used up, one fread refills up to 4 MiB. A zero count with the
    // stream's error flag set is an error (EIO when errno is 0); otherwise it means end of file.
    if (pos_ == len_) {
      pos_ = 0;
      len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
      if (len_ == 0 && std::ferror(f_)) return system_error(errno ? errno : EIO);
      if (len_ == 0) return 0;
    }
    // Returns only what is buffered, so a request that spans a refill comes back short and
    // read_exact asks again.
    const std::size_t k = std::min(n, len_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::FILE* f_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

class MemorySource final : public RawSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read_some(uint8_t* p, std::size_t n) override {
    // At the end k is 0, which read_exact takes as end of input.
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(p, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// The zstd decompressor over the raw source, with a 4 MiB output buffer. The body is
// one frame; bytes after it are not read.
class ZstdBodyReader final : public BodyReader {
 public:
  // Input is pulled from the raw source 128 KiB at a time and decoded into a 4 MiB output. The
  // decoder's callback reads through src_, which works because src_ is declared, and so built,
  // before decoder_.
  explicit ZstdBodyReader(std::unique_ptr<RawSource> src)
      : src_(std::move(src)),
        decoder_({.in_bytes = 1 << 17,
                  .out_bytes = FILE_BUFFER_BYTES,
                  .one_frame = true,
                  .incomplete_text = "incomplete frame",
                  .error_kind = IoErrorKind::InvalidData},
                 [this](std::span<uint8_t> in) { return src_->read_some(in.data(), in.size()); }) {}
  // The constructor cannot report failure, so a decoder that could not be created is reported
  // here; open_source calls this before handing the reader out.
  IoResult<void> init() {
    if (!decoder_.ready()) return io_error(IoErrorKind::Other, "cannot create the zstd decompressor");
    return {};
  }
  IoResult<void> read_exact(std::span<uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (piece_.empty()) {
        if (auto r = refill(); !r) return r;
        // An empty piece after a refill means the frame ended before the request was met.
        if (piece_.empty()) return short_read_error();
      }
      const std::size_t k = std::min(bytes.size() - done, piece_.size());
      std::memcpy(bytes.data() + done, piece_.data(), k);
      piece_ = piece_.subspan(k);
      done += k;
    }
    return {};
  }

  IoResult<void> check_frame_end() override {
    // The writers put nothing after the last section: a frame that goes on for more
    // than a buffer's worth is damaged, and decoding stops there instead of expanding
    // whatever a small frame declares.
    uint64_t after = piece_.size();
    while (!decoder_.frame_done()) {
      if (auto r = refill(); !r) return r;
      after += piece_.size();
      if (after > FILE_BUFFER_BYTES) return invalid_data("the frame holds more than its sections");
    }
    return {};
  }

 private:
  // Decompresses until some output comes, or the frame has ended (piece_ empty).
  IoResult<void> refill() {
    // piece_ is cleared first, so a failed refill leaves no stale bytes to be read again.
    piece_ = {};
    auto piece = decoder_.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    piece_ = *piece;
    return {};
  }
  std::unique_ptr<RawSource> src_;
  ZstdStreamDecoder decoder_;
  std::span<const uint8_t> piece_;  // the decoded bytes not yet read
};

IoResult<OpenedThreeWaySave> open_source(std::unique_ptr<RawSource> src) {
  uint8_t magic[8];
  // Any failure here, including a read error, becomes the too-short message.
  if (!src->read_exact(magic, 8)) return invalid_data("not a kestrivane save (too short for a header)");
  static constexpr uint8_t HEADS_UP[8] = {'K', 'V', 'S', 'O', 'L', 'V', 'E', 0};
  // A heads-up save's magic is recognized only so that its refusal can say what the file is.
  if (std::memcmp(magic, KV3WAY_MAGIC.data(), 8) != 0) {
    if (std::memcmp(magic, HEADS_UP, 8) == 0)
      return invalid_data(
          "this is a heads-up save (kestrivane-upi's .kvs format); kestrivane-mw opens 3-way saves only");
    return invalid_data("not a kestrivane-mw save (bad magic)");
  }
  uint8_t word[4];
  auto read_word = [&]() -> IoResult<uint32_t> {
    if (auto r = src->read_exact(word, 4); !r) return std::unexpected(r.error());
    return get_le<uint32_t>(word);
  };
  auto version = read_word();
  if (!version) return std::unexpected(version.error());
  // Versions 1 and 2 and kinds 1 and 2 are accepted. The kind is later cast straight to
  // ThreeWaySaveKind.
  if (*version != 1 && *version != 2)
    return invalid_data("3-way save is version " + std::to_string(*version) + ", this build reads 1..=2");
  auto kind = read_word();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 1 && *kind != 2) return invalid_data("unknown 3-way save kind " + std::to_string(*kind));
  auto len = read_word();
  if (!len) return std::unexpected(len.error());
  // The declared length is bounded before any bytes are read or allocated for it.
  if (*len > MAX_HEADER_BYTES) return invalid_data("header of " + std::to_string(*len) + " bytes: not a 3-way save");
  // Read in steps so that a short file never backs a 16 MiB allocation it lacks.
  std::string text;
  // Example: a 150000-byte header is read in pieces of 65536, 65536 and 18928 bytes, so a file
  // that stops early fails after growing the string by at most 64 KiB beyond what it held.
  for (std::size_t left = *len; left > 0;) {
    const std::size_t step = std::min<std::size_t>(left, 1 << 16);
    const std::size_t at = text.size();
    text.resize(at + step);
    if (!src->read_exact(reinterpret_cast<uint8_t*>(text.data() + at), step))
      return invalid_data("the save is truncated inside its header");
    left -= step;
  }
  if (!is_valid_utf8(text)) return invalid_data("header is not text");
  OpenedThreeWaySave out;
  std::size_t start = 0;
  // Lines split at each LF, with one trailing CR removed. A last line without an LF is kept, and a
  // final LF adds no empty line. Example: "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  out.kind = static_cast<ThreeWaySaveKind>(*kind);
  // The body reader takes over the source, which now sits just after the header text.
  auto reader = std::make_unique<ZstdBodyReader>(std::move(src));
  if (auto r = reader->init(); !r) return std::unexpected(r.error());
  out.body = std::move(reader);
  return out;
}

}  // namespace

const char* save_kind_text(ThreeWaySaveKind kind) {
  // Any kind other than Checkpoint reads as strategies.
  return kind == ThreeWaySaveKind::Checkpoint ? "checkpoint" : "strategies";
}

// Scalars are written little-endian through write_le.
IoResult<void> ByteSink::write_u32(uint32_t v) { return write_le(*this, v); }
IoResult<void> ByteSink::write_u64(uint64_t v) { return write_le(*this, v); }
IoResult<void> ByteSink::write_f32(float v) { return write_le(*this, v); }
IoResult<void> ByteSink::write_f64(double v) { return write_le(*this, v); }
// Writes exactly the first four bytes of the view. Callers pass four, with an explicit length when
// the tag ends in a NUL.
IoResult<void> ByteSink::write_tag(std::string_view tag4) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tag4.data()), 4));
}

IoResult<uint8_t> BodyReader::read_u8() { return read_le<uint8_t>(*this); }
IoResult<uint32_t> BodyReader::read_u32() { return read_le<uint32_t>(*this); }
IoResult<uint64_t> BodyReader::read_u64() { return read_le<uint64_t>(*this); }
IoResult<float> BodyReader::read_f32() { return read_le<float>(*this); }
IoResult<double> BodyReader::read_f64() { return read_le<double>(*this); }

SaveResult<std::vector<std::string>> save_header_lines(const SaveHeaderInput& in, ThreeWaySaveKind kind) {
  const ThreeWaySolver& solver = in.solver;
  const CommittedSpec& spec = in.spec;
  // An empty positions list skips both this check and the set_positions line; a non-empty list
  // must name every player.
  if (!in.positions.empty() && in.positions.size() != solver.players()) {
    SaveError e{SaveErrorCode::PositionsMismatch, {}, {}};
    e.named = in.positions.size();
    e.players = solver.players();
    return std::unexpected(std::move(e));
  }
  uint64_t decisions = 0;
  const uint64_t nodes = solver.tree.nodes.size();
  for (uint64_t i = 0; i < nodes; ++i)
    if (solver.tree.nodes.kind(i) == ThreeWayNodeKind::Decision) ++decisions;
  // The spec_hash line here and the isomorphism and encoder lines below are the keys
  // rebuild_checkpoint and restore_checkpoint look up. The committed spec lines follow these five
  // fixed lines.
  std::vector<std::string> out{"kestrivane-mw 3-way save v1", std::string("kind ") + save_kind_text(kind),
                               "engine kestrivane 0.1.0", "spec_hash " + spec.spec_hash,
                               "suit_map " + suit_map_text(spec.suit_map)};
  out.insert(out.end(), spec.lines.begin(), spec.lines.end());
  if (!in.positions.empty()) {
    std::string p = "set_positions";
    for (const std::string& label : in.positions) p += " " + label;
    out.push_back(std::move(p));
  }
  out.push_back("nodes " + std::to_string(nodes));
  out.push_back("decisions " + std::to_string(decisions));
  const DcfrSchedule& schedule = solver.dcfr.schedule;
  // One phase is written as three exponents and more phases as schedule text, mirroring the
  // CKPT/CKP2 choice in checkpoint bodies.
  if (schedule.size() == 1)
    out.push_back("exponents " + format_number(schedule[0].alpha) + " " + format_number(schedule[0].beta) + " " +
                  format_number(schedule[0].gamma));
  else
    out.push_back("dcfr_schedule " + format_dcfr_schedule(schedule));
  out.push_back("sampling " + sampling_text(in.sampling_turn, in.sampling_river, in.sampling_seed));
  // The number after "on" is one less than the number of symmetry permutations.
  if (solver.symmetries) out.push_back("isomorphism on " + std::to_string(solver.symmetries->perms.size() - 1));
  out.push_back(std::string("storage ") + (spec.storage16 ? "16-bit" : "f32"));
  // The encoder line appears only with 16-bit storage, and restore_checkpoint checks it only for
  // 16-bit loads.
  if (spec.storage16) out.push_back(std::string("encoder ") + (solver.keep_positive ? "keep-positive" : "r77"));
  return out;
}

IoResult<uint64_t> write_3way_file(const std::string& path, uint32_t version, ThreeWaySaveKind kind,
                                   std::span<const std::string> header_lines, const BodyWriter& body) {
  // The platform layer's writer creates the missing folders, refuses a special file
  // at the path or under the temporary's name, follows a link, and removes its
  // temporary whenever the write does not reach the rename.
  FileOut file;
  if (auto r = file.open(path); !r) return std::unexpected(r.error());
  std::string text;
  for (const std::string& line : header_lines) text += line + "\n";
  // The head is the magic and then version, kind and header byte length as little-endian u32s,
  // followed by the text. The length includes the newline added after every line.
  std::vector<uint8_t> head(KV3WAY_MAGIC.begin(), KV3WAY_MAGIC.end());
  put_le<uint32_t>(head, version);
  put_le<uint32_t>(head, static_cast<uint32_t>(kind));
  put_le<uint32_t>(head, static_cast<uint32_t>(text.size()));
  head.insert(head.end(), text.begin(), text.end());
  if (auto r = file.write(head); !r) return std::unexpected(r.error());
  {
    // The sink lives only in this block. finish ends the frame before the file's buffer is
    // flushed, and any error returns before commit, so the path is never replaced by a partial
    // file.
    CompressingSink sink(file);
    if (auto r = sink.init(); !r) return std::unexpected(r.error());
    if (auto r = body(sink); !r) return std::unexpected(r.error());
    if (auto r = sink.finish(); !r) return std::unexpected(r.error());
  }
  if (auto r = file.flush(); !r) return std::unexpected(r.error());
  if (auto r = file.commit(); !r) return std::unexpected(r.error());
  // The size is read back from the committed file, so it covers the head and the compressed body.
  auto size = platform::file_size(path);
  if (!size) return io_error(IoErrorKind::System, "cannot read the size of " + path);
  return *size;
}

IoResult<OpenedThreeWaySave> open_3way_save(const std::string& path) {
  // A directory is refused with EISDIR before any open.
  if (platform::file_kind(path) == platform::FileKind::Directory) return system_error(EISDIR);
  const int fd = platform::open_for_reading(path);
  // open_for_reading reports failure as a negative errno, which is negated here.
  if (fd < 0) return system_error(-fd);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    // errno is saved before close can change it. After a successful fdopen the FILE owns the
    // descriptor, and FileSource closes it.
    const int err = errno;
    ::close(fd);
    return system_error(err);
  }
  return open_source(std::make_unique<FileSource>(f));
}

IoResult<OpenedThreeWaySave> open_3way_bytes(std::string bytes) {
  return open_source(std::make_unique<MemorySource>(std::move(bytes)));
}

// Example: the tag "END" followed by a NUL is shown as END\0 in double quotes, with the NUL
// written as a backslash and zero.
std::string quoted_tag(std::string_view tag4) {
  std::string s = "\"";
  for (char c : tag4) s += c == '\0' ? std::string("\\0") : std::string(1, c);
  return s + "\"";
}

// A body that ends early gives the read error; any other four bytes give an invalid-data error
// naming the tag.
IoResult<void> expect_section(BodyReader& reader, std::string_view tag4) {
  uint8_t b[4];
  if (auto r = reader.read_exact(b); !r) return r;
  if (std::memcmp(b, tag4.data(), 4) != 0) return invalid_data("corrupt save: expected section " + quoted_tag(tag4));
  return {};
}

namespace {
// Values are copied as raw in-memory bytes with no byte-order conversion. scratch is resized to
// the byte count and reused across calls, and memcpy is skipped for empty spans.
template <class T>
IoResult<void> read_into(BodyReader& reader, std::span<T> out, std::vector<uint8_t>& scratch) {
  scratch.resize(out.size() * sizeof(T));
  if (auto r = reader.read_exact(scratch); !r) return r;
  if (!out.empty()) std::memcpy(out.data(), scratch.data(), scratch.size());
  return {};
}
template <class T>
IoResult<void> write_array(ByteSink& sink, std::span<const T> values, std::vector<uint8_t>& scratch) {
  scratch.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(scratch.data(), values.data(), scratch.size());
  return sink.write(scratch);
}
}  // namespace

IoResult<void> read_f32_into(BodyReader& r, std::span<float> out, std::vector<uint8_t>& s) {
  return read_into(r, out, s);
}
IoResult<void> read_i16_into(BodyReader& r, std::span<int16_t> out, std::vector<uint8_t>& s) {
  return read_into(r, out, s);
}
IoResult<void> read_f64_into(BodyReader& r, std::span<double> out, std::vector<uint8_t>& s) {
  return read_into(r, out, s);
}
IoResult<void> write_f32_array(ByteSink& k, std::span<const float> v, std::vector<uint8_t>& s) {
  return write_array(k, v, s);
}
IoResult<void> write_i16_array(ByteSink& k, std::span<const int16_t> v, std::vector<uint8_t>& s) {
  return write_array(k, v, s);
}
IoResult<void> write_f64_array(ByteSink& k, std::span<const double> v, std::vector<uint8_t>& s) {
  return write_array(k, v, s);
}

// Returns the rest of the first line that starts with the key and a space. Example: key
// "spec_hash" on "spec_hash abc" gives "abc", but matches neither "spec_hashes abc" nor a bare
// "spec_hash".
std::optional<std::string> header_value(std::span<const std::string> lines, std::string_view key) {
  for (const std::string& line : lines)
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return line.substr(key.size() + 1);
  return std::nullopt;
}

// The path with ".part" appended.
std::string part_path(const std::string& path) { return path + ".part"; }

std::string sanitized(std::string_view text) {
  std::string out;
  push_sanitized(text, text.size(), out);
  return out;
}

// Message for a body that failed to read, combining the path and the io error's text.
std::string corrupt_body_error(const std::string& path, const IoError& e) {
  return path + ": corrupt or truncated body (" + e.text + ")";
}

}  // namespace kv::mw

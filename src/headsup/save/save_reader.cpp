// The heads-up save reader.
#include "headsup/save/save_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "common/numtext.h"
#include "headsup/save/save_writer.h"
#include "headsup/tree/line_tree.h"

namespace kv {

namespace {

// Items reserved ahead of a list whose length comes from a stream of unknown size.
constexpr uint64_t MAX_AHEAD_LINES = 2'796'202;
constexpr uint64_t MAX_AHEAD_AMOUNTS = 8'388'608;
constexpr uint64_t MAX_AHEAD_ENTRIES = 2'097'152;
constexpr uint64_t MAX_AHEAD_LOCKED = 16'777'216;
constexpr uint64_t MAX_AHEAD_BOUNDARY = 1'198'372;
constexpr uint64_t MAX_AHEAD_RECORDS = 2'097'152;
// Values of one entry are read in pieces of at most this many bytes, so a damaged
// count in a stream of unknown size reserves no more than the stream delivers.
constexpr uint64_t PIECE_BYTES = uint64_t{64} << 20;
constexpr uint32_t MAX_HANDS = 1326;
constexpr const char* AFTER_FRAME_TEXT = "the file goes on past the end of its compressed body -- the file is damaged";
// The most bytes betting lines and ranges take: the most lines a tree is built from,
// each of the most amounts and a remove_line marker; and the 4 MiB the zstd stream
// decodes ahead of the reader.
constexpr uint64_t SETUP_BYTES =
    4 + MAX_TREE_LINES * (4 + 8 * (MAX_LINE_AMOUNTS + 1)) + 2 * NUM_COMBOS * 4 + (uint64_t{4} << 20);

#define KV_TRY(expr)                                                                   \
  do {                                                                                 \
    if (auto kv_r_ = (expr); !kv_r_) return std::unexpected(std::move(kv_r_.error())); \
  } while (0)

// The bytes-left check of a counted read.
SaveResult<void> check_left(ByteSource& in, std::string_view section, uint64_t count, uint64_t item_bytes) {
  const std::optional<uint64_t> left = in.bytes_left();
  if (!left) return {};
  const uint64_t need = count * item_bytes;
  if (need > *left)
    return invalid_save(std::string(section) + ": the save declares " + fmt_u64(count) + ", which needs " +
                        fmt_u64(need) + " bytes, but only " + fmt_u64(*left) + " are left in the file -- truncated " +
                        "or corrupt");
  return {};
}

// How many items to reserve for a count that passed its check.
uint64_t ahead(const ByteSource& in, uint64_t count, uint64_t cap) {
  return in.bytes_left() ? count : std::min(count, cap);
}

// A u32 count, checked against the bytes left.
SaveResult<uint32_t> read_count(ByteSource& in, std::string_view section, uint64_t item_bytes) {
  auto count = read_le<uint32_t>(in);
  if (!count) return count;
  KV_TRY(check_left(in, section, *count, item_bytes));
  return count;
}

// The values of one strategy or regret entry: k values of 2 (bf16) or 4 bytes.
SaveResult<std::vector<float>> read_values(ByteSource& in, std::string_view section, uint32_t k, bool bf16,
                                           std::vector<uint8_t>& scratch) {
  const uint64_t width = bf16 ? 2 : 4;
  KV_TRY(check_left(in, section, k, width));
  std::vector<float> values;
  values.reserve(in.bytes_left() ? k : std::min<uint64_t>(k, PIECE_BYTES / width));
  uint64_t done = 0;
  while (done < k) {
    const uint64_t n = std::min<uint64_t>(k - done, PIECE_BYTES / width);
    scratch.resize(n * width);
    KV_TRY(in.read_exact(scratch));
    const std::size_t at = values.size();
    values.resize(at + n);
    if (bf16) {
      for (uint64_t i = 0; i < n; ++i) values[at + i] = from_bf16(get_le<uint16_t>(scratch.data() + 2 * i));
    } else {
      std::memcpy(values.data() + at, scratch.data(), n * 4);
    }
    done += n;
  }
  return values;
}

// A section that lists more nodes than the rebuilt tree has.
std::unexpected<SaveError> too_many_nodes(std::string_view section, uint64_t count, uint64_t nodes) {
  return save_error(SaveErrorKind::DoesNotFit, std::string(section) + ": the save declares " + fmt_u64(count) +
                                                   ", but the rebuilt tree has " + fmt_u64(nodes) +
                                                   " nodes -- the file is damaged");
}

SaveResult<std::vector<LoadedRow>> read_entries(ByteSource& in, std::string_view section, uint32_t count, bool bf16,
                                                const SaveBounds& bounds) {
  KV_TRY(check_left(in, section, count, 8));
  if (count > bounds.nodes) return too_many_nodes(section, count, bounds.nodes);
  const bool regrets = section == "regrets";
  std::vector<LoadedRow> out;
  out.reserve(ahead(in, count, MAX_AHEAD_ENTRIES));
  std::vector<uint8_t> scratch;
  for (uint32_t i = 0; i < count; ++i) {
    auto node = read_le<uint32_t>(in);
    if (!node) return std::unexpected(std::move(node.error()));
    auto k = read_le<uint32_t>(in);
    if (!k) return std::unexpected(std::move(k.error()));
    if (bounds.row)
      if (auto refused = bounds.row(*node, *k, regrets))
        return save_error(SaveErrorKind::DoesNotFit, std::move(*refused));
    auto values = read_values(in, section, *k, bf16, scratch);
    if (!values) return std::unexpected(std::move(values.error()));
    out.push_back(LoadedRow{*node, std::move(*values)});
  }
  return out;
}

std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt_f32(v);
}

SaveResult<void> read_boundary(ByteSource& in, LoadedSave& save, const SaveBounds& bounds) {
  const uint32_t flags = save.header.flags;
  const bool ev = (flags & FLAG_BOUNDARY_EV) != 0;
  const bool scales = (flags & FLAG_BOUNDARY_PLAYER_SCALES) != 0;
  if (ev && scales)
    return invalid_save("the save declares both boundary encodings (FLAG_BOUNDARY_EV and FLAG_BOUNDARY_PLAYER_SCALES)");
  if (!ev && !scales) return {};
  auto r = read_le<uint32_t>(in);
  if (!r) return std::unexpected(std::move(r.error()));
  auto s = read_le<uint32_t>(in);
  if (!s) return std::unexpected(std::move(s.error()));
  auto u = read_le<uint32_t>(in);
  if (!u) return std::unexpected(std::move(u.error()));
  if (*s > MAX_HANDS || *u > MAX_HANDS)
    return invalid_save("boundary values: the save declares " + fmt_u64(*s) + " / " + fmt_u64(*u) +
                        " hands, and there are only " + fmt_u64(MAX_HANDS) + " combos");
  const bool bf16 = (flags & FLAG_BF16) != 0;
  const uint64_t hands = uint64_t{*s} + *u;
  const uint64_t record = scales ? 12 + 2 * hands : bf16 ? 8 + 2 * hands : 4 + 4 * hands;
  KV_TRY(check_left(in, "boundary values", *r, record));
  if (*r > bounds.nodes) return too_many_nodes("boundary values", *r, bounds.nodes);
  save.boundary.reserve(ahead(in, *r, MAX_AHEAD_BOUNDARY));
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < *r; ++i) {
    buf.resize(record);
    KV_TRY(in.read_exact(buf));
    SavedBoundary b;
    b.node = get_le<uint32_t>(buf.data());
    b.oop.resize(*s);
    b.ip.resize(*u);
    auto value = [&](uint64_t j) -> float& { return j < *s ? b.oop[j] : b.ip[j - *s]; };
    // A scale is the largest magnitude among its values: finite and not negative.
    const auto bad_scale = [](float sc) { return std::isnan(sc) || std::isinf(sc) || (sc < 0.0f); };
    if (scales) {
      const float so = get_le<float>(buf.data() + 4);
      const float si = get_le<float>(buf.data() + 8);
      for (float sc : {so, si}) {
        if (bad_scale(sc))
          return invalid_save("boundary values: node " + fmt_u64(b.node) + " declares a scale of " + fmt_f32(sc));
      }
      for (uint64_t j = 0; j < hands; ++j)
        value(j) = decode_i16(get_le<int16_t>(buf.data() + 12 + 2 * j), j < *s ? so : si);
    } else if (bf16) {
      // The writer's scale is never negative, but a negative one decodes to finite
      // values all the same.
      const float sc = get_le<float>(buf.data() + 4);
      if (!std::isfinite(sc))
        return invalid_save("boundary values: node " + fmt_u64(b.node) + " declares a scale of " + fmt_f32(sc));
      for (uint64_t j = 0; j < hands; ++j) value(j) = decode_i16(get_le<int16_t>(buf.data() + 8 + 2 * j), sc);
    } else {
      for (uint64_t j = 0; j < hands; ++j) {
        const float v = get_le<float>(buf.data() + 4 + 4 * j);
        if (!std::isfinite(v))
          return invalid_save("boundary values: node " + fmt_u64(b.node) + " holds a value of " + f32_text(v));
        value(j) = v;
      }
    }
    save.boundary.push_back(std::move(b));
  }
  return {};
}

SaveResult<void> read_off_tree(ByteSource& in, LoadedSave& save, const SaveBounds& bounds) {
  auto count = read_count(in, "off-tree best-response records", 12);
  if (!count) return std::unexpected(std::move(count.error()));
  // One record per action of a decision: fewer than the nodes.
  if (*count > bounds.nodes) return too_many_nodes("off-tree best-response records", *count, bounds.nodes);
  save.off_tree.reserve(ahead(in, *count, MAX_AHEAD_RECORDS));
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < *count; ++i) {
    OffTreeBr rec;
    auto node = read_le<uint32_t>(in);
    if (!node) return std::unexpected(std::move(node.error()));
    auto action = read_le<uint32_t>(in);
    if (!action) return std::unexpected(std::move(action.error()));
    rec.node = *node;
    rec.action = *action;
    auto k = read_count(in, "off-tree best-response entries", 6);
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k > MAX_HANDS)
      return invalid_save("off-tree best responses: node " + fmt_u64(rec.node) + " declares " + fmt_u64(*k) + " hands");
    buf.resize(uint64_t{*k} * 6);
    KV_TRY(in.read_exact(buf));
    rec.values.resize(*k);
    for (uint32_t j = 0; j < *k; ++j) {
      const float v = get_le<float>(buf.data() + 2 * uint64_t{*k} + 4 * j);
      if (!std::isfinite(v))
        return invalid_save("off-tree best responses: node " + fmt_u64(rec.node) + " holds a value of " + f32_text(v));
      rec.values[j] = {get_le<uint16_t>(buf.data() + 2 * j), v};
    }
    save.off_tree.push_back(std::move(rec));
  }
  return {};
}

// Replaces the text of an unexpected-end error by the truncation message.
SaveError wrap_truncation(SaveError e) {
  if (e.kind == SaveErrorKind::UnexpectedEof) return truncated_save(e.text);
  return e;
}

// Runs one step of a read: an unexpected end becomes the truncation message, a failed
// allocation the out-of-memory refusal.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    auto r = step();
    if (!r) return std::unexpected(wrap_truncation(std::move(r.error())));
    return r;
  } catch (const std::bad_alloc&) {
    return save_out_of_memory();
  } catch (const std::length_error&) {
    return save_out_of_memory();
  }
}

// Betting lines and ranges. A line longer than build_tree takes is refused before
// anything is held for it. Past the most lines a tree is built from, the records are
// read through without being kept: the rebuild refuses the count (line_count), and
// nothing is held for lines no tree can use.
SaveResult<void> read_setup(ByteSource& in, LoadedSave& save) {
  const auto too_long = [](uint64_t n) {
    return invalid_save("betting line: a line of " + fmt_u64(n) + " amounts; no line is longer than " +
                        fmt_u64(MAX_LINE_AMOUNTS));
  };
  // A remove_line record adds its marker to the amounts of a line.
  constexpr uint64_t MAX_RECORD_AMOUNTS = MAX_LINE_AMOUNTS + 1;
  // When the size is unknown a length is refused only once the amounts have arrived
  // (a stream that ends first is a truncated one); the zstd stream's cap on the setup
  // bounds what they hold meanwhile.
  const bool sized = in.bytes_left().has_value();
  auto line_count = read_count(in, "betting lines", 4);
  if (!line_count) return std::unexpected(std::move(line_count.error()));
  save.line_count = *line_count;
  save.lines.reserve(std::min<uint64_t>(ahead(in, *line_count, MAX_AHEAD_LINES), MAX_TREE_LINES));
  std::vector<uint8_t> buf;
  uint64_t first_too_long = 0;
  for (uint32_t i = 0; i < *line_count; ++i) {
    auto k = read_count(in, "betting line", 8);
    if (!k) return std::unexpected(std::move(k.error()));
    if (sized && *k > MAX_RECORD_AMOUNTS) return too_long(*k);
    const bool kept = i < MAX_TREE_LINES;
    std::vector<int64_t> line;
    if (kept) line.reserve(ahead(in, *k, MAX_AHEAD_AMOUNTS));
    for (uint32_t j = 0; j < *k; ++j) {
      auto a = read_le<int64_t>(in);
      if (!a) return std::unexpected(std::move(a.error()));
      if (kept) line.push_back(*a);
    }
    if (*k > MAX_RECORD_AMOUNTS && first_too_long == 0) first_too_long = *k;
    if (kept) save.lines.push_back(std::move(line));
  }
  if (first_too_long != 0) return too_long(first_too_long);
  if (const RemoveLineVersion rv = remove_line_version(save.lines); rv.any && rv.version != save.header.version)
    return invalid_save("a v" + fmt_u64(save.header.version) + " save with remove_line records: nothing here wrote it");
  buf.resize(NUM_COMBOS * 4);
  for (std::size_t p = 0; p < save.ranges.size(); ++p) {
    Range& r = save.ranges[p];
    KV_TRY(in.read_exact(buf));
    for (std::size_t c = 0; c < NUM_COMBOS; ++c) {
      const float w = get_le<float>(buf.data() + 4 * c);
      // The bound set_range holds every weight to: one past it overflows the solve's sums.
      if (!range_weight_in_bounds(w))
        return invalid_save(std::string(p == 0 ? "OOP" : "IP") + " range: combo " + fmt_u64(c) + " has a weight of " +
                            f32_text(w) + "; weights are finite and at most " + fmt_f64(MAX_RANGE_WEIGHT) +
                            " -- the file is damaged");
      r[c] = static_cast<double>(w);
    }
  }
  return {};
}

// Strategies, regrets, locked nodes, boundary values and off-tree best responses.
SaveResult<void> read_contents_into(ByteSource& in, LoadedSave& save, const SaveBounds& bounds) {
  const uint32_t flags = save.header.flags;
  const bool bf16 = (flags & FLAG_BF16) != 0;
  auto entries = read_le<uint32_t>(in);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto strategies = read_entries(in, "strategies", *entries, bf16, bounds);
  if (!strategies) return std::unexpected(std::move(strategies.error()));
  save.strategies = std::move(*strategies);
  if ((flags & FLAG_WITH_REGRETS) != 0) {
    auto regrets = read_entries(in, "regrets", *entries, bf16, bounds);
    if (!regrets) return std::unexpected(std::move(regrets.error()));
    save.regrets = std::move(*regrets);
  }
  if (save.header.version >= 3) {
    auto count = read_count(in, "locked nodes", 4);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count > bounds.nodes) return too_many_nodes("locked nodes", *count, bounds.nodes);
    save.locked.reserve(ahead(in, *count, MAX_AHEAD_LOCKED));
    for (uint32_t i = 0; i < *count; ++i) {
      auto id = read_le<uint32_t>(in);
      if (!id) return std::unexpected(std::move(id.error()));
      save.locked.push_back(*id);
    }
  }
  KV_TRY(read_boundary(in, save, bounds));
  if ((flags & FLAG_OFF_TREE_BR) != 0) KV_TRY(read_off_tree(in, save, bounds));
  return {};
}

std::string bytes_text(uint64_t n) { return fmt_u64(n) + (n == 1 ? " byte" : " bytes"); }

// Nothing may follow the last section that the header's flags and the counts declare:
// bytes past it are an edit the sections alone cannot show (a count cut short, a flag
// cleared, bytes appended).
SaveResult<void> expect_end(ByteSource& in) {
  if (const std::optional<uint64_t> left = in.bytes_left()) {
    if (*left == 0) return {};
    return invalid_save("the save holds " + bytes_text(*left) + " past its last section -- the file is damaged");
  }
  uint8_t probe = 0;
  auto n = in.read_up_to(std::span(&probe, 1));
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return {};
  return invalid_save("the save goes on past its last section -- the file is damaged");
}

// The end of a zstd body: its frame read to the end (so that its checksum is seen)
// holds nothing past the last section, and nothing follows the frame in the file.
SaveResult<void> expect_frame_end(ZstdSource& body, ByteSource& file) {
  auto rest = body.finish_frame();
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (rest->unread > 0)
    return invalid_save("the compressed body holds " + bytes_text(rest->unread) +
                        " past its last section -- the file is damaged");
  if (rest->input_after) return invalid_save(AFTER_FRAME_TEXT);
  auto end = expect_end(file);
  if (!end && end.error().kind == SaveErrorKind::InvalidData) return invalid_save(AFTER_FRAME_TEXT);
  return end;
}

}  // namespace

SaveResult<LoadedSave> read_save_body(ByteSource& in, const SaveHeader& header, const SaveBounds& bounds) {
  LoadedSave save;
  save.header = header;
  KV_TRY(read_setup(in, save));
  KV_TRY(read_contents_into(in, save, bounds));
  KV_TRY(expect_end(in));
  return save;
}

SaveFile::~SaveFile() = default;

ByteSource& SaveFile::body() { return zstd_ ? *zstd_ : *file_; }

SaveResult<void> SaveFile::start(uint64_t zstd_limit) {
  return guarded([&]() -> SaveResult<void> {
    auto header = read_save_header(*file_);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->version == V5_SAVE_VERSION)
      return invalid_save("save is version 5 (a flop file), which the flop-file loader reads");
    save_.header = std::move(*header);
    if ((save_.header.flags & FLAG_ZSTD) != 0) {
      auto z = std::make_unique<ZstdSource>(*file_, zstd_limit);
      z->cap_rest(SETUP_BYTES);
      zstd_ = std::move(z);
    }
    return read_setup(body(), save_);
  });
}

SaveResult<std::unique_ptr<SaveFile>> SaveFile::open(const std::string& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::unique_ptr<SaveFile> f(new SaveFile());
  f->file_ = std::move(*file);
  if (auto r = f->start(decompression_limit()); !r) return std::unexpected(std::move(r.error()));
  return f;
}

SaveResult<std::unique_ptr<SaveFile>> SaveFile::open_bytes(std::span<const uint8_t> bytes, uint64_t zstd_limit) {
  std::unique_ptr<SaveFile> f(new SaveFile());
  f->file_ = std::make_unique<MemorySource>(bytes);
  if (auto r = f->start(zstd_limit); !r) return std::unexpected(std::move(r.error()));
  return f;
}

SaveResult<LoadedSave> SaveFile::read_contents(const SaveBounds& bounds) {
  if (zstd_) static_cast<ZstdSource&>(*zstd_).cap_rest(bounds.content_bytes);
  auto r = guarded([&]() -> SaveResult<void> {
    KV_TRY(read_contents_into(body(), save_, bounds));
    if (zstd_) return expect_frame_end(static_cast<ZstdSource&>(*zstd_), *file_);
    return expect_end(*file_);
  });
  if (!r) {
    save_ = LoadedSave{};
    return std::unexpected(std::move(r.error()));
  }
  return std::move(save_);
}

SaveResult<LoadedSave> open_save(const std::string& path) {
  auto file = SaveFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return (*file)->read_contents({});
}

SaveResult<LoadedSave> open_save_bytes(std::span<const uint8_t> bytes, uint64_t zstd_limit) {
  auto file = SaveFile::open_bytes(bytes, zstd_limit);
  if (!file) return std::unexpected(std::move(file.error()));
  return (*file)->read_contents({});
}

}  // namespace kv

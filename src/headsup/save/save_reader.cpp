// The heads-up save reader.
#include "headsup/save/save_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "common/numtext.h"
#include "headsup/save/save_writer.h"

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

SaveResult<std::vector<LoadedRow>> read_entries(ByteSource& in, std::string_view section, uint32_t count, bool bf16) {
  KV_TRY(check_left(in, section, count, 8));
  std::vector<LoadedRow> out;
  out.reserve(ahead(in, count, MAX_AHEAD_ENTRIES));
  std::vector<uint8_t> scratch;
  for (uint32_t i = 0; i < count; ++i) {
    auto node = read_le<uint32_t>(in);
    if (!node) return std::unexpected(std::move(node.error()));
    auto k = read_le<uint32_t>(in);
    if (!k) return std::unexpected(std::move(k.error()));
    auto values = read_values(in, section, *k, bf16, scratch);
    if (!values) return std::unexpected(std::move(values.error()));
    out.push_back(LoadedRow{*node, std::move(*values)});
  }
  return out;
}

SaveResult<void> read_boundary(ByteSource& in, LoadedSave& save) {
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
    if (scales) {
      const float so = get_le<float>(buf.data() + 4);
      const float si = get_le<float>(buf.data() + 8);
      for (float sc : {so, si}) {
        if (std::isnan(sc) || std::isinf(sc) || (sc < 0.0f))
          return invalid_save("boundary values: node " + fmt_u64(b.node) + " declares a scale of " + fmt_f32(sc));
      }
      for (uint64_t j = 0; j < hands; ++j)
        value(j) = decode_i16(get_le<int16_t>(buf.data() + 12 + 2 * j), j < *s ? so : si);
    } else if (bf16) {
      const float sc = get_le<float>(buf.data() + 4);
      for (uint64_t j = 0; j < hands; ++j) value(j) = decode_i16(get_le<int16_t>(buf.data() + 8 + 2 * j), sc);
    } else {
      for (uint64_t j = 0; j < hands; ++j) value(j) = get_le<float>(buf.data() + 4 + 4 * j);
    }
    save.boundary.push_back(std::move(b));
  }
  return {};
}

std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt_f32(v);
}

SaveResult<void> read_off_tree(ByteSource& in, LoadedSave& save) {
  auto count = read_count(in, "off-tree best-response records", 12);
  if (!count) return std::unexpected(std::move(count.error()));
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

SaveResult<LoadedSave> read_save(ByteSource& in, uint64_t zstd_limit) {
  try {
    auto header = read_save_header(in);
    if (!header) return std::unexpected(wrap_truncation(std::move(header.error())));
    if (header->version == V5_SAVE_VERSION)
      return invalid_save("save is version 5 (a flop file), which the flop-file loader reads");
    SaveResult<LoadedSave> save;
    if ((header->flags & FLAG_ZSTD) != 0) {
      ZstdSource z(in, zstd_limit);
      save = read_save_body(z, *header);
    } else {
      save = read_save_body(in, *header);
    }
    if (!save) return std::unexpected(wrap_truncation(std::move(save.error())));
    return save;
  } catch (const std::bad_alloc&) {
    return save_out_of_memory();
  } catch (const std::length_error&) {
    return save_out_of_memory();
  }
}

}  // namespace

SaveResult<LoadedSave> read_save_body(ByteSource& in, const SaveHeader& header) {
  LoadedSave save;
  save.header = header;
  const uint32_t flags = header.flags;
  const bool bf16 = (flags & FLAG_BF16) != 0;
  // Betting lines.
  auto line_count = read_count(in, "betting lines", 4);
  if (!line_count) return std::unexpected(std::move(line_count.error()));
  save.lines.reserve(ahead(in, *line_count, MAX_AHEAD_LINES));
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < *line_count; ++i) {
    auto k = read_count(in, "betting line", 8);
    if (!k) return std::unexpected(std::move(k.error()));
    std::vector<int64_t> line;
    line.reserve(ahead(in, *k, MAX_AHEAD_AMOUNTS));
    for (uint32_t j = 0; j < *k; ++j) {
      auto a = read_le<int64_t>(in);
      if (!a) return std::unexpected(std::move(a.error()));
      line.push_back(*a);
    }
    save.lines.push_back(std::move(line));
  }
  if (const RemoveLineVersion rv = remove_line_version(save.lines); rv.any && rv.version != header.version)
    return invalid_save("a v" + fmt_u64(header.version) + " save with remove_line records: nothing here wrote it");
  // Ranges.
  buf.resize(NUM_COMBOS * 4);
  for (Range& r : save.ranges) {
    KV_TRY(in.read_exact(buf));
    for (std::size_t c = 0; c < NUM_COMBOS; ++c) r[c] = static_cast<double>(get_le<float>(buf.data() + 4 * c));
  }
  // Strategies and regrets.
  auto entries = read_le<uint32_t>(in);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto strategies = read_entries(in, "strategies", *entries, bf16);
  if (!strategies) return std::unexpected(std::move(strategies.error()));
  save.strategies = std::move(*strategies);
  if ((flags & FLAG_WITH_REGRETS) != 0) {
    auto regrets = read_entries(in, "regrets", *entries, bf16);
    if (!regrets) return std::unexpected(std::move(regrets.error()));
    save.regrets = std::move(*regrets);
  }
  // Locked nodes.
  if (header.version >= 3) {
    auto count = read_count(in, "locked nodes", 4);
    if (!count) return std::unexpected(std::move(count.error()));
    save.locked.reserve(ahead(in, *count, MAX_AHEAD_LOCKED));
    for (uint32_t i = 0; i < *count; ++i) {
      auto id = read_le<uint32_t>(in);
      if (!id) return std::unexpected(std::move(id.error()));
      save.locked.push_back(*id);
    }
  }
  KV_TRY(read_boundary(in, save));
  if ((flags & FLAG_OFF_TREE_BR) != 0) KV_TRY(read_off_tree(in, save));
  return save;
}

SaveResult<LoadedSave> open_save(const std::string& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_save(**file, decompression_limit());
}

SaveResult<LoadedSave> open_save_bytes(std::span<const uint8_t> bytes, uint64_t zstd_limit) {
  MemorySource in(bytes);
  return read_save(in, zstd_limit);
}

}  // namespace kv

// Blocks of a version-5 flop file and the whole-file load.
#include "headsup/save/v5_blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/zstd_stream.h"

namespace kv {

namespace {

// Prefix shared by fetch_v5_block's error texts, naming the block by its entry's card byte.
std::string card_label(uint8_t card) { return "block (card " + fmt_u64(card) + ")"; }

}  // namespace

V5Result<std::vector<uint8_t>> fetch_v5_block(const V5BlockEntry& entry, std::span<const uint8_t> stored) {
  // The length is compared first, so a buffer of the wrong size is refused before hashing. The
  // size and the digest are both checked before the size caps and before any allocation.
  if (stored.size() != entry.stored || v5_digest(stored) != entry.digest)
    return v5_invalid("v5 " + card_label(entry.card) + ": digest mismatch");
  // The caps stop a forged raw size in the index from driving the resize below.
  if (auto r = check_v5_block_size(card_label(entry.card), stored.size(), entry.raw); !r)
    return std::unexpected(r.error());
  std::vector<uint8_t> raw;
  // An allocation failure becomes an out-of-memory result instead of an exception leaving the
  // loader.
  try {
    raw.resize(entry.raw);
  } catch (const std::bad_alloc&) {
    return v5_oom();
  }
  auto n = zstd_decompress_frame(stored, raw, V5_OOM_TEXT);
  if (!n) return std::unexpected(std::move(n.error()));
  // A frame that decodes to fewer bytes than the index states is refused, so no decoder ever sees
  // a zero-filled tail.
  if (*n != entry.raw)
    return v5_invalid("v5 " + card_label(entry.card) + ": " + fmt_u64(*n) + " bytes, the index says " +
                      fmt_u64(entry.raw));
  return raw;
}

V5Result<std::vector<uint8_t>> compress_v5_block(std::span<const uint8_t> raw) {
  return zstd_compress_frame(raw, 19, V5_OOM_TEXT);
}

V5Result<void> decode_flop_block(std::span<const uint8_t> raw, std::span<const Card> board,
                                 std::array<uint32_t, 2> hand_counts, V5Contents& out) {
  // The flop block holds, in order: lines, both ranges, locked ids, strategy records, cut values
  // and the off-tree store. Every read goes through the cursor, which refuses reads past the end.
  BlockCursor cur(raw, "flop block");
  // Each line needs at least its own 4-byte count, so read_count refuses a line count the block
  // cannot hold before reserve runs.
  auto n = cur.read_count(4);
  if (!n) return std::unexpected(n.error());
  try {
    out.lines.reserve(*n);
  } catch (const std::bad_alloc&) {
    return v5_oom();
  }
  for (uint32_t i = 0; i < *n; ++i) {
    auto k = cur.read_count(8);
    if (!k) return std::unexpected(k.error());
    // k was checked against 8 bytes per entry, so this read cannot overrun. Each element is an
    // int64 stored as its u64 bit pattern.
    auto b = cur.read_bytes(uint64_t{8} * *k);
    if (!b) return std::unexpected(b.error());
    std::vector<int64_t> line(*k);
    for (uint32_t j = 0; j < *k; ++j) line[j] = static_cast<int64_t>(get_u64(b->data() + 8 * j));
    out.lines.push_back(std::move(line));
  }
  for (int p = 0; p < 2; ++p) {
    auto b = cur.read_bytes(4 * NUM_COMBOS);
    if (!b) return std::unexpected(b.error());
    // Ranges are stored as one f32 per combo and widened to double.
    for (std::size_t c = 0; c < NUM_COMBOS; ++c) out.ranges[p][c] = static_cast<double>(get_f32(b->data() + 4 * c));
  }
  auto locks = cur.read_count(4);
  if (!locks) return std::unexpected(locks.error());
  auto lb = cur.read_bytes(uint64_t{4} * *locks);
  if (!lb) return std::unexpected(lb.error());
  out.locked.resize(*locks);
  for (uint32_t i = 0; i < *locks; ++i) out.locked[i] = get_u32(lb->data() + 4 * i);

  // The hand lists are rebuilt from the decoded ranges and the board rather than read. Comparing
  // their sizes with the index binds the index's hand counts, which size the cut-value reads, to
  // the file's own ranges.
  for (int p = 0; p < 2; ++p) out.hands[p] = build_hand_list(out.ranges[p], board);
  if (out.hands[0].size() != hand_counts[0] || out.hands[1].size() != hand_counts[1])
    return v5_invalid("v5: the index's hand counts do not match the file's ranges");

  if (auto r = decode_strategy_records(cur, out.hands, board, std::nullopt, out.strategies); !r) return r;
  if (auto r = decode_cut_values(cur, {hand_counts[0], hand_counts[1]}, out.cuts); !r) return r;

  // 12 is the fixed part of each record: node, action and hand count, four bytes each.
  auto records = cur.read_count(12);
  if (!records) return std::unexpected(records.error());
  out.off_tree.reserve(*records);
  for (uint32_t i = 0; i < *records; ++i) {
    auto node = cur.read_u32();
    if (!node) return std::unexpected(node.error());
    auto action = cur.read_u32();
    if (!action) return std::unexpected(action.error());
    // Each hand costs 6 bytes (a u16 hand id and an f32 value), so a count the block cannot hold
    // fails here. The NUM_COMBOS cap then bounds a count that would still fit.
    auto k = cur.read_count(6);
    if (!k) return std::unexpected(k.error());
    if (*k > NUM_COMBOS)
      return v5_invalid("v5 flop store: node " + fmt_u64(*node) + " declares " + fmt_u64(*k) + " hands");
    auto hb = cur.read_bytes(uint64_t{2} * *k);
    if (!hb) return std::unexpected(hb.error());
    auto vb = cur.read_bytes(uint64_t{4} * *k);
    if (!vb) return std::unexpected(vb.error());
    OffTreeBr rec;
    rec.node = *node;
    rec.action = *action;
    rec.values.resize(*k);
    for (uint32_t j = 0; j < *k; ++j) {
      const float v = get_f32(vb->data() + 4 * j);
      // A single non-finite value refuses the whole block, naming the node.
      if (!std::isfinite(v)) return v5_invalid("v5 flop store: node " + fmt_u64(*node) + " holds " + fmt_f32(v));
      rec.values[j] = {get_u16(hb->data() + 2 * j), v};
    }
    out.off_tree.push_back(std::move(rec));
  }
  // A block must be consumed exactly; trailing bytes are an error rather than being ignored.
  if (cur.remaining() != 0) return v5_invalid("v5 flop block: bytes past its last section");
  return {};
}

V5Result<void> decode_turn_block(std::span<const uint8_t> raw, Card turn, std::span<const Card> board,
                                 const std::array<HandList, 2>& hands, std::vector<StrategyRecord>& strategies,
                                 std::vector<CutRecord>& cuts) {
  BlockCursor cur(raw, "turn block");
  // Turn blocks reuse the flop's hand lists and append to the same record vectors. The turn card
  // only extends the board for the strategy records' symmetry maps.
  if (auto r = decode_strategy_records(cur, hands, board, turn, strategies); !r) return r;
  if (auto r = decode_cut_values(cur, {hands[0].size(), hands[1].size()}, cuts); !r) return r;
  if (cur.remaining() != 0) return v5_invalid("v5 turn block " + fmt_u64(turn) + ": bytes past its last section");
  return {};
}

V5Result<V5File> load_v5_full(const V5ByteSource& source, std::span<const uint8_t> header_bytes,
                              std::span<const Card> board, std::optional<uint64_t> file_size) {
  // 1. The index: its length, then the rest of it.
  std::vector<uint8_t> index_bytes(4);
  // The 4-byte length stays at the front of index_bytes, because parse_v5_index reads it there and
  // the index digest covers it.
  if (auto r = source(index_bytes); !r) return std::unexpected(r.error());
  const uint32_t L = get_u32(index_bytes.data());
  // The bounds are checked before the resize, so a forged length cannot request a huge buffer.
  if (L < V5_MIN_INDEX_BYTES || L > V5_MAX_INDEX_BYTES) return v5_invalid("v5 index: " + fmt_u64(L) + " bytes");
  index_bytes.resize(L);
  if (auto r = source(std::span<uint8_t>(index_bytes).subspan(4)); !r) return std::unexpected(r.error());
  auto index = parse_v5_index(index_bytes, header_bytes);
  if (!index) return std::unexpected(index.error());
  const std::vector<V5BlockEntry>& entries = index->entries;

  // 2. The file size the index accounts for.
  uint64_t stored_total = 0;
  // The sum is kept in 64 bits. Example: with a data start of 1000 and blocks storing 300 and 200
  // bytes, the file must be exactly 1500 bytes. The check is skipped when the size is unknown.
  for (const V5BlockEntry& e : entries) stored_total += e.stored;
  if (file_size && index->data_start + stored_total != *file_size)
    return v5_invalid("v5: the index accounts for " + fmt_u64(index->data_start + stored_total) +
                      " bytes, the file has " + fmt_u64(*file_size));

  // 3. Every block's stored bytes, back to back.
  std::vector<std::vector<uint8_t>> stored(entries.size());
  // Blocks are read one after another in index order, matching the contiguous offsets that
  // parse_v5_index requires.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      stored[i].resize(entries[i].stored);
    } catch (const std::bad_alloc&) {
      return v5_oom();
    }
    if (auto r = source(stored[i]); !r) return std::unexpected(r.error());
  }

  // 4. Verify and decompress every block before any is decoded.
  std::vector<V5Result<std::vector<uint8_t>>> raw(entries.size(), v5_invalid(""));
  // Each task decompresses one block, then frees its stored copy so the compressed bytes do not
  // stay alive beside the raw ones. Failures are kept per slot and reported below in index order,
  // so the lowest-numbered bad block is named whichever thread failed first.
  pool::parallel_for(0, entries.size(), [&](std::size_t i) {
    raw[i] = fetch_v5_block(entries[i], stored[i]);
    std::vector<uint8_t>().swap(stored[i]);
  });

  // 5, 6. The flop block, then the turn blocks in index order.
  V5File file;
  // parse_v5_index makes block 0 the flop block and refuses an index with no blocks, so raw[0]
  // exists. Its hand lists must be decoded before any turn block uses them.
  if (!raw[0]) return std::unexpected(raw[0].error());
  if (auto r = decode_flop_block(*raw[0], board, index->hand_counts, file.contents); !r)
    return std::unexpected(r.error());
  raw[0]->clear();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!raw[i]) return std::unexpected(raw[i].error());
    if (auto r = decode_turn_block(*raw[i], entries[i].card, board, file.contents.hands, file.contents.strategies,
                                   file.contents.cuts);
        !r)
      return std::unexpected(r.error());
    // Each raw turn block is freed as soon as it has been decoded.
    std::vector<uint8_t>().swap(*raw[i]);
  }
  file.index = std::move(*index);
  return file;
}

V5Result<V5Header> parse_v5_header_start(std::span<const uint8_t> b) {
  // The 56 bytes are everything before the board cards: an 8-byte magic, then version, flags,
  // iterations, four doubles, and the board size at byte 52.
  if (b.size() < 56) return v5_eof();
  const char magic[8] = {'K', 'V', 'S', 'O', 'L', 'V', 'E', '\0'};
  if (std::memcmp(b.data(), magic, 8) != 0) return v5_invalid("not a kestrivane save (bad magic)");
  V5Header h;
  h.version = get_u32(b.data() + 8);
  if (h.version != V5_VERSION)
    return v5_invalid("lazy turns read v5 files only; this one is version " + fmt_u64(h.version));
  h.iterations = get_u32(b.data() + 16);
  if (h.iterations > V5_MAX_ITERATIONS)
    return v5_invalid("the save declares " + fmt_u64(h.iterations) + " iterations; no solve runs more than " +
                      fmt_u64(V5_MAX_ITERATIONS) + ", so the file is corrupt");
  if (get_u32(b.data() + 52) != 3) return v5_invalid("v5 files are flop trees");
  // Flags and the four doubles are taken without range checks.
  h.flags = get_u32(b.data() + 12);
  h.pot = get_f64(b.data() + 20);
  h.eff_stack = get_f64(b.data() + 28);
  h.rake_fraction = get_f64(b.data() + 36);
  h.rake_cap = get_f64(b.data() + 44);
  return h;
}

V5Result<void> parse_v5_board(std::span<const uint8_t> three, V5Header& h) {
  // Only each card's range is checked here.
  if (three.size() < 3) return v5_eof();
  for (int i = 0; i < 3; ++i) {
    if (three[i] >= NUM_CARDS) return v5_invalid("board card out of range");
    h.board[i] = three[i];
  }
  return {};
}

V5Result<V5File> load_v5_file(const std::string& path) {
  // open_for_reading reports failure as a negative errno, which is negated for strerror.
  const int fd = platform::open_for_reading(path);
  if (fd < 0) return std::unexpected(V5Error{V5ErrorKind::Other, std::string(std::strerror(-fd))});
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    // errno is saved before close can overwrite it. The descriptor is closed by hand because no
    // FILE owns it yet.
    const int err = errno;
    ::close(fd);
    return std::unexpected(V5Error{V5ErrorKind::Other, std::string(std::strerror(err))});
  }
  // From here on the Closer owns the stream, and fclose also closes fd, so every return below
  // releases it exactly once.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  std::optional<uint64_t> size;
  // If seeking or ftell fails, the size stays empty and load_v5_full skips its file-size check.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end >= 0) size = static_cast<uint64_t>(end);
  }
  // Rewinds after measuring, since the reads below start at byte 0.
  std::fseek(f, 0, SEEK_SET);
  const V5ByteSource source = [&](std::span<uint8_t> out) -> V5Result<void> {
    // An empty request succeeds without touching the stream.
    if (out.empty()) return {};
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) {
      // ferror separates a read error, reported with the errno text, from a file that simply ends
      // early, reported as v5_eof.
      if (std::ferror(f)) return std::unexpected(V5Error{V5ErrorKind::Other, std::string(std::strerror(errno))});
      return v5_eof();
    }
    return {};
  };
  std::vector<uint8_t> head(V5_HEADER_BYTES);
  // The first 56 bytes are checked before the rest of the header is read, so a wrong magic or
  // version fails without reading further.
  if (auto r = source(std::span<uint8_t>(head).first(56)); !r) return std::unexpected(r.error());
  auto h = parse_v5_header_start(head);
  if (!h) return std::unexpected(h.error());
  if (auto r = source(std::span<uint8_t>(head).subspan(56)); !r) return std::unexpected(r.error());
  if (auto r = parse_v5_board(std::span<const uint8_t>(head).subspan(56), *h); !r) return std::unexpected(r.error());
  // The index digest is checked against the header rebuilt from the parsed fields, not against the
  // bytes as read.
  const std::vector<uint8_t> rebuilt = v5_header_bytes(*h);
  auto file = load_v5_full(source, rebuilt, h->board, size);
  if (!file) return file;
  // The header is attached only after the full load succeeds.
  file->header = *h;
  return file;
}

}  // namespace kv

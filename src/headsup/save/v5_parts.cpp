// Part files and the lazy open of a version-5 flop file.
#include "headsup/save/v5_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/numtext.h"
#include "common/platform.h"

namespace kv {

// The main file is the only part at first, covering the file from offset 0.
PartList open_part_list(const std::string& path) { return PartList{{FilePart{0, path}}}; }

void add_part_file(PartList& parts, uint64_t start, const std::string& path) {
  parts.parts.push_back(FilePart{start, path});
}

namespace {

// `err` is an errno value; its strerror text becomes the message of an Other error.
std::unexpected<V5Error> os_error(int err) { return std::unexpected(V5Error{V5ErrorKind::Other, std::strerror(err)}); }

}  // namespace

V5Result<std::vector<uint8_t>> read_part_range(const PartList& parts, uint64_t a, uint64_t n) {
  // Parts are searched from the newest back; a part is skipped if it starts after `a`, if its size
  // cannot be read, or if it is too short right now.
  for (auto it = parts.parts.rbegin(); it != parts.parts.rend(); ++it) {
    if (it->start > a) continue;
    const std::optional<uint64_t> len = platform::file_size(it->path);
    if (!len) continue;
    // The part must reach the end of the range (no overflow: the sums are compared
    // as differences from the part's start).
    const uint64_t from = a - it->start;
    // For example, a part starting at 1000 that holds 500 bytes gives from = 200 for a = 1200. It
    // leaves only 300 bytes, so it cannot serve n = 400.
    if (*len < from || *len - from < n) continue;
    std::vector<uint8_t> out;
    // An allocation failure for a large `n` becomes the out-of-memory error instead of an
    // exception.
    try {
      out.resize(n);
    } catch (const std::bad_alloc&) {
      return v5_oom();
    }
    // A negative return carries the negated errno.
    const int fd = platform::open_for_reading(it->path);
    if (fd < 0) return os_error(-fd);
    uint64_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked, so the loop continues from `got`. EINTR is
      // retried, and a return of 0 means the part ended before n bytes, which is reported as end
      // of file.
      const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(from + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return os_error(err);
      }
      if (r == 0) {
        ::close(fd);
        return v5_eof();
      }
      got += static_cast<uint64_t>(r);
    }
    ::close(fd);
    return out;
  }
  return v5_invalid("v5: bytes " + fmt_u64(a) + "..+" + fmt_u64(n) + " are not in this file (not downloaded)");
}

V5Result<V5LazyOpen> open_v5_lazy(const std::string& path) {
  V5LazyOpen open;
  open.state.parts = open_part_list(path);
  const PartList& parts = open.state.parts;
  // The header is read in two pieces, 56 bytes and then the 3 board bytes at 56, which together
  // make its 59 bytes. The parsed header is re-encoded so the index can be checked against these
  // bytes.
  auto first = read_part_range(parts, 0, 56);
  if (!first) return std::unexpected(first.error());
  auto header = parse_v5_header_start(*first);
  if (!header) return std::unexpected(header.error());
  auto board = read_part_range(parts, 56, 3);
  if (!board) return std::unexpected(board.error());
  if (auto r = parse_v5_board(*board, *header); !r) return std::unexpected(r.error());
  const std::vector<uint8_t> rebuilt = v5_header_bytes(*header);

  // Only the 4-byte length field is read first, and it is bounded before the whole index is read.
  // The index read starts at that same length field.
  auto len_bytes = read_part_range(parts, V5_HEADER_BYTES, 4);
  if (!len_bytes) return std::unexpected(len_bytes.error());
  const uint32_t L = get_u32(len_bytes->data());
  if (L > V5_MAX_INDEX_BYTES) return v5_invalid("v5 index: " + fmt_u64(L) + " bytes");
  auto index_bytes = read_part_range(parts, V5_HEADER_BYTES, L);
  if (!index_bytes) return std::unexpected(index_bytes.error());
  auto index = parse_v5_index(*index_bytes, rebuilt);
  if (!index) return std::unexpected(index.error());

  // Only entry 0's block is fetched and decoded here; turn blocks are left for load_turn_block.
  const V5BlockEntry& flop = index->entries[0];
  auto stored = read_part_range(parts, flop.offset, flop.stored);
  if (!stored) return std::unexpected(stored.error());
  auto raw = fetch_v5_block(flop, *stored);
  if (!raw) return std::unexpected(raw.error());
  if (auto r = decode_flop_block(*raw, header->board, index->hand_counts, open.flop); !r)
    return std::unexpected(r.error());

  // The result is filled in only after every read and decode has succeeded, and the hand lists
  // come from the decoded flop block.
  open.header = *header;
  open.state.entries = std::move(index->entries);
  open.state.hand_counts = index->hand_counts;
  open.state.data_start = index->data_start;
  open.state.card_table = index->card_table;
  open.state.flop = header->board;
  open.state.hands = open.flop.hands;
  return open;
}

}  // namespace kv

// The heads-up save reader: every version's header and body into a LoadedSave held
// whole in memory, without touching a session or a tree. Every count read from the
// file is checked against the bytes left before anything is reserved for it; a zstd
// body, whose size is unknown, reserves ahead only up to fixed caps and cannot expand
// past what the machine can hold.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/save_header.h"
#include "headsup/save/save_io.h"

namespace kv {

// Boundary values of one cut node as a save holds them.
struct SavedBoundary {
  uint32_t node = 0;
  std::vector<float> oop;
  std::vector<float> ip;
};

struct LoadedSave {
  SaveHeader header;  // version, flags, iterations, pot, stack, rake, board
  // The betting lines, at most MAX_TREE_LINES of them: a save that declares more
  // (line_count) keeps only the first, since no tree is built from it.
  std::vector<std::vector<int64_t>> lines;
  uint64_t line_count = 0;
  std::array<Range, 2> ranges{};
  std::vector<LoadedRow> strategies;  // file order
  std::vector<LoadedRow> regrets;     // empty without FLAG_WITH_REGRETS
  std::vector<uint32_t> locked;       // empty before version 3
  std::vector<SavedBoundary> boundary;
  std::vector<OffTreeBr> off_tree;
  std::vector<SavedBoundary> cut_values;  // filled only for a version-5 file
};

// What the tree rebuilt from a save's setup can hold. The reader checks every count
// and node of the contents against it before it allocates anything for them.
struct SaveBounds {
  // Node ids of the file are below this; no section lists more entries.
  uint64_t nodes = UINT64_MAX;
  // The refusal of a strategy (or, with `regrets`, regret) entry of `values` values for
  // `node`; nothing when the tree has room for it. Unset: any entry passes.
  std::function<std::optional<std::string>(uint32_t node, uint64_t values, bool regrets)> row;
  // The most bytes the contents after the ranges may take; a zstd body that decodes to
  // more is refused as damaged.
  uint64_t content_bytes = UINT64_MAX;
};

// A save opened in two steps: the header and the setup (betting lines and ranges)
// first, so that the caller can rebuild the tree, then the contents, read against
// what that tree can hold.
class SaveFile {
 public:
  // Errors as open_save's.
  static SaveResult<std::unique_ptr<SaveFile>> open(const std::string& path);
  static SaveResult<std::unique_ptr<SaveFile>> open_bytes(std::span<const uint8_t> bytes, uint64_t zstd_limit);
  ~SaveFile();
  // Header, betting lines and ranges; the contents are empty.
  const LoadedSave& setup() const { return save_; }
  // The rest of the body; the SaveFile is spent afterwards.
  SaveResult<LoadedSave> read_contents(const SaveBounds& bounds);

 private:
  SaveFile() = default;
  SaveResult<void> start(uint64_t zstd_limit);
  ByteSource& body();
  std::unique_ptr<ByteSource> file_;
  std::unique_ptr<ByteSource> zstd_;
  LoadedSave save_;
};

// Reads the file at path. Errors: the open error of the file system, the refusals of
// the header and body (invalid data), "the save is truncated -- it ends before the
// contents it declares ({})", the out-of-memory refusal, zstd's decoding errors.
SaveResult<LoadedSave> open_save(const std::string& path);
// The same over bytes in memory, a zstd body expanding to at most `zstd_limit` bytes.
SaveResult<LoadedSave> open_save_bytes(std::span<const uint8_t> bytes, uint64_t zstd_limit);

// The body after the header, from a source whose size is known or not.
SaveResult<LoadedSave> read_save_body(ByteSource& in, const SaveHeader& header, const SaveBounds& bounds = {});

}  // namespace kv

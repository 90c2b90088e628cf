// A file that replaces another only once it is whole. Writes go to "<path>.part"
// behind an 8 KiB buffer; commit flushes the buffer, syncs the part file to disk and
// renames it over the path (then syncs the directory). Until commit succeeds the path
// keeps the file it had, even when the process is killed mid-write; a writer that
// is dropped without committing removes its part file.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "headsup/save/save_io.h"

namespace kv {

class AtomicFile final : public ByteSink {
 public:
  // Creates (or truncates) "<path>.part". Refuses, creating nothing, a path or part
  // path that exists and is not a regular file (a directory, FIFO, device or socket is
  // never replaced).
  static SaveResult<std::unique_ptr<AtomicFile>> create(const std::string& path);
  ~AtomicFile() override;
  SaveResult<void> write(std::span<const uint8_t> bytes) override;
  // Flush, sync, close and rename over the path.
  SaveResult<void> commit();
  const std::string& part_path() const { return part_; }

 private:
  AtomicFile() = default;
  SaveResult<void> flush_buffer();
  std::string path_;
  std::string part_;
  int fd_ = -1;
  bool committed_ = false;
  std::vector<uint8_t> buffer_;
};

// "<path>.part".
std::string part_path_of(const std::string& path);

}  // namespace kv

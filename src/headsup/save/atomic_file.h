// A save written through the one file writer of the platform layer (links followed,
// special files refused, "<target>.part", sync, rename, folder sync), behind an 8 KiB
// buffer. Until commit succeeds the path keeps the file it had, even when the process
// is killed mid-write; a writer that is dropped without committing removes its
// temporary. The parent folder must exist (a missing one is the system's error).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/replacing_file.h"
#include "headsup/save/save_io.h"

namespace kv {

class AtomicFile final : public ByteSink {
 public:
  // Creates "<path>.part" (beside the file a link names). Refuses, creating nothing,
  // a path or temporary that exists and is not a regular file (a directory, FIFO,
  // device or socket is never replaced).
  static SaveResult<std::unique_ptr<AtomicFile>> create(const std::string& path);
  ~AtomicFile() override = default;
  SaveResult<void> write(std::span<const uint8_t> bytes) override;
  // Flush, sync, close and rename over the path.
  SaveResult<void> commit();
  const std::string& part_path() const { return file_.part(); }

 private:
  explicit AtomicFile(platform::ReplacingFile file) : file_(std::move(file)) {}
  SaveResult<void> flush_buffer();
  platform::ReplacingFile file_;
  std::vector<uint8_t> buffer_;
};

}  // namespace kv

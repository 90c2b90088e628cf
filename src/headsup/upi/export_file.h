// The output file of a text export, written by the platform layer's one file writer.
// Rows go to "<path>.part" through a buffer; only a complete export is flushed to
// disk and renamed over the path, so an export that fails, or a process killed in the
// middle of one, never destroys the previous file. An export that is dropped before
// commit removes its temporary. A link at the path is followed; the export's folder
// must exist.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "common/replacing_file.h"

namespace kv {

class ExportFile {
 public:
  // Creates "<path>.part" (beside the file a link names). The error is the system's description of
  // the failure; a path that exists and is not a regular file is refused, so is a
  // temporary of that kind (never opened: a FIFO there would block the writer).
  static std::expected<ExportFile, std::string> create(const std::string& path);

  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ExportFile(const ExportFile&) = delete;
  ~ExportFile();

  // Appends the text and a line feed; the buffer goes out when full. The error is
  // the system's description of a failed write.
  std::expected<void, std::string> write_row(std::string_view row);
  // Writes the rest of the buffer, flushes the temporary to disk and renames it over
  // the path. The error is the system's description of what failed.
  std::expected<void, std::string> commit();

 private:
  explicit ExportFile(platform::ReplacingFile file);
  std::expected<void, std::string> drain();

  static constexpr std::size_t BUFFER_BYTES = 8192;
  platform::ReplacingFile file_;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace kv

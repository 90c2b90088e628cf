// The output file of a text export. Rows go to "<path>.part" through a buffer; only
// a complete export is flushed to disk and renamed over the path, so an export that
// fails, or a process killed in the middle of one, never destroys the previous file.
// An export that is dropped before commit removes its temporary.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace kv {

class ExportFile {
 public:
  // Creates (or truncates) "<path>.part". The error is the system's description of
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
  ExportFile(std::string path, int fd);
  std::expected<void, std::string> drain();
  void discard();

  static constexpr std::size_t BUFFER_BYTES = 8192;
  std::string path_;
  std::string part_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
};

// The system's description of an error number: "{message} (os error {n})".
std::string os_error_text(int err);

}  // namespace kv

// The error value of every file reader and writer: what kind of failure it is, and the
// text the caller prints.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace kv {

enum class FileErrorKind : uint8_t {
  InvalidData,    // the file is refused: its bytes break the format
  UnexpectedEof,  // a read ran past the end of the file or of its compressed stream
  OutOfMemory,    // what the file holds, or claims to hold, cannot be held in memory
  Other,          // the compressor, a writer's refusal, or a file call where the caller keeps no System apart
  System,         // the operating system refused a file call
  DoesNotFit,     // the contents do not fit the structure rebuilt from the file's own setup
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Other;
  std::string text;
};

template <class T>
using FileResult = std::expected<T, FileError>;

inline std::unexpected<FileError> file_error(FileErrorKind kind, std::string text) {
  return std::unexpected(FileError{kind, std::move(text)});
}

// The text of a read that ran out of bytes before it had all it asked for.
inline constexpr const char* SHORT_READ_TEXT = "failed to fill whole buffer";
inline std::unexpected<FileError> short_read_error() {
  return file_error(FileErrorKind::UnexpectedEof, SHORT_READ_TEXT);
}

// The refusal of a file whose bytes break the format.
inline std::unexpected<FileError> invalid_file_data(std::string text) {
  return file_error(FileErrorKind::InvalidData, std::move(text));
}

}  // namespace kv

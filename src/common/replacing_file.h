// The one way both programs replace a file on disk.
//
// A path that names a symbolic link is followed (link after link, as the system
// would): the file the link names is replaced and the link stays a link; a dangling
// link gets its target created. The resolved target must then be missing or a
// regular file; anything else there (a FIFO, a device, a socket, a folder) is refused
// before anything is created. The bytes go to "<target>.part" beside the target,
// created exclusively and never through a link (a stale regular temporary of an
// earlier, killed writer is removed first; any other kind of file under that name is
// refused and left alone), are synced to disk, renamed over the target, and the
// folder is synced so that the rename itself survives a crash. Until the rename the
// target keeps its old file whole; a failure at any step removes the temporary.
//
// Missing parent folders are created only when the caller asks (ParentFolders::
// Create): saves and checkpoints create their folder, exports and reports need it
// to exist.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

enum class ParentFolders : uint8_t { MustExist, Create };

// The system calls of a write, in the order a successful write makes them.
enum class FileCall : uint8_t {
  CreateFolder,  // creating a missing parent folder (ParentFolders::Create)
  CreatePart,    // the exclusive open of the temporary
  Write,         // one write of bytes into the temporary
  SyncFile,      // fsync of the temporary
  Close,         // close of the temporary
  Rename,        // the temporary over the target
  SyncFolder,    // fsync of the target's folder
  RemovePart,    // a failed write removing its temporary (or a stale one)
};
const char* file_call_name(FileCall call);

// A seam for tests: when set, it is told of every system call of the writer just
// before the call is made, with the path the call works on. A non-zero return makes
// that call fail with that error number instead of running (a full disk, a failing
// sync). Not for use outside tests; it is one process-wide setting.
using FileCallSeam = int (*)(void* context, FileCall call, const std::string& path);
void set_file_call_seam(FileCallSeam seam, void* context);

struct WriteFailure {
  enum class Kind : uint8_t {
    NotRegular,      // the target exists and is no regular file: nothing was done
    PartNotRegular,  // "<target>.part" exists and is no regular file: left alone
    System,          // a system call failed (error, at step)
  };
  Kind kind = Kind::System;
  FileCall step = FileCall::CreatePart;
  int error = 0;
  // The path the failing step worked on: the path as given for NotRegular, the
  // temporary for PartNotRegular and most steps, the folder for CreateFolder and
  // SyncFolder.
  std::string path;

  // The system's description of the error number alone (strerror).
  std::string system_text() const;
  // One line for a reply: "{path} exists and is not a regular file (it is never
  // replaced)", "cannot create {part}: it exists and is not a regular file", or
  // "cannot {create|write|flush|close|rename|create folder|flush folder} {path}: {}".
  std::string text() const;
};

// A file being written. Unbuffered: every write goes to the system at once, so callers
// put their own buffer in front. Dropped without commit, it removes its temporary.
class ReplacingFile {
 public:
  static std::expected<ReplacingFile, WriteFailure> create(const std::string& path,
                                                           ParentFolders folders = ParentFolders::MustExist);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Writes all the bytes (a short write is continued; one that makes no progress is
  // an error). After a failure the file only accepts being dropped.
  std::expected<void, WriteFailure> write(std::string_view bytes);
  // Syncs and closes the temporary, renames it over the target and syncs the folder.
  // A failure before the rename removes the temporary and leaves the target as it
  // was; a failing folder sync after it is reported although the new file is in place.
  std::expected<void, WriteFailure> commit();

  // The file that is replaced (the path with its links followed) and its temporary.
  const std::string& target() const { return target_; }
  const std::string& part() const { return part_; }

 private:
  ReplacingFile(std::string target, std::string part, int fd);
  void discard();
  std::string target_;
  std::string part_;
  int fd_ = -1;
  bool failed_ = false;
};

// The same for bytes held in memory.
std::expected<void, WriteFailure> write_replacing(const std::string& path, std::string_view bytes,
                                                  ParentFolders folders = ParentFolders::MustExist);

// The path with its symbolic links followed at the last component, link after link
// (a relative link is read from the link's own folder); the path itself when it is
// no link or cannot be examined. ELOOP after 40 links.
std::expected<std::string, int> follow_links(const std::string& path);

}  // namespace kv::platform

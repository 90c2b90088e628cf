// The one way both programs replace a file on disk.
//
// A path that names a symbolic link is followed (link after link, as the system
// would): the file the link names is replaced and the link stays a link; a dangling
// link gets its target created. A link in a sticky folder that everyone may write
// (a shared temporary folder) is followed only when it belongs to the folder's owner
// or to the process's own user: anyone may plant a link there, so another user's
// link is refused, as the system refuses it for an open. The resolved target must be
// missing or a regular file; anything else there (a FIFO, a device, a socket, a
// folder) is refused before anything is created.
//
// The bytes go to "<target>.part" beside the target, created exclusively and never
// through a link, with the permission bits (and, where the process may set them, the
// owner and group) of the file it replaces; a new file gets 0666 under the umask.
// The writer holds an exclusive lock (flock) on its temporary from the moment it
// exists until it has been renamed or removed, so one path has one live writer at a
// time: a temporary that another writer holds makes the write fail as busy, and is
// never touched; one whose lock is free was left by a writer that was killed (the
// system drops a dead process's locks) and is removed. The temporary is synced to
// disk, renamed over the target only while it is still the writer's own file, and the
// folder is synced so that the rename itself survives a crash. Until the rename the
// target keeps its old file whole; a failure at any step removes the temporary.
//
// Missing parent folders are created only when the caller asks (ParentFolders::
// Create), and only for a path the system could resolve: a path that ends in a slash,
// or whose ".." would climb out of a folder that does not exist, is refused before
// anything is created.
//
// Every system call of the writer goes through one table (FileCalls), which tests
// replace to count real calls or to make one fail.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

enum class ParentFolders : uint8_t { MustExist, Create };

// The steps of a write, in the order a successful write makes them; a failure names
// the step it happened at.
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

// The system calls the writer makes, one entry per call with the system's own
// signature and error convention (-1 and errno). The writer calls nothing else.
struct FileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*dup)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fstat)(int fd, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  ssize_t (*readlink)(const char* path, char* to, size_t size);
};

// The table of the system's own calls.
const FileCalls& system_file_calls();
// Makes the writer call through `calls` (the system's table again with nullptr). For
// tests; one process-wide setting, which must outlive every write made under it.
void set_file_calls(const FileCalls* calls);

struct WriteFailure {
  enum class Kind : uint8_t {
    NotRegular,      // the target exists and is no regular file: nothing was done
    PartNotRegular,  // "<target>.part" exists and is no regular file: left alone
    Busy,            // another live writer holds the temporary: nothing was done
    SharedLink,      // another user's link in a sticky world-writable folder: refused
    System,          // a system call failed (error, at step)
  };
  Kind kind = Kind::System;
  FileCall step = FileCall::CreatePart;
  int error = 0;
  // The path the failing step worked on: the path as given for NotRegular and Busy,
  // the link for SharedLink, the temporary for PartNotRegular and most steps, the
  // folder for CreateFolder and SyncFolder.
  std::string path;

  // The system's description of the error number alone (strerror).
  std::string system_text() const;
  // One line for a reply: "{path} exists and is not a regular file (it is never
  // replaced)", "cannot create {part}: it exists and is not a regular file",
  // "{path} is being written by another writer; try again", "{link} is a link in a
  // shared sticky folder and belongs to another user (it is never followed)", or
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
  // Syncs and closes the temporary, renames it over the target (while it still holds
  // the lock and the name still names its own file) and syncs the folder. A failure
  // before the rename removes the temporary and leaves the target as it was; a failing
  // folder sync after it is reported although the new file is in place.
  std::expected<void, WriteFailure> commit();

  // The file that is replaced (the path with its links followed) and its temporary.
  const std::string& target() const { return target_; }
  const std::string& part() const { return part_; }

 private:
  ReplacingFile(std::string path, std::string target, std::string part, int fd, int lock_fd);
  void discard();
  bool part_is_mine() const;
  std::string path_;
  std::string target_;
  std::string part_;
  int fd_ = -1;       // the temporary, open for writing until commit closes it
  int lock_fd_ = -1;  // a second descriptor of the same open file: holds the lock
  bool failed_ = false;
};

// The same for bytes held in memory.
std::expected<void, WriteFailure> write_replacing(const std::string& path, std::string_view bytes,
                                                  ParentFolders folders = ParentFolders::MustExist);

// Creates the missing folders above the file at `path` under the rules above (a path
// ending in a slash or climbing out of a missing folder is refused, nothing created).
std::expected<void, WriteFailure> create_parent_folders(const std::string& path);

// The path with its symbolic links followed at the last component, link after link
// (a relative link is read from the link's own folder); the path itself when it is
// no link or cannot be examined. ELOOP after 40 links; EACCES for another user's link
// in a sticky world-writable folder.
std::expected<std::string, int> follow_links(const std::string& path);

}  // namespace kv::platform

// Special files a writer may find at its path, made in a test's own folder: a FIFO,
// a private twin of the null character device (mknod 1,3, never the system's /dev),
// a socket, a folder, a link to a regular file, a dangling link, a private file (mode
// 0640, owned by nobody where the test runs as root), and links in a shared folder
// (the test's own folder made sticky and world-writable, never /tmp itself): one that
// belongs to the process's user, and one that belongs to another user (nobody, made
// with lchown: needs root). After the writer ran, `check_after` says whether the thing
// at the path is as it was (refused) or, for the links it may follow and the private
// file, still the same link or file kind with the new file there (written through),
// the private file with its mode and owner.
#pragma once
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

enum class Special {
  Fifo,
  CharDevice,
  Socket,
  Folder,
  LinkToFile,
  DanglingLink,
  PrivateFile,
  OwnLinkInSharedFolder,
  OthersLinkInSharedFolder,
};

// The user and group the private file and the other user's link belong to.
inline constexpr uid_t NOBODY = 65534;

inline const char* special_name(Special s) {
  switch (s) {
    case Special::Fifo:
      return "fifo";
    case Special::CharDevice:
      return "char-device twin";
    case Special::Socket:
      return "socket";
    case Special::Folder:
      return "folder";
    case Special::LinkToFile:
      return "link to a file";
    case Special::DanglingLink:
      return "dangling link";
    case Special::PrivateFile:
      return "private file (mode 0640)";
    case Special::OwnLinkInSharedFolder:
      return "own link in a shared sticky folder";
    case Special::OthersLinkInSharedFolder:
      return "another user's link in a shared sticky folder";
  }
  return "?";
}

inline const std::vector<Special>& all_specials() {
  static const std::vector<Special> all = {Special::Fifo,
                                           Special::CharDevice,
                                           Special::Socket,
                                           Special::Folder,
                                           Special::LinkToFile,
                                           Special::DanglingLink,
                                           Special::PrivateFile,
                                           Special::OwnLinkInSharedFolder,
                                           Special::OthersLinkInSharedFolder};
  return all;
}

// The links a writer follows (and writes through).
inline bool is_link(Special s) {
  return s == Special::LinkToFile || s == Special::DanglingLink || s == Special::OwnLinkInSharedFolder;
}

// The kinds a writer writes: the links it follows and the private regular file.
inline bool is_written(Special s) { return is_link(s) || s == Special::PrivateFile; }

// The mode the private file is made with and must keep.
inline constexpr mode_t PRIVATE_MODE = 0640;
// Its owner: nobody where the test may give it away (root), else the test's user.
inline uid_t private_owner() { return ::geteuid() == 0 ? NOBODY : ::geteuid(); }
inline gid_t private_group() { return ::geteuid() == 0 ? NOBODY : ::getegid(); }

inline std::string folder_of_path(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file a link made by make_special points at.
inline std::string link_target_of(const std::string& path) { return path + ".target"; }

inline constexpr const char* OLD_CONTENTS = "old contents behind the link\n";

// Makes the special thing at `path`; an empty result, or why it could not be made
// (mknod needs root: the caller skips that row).
inline std::string make_special(Special s, const std::string& path) {
  switch (s) {
    case Special::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) return std::string("mkfifo: ") + std::strerror(errno);
      return "";
    case Special::CharDevice:
      if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        return std::string("mknod: ") + std::strerror(errno);
      return "";
    case Special::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return std::string("socket: ") + std::strerror(errno);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return "socket path too long";
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      const int err = errno;
      ::close(fd);  // the socket's file stays
      if (rc != 0) return std::string("bind: ") + std::strerror(err);
      return "";
    }
    case Special::Folder:
      if (::mkdir(path.c_str(), 0755) != 0) return std::string("mkdir: ") + std::strerror(errno);
      return "";
    case Special::LinkToFile: {
      std::ofstream(link_target_of(path), std::ios::binary) << OLD_CONTENTS;
      // A relative link, read from the link's own folder.
      const std::string name = link_target_of(path).substr(path.find_last_of('/') + 1);
      if (::symlink(name.c_str(), path.c_str()) != 0) return std::string("symlink: ") + std::strerror(errno);
      return "";
    }
    case Special::DanglingLink:
      if (::symlink(link_target_of(path).c_str(), path.c_str()) != 0)
        return std::string("symlink: ") + std::strerror(errno);
      return "";
    case Special::PrivateFile:
      std::ofstream(path, std::ios::binary) << OLD_CONTENTS;
      if (::chmod(path.c_str(), PRIVATE_MODE) != 0) return std::string("chmod: ") + std::strerror(errno);
      if (::chown(path.c_str(), private_owner(), private_group()) != 0)
        return std::string("chown: ") + std::strerror(errno);
      return "";
    case Special::OwnLinkInSharedFolder:
    case Special::OthersLinkInSharedFolder: {
      // The case's own folder becomes a shared one: sticky and writable by everyone.
      if (::chmod(folder_of_path(path).c_str(), 01777) != 0) return std::string("chmod: ") + std::strerror(errno);
      std::ofstream(link_target_of(path), std::ios::binary) << OLD_CONTENTS;
      const std::string name = link_target_of(path).substr(path.find_last_of('/') + 1);
      if (::symlink(name.c_str(), path.c_str()) != 0) return std::string("symlink: ") + std::strerror(errno);
      if (s == Special::OthersLinkInSharedFolder && ::lchown(path.c_str(), NOBODY, NOBODY) != 0)
        return std::string("lchown (needs root): ") + std::strerror(errno);
      return "";
    }
  }
  return "unknown";
}

// The names in the folder that end in ".part" (a writer left its temporary).
inline std::vector<std::string> part_files_in(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n.ends_with(".part")) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Empty when the path is as the writer should leave it: the special file itself,
// untouched, or the same link with a new regular file behind it whose contents
// `written` accepts; otherwise what is wrong.
template <class Accept>
std::string check_after(Special s, const std::string& path, Accept written) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "the path is gone";
  auto kind_ok = [&]() -> bool {
    switch (s) {
      case Special::Fifo:
        return S_ISFIFO(st.st_mode);
      case Special::CharDevice:
        return S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3);
      case Special::Socket:
        return S_ISSOCK(st.st_mode);
      case Special::Folder:
        return S_ISDIR(st.st_mode);
      case Special::LinkToFile:
      case Special::DanglingLink:
      case Special::OwnLinkInSharedFolder:
      case Special::OthersLinkInSharedFolder:
        return S_ISLNK(st.st_mode);
      case Special::PrivateFile:
        return S_ISREG(st.st_mode);
    }
    return false;
  };
  if (!kind_ok()) return "the path was replaced (mode " + std::to_string(st.st_mode) + ")";
  if (s == Special::OthersLinkInSharedFolder) {
    if (slurp(link_target_of(path)) != OLD_CONTENTS) return "the file behind another user's link was replaced";
    return "";
  }
  if (s == Special::PrivateFile) {
    if ((st.st_mode & 07777) != PRIVATE_MODE)
      return "the file lost its mode (now " + std::to_string(st.st_mode & 07777) + ")";
    if (st.st_uid != private_owner() || st.st_gid != private_group()) return "the file lost its owner or group";
    const std::string contents = slurp(path);
    if (contents == OLD_CONTENTS) return "the file kept its old contents";
    if (!written(contents)) return "the file does not hold the new file";
    return "";
  }
  if (!is_link(s)) return "";
  struct stat target;
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return "no regular file behind the link";
  const std::string contents = slurp(link_target_of(path));
  if (contents == OLD_CONTENTS) return "the file behind the link kept its old contents";
  if (!written(contents)) return "the file behind the link does not hold the new file";
  return "";
}

}  // namespace kv::test

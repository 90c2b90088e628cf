// The one file writer of both programs: the order of its system calls, what a failure
// at each of them leaves, links, special files at the path or under the temporary's
// name, the lock that keeps one live writer per path, modes, and the parent-folder
// rule.
#include "common/replacing_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_calls.h"
#include "special_targets.h"

namespace {

namespace pf = kv::platform;
using kv::test::slurp;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kv_replacing_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records the writer's calls, made through its table; fails the one named in
// `fail_at` with `error`.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<pf::FileCall> fail_at;
  int error = ENOSPC;
  static int watch(void* self, pf::FileCall call, const std::string&) {
    auto* r = static_cast<Recorder*>(self);
    r->calls.push_back(pf::file_call_name(call));
    return r->fail_at == call ? r->error : 0;
  }
  kv::test::WatchedFileCalls table{&Recorder::watch, this};
  Recorder() = default;
  Recorder(const Recorder&) = delete;
};

using Calls = std::vector<std::string>;

TEST(ReplacingFile, SyncsTheTemporaryBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  const std::string f = dir / "save";
  std::ofstream(f) << "old";
  {
    Recorder rec;
    ASSERT_TRUE(pf::write_replacing(f, "new contents"));
    EXPECT_EQ(rec.calls, (Calls{"create_part", "write", "sync_file", "close", "rename", "sync_folder"}));
  }
  EXPECT_EQ(slurp(f), "new contents");
  // The streaming form: one write call per piece, the same tail.
  {
    Recorder rec;
    auto file = pf::ReplacingFile::create(f);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("a"));
    ASSERT_TRUE(file->write(""));
    ASSERT_TRUE(file->write("b"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(rec.calls, (Calls{"create_part", "write", "write", "sync_file", "close", "rename", "sync_folder"}));
  }
  EXPECT_EQ(slurp(f), "ab");
  // Missing folders, created when asked, one after the other: before the temporary.
  {
    Recorder rec;
    ASSERT_TRUE(pf::write_replacing(dir / "x/y/save", "z", pf::ParentFolders::Create));
    EXPECT_EQ(rec.calls, (Calls{"create_folder", "create_folder", "create_part", "write", "sync_file", "close",
                                "rename", "sync_folder"}));
  }
  EXPECT_EQ(slurp(dir / "x/y/save"), "z");
}

TEST(ReplacingFile, AFailureAtAnyStepBeforeTheRenameKeepsTheOldFileAndRemovesTheTemporary) {
  struct Case {
    pf::FileCall step;
    std::string text;  // the failure's text() after the path
  };
  const std::vector<Case> cases = {
      {pf::FileCall::CreatePart, "cannot create {part}: No space left on device"},
      {pf::FileCall::Write, "cannot write {part}: No space left on device"},
      {pf::FileCall::SyncFile, "cannot flush {part}: No space left on device"},
      {pf::FileCall::Close, "cannot close {part}: No space left on device"},
      {pf::FileCall::Rename, "cannot rename {part}: No space left on device"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string f = dir / "save";
    std::ofstream(f) << "precious";
    std::string text;
    {
      Recorder rec;
      rec.fail_at = c.step;
      auto r = pf::write_replacing(f, std::string(100000, 'n'));
      ASSERT_FALSE(r) << pf::file_call_name(c.step);
      text = r.error().text();
      // Nothing after the failed step but the removal of the temporary (and the close
      // of its descriptor).
      const std::string failed = pf::file_call_name(c.step);
      if (c.step != pf::FileCall::Close) std::erase(rec.calls, std::string("close"));
      ASSERT_FALSE(rec.calls.empty());
      if (c.step != pf::FileCall::CreatePart) {
        EXPECT_EQ(rec.calls.back(), "remove_part") << failed;
        EXPECT_EQ(rec.calls[rec.calls.size() - 2], failed);
      } else {
        EXPECT_EQ(rec.calls.back(), failed);
      }
    }
    std::string want = c.text;
    want.replace(want.find("{part}"), 6, f + ".part");
    EXPECT_EQ(text, want);
    EXPECT_EQ(slurp(f), "precious") << text;
    EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty()) << text;
  }
  // After the rename the new file is in place; a failing folder sync is still told.
  TempDir dir;
  const std::string f = dir / "save";
  Recorder rec;
  rec.fail_at = pf::FileCall::SyncFolder;
  rec.error = EIO;
  auto r = pf::write_replacing(f, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot flush folder " + dir.path() + ": Input/output error");
  EXPECT_EQ(slurp(f), "new");
}

TEST(ReplacingFile, AFileDroppedBeforeCommitRemovesItsTemporary) {
  TempDir dir;
  const std::string f = dir / "save";
  std::ofstream(f) << "precious";
  {
    auto file = pf::ReplacingFile::create(f);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(slurp(f + ".part"), "half");
  }
  EXPECT_EQ(slurp(f), "precious");
  EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty());
}

TEST(ReplacingFile, SpecialTargetsAreRefusedAndLinksWrittenThrough) {
  for (kv::test::Special s : kv::test::all_specials()) {
    TempDir dir;
    const std::string path = dir / "target";
    const std::string why = kv::test::make_special(s, path);
    if (!why.empty()) {
      ADD_FAILURE() << kv::test::special_name(s) << ": cannot make it: " << why;
      continue;
    }
    auto r = pf::write_replacing(path, "the new file\n");
    if (kv::test::is_written(s)) {
      EXPECT_TRUE(r) << kv::test::special_name(s) << ": " << r.error().text();
    } else if (s == kv::test::Special::OthersLinkInSharedFolder) {
      ASSERT_FALSE(r) << kv::test::special_name(s);
      EXPECT_EQ(r.error().kind, pf::WriteFailure::Kind::SharedLink);
      EXPECT_EQ(r.error().text(),
                path + " is a link in a shared sticky folder and belongs to another user (it is never followed)");
    } else {
      ASSERT_FALSE(r) << kv::test::special_name(s);
      EXPECT_EQ(r.error().kind, pf::WriteFailure::Kind::NotRegular);
      EXPECT_EQ(r.error().text(), path + " exists and is not a regular file (it is never replaced)");
    }
    EXPECT_EQ(kv::test::check_after(s, path, [](const std::string& c) { return c == "the new file\n"; }), "")
        << kv::test::special_name(s);
    EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty()) << kv::test::special_name(s);
  }
}

TEST(ReplacingFile, LinksAreFollowedToTheFileTheyName) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  std::ofstream(dir / "real/file") << "old";
  // A chain of two links, one relative, one absolute; the temporary goes beside the
  // file they name.
  ASSERT_EQ(::symlink("real/file", (dir / "one").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "one").c_str(), (dir / "two").c_str()), 0);
  auto file = pf::ReplacingFile::create(dir / "two");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->target(), dir / "real/file");
  EXPECT_EQ(file->part(), dir / "real/file.part");
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(dir / "real/file"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "one"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "two"));
  // A link to itself is a loop: refused, nothing created.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  auto r = pf::write_replacing(dir / "loop", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop"));
}

TEST(ReplacingFile, TheTemporarysNameIsOnlyReplacedWhenItIsARegularFile) {
  TempDir dir;
  const std::string f = dir / "save";
  std::ofstream(f) << "precious";
  // A stale temporary of a killed writer is replaced.
  std::ofstream(f + ".part") << "stale and longer than the new file";
  ASSERT_TRUE(pf::write_replacing(f, "new"));
  EXPECT_EQ(slurp(f), "new");
  EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty());
  // Anything else there is refused and left alone; the file keeps its contents.
  for (kv::test::Special s : kv::test::all_specials()) {
    TempDir d;
    const std::string g = d / "save";
    std::ofstream(g) << "precious";
    if (s == kv::test::Special::PrivateFile) continue;  // a regular file: a leftover, replaced
    if (!kv::test::make_special(s, g + ".part").empty()) continue;
    auto r = pf::write_replacing(g, "new");
    ASSERT_FALSE(r) << kv::test::special_name(s);
    EXPECT_EQ(r.error().kind, pf::WriteFailure::Kind::PartNotRegular) << kv::test::special_name(s);
    EXPECT_EQ(r.error().text(), "cannot create " + g + ".part: it exists and is not a regular file");
    EXPECT_EQ(slurp(g), "precious");
    struct stat st;
    ASSERT_EQ(::lstat((g + ".part").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << kv::test::special_name(s);
  }
}

TEST(ReplacingFile, MissingFoldersAreCreatedOnlyWhenAsked) {
  TempDir dir;
  auto r = pf::write_replacing(dir / "no/such/file", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot create " + (dir / "no/such/file.part") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
  ASSERT_TRUE(pf::write_replacing(dir / "no/such/file", "x", pf::ParentFolders::Create));
  EXPECT_EQ(slurp(dir / "no/such/file"), "x");
  // A folder that cannot be made: a regular file stands where it should be.
  std::ofstream(dir / "plain") << "p";
  r = pf::write_replacing(dir / "plain/sub/file", "x", pf::ParentFolders::Create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, pf::FileCall::CreateFolder);
  EXPECT_EQ(slurp(dir / "plain"), "p");
}

// The real fsync calls, through a table of the writer's own: each fsync that the
// system accepted notes the file it synced; each rename notes whether the file it
// moves was synced before. A writer that skips the sync, or syncs another file,
// renames an unsynced file.
struct SyncWitness {
  static inline std::vector<std::pair<dev_t, ino_t>> synced;
  static inline int renames = 0;
  static inline int unsynced_renames = 0;
  static int fsync(int fd) {
    const int rc = pf::system_file_calls().fsync(fd);
    struct stat st;
    if (rc == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) synced.emplace_back(st.st_dev, st.st_ino);
    return rc;
  }
  static int rename(const char* from, const char* to) {
    struct stat st;
    ++renames;
    if (::lstat(from, &st) != 0 || std::ranges::find(synced, std::pair(st.st_dev, st.st_ino)) == synced.end())
      ++unsynced_renames;
    return pf::system_file_calls().rename(from, to);
  }
  pf::FileCalls table = [] {
    pf::FileCalls t = pf::system_file_calls();
    t.fsync = &SyncWitness::fsync;
    t.rename = &SyncWitness::rename;
    return t;
  }();
  SyncWitness() {
    synced.clear();
    renames = unsynced_renames = 0;
    pf::set_file_calls(&table);
  }
  ~SyncWitness() { pf::set_file_calls(nullptr); }
};

TEST(ReplacingFile, TheTemporaryIsSyncedToDiskBeforeItIsRenamed) {
  TempDir dir;
  const std::string f = dir / "save";
  std::ofstream(f) << "old";
  SyncWitness witness;
  ASSERT_TRUE(pf::write_replacing(f, "new contents"));
  auto file = pf::ReplacingFile::create(f, pf::ParentFolders::Create);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string(100000, 's')));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(SyncWitness::renames, 2);
  EXPECT_EQ(SyncWitness::unsynced_renames, 0);
  EXPECT_EQ(slurp(f), std::string(100000, 's'));
  // The counting table of the tests sees the same real calls.
  kv::test::WatchedFileCalls counted;
  ASSERT_TRUE(pf::write_replacing(f, "again"));
  EXPECT_EQ(counted.made(pf::FileCall::SyncFile), 1);
  EXPECT_EQ(counted.made(pf::FileCall::Rename), 1);
  EXPECT_EQ(counted.made(pf::FileCall::SyncFolder), 1);
}

// One live writer per path: a temporary another writer holds is never touched, and
// the second writer answers busy; a temporary whose writer was killed is replaced;
// a writer whose temporary was taken from it renames nothing.
TEST(ReplacingFile, OnePathHasOneLiveWriter) {
  TempDir dir;
  const std::string f = dir / "save";
  std::ofstream(f) << "old";
  {
    auto first = pf::ReplacingFile::create(f);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->write("first"));
    auto second = pf::write_replacing(f, "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, pf::WriteFailure::Kind::Busy);
    EXPECT_EQ(second.error().text(), f + " is being written by another writer; try again");
    EXPECT_EQ(slurp(f + ".part"), "first");
    ASSERT_TRUE(first->commit());
  }
  EXPECT_EQ(slurp(f), "first");
  EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty());

  // A writer in another process, killed with its temporary half written: while it
  // lives the path is busy, once the system dropped its lock the temporary is a
  // leftover and replaced.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = pf::ReplacingFile::create(f);
    if (!file || !file->write("half of a fil")) ::_exit(3);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto busy = pf::write_replacing(f, "while it lives");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, pf::WriteFailure::Kind::Busy);
  EXPECT_EQ(slurp(f + ".part"), "half of a fil");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(slurp(f + ".part"), "half of a fil");  // left behind by the killed writer
  ASSERT_TRUE(pf::write_replacing(f, "after the kill"));
  EXPECT_EQ(slurp(f), "after the kill");
  EXPECT_TRUE(kv::test::part_files_in(dir.path()).empty());

  // A temporary taken away and replaced by another file under the same name: the
  // writer renames nothing that is not its own and leaves the other file alone.
  auto robbed = pf::ReplacingFile::create(f);
  ASSERT_TRUE(robbed);
  ASSERT_TRUE(robbed->write("robbed"));
  ASSERT_EQ(::unlink((f + ".part").c_str()), 0);
  std::ofstream(f + ".part") << "someone else's";
  auto r = robbed->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pf::WriteFailure::Kind::Busy);
  EXPECT_EQ(slurp(f), "after the kill");
  EXPECT_EQ(slurp(f + ".part"), "someone else's");
}

// The mode of a new file comes from 0666 under the umask; a replaced file keeps its
// permission bits.
TEST(ReplacingFile, ANewFileTakesTheUmaskAndAReplacedOneKeepsItsMode) {
  TempDir dir;
  const mode_t old_mask = ::umask(0002);
  auto mode_of = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t{0};
  };
  const bool created = pf::write_replacing(dir / "new", "n").has_value();
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(mode_of(dir / "new"), 0664u);
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0755}}) {
    const std::string f = dir / ("m" + std::to_string(mode));
    std::ofstream(f) << "old";
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    ASSERT_TRUE(pf::write_replacing(f, "new"));
    EXPECT_EQ(mode_of(f), mode);
    EXPECT_EQ(slurp(f), "new");
  }
}

// Folders are made only for a path the system could resolve.
TEST(ReplacingFile, FoldersAreMadeOnlyForAPathTheSystemCouldResolve) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> refused = {
      {dir / "missing/", "cannot create " + (dir / "missing/") + ": Is a directory"},
      {dir / "nodir/../x.kvs", "cannot create folder " + (dir / "nodir/..") + ": No such file or directory"},
      {dir / "a/b/../../c/x.kvs", "cannot create folder " + (dir / "a/b/../../c") + ": No such file or directory"},
  };
  for (const Case& c : refused) {
    auto r = pf::write_replacing(c.path, "x", pf::ParentFolders::Create);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text);
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) made.push_back(e.path().string());
    EXPECT_TRUE(made.empty()) << c.path << ": " << made.front();
  }
  // Climbing out of a folder that exists works as the system resolves it.
  ASSERT_EQ(::mkdir((dir / "here").c_str(), 0755), 0);
  ASSERT_TRUE(pf::write_replacing(dir / "here/../new/sub/x.kvs", "x", pf::ParentFolders::Create));
  EXPECT_EQ(slurp(dir / "new/sub/x.kvs"), "x");
  ASSERT_TRUE(pf::write_replacing(dir / "./here/./y.kvs", "y", pf::ParentFolders::Create));
  EXPECT_EQ(slurp(dir / "here/y.kvs"), "y");
  // A path ending in a slash names a folder even when one exists there.
  auto r = pf::write_replacing(dir / "here/", "x", pf::ParentFolders::Create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pf::WriteFailure::Kind::NotRegular);
}

}  // namespace

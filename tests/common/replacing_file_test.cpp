// The one file writer of both programs: the order of its system calls, what a failure
// at each of them leaves, links, special files at the path or under the temporary's
// name, and the parent-folder rule.
#include "common/replacing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Records the writer's calls; fails the one named in `fail_at` with `error`.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<pf::FileCall> fail_at;
  int error = ENOSPC;
  static int seam(void* self, pf::FileCall call, const std::string&) {
    auto* r = static_cast<Recorder*>(self);
    r->calls.push_back(pf::file_call_name(call));
    return r->fail_at == call ? r->error : 0;
  }
  explicit Recorder() { pf::set_file_call_seam(&Recorder::seam, this); }
  ~Recorder() { pf::set_file_call_seam(nullptr, nullptr); }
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
  // A missing folder, created when asked: before the temporary.
  {
    Recorder rec;
    ASSERT_TRUE(pf::write_replacing(dir / "x/y/save", "z", pf::ParentFolders::Create));
    EXPECT_EQ(rec.calls,
              (Calls{"create_folder", "create_part", "write", "sync_file", "close", "rename", "sync_folder"}));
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
      // Nothing after the failed step but the removal of the temporary.
      const std::string failed = pf::file_call_name(c.step);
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
    if (kv::test::is_link(s)) {
      EXPECT_TRUE(r) << kv::test::special_name(s) << ": " << r.error().text();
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

}  // namespace

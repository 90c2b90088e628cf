/*
 * Checks the platform layer against independent sources on Linux. Processor counts are compared
 * with the C++ runtime and /proc/cpuinfo, process memory with pages the test touches, and the
 * clocks with repeated reads. The word wait/wake pair is exercised from two threads, error texts
 * against strerror, and file kinds against files the test creates. write_file_replacing is shown
 * to stage into "<path>.part", to leave the old file whole when staging fails, and to refuse to
 * replace a directory.
 */
#include "common/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace pf = kv::platform;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh scratch directory per test.
class TempDir {
 public:
  // mkdtemp fills in the X's with a unique name. Without a directory no test can proceed, hence
  // the abort.
  TempDir() {
    char tmpl[] = "/tmp/kv_platform_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    path_ = d;
  }
  // Removes the whole tree through the shell. A failed removal is not reported.
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// hardware_concurrency may return 0 when it cannot tell, so the counts are compared only when it
// reports a value.
TEST(Platform, LogicalCountMatchesTheRuntime) {
  const uint32_t n = pf::logical_processor_count();
  EXPECT_GE(n, 1u);
  const unsigned hc = std::thread::hardware_concurrency();
  if (hc != 0) {
    EXPECT_EQ(n, hc);
  }
}

// The physical count must lie between 1 and the logical count. When cpuinfo is usable, it must
// equal the number of distinct (physical id, core id) pairs.
TEST(Platform, PhysicalCountAgreesWithCpuinfo) {
  const uint32_t phys = pf::physical_core_count();
  EXPECT_GE(phys, 1u);
  EXPECT_LE(phys, pf::logical_processor_count());
  // Independent oracle: distinct (physical id, core id) pairs of /proc/cpuinfo,
  // usable when it lists exactly the online processors and carries both fields.
  const std::string info = read_all("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  size_t processors = 0;
  std::string phys_id, core_id;
  bool complete = true;
  size_t pos = 0;
  // Ends one processor block: a missing id marks the listing incomplete, and the pair is recorded
  // either way.
  auto flush = [&] {
    if (phys_id.empty() || core_id.empty()) complete = false;
    cores.emplace(phys_id, core_id);
    phys_id.clear();
    core_id.clear();
  };
  bool in_block = false;
  // The "<=" lets a final line with no newline be read. A blank line ends the current processor
  // block.
  while (pos <= info.size()) {
    size_t nl = info.find('\n', pos);
    if (nl == std::string::npos) nl = info.size();
    const std::string line = info.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      if (in_block) flush();
      in_block = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string val = line.substr(colon + 1);
    while (!val.empty() && val.front() == ' ') val.erase(0, 1);
    if (key == "processor") {
      ++processors;
      in_block = true;
    } else if (key == "physical id") {
      phys_id = val;
    } else if (key == "core id") {
      core_id = val;
    }
  }
  // Closes the last block when the text does not end with a blank line.
  if (in_block) flush();
  // Skips rather than fails on systems whose cpuinfo lacks the ids or lists a different number of
  // processors.
  if (!complete || processors != pf::logical_processor_count()) {
    GTEST_SKIP() << "/proc/cpuinfo does not list the core topology here";
  }
  EXPECT_EQ(phys, cores.size());
}

TEST(Platform, ProcessMemoryGrowsWithTouchedPages) {
  auto before = pf::process_memory();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(before->working_set_bytes, 0u);
  EXPECT_GE(before->peak_working_set_bytes, before->working_set_bytes);
  // The working set is expected in whole kilobytes.
  EXPECT_EQ(before->working_set_bytes % 1024, 0u);
  // Writes one byte per 4096-byte page of a 64 MiB block so the pages become resident. Only half
  // the size must show up as growth, to leave slack.
  const size_t size = 64u << 20;
  std::vector<char> block(size);
  for (size_t i = 0; i < size; i += 4096) block[i] = static_cast<char>(i);
  auto after = pf::process_memory();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->working_set_bytes, before->working_set_bytes + size / 2);
  EXPECT_GE(after->peak_working_set_bytes, after->working_set_bytes);
  // A volatile read keeps the block in use after the second measurement.
  volatile char sink = block[size / 2];
  (void)sink;
}

TEST(Platform, MonotonicClockNeverGoesBack) {
  uint64_t last = pf::monotonic_nanos();
  double last_s = pf::monotonic_seconds();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = pf::monotonic_nanos();
    const double now_s = pf::monotonic_seconds();
    ASSERT_GE(now, last);
    ASSERT_GE(now_s, last_s);
    last = now;
    last_s = now_s;
  }
}

// A thread blocked on a word stays blocked until the word changes and it is woken; a
// wait on a word that no longer holds the value returns at once.
TEST(Platform, WaitBlocksUntilTheWordChanges) {
  // The word holds 0, not 1, so this wait must return at once.
  std::atomic<uint32_t> word{0};
  pf::wait_while_equal(word, 1);  // not equal: returns
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    while (word.load() == 0) pf::wait_while_equal(word, 0);
    woke.store(true);
  });
  // The sleeps give the waiter time to block. They can only fail to see an early wake, not prove
  // there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke.load());
  pf::wake_waiters(word);  // a wake without a change: the waiter blocks again
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  word.store(1);
  pf::wake_waiters(word);
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// The thread's time waiting for a processor is readable and does not decrease across a sleep.
TEST(Platform, ThreadWaitForProcessorIsReportedAndNeverShrinks) {
  const auto a = pf::thread_cpu_wait_nanos();
  ASSERT_TRUE(a.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto b = pf::thread_cpu_wait_nanos();
  ASSERT_TRUE(b.has_value());
  EXPECT_GE(*b, *a);
}

TEST(Platform, FileKindAndSize) {
  TempDir dir;
  const std::string f = dir.path() + "/f.bin";
  EXPECT_EQ(pf::file_kind(f), pf::FileKind::Missing);
  EXPECT_FALSE(pf::file_size(f).has_value());
  // An absent value means success; a present one holds the error text.
  ASSERT_FALSE(pf::write_file_replacing(f, std::string(12345, 'x')).has_value());
  EXPECT_EQ(pf::file_kind(f), pf::FileKind::Regular);
  EXPECT_EQ(pf::file_size(f), 12345u);
  EXPECT_EQ(pf::file_kind(dir.path()), pf::FileKind::Directory);
  EXPECT_FALSE(pf::file_size(dir.path()).has_value());
  // A private twin of the null device (mknod needs root; a FIFO is Other as well).
  const std::string dev = dir.path() + "/null";
  // Character device 1,3 needs privilege to create, so a FIFO stands in. Both must report Other.
  if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ASSERT_EQ(::mkfifo(dev.c_str(), 0644), 0);
  }
  EXPECT_EQ(pf::file_kind(dev), pf::FileKind::Other);
}

// Each text is the system's description followed by " (os error N)", checked for four common
// errors and then against strerror for the rest of the range.
TEST(Platform, OsErrorTextNamesTheErrorAndItsNumber) {
  // The forms file and stream errors show in both programs' replies.
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EISDIR, "Is a directory (os error 21)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::os_error_text(c.err), c.text) << c.err;
  // Every error number the system knows: its own description, then the number.
  for (int err = 0; err < 134; ++err) {
    EXPECT_EQ(pf::os_error_text(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")")
        << err;
  }
}

TEST(Platform, WriteReplacingSwapsWholeFiles) {
  TempDir dir;
  const std::string f = dir.path() + "/save.txt";
  ASSERT_FALSE(pf::write_file_replacing(f, "old contents\n").has_value());
  EXPECT_EQ(read_all(f), "old contents\n");
  ASSERT_FALSE(pf::write_file_replacing(f, "new").has_value());
  EXPECT_EQ(read_all(f), "new");
  // No staging file is left behind after a successful replace.
  EXPECT_EQ(pf::file_kind(f + ".part"), pf::FileKind::Missing);
  // Empty contents are written as a zero-byte file.
  ASSERT_FALSE(pf::write_file_replacing(f, "").has_value());
  EXPECT_EQ(pf::file_size(f), 0u);
}

// A directory at "<path>.part" stops the staging step, and the error names it while the old file
// keeps its contents.
TEST(Platform, FailedWriteLeavesOldFileWhole) {
  TempDir dir;
  const std::string f = dir.path() + "/save.txt";
  ASSERT_FALSE(pf::write_file_replacing(f, "precious").has_value());
  // The staging file cannot be created: a directory sits at path.part (this
  // fails even for a privileged user, unlike a read-only directory).
  ASSERT_EQ(::mkdir((f + ".part").c_str(), 0755), 0);
  auto err = pf::write_file_replacing(f, "replacement");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find(".part"), std::string::npos) << *err;
  EXPECT_EQ(read_all(f), "precious");
  // A directory that does not exist.
  EXPECT_TRUE(pf::write_file_replacing(dir.path() + "/no/such/dir/x", "y").has_value());
}

// Copying one file's contents over another replaces it whole. A directory at the target is refused
// with a fixed message, its contents stay as they were, and no staging file appears.
TEST(Platform, ReplacingMovesWholeFilesAndNeverReplacesAFolder) {
  TempDir dir;
  const std::string a = dir.path() + "/a";
  const std::string b = dir.path() + "/b";
  ASSERT_FALSE(pf::write_file_replacing(a, "AAA").has_value());
  ASSERT_FALSE(pf::write_file_replacing(b, "BB").has_value());
  ASSERT_FALSE(pf::write_file_replacing(b, read_all(a)).has_value());
  EXPECT_EQ(read_all(b), "AAA");
  // A folder cannot be replaced by a file, nor is anything written into it.
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_FALSE(pf::write_file_replacing(sub + "/inner", "z").has_value());
  const auto err = pf::write_file_replacing(sub, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, sub + " exists and is not a regular file (it is never replaced)");
  EXPECT_EQ(pf::file_kind(sub), pf::FileKind::Directory);
  EXPECT_EQ(read_all(sub + "/inner"), "z");
  EXPECT_EQ(pf::file_kind(sub + ".part"), pf::FileKind::Missing);
}

}  // namespace

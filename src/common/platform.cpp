// The platform layer on Linux: /sys and /proc for processor and memory facts,
// POSIX calls for durable file replacement.
#include "common/platform.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/parse.h"

namespace kv::platform {

// Reads a small text file whole; nothing when it cannot be opened or read, or is
// longer than 1 MiB.
std::optional<std::string> read_small_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. The loop reads 4 KiB at a time
  // until read returns 0, and retries a read cut short by a signal (EINTR).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size is checked after each append, so a file of exactly 1 MiB is read, and anything
    // longer is refused as soon as a chunk crosses that size.
    if (out.size() > (1u << 20)) {
      // These files are tiny: a runaway one is unreadable, not half read.
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// Line feeds are stripped only at the end, and carriage returns are never stripped, so text with
// "\r\n" endings keeps its '\r'.
std::string_view strip_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

namespace {

// Parses a CPU list such as "0-3,8,10-11". Nothing when malformed.
std::optional<std::vector<uint32_t>> parse_cpu_list(std::string_view s) {
  std::vector<uint32_t> cpus;
  s = strip_line(s);
  // A blank list gives an empty vector, not nothing; physical_core_count treats both as unusable.
  if (s.empty()) return cpus;
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    // "0-3,8" becomes the items "0-3" (0, 1, 2, 3) and "8". An item with no dash parses whole, and
    // its upper bound equals its lower bound. An empty item, as in "0,,1", fails parse_u32 and so
    // fails the whole list.
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    const size_t dash = item.find('-');
    auto lo = parse_u32(item.substr(0, dash));
    if (!lo) return std::nullopt;
    uint32_t hi_v = *lo;
    if (dash != std::string_view::npos) {
      auto hi = parse_u32(item.substr(dash + 1));
      if (!hi || *hi < *lo) return std::nullopt;
      hi_v = *hi;
    }
    // The difference cannot wrap, because the bounds were checked to be in order. The cap limits
    // how many entries one range can push.
    if (hi_v - *lo > 65536) return std::nullopt;  // no machine has that many
    for (uint32_t c = *lo; c <= hi_v; ++c) cpus.push_back(c);
  }
  return cpus;
}

std::optional<int64_t> read_int_file(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  // parse_i64 is strict, so anything other than a sign and digits left after stripping gives
  // nothing.
  auto v = parse_i64(strip_line(*text));
  if (!v) return std::nullopt;
  return *v;
}

// The value of a "Name:   N kB" line of a /proc file, in bytes.
std::optional<uint64_t> kb_field(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The name must be followed directly by ':', so a longer name that starts with it does not
    // match. The first matching line decides: if it lacks the "kB" unit, the result is nothing and
    // later lines are not searched.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line = strip_line(line.substr(name.size() + 1));
    if (!line.ends_with("kB")) return std::nullopt;
    auto kb = parse_u64(strip_line(line.substr(0, line.size() - 2)));
    // Refuses values whose conversion to bytes would overflow. For example, "MemAvailable:  123
    // kB" gives 123 * 1024 = 125952.
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

// Headroom under the memory limit of the process's own control group (cgroup v2),
// when one is set.
std::optional<uint64_t> cgroup_headroom() {
  auto groups = read_small_file("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::string_view s = *groups;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    const std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    // Only the cgroup v2 entry "0::<path>" is used. "0::/user.slice" leads to
    // /sys/fs/cgroup/user.slice/memory.max and memory.current.
    if (!line.starts_with("0::")) continue;
    std::string dir = "/sys/fs/cgroup" + std::string(line.substr(3));
    if (!dir.ends_with('/')) dir += '/';
    auto max_text = read_small_file(dir + "memory.max");
    if (!max_text) return std::nullopt;
    // The literal "max" fails the parse, so an unlimited group gives nothing: no cap from the
    // group.
    auto max = parse_u64(strip_line(*max_text));  // "max" means no limit
    if (!max) return std::nullopt;
    auto current_text = read_small_file(dir + "memory.current");
    if (!current_text) return std::nullopt;
    auto current = parse_u64(strip_line(*current_text));
    if (!current) return std::nullopt;
    // Usage above the limit gives 0 headroom rather than wrapping around.
    return *max > *current ? *max - *current : 0;
  }
  return std::nullopt;
}

}  // namespace

uint32_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and that becomes 1.
  if (n < 1) return 1;
  if (n > 0xFFFFFFFFL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(n);
}

uint32_t physical_core_count() {
  const std::string base = "/sys/devices/system/cpu/";
  auto online_text = read_small_file(base + "online");
  std::optional<std::vector<uint32_t>> cpus;
  if (online_text) cpus = parse_cpu_list(*online_text);
  if (cpus && !cpus->empty()) {
    // Counting distinct (package, core_id) pairs counts sibling logical processors once. For
    // example, cpus 0-3 with core_id 0, 1, 0, 1 on package 0 give 2 cores.
    std::set<std::pair<int64_t, int64_t>> cores;
    bool complete = true;
    for (uint32_t c : *cpus) {
      const std::string topo = base + "cpu" + std::to_string(c) + "/topology/";
      auto pkg = read_int_file(topo + "physical_package_id");
      auto core = read_int_file(topo + "core_id");
      // One CPU without readable topology files abandons the whole count in favour of the logical
      // count, rather than giving a partial count.
      if (!pkg || !core) {
        complete = false;
        break;
      }
      cores.emplace(*pkg, *core);
    }
    if (complete && !cores.empty()) return static_cast<uint32_t>(cores.size());
  }
  return logical_processor_count();
}

std::optional<ProcessMemory> process_memory() {
  auto text = read_small_file("/proc/self/status");
  if (!text) return std::nullopt;
  std::optional<uint64_t> rss, hwm;
  std::string_view s = *text;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    std::optional<uint64_t>* target = nullptr;
    if (line.starts_with("VmRSS:")) {
      target = &rss;
      line.remove_prefix(6);
    } else if (line.starts_with("VmHWM:")) {
      target = &hwm;
      line.remove_prefix(6);
    } else {
      continue;
    }
    line = strip_line(line);
    // A malformed or out-of-range line is skipped and does not fail the call; if a field appears
    // twice, the later valid line wins.
    if (!line.ends_with("kB")) continue;
    line = strip_line(line.substr(0, line.size() - 2));
    auto kb = parse_u64(line);
    if (!kb || *kb > UINT64_MAX / 1024) continue;
    *target = *kb * 1024;
  }
  if (!rss || !hwm) return std::nullopt;
  return ProcessMemory{*rss, *hwm};
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

std::optional<uint64_t> available_memory_bytes() {
  auto meminfo = read_small_file("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  std::optional<uint64_t> available = kb_field(*meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  uint64_t bytes = *available;
  struct rlimit limit;
  // The soft address-space limit leaves headroom equal to the limit minus VmSize. For example, 8
  // GiB available with a 4 GiB limit and a 1 GiB VmSize gives 3 GiB. If VmSize cannot be read, the
  // headroom counts as 0.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::optional<uint64_t> used;
    if (auto status = read_small_file("/proc/self/status")) used = kb_field(*status, "VmSize");
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    const uint64_t headroom = used && *used < cap ? cap - *used : 0;
    bytes = std::min(bytes, headroom);
  }
  // The control group's headroom lowers the figure further only when it can be read.
  if (auto headroom = cgroup_headroom()) bytes = std::min(bytes, *headroom);
  return bytes;
}

uint64_t monotonic_nanos() {
  // steady_clock has an arbitrary epoch, so only differences between readings mean anything.
  const auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

namespace {
// The futex word is the atomic's own 32 bits (lock-free, same size and layout).
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_word(const std::atomic<uint32_t>& word) {
  // The futex call takes a non-const pointer, so const is cast away. The static_assert above
  // ensures the atomic is exactly the 32-bit word.
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}
}  // namespace

std::optional<uint64_t> thread_cpu_wait_nanos() {
  // "<time on the processor> <time waiting on a run queue> <time slices>", in ns. The
  // file stays open for the thread's life: each look is one read from its start.
  struct File {
    // The file is opened once per thread, on that thread's first call. If the open fails, the -1
    // is kept and the call is not retried for that thread.
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local File file;
  if (file.fd < 0) return std::nullopt;
  char buf[128];
  // Reading at offset 0 fetches fresh figures each time without seeking. One byte of the buffer is
  // never filled.
  const ssize_t n = ::pread(file.fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t a = text.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // The wait time is the second field, between the first two spaces: "1500 2300 7\n" gives 2300.
  auto v = parse_u64(text.substr(a + 1, b - a - 1));
  if (!v) return std::nullopt;
  return *v;
}

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t expected) {
  // EAGAIN (the word changed before the wait) and EINTR both return to the caller,
  // which re-checks.
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_waiters(const std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::optional<std::string> environment_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  // The value is copied, since the pointer from getenv may not survive later changes to the
  // environment.
  return std::string(raw);
}

double monotonic_seconds() {
  const auto d = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(d).count();
}

std::optional<std::string> write_file_replacing(const std::string& path, std::string_view bytes,
                                                ParentFolders folders) {
  // Success becomes nothing; a failure becomes its text.
  if (auto r = write_replacing(path, bytes, folders); !r) return r.error().text();
  return std::nullopt;
}

FileKind file_kind(const std::string& path) {
  // The system call would read the name only up to the NUL: it names nothing.
  if (path.find('\0') != std::string::npos) return FileKind::Missing;
  struct stat st;
  // stat follows links, so a dangling link is Missing, and so is any other stat failure, such as a
  // denied permission.
  if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

int open_for_reading(const std::string& path) {
  // A NUL byte in the path gets the same answer as a name that does not exist.
  if (path.find('\0') != std::string::npos) return -ENOENT;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Errors are returned negated, so any negative result is a failure and anything else is a
  // descriptor.
  if (fd < 0) return -errno;
  // Reads block as usual from here on; O_NONBLOCK only kept the open itself from
  // waiting for a FIFO's writer.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool file_present(const std::string& path) { return file_kind(path) != FileKind::Missing; }

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A directory, FIFO or device gives nothing rather than a size.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string os_error_text(int err) {
  // For example, error 2 reads "No such file or directory (os error 2)".
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

}  // namespace kv::platform

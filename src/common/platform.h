// What the system asks of the operating system; nothing else calls it directly.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/replacing_file.h"

namespace kv::platform {

// Physical processor cores (distinct core_id per physical package under
// /sys/devices/system/cpu); the logical count when that cannot be read.
uint32_t physical_core_count();
// Logical processors the operating system reports (at least 1).
uint32_t logical_processor_count();

struct ProcessMemory {
  uint64_t working_set_bytes;       // VmRSS
  uint64_t peak_working_set_bytes;  // VmHWM
};
// Nothing when the platform does not report process memory.
std::optional<ProcessMemory> process_memory();

// Bytes this process can still allocate without the machine running out: the
// MemAvailable figure of /proc/meminfo, lowered to the headroom under the process's
// address-space limit and under its control group's memory limit when those are set.
// Nothing when MemAvailable cannot be read.
std::optional<uint64_t> available_memory_bytes();

// Asks the system to back [p, p + bytes) with huge pages (2 MiB on x86-64), so that
// memory touched for the first time takes a few large page faults instead of many
// small ones. Advice only: where the system has none to give, nothing changes.
void advise_huge_pages(void* p, std::size_t bytes);

// Whether the processor offers AVX-512F and the operating system saves its registers.
// The build targets AVX2; kernels compiled for AVX-512 are chosen at run time with
// this, so one build runs on any AVX2 machine. Checked once per process.
inline bool cpu_has_avx512f() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
#else
  return false;
#endif
}

// The value of an environment variable, byte for byte; nothing when it is unset. The
// programs' protocol layers read their settings through this and hand the values down.
std::optional<std::string> environment_value(const char* name);

// Monotonic clock in seconds since an arbitrary start.
double monotonic_seconds();
uint64_t monotonic_nanos();

// Nanoseconds the calling thread has spent ready to run but waiting for a processor
// since it started; nothing when the system does not report it.
std::optional<uint64_t> thread_cpu_wait_nanos();

// Blocks the calling thread while `word` holds `expected` (it may also return
// spuriously: callers re-check their condition). Wakes come from wake_waiters on the
// same word. Neither spins nor yields: a thread waiting here takes no processor time.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t expected);
// Wakes every thread blocked in wait_while_equal on `word`.
void wake_waiters(const std::atomic<uint32_t>& word);

// Writes bytes over the path by the one writer of replacing_file.h (links followed,
// special files refused, "<target>.part", sync, rename, folder sync). The failure's
// text() on failure.
std::optional<std::string> write_file_replacing(const std::string& path, std::string_view bytes,
                                                ParentFolders folders = ParentFolders::MustExist);

// Reads a small text file (a /proc or /sys entry) whole; nothing when it cannot be
// opened or read, or is longer than 1 MiB.
std::optional<std::string> read_small_file(const std::string& path);
// The text without its trailing line feeds, blanks and tabs, and without leading blanks.
std::string_view strip_line(std::string_view s);

enum class FileKind { Missing, Regular, Directory, Other };
// The kind of what the path names, following symbolic links (Other: FIFO, device,
// socket). A path holding a NUL byte names nothing (Missing).
FileKind file_kind(const std::string& path);
// True when the path's metadata can be read (a directory of that name counts).
bool file_present(const std::string& path);
std::optional<uint64_t> file_size(const std::string& path);
// Opens a file for reading (close-on-exec) without ever blocking in the open: a FIFO
// with no writer opens at once and then reads as empty. The descriptor, or -errno.
int open_for_reading(const std::string& path);

// The system's description of an error number in the form the programs show for file
// and stream errors: "{message} (os error {n})".
std::string os_error_text(int err);

}  // namespace kv::platform

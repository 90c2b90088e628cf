// How many processors the process may use: its CPU affinity and the CPU quota of
// its control groups (cgroup v2 cpu.max, cgroup v1 cpu.cfs_quota_us over
// cpu.cfs_period_us). The worker pool sizes itself by usable_core_count().
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The processors a cgroup v2 "cpu.max" text allows ("150000 100000" -> 2: quota over
// period, rounded up; at least 1). Nothing for "max ..." (no limit) or a text that
// is not two counts with a non-zero period.
std::optional<uint32_t> cpu_max_limit(std::string_view cpu_max_text);
// The same for cgroup v1: cpu.cfs_quota_us and cpu.cfs_period_us texts. A negative
// quota (-1) is no limit.
std::optional<uint32_t> cfs_quota_limit(std::string_view quota_text, std::string_view period_text);

// Where the operating system shows the process's groups. Paths are read as given;
// `prefix` is put before every mount point found in the mount table (empty on a live
// system; a test folder in tests).
struct CgroupSources {
  std::string self_cgroup = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string prefix;
};
// The smallest CPU limit set on the process's group or any group above it, in the
// cgroup v2 hierarchy and the v1 "cpu" hierarchy, rounded up to whole processors.
// Nothing when no limit is set or none can be read.
std::optional<uint32_t> cgroup_cpu_limit(const CgroupSources& sources = {});

// Processors in the calling thread's affinity mask; nothing when it cannot be read.
std::optional<uint32_t> affinity_cpu_count();

// The processors the process may run on: the physical core count, lowered to the
// affinity count and to the cgroup CPU limit where those are smaller (at least 1).
uint32_t usable_core_count();

}  // namespace kv::platform

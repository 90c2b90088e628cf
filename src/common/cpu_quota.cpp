// The processors the process may use, from its affinity mask and its control
// groups' CPU quota, read from /proc and the cgroup file systems on Linux.
#include "common/cpu_quota.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/parse.h"
#include "common/platform.h"

namespace kv::platform {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(s, '\n'))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Quota over period rounded up, at least 1, at most UINT32_MAX.
uint32_t whole_processors(uint64_t quota, uint64_t period) {
  const uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, UINT32_MAX));
}

// Mount table paths escape space, tab, newline and backslash as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One cgroup file system mount: where it is mounted and which group its root is.
struct Mount {
  std::string point;
  std::string root;
};

// The cgroup2 mount (v1 == false) or the v1 mount carrying the "cpu" controller.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v1) {
  for (std::string_view line : lines_of(mountinfo)) {
    // "id parent major:minor root point options [optional...] - fstype source superoptions"
    const std::vector<std::string_view> f = split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash < 5 || dash + 4 > f.size()) continue;
    const std::string_view fstype = f[dash + 1];
    if (v1) {
      if (fstype != "cgroup") continue;
      const std::vector<std::string_view> opts = split(strip_line(f[dash + 3]), ',');
      if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    } else if (fstype != "cgroup2") {
      continue;
    }
    return Mount{unescape_mount_path(f[4]), unescape_mount_path(f[3])};
  }
  return std::nullopt;
}

// The process's group path in the v2 hierarchy ("0::/a/b") or in the v1 hierarchy
// whose controller list holds "cpu" ("3:cpu,cpuacct:/a/b").
std::optional<std::string> group_path(std::string_view self_cgroup, bool v1) {
  for (std::string_view line : lines_of(self_cgroup)) {
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = strip_line(line.substr(c2 + 1));
    if (!v1) {
      if (id == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    const std::vector<std::string_view> names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") != names.end()) return std::string(path);
  }
  return std::nullopt;
}

// The folders from the process's group up to the mount point, innermost first.
std::vector<std::string> group_folders(const Mount& m, const std::string& prefix, std::string path) {
  // Inside a container the mount's root is often the group itself or one above it:
  // the group's folder is then the mount point plus what follows the root.
  if (m.root != "/" && !m.root.empty()) {
    if (path == m.root) {
      path = "/";
    } else if (path.starts_with(m.root) && path.size() > m.root.size() && path[m.root.size()] == '/') {
      path = path.substr(m.root.size());
    } else {
      path = "/";  // a group outside the mount's view: only the mount point is visible
    }
  }
  // A path with ".." could leave the mount: treat it as the mount point.
  if (path.find("/..") != std::string::npos || path.empty() || path.front() != '/') path = "/";
  std::vector<std::string> out;
  const std::string base = prefix + m.point;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    out.push_back(path == "/" ? base : base + path);
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  return out;
}

void lower(std::optional<uint32_t>& best, std::optional<uint32_t> v) {
  if (v && (!best || *v < *best)) best = v;
}

}  // namespace

std::optional<uint32_t> cpu_max_limit(std::string_view text) {
  const std::vector<std::string_view> f = split(strip_line(text), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  const auto quota = parse_u64(f[0]);
  const auto period = parse_u64(f[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return whole_processors(*quota, *period);
}

std::optional<uint32_t> cfs_quota_limit(std::string_view quota_text, std::string_view period_text) {
  const auto quota = parse_i64(strip_line(quota_text));
  const auto period = parse_u64(strip_line(period_text));
  if (!quota || *quota < 0 || !period || *period == 0) return std::nullopt;
  return whole_processors(static_cast<uint64_t>(*quota), *period);
}

std::optional<uint32_t> cgroup_cpu_limit(const CgroupSources& src) {
  const auto self = read_small_file(src.self_cgroup);
  const auto mounts = read_small_file(src.mountinfo);
  if (!self || !mounts) return std::nullopt;
  std::optional<uint32_t> best;
  // cgroup v2: cpu.max in the process's group and every group above it.
  if (auto m = find_mount(*mounts, false); m) {
    if (auto path = group_path(*self, false)) {
      for (const std::string& dir : group_folders(*m, src.prefix, *path)) {
        if (auto t = read_small_file(dir + "/cpu.max")) lower(best, cpu_max_limit(*t));
      }
    }
  }
  // cgroup v1: the cpu controller's CFS quota, likewise.
  if (auto m = find_mount(*mounts, true); m) {
    if (auto path = group_path(*self, true)) {
      for (const std::string& dir : group_folders(*m, src.prefix, *path)) {
        auto q = read_small_file(dir + "/cpu.cfs_quota_us");
        auto p = read_small_file(dir + "/cpu.cfs_period_us");
        if (q && p) lower(best, cfs_quota_limit(*q, *p));
      }
    }
  }
  return best;
}

std::optional<uint32_t> affinity_cpu_count() {
  // The mask must cover every processor the kernel knows: grow it until the call
  // stops saying it is too small.
  for (size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      if (n < 1) return std::nullopt;
      return static_cast<uint32_t>(n);
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

uint32_t usable_core_count() {
  uint32_t n = std::max<uint32_t>(physical_core_count(), 1);
  if (auto a = affinity_cpu_count()) n = std::min(n, *a);
  if (auto q = cgroup_cpu_limit()) n = std::min(n, *q);
  return std::max<uint32_t>(n, 1);
}

}  // namespace kv::platform

// The CPU quota and affinity readings that size the default worker pool: the quota
// texts alone, then whole cgroup layouts built as files in a temporary folder.
#include "common/cpu_quota.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/platform.h"

namespace {

namespace fs = std::filesystem;
namespace pf = kv::platform;

TEST(CpuQuota, CpuMaxTexts) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  // no limit
      {"max\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},  // 1.5 processors round up
      {"100001 100000", 2u},
      {"50000 100000\n", 1u},  // under one processor still gets one
      {"1 100000\n", 1u},
      {"0 100000\n", 1u},
      {"800000 100000\n", 8u},
      {"100000 0\n", std::nullopt},  // no period
      {"100000\n", std::nullopt},
      {"", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"100000 100000 7\n", std::nullopt},
      {"18446744073709551615 1\n", UINT32_MAX},  // saturates
  };
  for (const Case& c : cases) EXPECT_EQ(pf::cpu_max_limit(c.text), c.want) << "'" << c.text << "'";
}

TEST(CpuQuota, CfsQuotaTexts) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt},  // no limit
      {"300000\n", "100000\n", 3u},       {"250000\n", "100000\n", 3u},      {"20000\n", "100000\n", 1u},
      {"400000\n", "50000\n", 8u},        {"100000\n", "0\n", std::nullopt}, {"x\n", "100000\n", std::nullopt},
      {"100000\n", "\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pf::cfs_quota_limit(c.quota, c.period), c.want) << c.quota << "/" << c.period;
}

// A fake /proc/self/cgroup, /proc/self/mountinfo and cgroup file systems under one
// temporary folder.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv_cpu_quota_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::optional<uint32_t> limit() {
    pf::CgroupSources s;
    s.self_cgroup = (root_ / "self_cgroup").string();
    s.mountinfo = (root_ / "mountinfo").string();
    s.prefix = root_.string();
    return pf::cgroup_cpu_limit(s);
  }

  fs::path root_;
};

constexpr const char* V2_MOUNT =
    "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid layout: v1 controllers, one of them "cpu,cpuacct", plus v2 unified.
constexpr const char* HYBRID_MOUNTS =
    "30 25 0:26 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:29 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST_F(CgroupTree, V2LimitOnTheOwnGroup) {
  write("mountinfo", V2_MOUNT);
  write("self_cgroup", "0::/user.slice/job\n");
  write("sys/fs/cgroup/user.slice/job/cpu.max", "250000 100000\n");
  EXPECT_EQ(limit(), 3u);
}

TEST_F(CgroupTree, V2SmallestLimitOnTheWayUp) {
  write("mountinfo", V2_MOUNT);
  write("self_cgroup", "0::/a/b/c\n");
  write("sys/fs/cgroup/a/b/c/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/a/b/cpu.max", "200000 100000\n");
  write("sys/fs/cgroup/a/cpu.max", "600000 100000\n");
  EXPECT_EQ(limit(), 2u);
}

TEST_F(CgroupTree, V2NoLimitAnywhere) {
  write("mountinfo", V2_MOUNT);
  write("self_cgroup", "0::/a\n");
  write("sys/fs/cgroup/a/cpu.max", "max 100000\n");
  EXPECT_EQ(limit(), std::nullopt);
}

TEST_F(CgroupTree, V2ContainerSeesItsGroupAsTheRoot) {
  // A container with its own cgroup namespace: its group shows as "/" and the mount
  // point is that group's folder.
  write("mountinfo", V2_MOUNT);
  write("self_cgroup", "0::/\n");
  write("sys/fs/cgroup/cpu.max", "150000 100000\n");
  EXPECT_EQ(limit(), 2u);
}

TEST_F(CgroupTree, V2MountRootIsTheGroup) {
  // Without a namespace, a container's mount has the host's group as its root.
  write("mountinfo", "25 30 0:22 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n");
  write("self_cgroup", "0::/docker/abc/inner\n");
  write("sys/fs/cgroup/inner/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/cpu.max", "400000 100000\n");
  EXPECT_EQ(limit(), 4u);
}

TEST_F(CgroupTree, V1CpuControllerQuota) {
  write("mountinfo", HYBRID_MOUNTS);
  write("self_cgroup", "4:memory:/x\n3:cpuacct:/\n2:cpu,cpuacct:/batch/job\n0::/\n");
  write("sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "350000\n");
  write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n");
  // The cpuacct-only hierarchy carries no quota and must not be mistaken for "cpu".
  write("sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n");
  write("sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(limit(), 4u);
}

TEST_F(CgroupTree, HybridTakesTheSmallerOfBothHierarchies) {
  write("mountinfo", HYBRID_MOUNTS);
  write("self_cgroup", "2:cpu,cpuacct:/j\n0::/j\n");
  write("sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_quota_us", "500000\n");
  write("sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/unified/j/cpu.max", "300000 100000\n");
  EXPECT_EQ(limit(), 3u);
}

TEST_F(CgroupTree, EscapedMountPoint) {
  write("mountinfo", "25 30 0:22 / /sys/fs/my\\040groups rw - cgroup2 cgroup2 rw\n");
  write("self_cgroup", "0::/a\n");
  write("sys/fs/my groups/a/cpu.max", "100000 100000\n");
  EXPECT_EQ(limit(), 1u);
}

TEST_F(CgroupTree, UnreadableOrMalformedGivesNoLimit) {
  // No files at all.
  EXPECT_EQ(limit(), std::nullopt);
  // Mount table lines without the separator, a group path that climbs out, a
  // malformed quota: nothing is read outside the mount, nothing is invented.
  write("mountinfo", "garbage\n25 30 0:22 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n");
  write("self_cgroup", "0::/a\n");
  write("sys/fs/cgroup/a/cpu.max", "100000 100000\n");
  EXPECT_EQ(limit(), std::nullopt);
  write("mountinfo", V2_MOUNT);
  write("self_cgroup", "0::/../../outside\n");
  write("outside/cpu.max", "100000 100000\n");
  write("sys/fs/cgroup/cpu.max", "junk\n");
  EXPECT_EQ(limit(), std::nullopt);
}

// The affinity mask lowers the usable count; run in a child so that the test
// program's own mask stays whole.
TEST(CpuQuotaDeathTest, AffinityLowersTheUsableCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto before = pf::affinity_cpu_count();
  ASSERT_TRUE(before.has_value());
  EXPECT_LE(pf::usable_core_count(), std::max<uint32_t>(pf::physical_core_count(), 1));
  EXPECT_LE(pf::usable_core_count(), *before);
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        int kept = 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE && kept < 1; ++c) {
          if (CPU_ISSET(c, &set)) {
            CPU_SET(c, &one);
            ++kept;
          }
        }
        if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(2);
        const bool ok = pf::affinity_cpu_count() == 1u && pf::usable_core_count() == 1u;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

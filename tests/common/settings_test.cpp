#include "common/settings.h"

#include "common/platform.h"
#include "common/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The rule on values as the platform reads them from the environment.
TEST(Settings, F64ReadingRule) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  const char* name = "KV_SETTINGS_TEST_VALUE";
  const struct {
    const char* value;
    double want;
  } cases[] = {
      {nullptr, 0.05},
      {"0.1", 0.1},
      {" 0.1", 0.05},  // leading blank
      {"0.1 ", 0.05},  // trailing blank
      {"0.1\n", 0.05},
      {"abc", 0.05},
      {"", 0.05},
      {"1e", 0.05},
      {"0x10", 0.05},
      {"\xff"
       "1",
       0.05},  // not UTF-8
      {"-0", -0.0},
      {"+3.5", 3.5},
      {"1e400", INF},
      {"-inf", -INF},
      {"NaN", NaN},
  };
  for (const auto& c : cases) {
    set_env(name, c.value);
    EXPECT_TRUE(same(kv::setting_f64(kv::platform::environment_value(name), 0.05), c.want))
        << (c.value ? c.value : "<unset>");
  }
  ::unsetenv(name);
}

// The platform's reading: nothing for an unset variable, the bytes as they are else.
TEST(Settings, EnvironmentValueIsTheRawBytes) {
  const char* name = "KV_SETTINGS_TEST_VALUE";
  ::unsetenv(name);
  EXPECT_FALSE(kv::platform::environment_value(name).has_value());
  for (const char* v : {"", " 1 ", "\xff\xfe", "a=b"}) {
    ::setenv(name, v, 1);
    EXPECT_EQ(kv::platform::environment_value(name), std::optional<std::string>(v));
  }
  ::unsetenv(name);
}

TEST(Settings, FlagsAreOnWhenNotZero) {
  EXPECT_FALSE(kv::setting_on(0.0));
  EXPECT_FALSE(kv::setting_on(-0.0));
  EXPECT_TRUE(kv::setting_on(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(kv::setting_on(1e-300));
  EXPECT_TRUE(kv::setting_on(-1.0));
}

// The record is a snapshot: the values read stay whatever the variables become.
TEST(Settings, ReadOnceIntoTheRecord) {
  ::setenv("KESTRIVANE_RBP_THR", "0.1", 1);
  const kv::EngineSettings read = kv::read_engine_settings(kv::platform::environment_value);
  ::setenv("KESTRIVANE_RBP_THR", "0.2", 1);
  EXPECT_EQ(read.rbp_thr, 0.1);
  ::unsetenv("KESTRIVANE_RBP_THR");
  EXPECT_EQ(read.rbp_thr, 0.1);
}

// One setting, one value: each read from a lookup that knows only that variable.
using Accessor = double (*)(const kv::SettingLookup&);
double exponent(const kv::SettingLookup& lookup, int which) {
  auto s = kv::schedule_from_variables(kv::read_schedule_variables(kv::HEADS_UP_SCHEDULE_SOURCE, lookup),
                                       kv::HEADS_UP_SCHEDULE_SOURCE);
  if (!s) return -12345.0;  // refused: matches no expected value
  const kv::DcfrPhase& p = s->schedule.front();
  return which == 0 ? p.alpha : which == 1 ? p.beta : p.gamma;
}
const Accessor ACCESSORS[] = {
    [](const kv::SettingLookup& l) { return exponent(l, 0); },
    [](const kv::SettingLookup& l) { return exponent(l, 1); },
    [](const kv::SettingLookup& l) { return exponent(l, 2); },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).river_batch; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).river_engine; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).par_flop; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).f32_lanes; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).rbp_no_river; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).rbp_thr; },
    [](const kv::SettingLookup& l) { return kv::read_engine_settings(l).avg_delay; },
};
const char* const NAMES[] = {
    "KESTRIVANE_ALPHA",        "KESTRIVANE_BETA",      "KESTRIVANE_GAMMA",     "KESTRIVANE_RIVER_BATCH",
    "KESTRIVANE_RIVER_ENGINE", "KESTRIVANE_PAR_FLOP",  "KESTRIVANE_F32_LANES", "KESTRIVANE_RBP_NO_RIVER",
    "KESTRIVANE_RBP_THR",      "KESTRIVANE_AVG_DELAY",
};

void expect_setting(int which, const char* value, double want) {
  const kv::SettingLookup lookup = [&](const char* name) -> std::optional<std::string> {
    if (value == nullptr || std::strcmp(name, NAMES[which]) != 0) return std::nullopt;
    return std::string(value);
  };
  EXPECT_TRUE(same(ACCESSORS[which](lookup), want)) << NAMES[which] << "=" << (value ? value : "<unset>");
}

TEST(Settings, DefaultsWhenUnset) {
  const double defaults[] = {1.2, 0.4, 4.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.05, 0.0};
  for (int i = 0; i < 10; ++i) expect_setting(i, nullptr, defaults[i]);
}

TEST(Settings, ValuesAndFlags) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int RBP_THR = 8, AVG_DELAY = 9, F32_LANES = 6, ALPHA = 0;
  expect_setting(RBP_THR, "0.1", 0.1);
  expect_setting(RBP_THR, " 0.1", 0.05);
  expect_setting(RBP_THR, "abc", 0.05);
  expect_setting(RBP_THR, "", 0.05);
  expect_setting(AVG_DELAY, "-5", 0.0);
  expect_setting(AVG_DELAY, "nan", 0.0);
  expect_setting(AVG_DELAY, "-0", 0.0);
  expect_setting(AVG_DELAY, "3.5", 3.5);
  expect_setting(AVG_DELAY, "inf", std::numeric_limits<double>::infinity());
  expect_setting(F32_LANES, "0", 0.0);
  expect_setting(F32_LANES, "-0", -0.0);
  expect_setting(F32_LANES, "nan", NaN);
  expect_setting(ALPHA, "1.5", 1.5);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The online processors as /proc/cpuinfo lists them (one "processor" entry each).
std::size_t cpuinfo_processors() {
  std::istringstream lines(read_text("/proc/cpuinfo"));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("processor", 0) == 0 && line.find(':') != std::string::npos) ++n;
  }
  return n;
}

// The cores as the kernel groups hardware threads: one distinct thread_siblings_list
// per core, over the processors that have a topology folder. Nothing when the kernel
// does not show the topology.
std::optional<std::size_t> sibling_groups() {
  std::set<std::string> groups;
  std::size_t with_topology = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    const std::string siblings = read_text(entry.path().string() + "/topology/thread_siblings_list");
    if (siblings.empty()) continue;
    ++with_topology;
    groups.insert(siblings);
  }
  if (with_topology != cpuinfo_processors() || groups.empty()) return std::nullopt;
  return groups.size();
}

// The counts the solver sizes its pool by agree with independent readings of the
// system: the processor entries of /proc/cpuinfo and the kernel's sibling groups.
TEST(Settings, ProcessorCountsMatchTheSystem) {
  const unsigned logical = kv::logical_processor_count();
  const unsigned physical = kv::physical_core_count();
  EXPECT_GE(physical, 1u);
  EXPECT_LE(physical, logical);
  const std::size_t listed = cpuinfo_processors();
  if (listed > 0) {
    EXPECT_EQ(logical, listed);
  }
  // hardware_concurrency counts the same online processors unless the process is
  // confined to fewer, which never makes it exceed the logical count.
  if (const unsigned hc = std::thread::hardware_concurrency(); hc > 0) {
    EXPECT_LE(hc, logical);
  }
  const std::optional<std::size_t> cores = sibling_groups();
  if (!cores) GTEST_SKIP() << "the kernel shows no core topology here";
  EXPECT_EQ(physical, *cores);
}

}  // namespace

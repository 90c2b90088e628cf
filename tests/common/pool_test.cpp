#include "common/pool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/cpu_quota.h"
#include "common/fatal.h"
#include "common/platform.h"

namespace {

namespace pool = kv::pool;

TEST(Pool, EveryIndexVisitedOnce) {
  for (size_t n : {0u, 1u, 2u, 7u, 1000u, 100003u}) {
    std::vector<std::atomic<int>> hits(n + 10);
    pool::parallel_for(5, 5 + n, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].load(), (i >= 5 && i < 5 + n) ? 1 : 0) << "n=" << n << " i=" << i;
    }
  }
  // An empty or reversed range does nothing.
  pool::parallel_for(10, 3, [](size_t) { FAIL(); });
}

TEST(Pool, ExceptionsReachTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(pool::parallel_for(0, 10000,
                                  [&](size_t i) {
                                    ran.fetch_add(1);
                                    if (i == 537) throw std::runtime_error("task failed");
                                  }),
               std::runtime_error);
  EXPECT_GE(ran.load(), 1);
  // The internal-error stop in its throwing form keeps its type across threads.
  kv::set_internal_error_mode(kv::InternalErrorMode::Throw);
  try {
    pool::parallel_for(0, 64, [](size_t i) {
      if (i == 63) kv::internal_error("broken row");
    });
    FAIL() << "no exception";
  } catch (const kv::InternalError& e) {
    EXPECT_STREQ(e.what(), "broken row");
  }
  EXPECT_THROW(pool::parallel_invoke([] {}, [] { throw std::logic_error("b"); }), std::logic_error);
  kv::set_internal_error_mode(kv::InternalErrorMode::ExitProcess);
  // The pool still works afterwards.
  std::atomic<int> count{0};
  pool::parallel_for(0, 100, [&](size_t) { count.fetch_add(1); });
  EXPECT_EQ(count.load(), 100);
}

TEST(Pool, ParallelInvokeRunsBoth) {
  int a = 0, b = 0;
  pool::parallel_invoke([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST(Pool, NestedLoopsVisitEveryPairOnce) {
  constexpr size_t N = 40, M = 50;
  std::vector<std::atomic<int>> hits(N * M);
  pool::parallel_for(0, N,
                     [&](size_t i) { pool::parallel_for(0, M, [&](size_t j) { hits[i * M + j].fetch_add(1); }); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  // Fork-join inside a loop.
  std::atomic<int> sum{0};
  pool::parallel_for(0, 20,
                     [&](size_t) { pool::parallel_invoke([&] { sum.fetch_add(1); }, [&] { sum.fetch_add(2); }); });
  EXPECT_EQ(sum.load(), 60);
}

TEST(Pool, PrivatePoolOfOneRunsOnTheCallingThread) {
  pool::PrivatePool p(1);
  EXPECT_EQ(p.threads(), 1u);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::thread::id caller;
  p.run([&] {
    caller = std::this_thread::get_id();
    EXPECT_EQ(pool::current_thread_count(), 1u);
    // Nested loops stay on the one thread of this pool too.
    pool::parallel_for(0, 200, [&](size_t) {
      pool::parallel_for(0, 3, [&](size_t) {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      });
    });
  });
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), caller);
}

TEST(Pool, PrivatePoolHasItsSize) {
  for (uint32_t n : {2u, 3u}) {
    pool::PrivatePool p(n);
    EXPECT_EQ(p.threads(), n);
    std::atomic<int> bad_size{0};
    // Bodies running at the same time. (Distinct thread ids can outnumber the pool: a
    // worker that leaves an idle arena can be replaced by another one later.)
    std::atomic<uint32_t> inside{0};
    std::atomic<uint32_t> most{0};
    p.run([&] {
      EXPECT_EQ(pool::current_thread_count(), n);
      pool::parallel_for(0, 2000, [&](size_t) {
        if (pool::current_thread_count() != n) bad_size.fetch_add(1);
        const uint32_t now = inside.fetch_add(1) + 1;
        uint32_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Long enough for other threads to start bodies meanwhile.
        const double until = kv::platform::monotonic_seconds() + 20e-6;
        while (kv::platform::monotonic_seconds() < until) {
        }
        inside.fetch_sub(1);
      });
    });
    EXPECT_EQ(bad_size.load(), 0);
    EXPECT_GE(most.load(), 1u);
    EXPECT_LE(most.load(), n);  // never more bodies at once than the pool has threads
  }
}

TEST(Pool, DefaultPoolOutsideAndAfterPrivatePools) {
  pool::init_default_pool();
  const uint32_t n = pool::default_thread_count();
  EXPECT_GE(n, 1u);
  EXPECT_EQ(pool::current_thread_count(), n);
  {
    pool::PrivatePool p(1);
    p.run([] {});
  }
  // After a private pool ran on this thread, loops go to the default pool again.
  std::atomic<int> bad{0};
  pool::parallel_for(0, 500, [&](size_t) {
    if (pool::current_thread_count() != n) bad.fetch_add(1);
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(pool::current_thread_count(), n);
}

// Loops posted from several threads at once, nested loops among them, with pauses
// that let the workers fall asleep between rounds: every index runs once and no
// wake-up is lost (a lost one hangs the test).
TEST(Pool, LoopsFromManyThreadsWithPauses) {
  pool::init_default_pool();
  constexpr int THREADS = 4, ROUNDS = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < THREADS; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        const size_t n = 1 + static_cast<size_t>((round * 7 + t * 3) % 23);
        std::vector<std::atomic<int>> hits(n * 3);
        pool::parallel_for(
            0, n, [&](size_t i) { pool::parallel_for(0, 3, [&](size_t j) { hits[i * 3 + j].fetch_add(1); }); });
        for (auto& h : hits) {
          if (h.load() != 1) wrong.fetch_add(1);
        }
        // Longer than a waiting thread spins, now and then.
        if (round % 10 == t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Threads with nothing to do block instead of spinning or yielding: the process's
// processor time stays far below what one spinning worker would burn meanwhile.
TEST(Pool, IdleWorkersTakeNoProcessorTime) {
  pool::init_default_pool();
  pool::PrivatePool p(4);
  std::atomic<int> sum{0};
  pool::parallel_for(0, 64, [&](size_t) { sum.fetch_add(1); });
  p.run([&] { pool::parallel_for(0, 64, [&](size_t) { sum.fetch_add(1); }); });
  ASSERT_EQ(sum.load(), 128);
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = cpu() - before;
  EXPECT_LT(used, 0.1) << "idle pool threads used " << used << " s of processor time in 0.3 s";
}

// The thread count comes from KESTRIVANE_THREADS, read as the programs read it at
// start and set before the pool's first use: checked in a fresh process (a re-run of
// this test program) per value.
// With pin_to > 0 the child first narrows its affinity to that many of its processors.
void expect_default_threads(const char* value, uint32_t want, int pin_to = 0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (pin_to > 0) {
          cpu_set_t set;
          cpu_set_t kept;
          CPU_ZERO(&set);
          CPU_ZERO(&kept);
          if (sched_getaffinity(0, sizeof(set), &set) != 0) std::_Exit(2);
          int n = 0;
          for (int c = 0; c < CPU_SETSIZE && n < pin_to; ++c) {
            if (CPU_ISSET(c, &set)) {
              CPU_SET(c, &kept);
              ++n;
            }
          }
          if (n < pin_to || sched_setaffinity(0, sizeof(kept), &kept) != 0) std::_Exit(2);
        }
        if (value) {
          ::setenv("KESTRIVANE_THREADS", value, 1);
        } else {
          ::unsetenv("KESTRIVANE_THREADS");
        }
        pool::set_default_thread_count(
            pool::thread_count_setting(kv::platform::environment_value("KESTRIVANE_THREADS")));
        bool ok = pool::default_thread_count() == want;
        std::atomic<int> bad{0};
        pool::parallel_for(0, 100, [&](size_t) {
          if (pool::current_thread_count() != want) bad.fetch_add(1);
        });
        ok = ok && bad.load() == 0;
        // Read once: a later change has no effect.
        ::setenv("KESTRIVANE_THREADS", "7", 1);
        ok = ok && pool::default_thread_count() == want;
        // Once the pool exists its size cannot be set again.
        kv::set_internal_error_mode(kv::InternalErrorMode::Throw);
        try {
          pool::set_default_thread_count(7);
          ok = false;
        } catch (const kv::InternalError&) {
        }
        ok = ok && pool::default_thread_count() == want;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << (value ? value : "<unset>");
}

TEST(PoolDeathTest, ThreadCountFromEnvironment) {
  // Unset or unusable, the count is the cores this process may run on.
  const uint32_t phys = std::max<uint32_t>(kv::platform::usable_core_count(), 1);
  EXPECT_LE(phys, std::max<uint32_t>(kv::platform::physical_core_count(), 1));
  expect_default_threads(nullptr, phys);
  expect_default_threads("3", 3);
  expect_default_threads("+2", 2);
  expect_default_threads("1", 1);
  expect_default_threads("0", phys);
  expect_default_threads(" 3", phys);
  expect_default_threads("3 ", phys);
  expect_default_threads("abc", phys);
  expect_default_threads("", phys);
  expect_default_threads("-2", phys);
}

// A process pinned to fewer processors than the machine has starts that many
// workers; KESTRIVANE_THREADS still overrides.
TEST(PoolDeathTest, ThreadCountFollowsTheAffinity) {
  expect_default_threads(nullptr, 1, 1);
  const auto allowed = kv::platform::affinity_cpu_count();
  if (allowed && *allowed >= 2 && kv::platform::usable_core_count() >= 2) {
    expect_default_threads(nullptr, 2, 2);
    expect_default_threads("0", 2, 2);
  }
  expect_default_threads("5", 5, 1);
}

}  // namespace

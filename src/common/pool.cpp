// The worker pool over oneTBB. The default pool is one process-wide task_arena;
// a PrivatePool is a task_arena of its own. A parallel loop runs in the arena of
// the calling thread when it has one (a task of either pool, or PrivatePool::run),
// else it enters the default arena.
#include "common/pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/parse.h"
#include "common/platform.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kv::pool {
namespace {

// No machine we run on has more; a runaway KESTRIVANE_THREADS must not make the
// pool allocate slots for millions of threads.
constexpr uint32_t MAX_THREADS = 4096;

uint32_t read_default_thread_count() {
  if (const char* v = std::getenv("KESTRIVANE_THREADS")) {
    // The whole value, untrimmed: a positive integer or it does not count.
    auto n = parse_u32(v);
    if (n && *n > 0) return std::min(*n, MAX_THREADS);
  }
  return std::clamp<uint32_t>(platform::physical_core_count(), 1, MAX_THREADS);
}

// oneTBB limits the worker threads of all arenas together to the hardware
// concurrency unless told otherwise; raise that limit (never lower it) so that
// an arena larger than the machine really gets its threads.
void ensure_parallelism(uint32_t threads) {
  static std::mutex mu;
  static tbb::global_control* control = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  const size_t active = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (threads <= active) return;
  auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  // With both alive the smaller value rules; dropping the old one leaves ours.
  delete control;
  control = next;
}

// How deep the calling thread is inside work of one of our pools: set around
// PrivatePool::run and the default arena's execute on the entering thread, and
// around every task body on whichever thread runs it. (oneTBB's own thread index
// cannot tell: a thread that once entered an arena stays attached to an implicit
// arena afterwards.)
thread_local int t_pool_depth = 0;

struct InPool {
  InPool() { ++t_pool_depth; }
  ~InPool() { --t_pool_depth; }
  InPool(const InPool&) = delete;
  InPool& operator=(const InPool&) = delete;
};

bool in_arena() { return t_pool_depth > 0; }

tbb::task_arena& default_arena() {
  // Lives for the whole process (never destroyed: the programs end with _Exit,
  // and tearing an arena down during static destruction gains nothing).
  static tbb::task_arena* arena = [] {
    const uint32_t n = default_thread_count();
    ensure_parallelism(n);
    auto* a = new tbb::task_arena(static_cast<int>(n));
    a->initialize();
    return a;
  }();
  return *arena;
}

// Runs body in the calling thread's arena, or enters the default arena (marking
// the entering thread as inside a pool) when the thread has none.
template <class F>
void run_in_current_arena(F&& body) {
  if (in_arena()) {
    body();
    return;
  }
  default_arena().execute([&] {
    InPool mark;
    body();
  });
}

// ThreadSanitizer does not see the order that oneTBB's library (not instrumented)
// gives: a task body starts after the caller handed the work out, and the caller
// goes on only after every body ended. These marks tell it so. Bodies stay unordered
// among themselves, so races between tasks are still reported.
#if defined(__SANITIZE_THREAD__)
void race_checker_acquire(void* addr) { __tsan_acquire(addr); }
void race_checker_release(void* addr) { __tsan_release(addr); }
#else
void race_checker_acquire(void*) {}
void race_checker_release(void*) {}
#endif

// The sync points of one fork-join: tasks acquire `handed_out` when they start and
// release `finished` when they end (normally or by an exception).
struct ForkJoinMarks {
  char handed_out = 0;
  char finished = 0;
  ForkJoinMarks() { race_checker_release(&handed_out); }
  ~ForkJoinMarks() { race_checker_acquire(&finished); }
  ForkJoinMarks(const ForkJoinMarks&) = delete;
  ForkJoinMarks& operator=(const ForkJoinMarks&) = delete;
};

struct TaskMarks {
  ForkJoinMarks& marks;
  explicit TaskMarks(ForkJoinMarks& m) : marks(m) { race_checker_acquire(&marks.handed_out); }
  ~TaskMarks() { race_checker_release(&marks.finished); }
  TaskMarks(const TaskMarks&) = delete;
  TaskMarks& operator=(const TaskMarks&) = delete;
};

}  // namespace

uint32_t default_thread_count() {
  static const uint32_t n = read_default_thread_count();
  return n;
}

void init_default_pool() { (void)default_arena(); }

uint32_t current_thread_count() {
  if (in_arena()) return static_cast<uint32_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Outside our pools the loops go to the default pool.
  return default_thread_count();
}

void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& f) {
  if (begin >= end) return;
  ForkJoinMarks marks;
  run_in_current_arena([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(begin, end, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          TaskMarks task(marks);
          InPool mark;
          for (size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        tbb::simple_partitioner());
  });
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
  ForkJoinMarks marks;
  run_in_current_arena([&] {
    tbb::parallel_invoke(
        [&] {
          TaskMarks task(marks);
          InPool mark;
          a();
        },
        [&] {
          TaskMarks task(marks);
          InPool mark;
          b();
        });
  });
}

struct PrivatePool::Impl {
  uint32_t threads;
  tbb::task_arena arena;
  explicit Impl(uint32_t n) : threads(n), arena(static_cast<int>(n)) {}
};

PrivatePool::PrivatePool(uint32_t threads) {
  const uint32_t n = std::clamp<uint32_t>(threads, 1, MAX_THREADS);
  ensure_parallelism(n);
  impl_ = std::make_unique<Impl>(n);
  impl_->arena.initialize();
}

PrivatePool::~PrivatePool() = default;

uint32_t PrivatePool::threads() const { return impl_->threads; }

void PrivatePool::run(const std::function<void()>& f) {
  impl_->arena.execute([&] {
    InPool mark;
    f();
  });
}

}  // namespace kv::pool

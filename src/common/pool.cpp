// The worker pool: teams of threads that share parallel loops.
//
// A team has `size` threads counting the caller: size - 1 workers of its own plus the
// thread that posts a loop, which always runs indices of its own loop too. A loop in
// flight is a job on the team's list; idle workers attach to the first job that still
// has indices to hand out and claim them one at a time (see Job for the order). The
// poster, once no index is left to claim, waits until every index has finished and
// every worker has let go of the job. A thread never runs another loop's body while it waits, so
// per-thread scratch borrowed by a body is never borrowed twice, and stacks do not
// grow with the nesting of waits.
//
// Waiting threads spin for a short while (a loop's last indices often finish within
// microseconds of each other) and then block in the kernel. They never yield: on a machine
// whose every core runs other work, a yield hands the core away for a whole time
// slice, and a loop whose last index is held up that way stalls every thread of the
// team; a blocked thread that is woken runs again at once.
#include "common/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/cpu_quota.h"
#include "common/fatal.h"
#include "common/parse.h"
#include "common/platform.h"

namespace kv::pool {
namespace {

// No machine we run on has more; a runaway KESTRIVANE_THREADS must not make the
// pool start millions of threads.
constexpr uint32_t MAX_THREADS = 4096;

// How long an idle or waiting thread spins before it blocks (see spin_budget), and how
// often a thread looks at how long it waited for a processor.
constexpr uint64_t LONG_SPIN_NANOS = 300'000;
constexpr uint64_t SHORT_SPIN_NANOS = 20'000;
constexpr uint64_t LOOK_EVERY_NANOS = 10'000'000;

// The default pool's size as the program set it (0: not set), and whether the pool
// exists: its size is fixed when it is made.
std::atomic<uint32_t> g_set_thread_count{0};
std::atomic<bool> g_default_pool_made{false};

// The cores this process may run on, looked up once (a property of the machine and of
// the process's confinement, which the pool's size follows when nothing sets it).
uint32_t usable_thread_count() {
  static const uint32_t n = std::clamp<uint32_t>(platform::usable_core_count(), 1, MAX_THREADS);
  return n;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// How long this thread spins before it blocks. Long enough to bridge the serial steps
// between a solve's loops while the machine has cores to spare; short when the thread
// has lately waited for a processor (more than 1 % of the time since its last look),
// since spinning then only takes the core from other programs and leaves this thread
// the more likely to be preempted in the middle of its next task.
uint64_t spin_budget() {
  struct State {
    uint64_t looked_at = 0;
    uint64_t waited = 0;
    uint64_t budget = LONG_SPIN_NANOS;
  };
  thread_local State st;
  const uint64_t now = platform::monotonic_nanos();
  if (now - st.looked_at < LOOK_EVERY_NANOS) return st.budget;
  if (const auto waited = platform::thread_cpu_wait_nanos()) {
    if (st.looked_at != 0) {
      const bool contended = (*waited - st.waited) * 100 > now - st.looked_at;
      st.budget = contended ? SHORT_SPIN_NANOS : LONG_SPIN_NANOS;
    }
    st.waited = *waited;
  }
  st.looked_at = now;
  return st.budget;
}

// Spins until done() holds or the spin budget passes; whether done() held.
template <class Done>
bool spin_until(Done&& done) {
  const uint64_t until = platform::monotonic_nanos() + spin_budget();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (platform::monotonic_nanos() >= until) return done();
  }
}

// One parallel loop in flight. Lives on the poster's stack until `released`.
//
// Its indices are dealt round-robin into one lane per thread of the team: lane t holds
// begin + t, begin + t + L, begin + t + 2L, ... (L lanes). Each thread runs its own lane
// first and only then takes indices from the others' lanes. So, as long as no thread
// falls behind, an index goes to the same thread in every loop over the same work, and
// a solve's threads find the rows they worked on last time in their own caches.
// Callers that list their largest tasks first give each lane an even share of them.
struct Job {
  // A lane's next index, on a cache line of its own.
  struct alignas(64) Lane {
    std::atomic<size_t> next{0};
  };
  const std::function<void(size_t)>* body = nullptr;
  size_t end = 0;
  std::vector<Lane> lanes;
  std::atomic<bool> failed{false};  // a body threw: the remaining bodies are skipped
  std::mutex error_mu;
  std::exception_ptr error;
  // Indices not yet finished plus threads attached: the job may go when it is 0.
  alignas(64) std::atomic<uint64_t> holds{0};
  // RUNNING until holds reaches 0, then RELEASED; BLOCKED while the poster sleeps on it
  // (only then does the release cost a wake-up call).
  static constexpr uint32_t RUNNING = 0, RELEASED = 1, BLOCKED = 2;
  std::atomic<uint32_t> released{RUNNING};

  bool has_unclaimed() const {
    for (const Lane& l : lanes) {
      if (l.next.load(std::memory_order_relaxed) < end) return true;
    }
    return false;
  }

  void drop_holds(uint64_t n) {
    if (n != 0 && holds.fetch_sub(n, std::memory_order_acq_rel) == n) {
      if (released.exchange(RELEASED, std::memory_order_acq_rel) == BLOCKED) platform::wake_waiters(released);
    }
  }
};

struct Team;
thread_local Team* t_team = nullptr;  // the team whose loops this thread's loops join
thread_local uint32_t t_lane = 0;     // a worker's number in its team (1, 2, ...); else 0

struct Team {
  uint32_t size;  // threads counting the caller
  std::vector<std::thread> workers;
  std::mutex mu;                   // guards `jobs`
  std::vector<Job*> jobs;          // loops that may still have indices to hand out
  std::atomic<uint32_t> epoch{0};  // moves whenever a loop is posted (or the team stops)
  std::atomic<uint32_t> sleepers{0};
  std::atomic<bool> stopping{false};

  explicit Team(uint32_t n) {
    const uint32_t want = std::clamp<uint32_t>(n, 1, MAX_THREADS);
    workers.reserve(want - 1);
    // A system that refuses more threads gets a smaller team rather than none.
    try {
      for (uint32_t i = 1; i < want; ++i) workers.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
    }
    size = static_cast<uint32_t>(workers.size()) + 1;
  }

  ~Team() {
    stopping.store(true, std::memory_order_seq_cst);
    announce();
    for (auto& w : workers) w.join();
  }

  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Wakes idle workers after a change they must see.
  void announce() {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) platform::wake_waiters(epoch);
  }

  // Attaches to the first listed job with indices left, or nothing.
  Job* attach() {
    std::lock_guard<std::mutex> lock(mu);
    for (Job* j : jobs) {
      if (!j->has_unclaimed()) continue;
      // Never from 0: a job whose holds reached 0 has been released, and its poster
      // may already be gone (the last index can finish between the look at `next`
      // and this increment).
      uint64_t h = j->holds.load(std::memory_order_relaxed);
      while (h != 0 && !j->holds.compare_exchange_weak(h, h + 1, std::memory_order_relaxed)) {
      }
      if (h != 0) return j;
    }
    return nullptr;
  }

  void post(Job& j) {
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.push_back(&j);
    }
    announce();
  }

  void unlist(Job& j) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.erase(std::find(jobs.begin(), jobs.end(), &j));
  }

  void work(uint32_t lane) {
    t_team = this;
    t_lane = lane;
    for (;;) {
      const uint32_t seen = epoch.load(std::memory_order_acquire);
      if (Job* j = attach()) {
        // The indices run and the attachment, in one step.
        j->drop_holds(claim_all(*j) + 1);
        continue;
      }
      if (stopping.load(std::memory_order_acquire)) return;
      if (spin_until([&] { return epoch.load(std::memory_order_acquire) != seen; })) continue;
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (epoch.load(std::memory_order_seq_cst) == seen) platform::wait_while_equal(epoch, seen);
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // Runs indices of `j` until none is left to hand out, from this thread's own lane
  // first; the number run.
  static uint64_t claim_all(Job& j) {
    const size_t lanes = j.lanes.size();
    const size_t own = t_lane % lanes;
    uint64_t ran = 0;
    for (size_t step = 0; step < lanes; ++step) {
      Job::Lane& lane = j.lanes[(own + step) % lanes];
      for (;;) {
        const size_t i = lane.next.fetch_add(lanes, std::memory_order_relaxed);
        if (i >= j.end) break;
        ++ran;
        if (j.failed.load(std::memory_order_relaxed)) continue;
        try {
          (*j.body)(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(j.error_mu);
          if (!j.error) j.error = std::current_exception();
          j.failed.store(true, std::memory_order_relaxed);
        }
      }
    }
    return ran;
  }

  void run_loop(size_t begin, size_t end, const std::function<void(size_t)>& f) {
    if (size == 1 || end - begin == 1) {
      for (size_t i = begin; i < end; ++i) f(i);
      return;
    }
    Job j;
    j.body = &f;
    j.end = end;
    const size_t lanes = std::min<size_t>(size, end - begin);
    j.lanes = std::vector<Job::Lane>(lanes);
    for (size_t t = 0; t < lanes; ++t) j.lanes[t].next.store(begin + t, std::memory_order_relaxed);
    j.holds.store(end - begin, std::memory_order_relaxed);
    post(j);
    j.drop_holds(claim_all(j));
    // Nothing is left to hand out: no worker attaches from here on.
    unlist(j);
    if (!spin_until([&] { return j.released.load(std::memory_order_acquire) == Job::RELEASED; })) {
      uint32_t state = Job::RUNNING;
      if (j.released.compare_exchange_strong(state, Job::BLOCKED, std::memory_order_acq_rel)) state = Job::BLOCKED;
      while (state != Job::RELEASED) {
        platform::wait_while_equal(j.released, Job::BLOCKED);
        state = j.released.load(std::memory_order_acquire);
      }
    }
    if (j.error) std::rethrow_exception(j.error);
  }
};

Team& default_team() {
  // Lives for the whole process (never destroyed: the programs end with _Exit, and
  // joining idle workers during static destruction gains nothing).
  static Team* team = [] {
    g_default_pool_made.store(true);
    return new Team(default_thread_count());
  }();
  return *team;
}

Team& current_team() { return t_team ? *t_team : default_team(); }

}  // namespace

std::optional<uint32_t> thread_count_setting(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // The whole value, untrimmed: a positive integer or it does not count.
  auto n = parse_u32(*raw);
  if (!n || *n == 0) return std::nullopt;
  return std::min(*n, MAX_THREADS);
}

void set_default_thread_count(std::optional<uint32_t> threads) {
  if (g_default_pool_made.load()) internal_error("the default pool's size is set after the pool was made");
  g_set_thread_count.store(threads ? std::clamp<uint32_t>(*threads, 1, MAX_THREADS) : 0);
}

uint32_t default_thread_count() {
  const uint32_t n = g_set_thread_count.load();
  return n != 0 ? n : usable_thread_count();
}

void init_default_pool() { (void)default_team(); }

uint32_t current_thread_count() { return t_team ? t_team->size : default_thread_count(); }

void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& f) {
  if (begin >= end) return;
  current_team().run_loop(begin, end, f);
}

void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b) {
  parallel_for(0, 2, [&](size_t i) { i == 0 ? a() : b(); });
}

struct PrivatePool::Impl {
  Team team;
  explicit Impl(uint32_t n) : team(n) {}
};

PrivatePool::PrivatePool(uint32_t threads) : impl_(std::make_unique<Impl>(threads)) {}

PrivatePool::~PrivatePool() = default;

uint32_t PrivatePool::threads() const { return impl_->team.size; }

void PrivatePool::run(const std::function<void()>& f) {
  Team* const outer = t_team;
  t_team = &impl_->team;
  struct Restore {
    Team* outer;
    ~Restore() { t_team = outer; }
  } restore{outer};
  f();
}

}  // namespace kv::pool

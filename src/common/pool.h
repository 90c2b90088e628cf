// The worker pool: a thin layer over oneTBB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::pool {

// Thread count of the process-wide default pool: the count set_default_thread_count
// was given, else the cores the process may run on (platform::usable_core_count: the
// physical cores, lowered to its CPU affinity and its control groups' CPU quota; at
// least 1). The pool takes it when it is first used.
// Pool sizes (this one and PrivatePool's) are capped at 4096 threads.
uint32_t default_thread_count();

// The KESTRIVANE_THREADS rule on the variable's raw value: a positive integer, the
// whole untrimmed value (capped at 4096); nothing when unset or anything else.
std::optional<uint32_t> thread_count_setting(const std::optional<std::string>& raw);

// Sets the default pool's size (nothing: the cores the process may run on). The
// programs call it once at start, before any parallel work: once the pool exists its
// size cannot change, and setting it then is a broken invariant.
void set_default_thread_count(std::optional<uint32_t> threads);

// Runs f(i) for i in [begin, end) on the current pool (the default pool, or the
// private pool the calling thread runs in). Each index is visited exactly once;
// an exception in a task is carried back to the caller. Callers combine results
// by index, so sums never depend on scheduling.
void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& f);
// Fork-join of two tasks; exceptions reach the caller.
void parallel_invoke(const std::function<void()>& a, const std::function<void()>& b);

// A private pool of a given size (the three-way program's set_threads).
class PrivatePool {
 public:
  explicit PrivatePool(uint32_t threads);
  ~PrivatePool();
  PrivatePool(const PrivatePool&) = delete;
  PrivatePool& operator=(const PrivatePool&) = delete;
  uint32_t threads() const;
  // Runs f inside the pool: parallel loops started from f use this pool's threads.
  void run(const std::function<void()>& f);
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes sure the default pool exists with default_thread_count() threads.
void init_default_pool();

// Thread count of the pool the calling thread runs in: the private pool's size
// inside PrivatePool::run (and inside its tasks), else default_thread_count().
uint32_t current_thread_count();

}  // namespace kv::pool

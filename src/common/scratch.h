// Per-thread scratch with an in-use mark. Each worker thread keeps one T per Tag;
// an operation borrows it for its duration. Borrowing one that is already borrowed
// on the same thread is a broken invariant. The guard releases the mark when it
// goes out of scope, also when an exception passes through, so a kernel that must
// leave its scratch clean resets it in its own guard before the mark is dropped.
#pragma once
#include <string>
#include <utility>

#include "common/fatal.h"

namespace kv {

template <class T, class Tag = T>
class ThreadScratch {
  struct SlotData {
    T value{};
    bool in_use = false;
  };
  static SlotData& slot() {
    thread_local SlotData s;
    return s;
  }

 public:
  class Guard {
   public:
    explicit Guard(const char* what) : slot_(&slot()) {
      if (slot_->in_use) internal_error(std::string("thread scratch already borrowed: ") + what);
      slot_->in_use = true;
    }
    ~Guard() {
      if (slot_) slot_->in_use = false;
    }
    Guard(Guard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return slot_->value; }
    T* operator->() const { return &slot_->value; }
    T& get() const { return slot_->value; }

   private:
    SlotData* slot_;
  };

  // Borrows this thread's T; `what` names it in the failure message.
  static Guard borrow(const char* what) { return Guard(what); }
  static bool in_use() { return slot().in_use; }
};

}  // namespace kv

// Per-thread stack of scratch memory for the traversal: every temporary of a node
// visit (reach copies, strategies, child values, decoded rows) is taken from it and
// given back when the visit ends, so an iteration allocates nothing per node once
// the blocks have grown to the depth of the walk.
//
// A worker that waits for its children in a parallel loop may run other tasks on its
// own stack meanwhile; those finish before the wait returns, so the last-in,
// first-out order holds on every thread. Blocks never move, so pointers stay valid.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace kv {

class WalkStack {
 public:
  struct Mark {
    std::size_t block = 0;
    std::size_t offset = 0;
  };
  Mark mark() const { return {block_, offset_}; }
  void release(Mark m) {
    block_ = m.block;
    offset_ = m.offset;
  }
  // n bytes aligned to 32.
  void* alloc_bytes(std::size_t n) {
    n = (n + 31) & ~std::size_t{31};
    while (true) {
      if (block_ < blocks_.size() && offset_ + n <= blocks_[block_].size) {
        void* p = blocks_[block_].data.get() + offset_;
        offset_ += n;
        return p;
      }
      if (block_ < blocks_.size() && offset_ > 0) {
        ++block_;
        offset_ = 0;
        continue;
      }
      if (block_ >= blocks_.size() || blocks_[block_].size < n) {
        // A fresh block where the current one is missing or too small for n.
        const std::size_t size = std::max<std::size_t>(n, std::size_t{1} << 22);
        Block b{std::unique_ptr<std::byte[], AlignedDelete>(
                    static_cast<std::byte*>(::operator new[](size, std::align_val_t{32}))),
                size};
        if (block_ < blocks_.size())
          blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block_), std::move(b));
        else
          blocks_.push_back(std::move(b));
      }
    }
  }
  template <class T>
  T* alloc(std::size_t n) {
    return static_cast<T*>(alloc_bytes(n * sizeof(T) + (n == 0 ? 1 : 0)));
  }

  static WalkStack& local() {
    thread_local WalkStack s;
    return s;
  }

 private:
  struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{32}); }
  };
  struct Block {
    std::unique_ptr<std::byte[], AlignedDelete> data;
    std::size_t size = 0;
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0;
  std::size_t offset_ = 0;
};

// Takes this thread's stack mark on entry and gives everything back on exit, also
// when an exception passes through.
class WalkFrame {
 public:
  WalkFrame() : stack_(WalkStack::local()), mark_(stack_.mark()) {}
  ~WalkFrame() { stack_.release(mark_); }
  WalkFrame(const WalkFrame&) = delete;
  WalkFrame& operator=(const WalkFrame&) = delete;
  template <class T>
  T* alloc(std::size_t n) {
    return stack_.alloc<T>(n);
  }

 private:
  WalkStack& stack_;
  WalkStack::Mark mark_;
};

}  // namespace kv

// A stack of scratch memory taken and given back in last-in, first-out order: a walk
// takes its temporaries from it and gives them back when its visit ends, so it
// allocates nothing once the blocks have grown to the walk's depth. Blocks never
// move, so pointers stay valid until their memory is given back.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace kv {

class FrameStack {
 public:
  // Blocks of at least block_bytes each (more where one request needs more).
  explicit FrameStack(std::size_t block_bytes) : block_bytes_(block_bytes) {}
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
        const std::size_t size = std::max(n, block_bytes_);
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

 private:
  struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{32}); }
  };
  struct Block {
    std::unique_ptr<std::byte[], AlignedDelete> data;
    std::size_t size = 0;
  };
  std::size_t block_bytes_;
  std::vector<Block> blocks_;
  std::size_t block_ = 0;
  std::size_t offset_ = 0;
};

// Takes a stack's mark on entry and gives everything back on exit, also when an
// exception passes through.
class StackFrame {
 public:
  explicit StackFrame(FrameStack& stack) : stack_(stack), mark_(stack.mark()) {}
  ~StackFrame() { stack_.release(mark_); }
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;
  template <class T>
  T* alloc(std::size_t n) {
    return stack_.alloc<T>(n);
  }

 private:
  FrameStack& stack_;
  FrameStack::Mark mark_;
};

}  // namespace kv

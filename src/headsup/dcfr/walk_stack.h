// The value stack of the DCFR walks and the tagged result a walk returns.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv {

// A growable list of singles used strictly as a stack: reach vectors, strategies and
// results. A call finds the stack at some length (its base), pushes above it and
// leaves exactly its result at the base. The storage keeps its capacity for the
// owner's whole run, so a walk allocates only while the stack grows to its deepest
// point. Work with positions, never with pointers kept across a push: a push may
// move the storage.
class WalkStack {
 public:
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void clear() { len_ = 0; }
  // Cuts the stack back to length n (n <= size()).
  void truncate(std::size_t n) { len_ = std::min(n, len_); }
  // Pushes n zeros; returns their position.
  std::size_t push_zeros(std::size_t n) {
    const std::size_t p = grow(n);
    std::fill_n(buf_.data() + p, n, 0.0f);
    return p;
  }
  // Pushes n values with unspecified contents; returns their position.
  std::size_t push_uninit(std::size_t n) { return grow(n); }
  // Pushes a copy of the values (which may lie in this stack).
  std::size_t push_copy(std::span<const float> v) {
    if (v.empty()) return len_;
    const bool inside = v.data() >= buf_.data() && v.data() < buf_.data() + buf_.size();
    const std::size_t src = inside ? static_cast<std::size_t>(v.data() - buf_.data()) : 0;
    const std::size_t n = v.size();
    const std::size_t p = grow(n);
    const float* from = inside ? buf_.data() + src : v.data();
    std::copy_n(from, n, buf_.data() + p);
    return p;
  }
  float* data() { return buf_.data(); }
  const float* data() const { return buf_.data(); }
  float* at(std::size_t pos) { return buf_.data() + pos; }
  const float* at(std::size_t pos) const { return buf_.data() + pos; }
  std::span<float> span(std::size_t pos, std::size_t n) { return {buf_.data() + pos, n}; }
  std::span<const float> span(std::size_t pos, std::size_t n) const { return {buf_.data() + pos, n}; }
  // The whole storage (current_strategy writes at a position of it).
  std::span<float> storage() { return buf_; }
  std::size_t capacity() const { return buf_.size(); }

 private:
  std::size_t grow(std::size_t n) {
    const std::size_t p = len_;
    if (buf_.size() < len_ + n) buf_.resize(std::max(len_ + n, buf_.size() * 2));
    len_ += n;
    return p;
  }
  std::vector<float> buf_;
  std::size_t len_ = 0;
};

// Word of a WalkResult that names row 0 of the river scratch's terminal table; row r
// is TABLE_ROW_BASE + r.
inline constexpr uint64_t TABLE_ROW_BASE = (uint64_t{1} << 63) - 1;

// Where a walk left its values: a WalkStack position, or a row of the river
// scratch's pre-pass table (terminal_rows). The length is the traverser's hand count.
struct WalkResult {
  uint64_t word = 0;
  uint64_t len = 0;

  bool is_table_row() const { return word >= TABLE_ROW_BASE; }
  uint64_t table_row() const { return word - TABLE_ROW_BASE; }
  static WalkResult stack(std::size_t pos, std::size_t n) { return {pos, n}; }
  static WalkResult row(std::size_t r, std::size_t n) { return {TABLE_ROW_BASE + r, n}; }
};

}  // namespace kv

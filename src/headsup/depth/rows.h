// Accumulator rows: a decision node's cumulative regrets and strategy sums kept as
// signed 16-bit codes, action-major (action a, hand h at a * H + h), with one
// single-precision scale per row (value = code * scale).
//
// Two encoders share the format. The walks re-encode a node after every update with
// stochastic rounding (quantise_rows), whose dither depends only on the node, the
// iteration and the position, so results never depend on the thread or the visiting
// order. Writes from the command thread (locks, saves, transplants) round to the
// nearest code (encode_row_nearest).
//
// The codes of all nodes live in one RowStore per solver: a node gets a 32-bit slot
// on first use, and the slot points at its two rows inside large code chunks, so a
// node that never holds rows costs only its slot index.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

namespace kv {

inline constexpr float ROW_CODE_MAX = 32767.0f;
// The largest single-precision number below one half (0x3EFFFFFF).
inline constexpr float NEAREST_HALF = 0.49999997f;
inline constexpr uint32_t DITHER_STEP = 0x9E3779B9u;
inline constexpr uint32_t STRATEGY_ROW_SALT = 0x85EBCA6Bu;

// The murmur3 32-bit finaliser.
constexpr uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Largest |x| over the finite values (0 for an empty list). Non-finite values never
// come out of a sound walk; they are left out so that one of them cannot wipe a row.
float largest_magnitude(std::span<const float> values);

// Stochastic encoding of one row with the given row hash: writes the first
// min(values, codes) codes and returns the row's scale. NaN encodes as 0 and an
// infinity saturates.
float encode_row_stochastic(std::span<const float> values, std::span<int16_t> codes, uint32_t hash);
// The same with the row's largest_magnitude already known (m).
float encode_row_stochastic(std::span<const float> values, std::span<int16_t> codes, uint32_t hash, float m);

// Re-encodes a node's two rows after an update: the regret row with
// fmix32(node ^ (iteration * 0x9E3779B9)), the strategy-sum row with the same seed
// xor 0x85EBCA6B. scales receives (regret scale, strategy-sum scale).
void quantise_rows(std::span<const float> regrets, std::span<const float> sums, std::span<int16_t> regret_codes,
                   std::span<int16_t> sum_codes, std::array<float, 2>& scales, uint32_t node, uint32_t iteration);

// quantise_rows with the largest_magnitude of each row already known (regrets, sums).
void quantise_rows(std::span<const float> regrets, std::span<const float> sums, std::span<int16_t> regret_codes,
                   std::span<int16_t> sum_codes, std::array<float, 2>& scales, uint32_t node, uint32_t iteration,
                   const std::array<float, 2>& largest);

// Nearest-code encoding (halves away from zero) of values into codes of the same
// length; returns the scale. NaN encodes as 0 and an infinity saturates.
float encode_row_nearest(std::span<const float> values, std::span<int16_t> codes);

// code * scale for every code, in single precision.
std::vector<float> decode_row(std::span<const int16_t> codes, float scale);
void decode_row_into(std::span<const int16_t> codes, float scale, std::vector<float>& out);

// The decoded rows of one node while a walk updates them. Both buffers are lent by
// the calling thread's row-buffer pool and go back with return_row_buffers.
struct RowScratch {
  std::vector<float> regrets;
  std::vector<float> sums;
};

// Decodes both rows into buffers taken from this thread's pool (last in, first out).
RowScratch dequantise_rows(std::span<const int16_t> regret_codes, std::span<const int16_t> sum_codes,
                           const std::array<float, 2>& scales);
// Buffers of the given lengths (contents unspecified) from this thread's pool.
RowScratch borrow_row_buffers(std::size_t regrets, std::size_t sums);
// Moves both buffers back into this thread's pool (regret buffer first).
void return_row_buffers(RowScratch&& scratch);
// Number of buffers this thread's pool holds now (for tests and diagnostics).
std::size_t row_buffer_pool_size();

// One node's rows inside a RowStore (a length of 0 is a row not allocated), their
// scales and the iteration up to which the node's rows are discounted.
struct RowSlot {
  int16_t* regret = nullptr;
  int16_t* strategy = nullptr;
  uint32_t regret_len = 0;
  uint32_t strategy_len = 0;
  std::array<float, 2> scales{};  // regret scale, strategy-sum scale
  uint32_t last_update = 0;
  uint32_t reserved = 0;

  std::span<int16_t> regret_row() const { return {regret, regret_len}; }
  std::span<int16_t> strategy_row() const { return {strategy, strategy_len}; }
};
static_assert(sizeof(RowSlot) == 40);
static_assert(std::is_trivially_destructible_v<RowSlot>);

inline constexpr uint32_t NO_ROW_SLOT = 0xFFFFFFFFu;

// Storage of all rows of one solver. new_slot and allocate_codes may be called from
// many threads at once (the walks allocate a node's rows on first visit); a slot is
// read and written only by the task that owns its node.
class RowStore {
 public:
  RowStore();
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // A fresh slot with both rows empty.
  uint32_t new_slot();
  RowSlot& slot(uint32_t s);
  const RowSlot& slot(uint32_t s) const;
  // Room for n codes (contents unspecified); n = 0 gives nullptr.
  int16_t* allocate_codes(std::size_t n);

  uint64_t slot_count() const { return next_slot_.load(std::memory_order_relaxed); }
  // Bytes held: slot tables plus code chunks.
  uint64_t bytes_reserved() const;

 private:
  // Slot s lives in segment s >> SEGMENT_BITS; the segment pointers are kept in
  // directories of DIRECTORY_SIZE, made when their first segment is, so a small tree
  // touches one directory, not a table for every possible segment.
  static constexpr unsigned SEGMENT_BITS = 16;
  static constexpr std::size_t SEGMENT_SLOTS = std::size_t{1} << SEGMENT_BITS;
  static constexpr std::size_t SEGMENTS = std::size_t{1} << (32 - SEGMENT_BITS);
  static constexpr unsigned DIRECTORY_BITS = 8;
  static constexpr std::size_t DIRECTORY_SIZE = std::size_t{1} << DIRECTORY_BITS;
  static constexpr std::size_t DIRECTORIES = SEGMENTS / DIRECTORY_SIZE;
  static constexpr std::size_t CHUNK_CODES = std::size_t{1} << 20;
  using Directory = std::array<std::atomic<RowSlot*>, DIRECTORY_SIZE>;

  RowSlot* segment(uint32_t s) const;

  std::array<std::atomic<Directory*>, DIRECTORIES> directories_{};
  std::atomic<uint32_t> next_slot_{0};
  mutable std::mutex mutex_;
  // Code chunks on huge-page boundaries (see allocate_codes).
  struct ChunkFree {
    void operator()(int16_t* p) const;
  };
  std::vector<std::unique_ptr<int16_t[], ChunkFree>> chunks_;
  int16_t* bump_ = nullptr;
  std::size_t left_ = 0;
  uint64_t code_bytes_ = 0;
  uint64_t segment_count_ = 0;
  uint64_t directory_count_ = 0;
};

}  // namespace kv

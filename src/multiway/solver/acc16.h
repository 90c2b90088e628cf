// 16-bit accumulator rows: signed codes with one f32 scale per matrix, encoded with
// a deterministic dither so that rounding is unbiased on average and two runs of
// one solve store the same codes.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace kv {

enum class AccMatrix { Regrets, Sums };

// Encodes values into codes (the first min(len) entries) and returns the scale:
// the largest finite magnitude / 32767. A row that is all zero, or whose largest
// magnitude is infinite, is stored as zeros with scale 0.
float encode_acc16(std::span<int16_t> codes, std::span<const float> values, uint32_t hash);
// scale * code per entry, each an f32 product.
std::vector<float> decode_acc16(std::span<const int16_t> codes, float scale);
void decode_acc16_into(std::span<const int16_t> codes, float scale, std::span<float> out);
// Gives the largest actions of a hand whose codes all rounded to 0 although its sums
// are positive the smallest positive code, so the hand does not decode to a
// uniform average strategy.
void keep_positive_codes(std::span<int16_t> codes, std::span<const float> sums, uint64_t actions);
// Dither seed of one matrix of one node at one iteration.
uint32_t acc16_row_hash(uint64_t iteration, uint64_t node, AccMatrix matrix);

// out[r * W + j] = src[r * W + map[j]] for every complete row of W = len(map) entries.
template <class T>
std::vector<T> gather_row_entries(std::span<const T> src, std::span<const uint64_t> map);
// row[j] = row[map[j]] where map[j] != j, j ascending, for every complete row.
template <class T>
void fill_from_representatives(std::span<T> m, std::span<const uint32_t> map);

// 64-bit FNV-1a over a stream of values, each zero-extended to 8 bytes, low byte first.
struct Fnv64 {
  uint64_t h = 0xCBF29CE484222325ull;
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
};

}  // namespace kv

// Little-endian encoding of numbers, the byte order of every file: into a byte list,
// out of bytes in memory, and through a reader or writer of whole spans.
// Floating-point values travel as their bit patterns (-0, NaN payloads and all).
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "common/file_error.h"

namespace kv {

template <class T>
concept LeValue = std::is_arithmetic_v<T> &&(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

namespace le_detail {
template <std::size_t N>
using Unsigned =
    std::conditional_t<N == 1, uint8_t,
                       std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>>;
}  // namespace le_detail

// The value's bytes, least significant first.
template <LeValue T>
inline std::array<uint8_t, sizeof(T)> le_bytes(T value) {
  std::array<uint8_t, sizeof(T)> b;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b.data(), &value, sizeof(T));
  } else {
    const auto u = std::bit_cast<le_detail::Unsigned<sizeof(T)>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  }
  return b;
}

// The value whose bytes, least significant first, start at p.
template <LeValue T>
inline T get_le(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  } else {
    using U = le_detail::Unsigned<sizeof(T)>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return std::bit_cast<T>(u);
  }
}

template <LeValue T>
inline void put_le(std::vector<uint8_t>& out, T value) {
  const auto b = le_bytes(value);
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, b.data(), sizeof(T));
}

// One value from a reader whose read_exact(span) fills the span or fails.
template <LeValue T, class Source>
FileResult<T> read_le(Source& in) {
  uint8_t b[sizeof(T)];
  if (auto r = in.read_exact(std::span<uint8_t>(b, sizeof(T))); !r) return std::unexpected(std::move(r.error()));
  return get_le<T>(b);
}

// One value through a writer of spans.
template <LeValue T, class Sink>
auto write_le(Sink& out, T value) {
  const auto b = le_bytes(value);
  return out.write(std::span<const uint8_t>(b.data(), b.size()));
}

// Shorthands at each width.
inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) { put_le(out, v); }
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) { put_le(out, v); }
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) { put_le(out, v); }
inline void put_f32(std::vector<uint8_t>& out, float v) { put_le(out, v); }
inline void put_f64(std::vector<uint8_t>& out, double v) { put_le(out, v); }
inline uint16_t get_u16(const uint8_t* p) { return get_le<uint16_t>(p); }
inline uint32_t get_u32(const uint8_t* p) { return get_le<uint32_t>(p); }
inline uint64_t get_u64(const uint8_t* p) { return get_le<uint64_t>(p); }
inline float get_f32(const uint8_t* p) { return get_le<float>(p); }
inline double get_f64(const uint8_t* p) { return get_le<double>(p); }

}  // namespace kv

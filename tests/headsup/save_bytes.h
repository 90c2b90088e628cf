// Save files put together byte by byte, independently of the writer, for the reader
// tests and the fuzz seeds.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kv::test {

struct Bytes {
  std::vector<uint8_t> b;
  template <class T>
  Bytes& put(T v) {
    uint8_t x[sizeof(T)];
    std::memcpy(x, &v, sizeof(T));
    for (uint8_t byte : x) b.push_back(byte);
    return *this;
  }
  Bytes& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& append(const Bytes& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  // count f32 values of one weight.
  Bytes& floats(std::size_t count, float v) {
    for (std::size_t i = 0; i < count; ++i) put<float>(v);
    return *this;
  }
};

// Magic through board: pot 100, stack 1000, rake 0.05 / 3 from version 2 on.
inline Bytes save_header_bytes(uint32_t version, uint32_t flags, uint32_t iterations = 5,
                               std::vector<uint8_t> board = {0, 5, 10}) {
  Bytes h;
  h.text("KVSOLVE").put<uint8_t>(0).put(version).put(flags).put(iterations).put(100.0).put(1000.0);
  if (version >= 2) h.put(0.05).put(3.0);
  h.put<uint32_t>(static_cast<uint32_t>(board.size()));
  for (uint8_t c : board) h.put(c);
  return h;
}

// One betting line (0 0), both ranges at weight 1.
inline Bytes lines_and_ranges() {
  Bytes b;
  b.put<uint32_t>(1).put<uint32_t>(2).put<int64_t>(0).put<int64_t>(0);
  b.floats(2 * 1326, 1.0f);
  return b;
}

}  // namespace kv::test

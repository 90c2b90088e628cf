// One random damage to a byte string, shared by the fuzz drivers: a bit flipped, a byte
// replaced, the tail cut, a few bytes inserted or erased, or a little-endian word set
// to an edge value (counts and sizes one past a limit, all ones, zero).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace kv::fuzz {

// The options of a mutation campaign: --seconds S, --iterations N, --seed K, --dir D
// (each followed by its value; others are ignored).
struct CampaignArgs {
  double seconds = 10;
  uint64_t iterations = UINT64_MAX;
  uint64_t seed = 1;
  std::string dir;
};

inline CampaignArgs parse_campaign_args(int argc, char** argv) {
  CampaignArgs out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      out.seconds = std::stod(argv[i + 1]);
    else if (a == "--iterations")
      out.iterations = std::stoull(argv[i + 1]);
    else if (a == "--seed")
      out.seed = std::stoull(argv[i + 1]);
    else if (a == "--dir")
      out.dir = argv[i + 1];
  }
  return out;
}

template <class Bytes>
void damage_once(Bytes& s, std::mt19937_64& rng) {
  using Byte = typename Bytes::value_type;
  if (s.empty()) {
    s.push_back(static_cast<Byte>(rng()));
    return;
  }
  const std::size_t at = rng() % s.size();
  switch (rng() % 6) {
    case 0:
      s[at] = static_cast<Byte>(s[at] ^ (1 << (rng() % 8)));
      break;
    case 1:
      s[at] = static_cast<Byte>(rng());
      break;
    case 2:
      s.resize(at);
      break;
    case 3:
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8, static_cast<Byte>(rng()));
      break;
    case 4:
      s.erase(s.begin() + static_cast<std::ptrdiff_t>(at),
              s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), at + 1 + rng() % 8)));
      break;
    default: {
      const uint64_t vals[] = {0, 1, 2, 0xFFFFFFFFu, 0x7FFFFFFFu, 10000001, 1326, 65536, UINT64_MAX, uint64_t{1} << 40};
      const uint64_t v = vals[rng() % 10];
      const std::size_t width = rng() % 2 ? 4 : 8;
      if (at + width <= s.size()) std::memcpy(s.data() + at, &v, width);
    }
  }
}

}  // namespace kv::fuzz

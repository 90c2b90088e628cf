// A mutation fuzzer for the flop-file readers: the index parser, the block decoders and
// the part-file reader with the lazy open. It assembles a small valid flop file of its
// own (a flop block and two turn blocks with mixed, pure, twin and left-out hands, cut
// values and an off-tree store), then feeds damaged copies to the targets: raw damage
// to the whole file, and damage to a decompressed block re-packed with a valid frame
// and valid digests, so that the decoders' own checks are reached. A target must
// refuse or read; a crash or a sanitizer report is a finding.
//
// Usage: v5_fuzz [--seconds S] [--iterations N] [--seed X] [--dir D]
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "fuzz/v5_targets.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"

using namespace kv;
using Bytes = std::vector<uint8_t>;

namespace {

struct Seed {
  std::array<Card, 3> flop{};
  std::array<HandList, 2> hands;
  std::vector<std::pair<uint8_t, Bytes>> blocks;  // (card, raw), flop block first
};

Range range_of(std::initializer_list<const char*> hands) {
  Range r{};
  for (const char* x : hands)
    r[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
  return r;
}

DecisionShares random_record(std::mt19937_64& rng, uint32_t node, uint8_t actor, uint8_t k, uint8_t turn,
                             std::size_t hands) {
  DecisionShares d;
  d.node = node;
  d.actor = actor;
  d.actions = k;
  d.turn_card = turn;
  d.shares.assign(hands * k, 0);
  d.leave_out.assign(hands, 0);
  for (std::size_t h = 0; h < hands; ++h) {
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
      d.leave_out[h] = 1;
    } else if (kind == 1) {
      d.shares[h * k + rng() % k] = 65535;
    } else {
      uint32_t left = 65535;
      for (uint32_t a = 0; a + 1 < k; ++a) {
        const uint32_t x = static_cast<uint32_t>(rng() % (left + 1));
        d.shares[h * k + a] = static_cast<uint16_t>(x);
        left -= x;
      }
      d.shares[h * k + k - 1] = static_cast<uint16_t>(left);
    }
  }
  return d;
}

CutRecord random_cut(std::mt19937_64& rng, uint32_t node, const std::array<HandList, 2>& hands) {
  CutRecord c;
  c.node = node;
  c.scales = {static_cast<float>(rng() % 1000) / 7.0f, 0.0f};
  for (int p = 0; p < 2; ++p) {
    c.codes[p].resize(hands[p].size());
    for (int16_t& x : c.codes[p]) x = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
  }
  return c;
}

Seed make_seed(std::mt19937_64& rng) {
  Seed s;
  s.flop = {*parse_card("Ks"), *parse_card("7s"), *parse_card("2s")};
  const Range a = range_of({"AcAd", "AcAh", "AdAh", "QcQd", "QcQh", "QdQh", "JsTs"});
  const Range b = range_of({"KcKd", "KcKh", "KdKh", "8c8d", "8c8h", "8d8h", "QsJs"});
  s.hands = {build_hand_list(a, s.flop), build_hand_list(b, s.flop)};
  const std::array<uint64_t, 2> counts{s.hands[0].size(), s.hands[1].size()};
  Bytes flop;
  put_u32(flop, 2);
  put_u32(flop, 2);
  put_u64(flop, 0);
  put_u64(flop, 0);
  put_u32(flop, 2);
  put_u64(flop, 20);
  put_u64(flop, 20);
  for (const Range* r : {&a, &b})
    for (double w : *r) put_f32(flop, static_cast<float>(w));
  put_u32(flop, 1);
  put_u32(flop, 0);
  std::vector<DecisionShares> fr{random_record(rng, 0, 0, 2, 255, counts[0]), random_record(rng, 1, 1, 2, 255, counts[1])};
  Bytes part = encode_strategy_records(fr, s.hands, s.flop);
  flop.insert(flop.end(), part.begin(), part.end());
  std::vector<CutRecord> fc{random_cut(rng, 3, s.hands)};
  part = encode_cut_values(fc, counts);
  flop.insert(flop.end(), part.begin(), part.end());
  put_u32(flop, 1);
  put_u32(flop, 0);
  put_u32(flop, 1);
  put_u32(flop, 2);
  put_u16(flop, 0);
  put_u16(flop, 3);
  put_f32(flop, 1.25f);
  put_f32(flop, -3.5f);
  s.blocks.push_back({255, flop});
  for (const char* card : {"Ah", "As"}) {
    const uint8_t c = *parse_card(card);
    std::vector<DecisionShares> tr{random_record(rng, 10, 0, 3, c, counts[0]), random_record(rng, 11, 1, 1, c, counts[1])};
    Bytes t = encode_strategy_records(tr, s.hands, s.flop);
    std::vector<CutRecord> tc{random_cut(rng, 12, s.hands), random_cut(rng, 20, s.hands)};
    part = encode_cut_values(tc, counts);
    t.insert(t.end(), part.begin(), part.end());
    s.blocks.push_back({c, t});
  }
  return s;
}

// Header, index and compressed blocks with correct offsets and digests.
Bytes assemble(const Seed& s, const std::vector<Bytes>& raws) {
  const Bytes header = v5_header_bytes(5, V5_BASE_FLAGS | V5_FLAG_ISOMORPHISM, 10, 100, 1000, 0, 0, s.flop);
  const uint32_t B = static_cast<uint32_t>(raws.size());
  const uint32_t L = 84 + 40 * B;
  Bytes index, data;
  put_u32(index, L);
  put_u32(index, static_cast<uint32_t>(s.hands[0].size()));
  put_u32(index, static_cast<uint32_t>(s.hands[1].size()));
  put_u32(index, B);
  uint64_t off = header.size() + L;
  for (uint32_t i = 0; i < B; ++i) {
    const Bytes z = *compress_v5_block(raws[i]);
    put_u8(index, i == 0 ? 0 : 1);
    put_u8(index, s.blocks[i].first);
    put_u16(index, 0);
    put_u32(index, 0);
    put_u64(index, off);
    put_u32(index, static_cast<uint32_t>(z.size()));
    put_u32(index, static_cast<uint32_t>(raws[i].size()));
    const V5Digest d = v5_digest(z);
    index.insert(index.end(), d.begin(), d.end());
    data.insert(data.end(), z.begin(), z.end());
    off += z.size();
  }
  std::array<uint8_t, 52> table;
  table.fill(255);
  for (const char* c : {"Ac", "Ad", "Ah"}) table[*parse_card(c)] = 1;
  table[*parse_card("As")] = 2;
  index.insert(index.end(), table.begin(), table.end());
  const V5Digest d = v5_digest(header, index);
  index.insert(index.end(), d.begin(), d.end());
  Bytes file = header;
  file.insert(file.end(), index.begin(), index.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

void damage(std::mt19937_64& rng, Bytes& b) {
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n && !b.empty(); ++i) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = static_cast<uint8_t>(rng()); break;
      case 2: b.resize(at); break;
      case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: {
        // A count-like field: a large or small little-endian u32.
        if (at + 4 <= b.size()) {
          const uint32_t v = (rng() % 2) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 70000);
          std::memcpy(b.data() + at, &v, 4);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t iterations = UINT64_MAX, seed = 1;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (a == "--iterations") iterations = std::stoull(argv[i + 1]);
    else if (a == "--seed") seed = std::stoull(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/v5_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    dir = tmpl;
  }
  std::mt19937_64 rng(seed);
  const Seed s = make_seed(rng);
  std::vector<Bytes> raws;
  for (const auto& [card, raw] : s.blocks) raws.push_back(raw);
  const Bytes file = assemble(s, raws);
  // The seed must read back whole, or the fuzzer tests nothing.
  {
    const std::string p = dir + "/seed";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    auto whole = load_v5_file(p);
    if (!whole) {
      std::fprintf(stderr, "seed file does not load: %s\n", whole.error().text.c_str());
      return 1;
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t done = 0;
  for (; done < iterations && std::chrono::steady_clock::now() < end; ++done) {
    if (done % 2 == 0) {
      Bytes b = file;
      damage(rng, b);
      fuzz::v5_index_target(b);
      fuzz::v5_parts_target(b, dir);
    } else {
      std::vector<Bytes> r = raws;
      Bytes& victim = r[rng() % r.size()];
      damage(rng, victim);
      fuzz::v5_blocks_target(victim);
      fuzz::v5_parts_target(assemble(s, r), dir);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("v5_fuzz: %llu inputs, no finding\n", static_cast<unsigned long long>(done));
  return 0;
}

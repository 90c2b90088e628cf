// Fuzz targets of the flop-file readers, each taking one input of bytes, and the seed
// they start from. A target must return for every input (refusing is fine); a crash, a
// hang or a sanitizer report is a finding. They plug into any driver: the mutation loop
// of v5_fuzz.cpp or a coverage-guided engine (the upi_v5_*_target.cpp files).
#pragma once
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"
#include "headsup/save/v5_parts.h"

namespace kv::fuzz {

using Bytes = std::vector<uint8_t>;

// The index parser: the first 59 bytes are taken as the header the digest covers, the
// rest as the index.
// The block decoders: the input is decoded as a raw flop block on a fixed flop, then
// as a raw turn block with the hand lists of two fixed ranges.
// The part-file reader and the lazy open: the input is written to `dir`/main as a
// flop file, opened lazily, and every turn block is read, verified and decoded; the
// second half of the input is also registered as a part file at each block's offset.

namespace detail {

inline const std::array<Card, 3>& flop() {
  static const std::array<Card, 3> f{*parse_card("Ks"), *parse_card("7s"), *parse_card("2s")};
  return f;
}

// Two small ranges, symmetric in clubs, diamonds and hearts, so twins occur.
inline const std::array<HandList, 2>& hands() {
  static const std::array<HandList, 2> h = [] {
    Range a{}, b{};
    for (const char* x : {"AcAd", "AcAh", "AdAh", "QcQd", "QcQh", "QdQh", "JsTs"})
      a[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
    for (const char* x : {"KcKd", "KcKh", "KdKh", "8c8d", "8c8h", "8d8h", "QsJs"})
      b[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
    return std::array<HandList, 2>{build_hand_list(a, flop()), build_hand_list(b, flop())};
  }();
  return h;
}

inline void write_all(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace detail

inline void v5_index_target(std::span<const uint8_t> data) {
  if (data.size() < 59) return;
  (void)parse_v5_index(data.subspan(59), data.first(59));
}

inline void v5_blocks_target(std::span<const uint8_t> data) {
  V5Contents c;
  (void)decode_flop_block(
      data, detail::flop(),
      {static_cast<uint32_t>(detail::hands()[0].size()), static_cast<uint32_t>(detail::hands()[1].size())}, c);
  std::vector<StrategyRecord> s;
  std::vector<CutRecord> cuts;
  (void)decode_turn_block(data, *parse_card("Ah"), detail::flop(), detail::hands(), s, cuts);
}

inline void v5_parts_target(std::span<const uint8_t> data, const std::string& dir) {
  const std::string main = dir + "/main";
  detail::write_all(main, data);
  auto open = open_v5_lazy(main);
  if (!open) return;
  const std::string part = dir + "/part";
  detail::write_all(part, data.subspan(data.size() / 2));
  for (const V5BlockEntry& e : open->state.entries) {
    if (e.kind != 1) continue;
    add_part_file(open->state.parts, e.offset, part);
    auto stored = read_part_range(open->state.parts, e.offset, e.stored);
    if (!stored) continue;
    auto raw = fetch_v5_block(e, *stored);
    if (!raw) continue;
    std::vector<StrategyRecord> s;
    std::vector<CutRecord> cuts;
    (void)decode_turn_block(*raw, e.card, open->state.flop, open->state.hands, s, cuts);
  }
}

// ---- what the coverage-guided targets share ----

inline void write_seed(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The directory for the files the part-file target writes: KV_FUZZ_WORK_DIR when set
// (scripts/fuzz gives each target one, made once for all of afl-fuzz's runs, which
// fork a process per input), else a fresh one of this process, removed at exit. The
// name outlives the static destructors, which run before the exit handler.
inline const std::string& work_dir() {
  static const std::string* dir = [] {
    if (const char* given = std::getenv("KV_FUZZ_WORK_DIR"); given != nullptr && *given != '\0') {
      std::filesystem::create_directories(given);
      return new std::string(given);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "upi_v5_fuzz_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("upi_v5_fuzz: mkdtemp");
      std::abort();
    }
    auto* made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(work_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

// ---- the seed: a small valid flop file (a flop block and two turn blocks with mixed,
// pure, twin and left-out hands, cut values and an off-tree store) ----
struct Seed {
  std::array<Card, 3> flop{};
  std::array<HandList, 2> hands;
  std::vector<std::pair<uint8_t, Bytes>> blocks;  // (card, raw), flop block first
};

inline Range range_of(std::initializer_list<const char*> hands) {
  Range r{};
  for (const char* x : hands)
    r[combo_index(*parse_card(std::string_view(x, 2)), *parse_card(std::string_view(x + 2, 2)))] = 1.0;
  return r;
}

inline DecisionShares random_record(std::mt19937_64& rng, uint32_t node, uint8_t actor, uint8_t k, uint8_t turn,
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

inline CutRecord random_cut(std::mt19937_64& rng, uint32_t node, const std::array<HandList, 2>& hands) {
  CutRecord c;
  c.node = node;
  c.scales = {static_cast<float>(rng() % 1000) / 7.0f, 0.0f};
  for (int p = 0; p < 2; ++p) {
    c.codes[p].resize(hands[p].size());
    for (int16_t& x : c.codes[p]) x = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
  }
  return c;
}

inline Seed make_seed(std::mt19937_64& rng) {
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
  std::vector<DecisionShares> fr{random_record(rng, 0, 0, 2, 255, counts[0]),
                                 random_record(rng, 1, 1, 2, 255, counts[1])};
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
    std::vector<DecisionShares> tr{random_record(rng, 10, 0, 3, c, counts[0]),
                                   random_record(rng, 11, 1, 1, c, counts[1])};
    Bytes t = encode_strategy_records(tr, s.hands, s.flop);
    std::vector<CutRecord> tc{random_cut(rng, 12, s.hands), random_cut(rng, 20, s.hands)};
    part = encode_cut_values(tc, counts);
    t.insert(t.end(), part.begin(), part.end());
    s.blocks.push_back({c, t});
  }
  return s;
}

// Header, index and compressed blocks with correct offsets and digests.
inline Bytes assemble(const Seed& s, const std::vector<Bytes>& raws) {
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

// The seed file's bytes for a given random seed.
inline Bytes v5_seed_file(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const Seed s = make_seed(rng);
  std::vector<Bytes> raws;
  for (const auto& [card, raw] : s.blocks) raws.push_back(raw);
  return assemble(s, raws);
}

}  // namespace kv::fuzz

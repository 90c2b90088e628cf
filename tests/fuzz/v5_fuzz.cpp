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
#include "fuzz/mutate.h"
#include "fuzz/v5_targets.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"

using namespace kv;
using namespace kv::fuzz;

namespace {

void damage(std::mt19937_64& rng, Bytes& b) {
  for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) kv::fuzz::damage_once(b, rng);
}

}  // namespace

int main(int argc, char** argv) {
  const kv::fuzz::CampaignArgs args = kv::fuzz::parse_campaign_args(argc, argv);
  const double seconds = args.seconds;
  const uint64_t iterations = args.iterations, seed = args.seed;
  std::string dir = args.dir;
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

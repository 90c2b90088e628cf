// Coverage-guided fuzz target of the flop-file block decoders (a raw flop block, then a raw turn block).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "fuzz/v5_targets.h"

using kv::fuzz::work_dir;
using kv::fuzz::write_seed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kv::fuzz::v5_blocks_target(std::span<const uint8_t>(data, size));
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(3);
  const kv::fuzz::Seed s = kv::fuzz::make_seed(rng);
  int i = 0;
  for (const auto& [card, raw] : s.blocks) write_seed(std::string(dir) + "/block" + std::to_string(i++), raw);
  return 0;
}

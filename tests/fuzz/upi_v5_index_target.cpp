// Coverage-guided fuzz target of the flop-file index parser (header bytes, then the index).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "fuzz/v5_targets.h"

using kv::fuzz::work_dir;
using kv::fuzz::write_seed;

// The entry point the coverage-guided engine calls once per input; it returns 0 whatever the
// parser decides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kv::fuzz::v5_index_target(std::span<const uint8_t>(data, size));
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  write_seed(std::string(dir) + "/file", kv::fuzz::v5_seed_file(1));
  const kv::fuzz::Bytes file = kv::fuzz::v5_seed_file(2);
  // A second seed holding only the 59 header bytes and the index, which for the seed's three
  // blocks is 84 + 40 × 3 = 204 bytes, 263 in all with no block data.
  write_seed(std::string(dir) + "/header_and_index", kv::fuzz::Bytes(file.begin(), file.begin() + 59 + 84 + 40 * 3));
  return 0;
}

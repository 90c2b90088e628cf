// Coverage-guided fuzz target of the part-file reader and the lazy open of a flop file.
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
  kv::fuzz::v5_parts_target(std::span<const uint8_t>(data, size), work_dir());
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  write_seed(std::string(dir) + "/file", kv::fuzz::v5_seed_file(4));
  return 0;
}

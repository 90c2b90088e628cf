// Coverage-guided fuzz target of the flop-file index parser (header bytes, then the index).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "fuzz/v5_targets.h"

namespace {

void write_seed(const std::string& path, const kv::fuzz::Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                               static_cast<std::streamsize>(b.size()));
}

[[maybe_unused]] const std::string& work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/upi_v5_fuzz_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kv::fuzz::v5_index_target(std::span<const uint8_t>(data, size));
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  write_seed(std::string(dir) + "/file", kv::fuzz::v5_seed_file(1));
  const kv::fuzz::Bytes file = kv::fuzz::v5_seed_file(2);
  write_seed(std::string(dir) + "/header_and_index", kv::fuzz::Bytes(file.begin(), file.begin() + 59 + 84 + 40 * 3));
  return 0;
}

// The main of every coverage-guided fuzz target (tests/fuzz/*_target.cpp). A target
// defines LLVMFuzzerTestOneInput, the libFuzzer entry, and kv_fuzz_write_seeds,
// which writes its starting inputs into a directory.
//
//   <target> --write-seeds DIR   writes the seeds
//   <target> FILE|DIR...         runs each file (each file of a directory) once
//   <target>                     one input from standard input: how afl-fuzz runs a
//                                target built with afl-g++ (its fork server starts
//                                each run after the program's start-up)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
extern "C" int kv_fuzz_write_seeds(const char* dir);

namespace {

int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return kv_fuzz_write_seeds(argv[2]);
  if (argc > 1) {
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
      const std::filesystem::path p(argv[i]);
      if (std::filesystem::is_directory(p)) {
        for (const auto& e : std::filesystem::directory_iterator(p))
          if (e.is_regular_file()) runs += run_file(e.path());
      } else {
        runs += run_file(p);
      }
    }
    std::printf("%d inputs run\n", runs);
    return 0;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin.rdbuf())), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

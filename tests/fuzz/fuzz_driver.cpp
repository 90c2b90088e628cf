// The main of every coverage-guided fuzz target (tests/fuzz/*_target.cpp). A target
// defines LLVMFuzzerTestOneInput, the libFuzzer entry, and kv_fuzz_write_seeds,
// which writes its starting inputs into a directory.
//
//   <target> --write-seeds DIR   writes the seeds
//   <target> FILE|DIR...         runs each file (each file of a directory) once
//   <target>                     one input from standard input: how afl-fuzz runs a
//                                target built with afl-g++ (its fork server starts
//                                each run after the program's start-up)
//   <target> --mutate SECONDS [SEED]
//                                an in-process mutation campaign: writes the seeds
//                                into a fresh directory, then for SECONDS runs damaged
//                                copies of them (bits flipped, bytes replaced, cut,
//                                inserted or erased, little-endian words set to edge
//                                values, pieces of two seeds joined). Each input is
//                                first written to <dir>/current, so the input of a
//                                crash or sanitizer report is kept there.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
extern "C" int kv_fuzz_write_seeds(const char* dir);

namespace {

int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

std::vector<char> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shared damage, or the head of this input joined to the tail of another seed.
void damage(std::vector<char>& s, std::mt19937_64& rng, const std::vector<std::vector<char>>& seeds) {
  if (s.empty() || rng() % 7 != 6) {
    kv::fuzz::damage_once(s, rng);
    return;
  }
  const std::vector<char>& other = seeds[rng() % seeds.size()];
  if (other.empty()) return;
  const std::size_t at = rng() % s.size();
  const std::size_t from = rng() % other.size();
  s.resize(at);
  s.insert(s.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
}

int mutate(double seconds, uint64_t seed) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kv_mutate_" + std::to_string(::getpid()) + "_" + std::to_string(seed));
  std::filesystem::remove_all(dir);
  if (kv_fuzz_write_seeds((dir / "seeds").string().c_str()) != 0) {
    std::fprintf(stderr, "mutate: the target could not write its seeds\n");
    return 2;
  }
  std::vector<std::vector<char>> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir / "seeds"))
    if (e.is_regular_file()) seeds.push_back(read_bytes(e.path()));
  if (seeds.empty()) {
    std::fprintf(stderr, "mutate: no seeds\n");
    return 2;
  }
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::filesystem::path current = dir / "current";
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<char> input = seeds[rng() % seeds.size()];
    for (uint64_t k = 1 + rng() % 4; k > 0; --k) damage(input, rng, seeds);
    {
      std::ofstream out(current, std::ios::binary | std::ios::trunc);
      out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("mutate: %llu inputs in %.0f s, no findings\n", static_cast<unsigned long long>(runs), seconds);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return kv_fuzz_write_seeds(argv[2]);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--mutate")
    return mutate(std::stod(argv[2]), argc == 4 ? std::stoull(argv[3]) : 1);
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

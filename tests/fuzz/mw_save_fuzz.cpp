// A mutation fuzzer for the three-way file readers (load_strategies, load_checkpoint,
// save_info). It writes a small strategies save and checkpoint of its own, then
// loads damaged copies: raw byte damage to the whole file, and damage to the header
// lines or the decompressed body re-packed with a valid frame, so that the body
// readers' own checks are reached. A loader must refuse or load; an internal error,
// a crash or a sanitizer report is a finding. After each refusal the session must
// still build and answer.
//
// Usage: mw_save_fuzz [--seconds S] [--iterations N] [--seed X] [--dir D]
#include <zstd.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "fuzz/mutate.h"
#include "multiway/save_fixtures.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"

using namespace kv;
using namespace kv::mw;
using kv::mw::test::every;
using kv::mw::test::run;

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& p, const std::string& b) { std::ofstream(p, std::ios::binary) << b; }

struct Parts {
  std::string fixed;  // 20 bytes
  std::string header;
  std::string body;  // decompressed
};

bool split(const std::string& file, Parts& p) {
  if (file.size() < 20) return false;
  uint32_t len;
  std::memcpy(&len, file.data() + 16, 4);
  if (file.size() < 20 + len) return false;
  p.fixed = file.substr(0, 20);
  p.header = file.substr(20, len);
  const std::string z = file.substr(20 + len);
  const unsigned long long n = ZSTD_getFrameContentSize(z.data(), z.size());
  if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) {
    // Streamed frames carry no size: decompress in a stream.
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::string out;
    std::vector<char> buf(1 << 16);
    ZSTD_inBuffer in{z.data(), z.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const size_t rc = ZSTD_decompressStream(d, &o, &in);
      if (ZSTD_isError(rc)) break;
      out.append(buf.data(), o.pos);
      if (rc == 0) break;
    }
    ZSTD_freeDCtx(d);
    p.body = out;
    return true;
  }
  p.body.resize(n);
  return !ZSTD_isError(ZSTD_decompress(p.body.data(), n, z.data(), z.size()));
}

std::string join(const Parts& p) {
  std::string fixed = p.fixed;
  const uint32_t len = static_cast<uint32_t>(p.header.size());
  std::memcpy(fixed.data() + 16, &len, 4);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string z(ZSTD_compressBound(p.body.size()), '\0');
  const size_t n = ZSTD_compress2(c, z.data(), z.size(), p.body.data(), p.body.size());
  ZSTD_freeCCtx(c);
  z.resize(ZSTD_isError(n) ? 0 : n);
  return fixed + p.header + z;
}

void damage(std::string& s, std::mt19937_64& rng) { fuzz::damage_once(s, rng); }

}  // namespace

int main(int argc, char** argv) {
  const fuzz::CampaignArgs args = fuzz::parse_campaign_args(argc, argv);
  const double seconds = args.seconds;
  const uint64_t iterations = args.iterations, seed = args.seed;
  const std::string dir =
      args.dir.empty()
          ? (std::filesystem::temp_directory_path() / ("mw_save_fuzz_" + std::to_string(::getpid()))).string()
          : args.dir;
  set_internal_error_mode(InternalErrorMode::Throw);
  std::filesystem::create_directories(dir);
  std::vector<std::string> setup = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h"};
  for (int p = 0; p < 3; ++p) setup.push_back("set_range P" + std::to_string(p) + " " + every(40, p));
  setup.push_back("set_street 0 bet 0.5");
  setup.push_back("set_street 1 bet 1");
  ThreeWaySession seed_session = new_three_way_session();
  run(seed_session, setup);
  run(seed_session, {"build_tree", "go 2 steps", "save_strategies " + dir + "/t.kvs",
                     "save_strategies " + dir + "/f.kvs full", "save_checkpoint " + dir + "/c.kvc",
                     "set_accumulators f32", "build_tree", "go 1 steps", "save_checkpoint " + dir + "/c32.kvc"});
  std::vector<std::string> seeds;
  for (const char* n : {"t.kvs", "f.kvs", "c.kvc", "c32.kvc"}) seeds.push_back(read_file(dir + "/" + n));
  for (const std::string& s : seeds)
    if (s.size() < 20) {
      std::fprintf(stderr, "mw_save_fuzz: could not write its seed files\n");
      return 2;
    }
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string target = dir + "/x";
  uint64_t done = 0, loaded = 0;
  int status = 0;
  for (; done < iterations && std::chrono::steady_clock::now() < end; ++done) {
    std::string file = seeds[rng() % seeds.size()];
    const uint64_t mode = rng() % 3;
    Parts parts;
    if (mode == 0 || !split(file, parts)) {
      for (uint64_t k = 1 + rng() % 3; k > 0; --k) damage(file, rng);
    } else if (mode == 1) {
      damage(parts.body, rng);
      file = join(parts);
    } else {
      damage(parts.header, rng);
      file = join(parts);
    }
    write_file(target, file);
    ThreeWaySession s = new_three_way_session();
    const char* verbs[] = {"load_strategies ", "load_checkpoint ", "save_info "};
    const std::string line = verbs[rng() % 3] + target;
    const Lines out = run(s, {line});
    for (const std::string& l : out)
      if (l.starts_with("internal error") || l.find("internal error") != std::string::npos) {
        const std::string keep = dir + "/finding_" + std::to_string(done);
        write_file(keep, file);
        std::fprintf(stderr, "finding: %s -> %s (kept as %s)\n", line.c_str(), l.c_str(), keep.c_str());
        status = 1;
      }
    if (!out.empty() && out.back().ends_with(" ok!")) ++loaded;
    // The session keeps working after whatever the load did.
    const Lines after = run(s, {"is_ready"});
    if (after.empty() || after.back() != "is_ready ok!") {
      std::fprintf(stderr, "finding: the session stopped answering after %s\n", line.c_str());
      status = 1;
    }
  }
  std::printf("mw_save_fuzz: %llu inputs, %llu loaded, %s\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(loaded), status ? "FINDINGS" : "no findings");
  std::filesystem::remove_all(dir);
  return status;
}

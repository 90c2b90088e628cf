// Fuzz target of the three-way file readers: any bytes are written to a file and
// loaded by load_strategies, load_checkpoint and save_info in a fresh session, each
// of whose checksummed zstd frames is read to its end. Refusals are fine; an internal
// error, a session that stops answering, a crash or a sanitizer report is a finding.
// The seeds are a strategies save (trimmed and full) and checkpoints (f16 and f32
// accumulators) of a small turn spot, as the program writes them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "multiway/save_fixtures.h"
#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"

namespace {

using namespace kv;
using namespace kv::mw;
using kv::mw::test::every;
using kv::mw::test::run;

// One scratch file per process, removed at exit (the name outlives the static
// destructors, which run before the exit handler).
const std::string& scratch_path() {
  static const std::string* path = [] {
    auto* p = new std::string(
        (std::filesystem::temp_directory_path() / ("mw_save_target_" + std::to_string(::getpid()))).string());
    std::atexit([] { ::unlink(scratch_path().c_str()); });
    return p;
  }();
  return *path;
}

void write_bytes(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool finding(const Lines& out) {
  for (const std::string& l : out)
    if (l.find("internal error") != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::string& path = scratch_path();
  write_bytes(path, data, size);
  for (const char* verb : {"load_strategies ", "load_checkpoint ", "save_info "}) {
    ThreeWaySession s = new_three_way_session();
    const Lines out = run(s, {verb + path});
    if (finding(out)) {
      std::fprintf(stderr, "finding: %s-> %s\n", verb, out.empty() ? "" : out.back().c_str());
      std::abort();
    }
    const Lines after = run(s, {"is_ready"});
    if (after.empty() || after.back() != "is_ready ok!") std::abort();
  }
  return 0;
}

extern "C" int kv_fuzz_write_seeds(const char* dir) {
  std::filesystem::create_directories(dir);
  const std::string d(dir);
  std::vector<std::string> setup = {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h"};
  for (int p = 0; p < 3; ++p) setup.push_back("set_range P" + std::to_string(p) + " " + every(40, p));
  setup.push_back("set_street 0 bet 0.5");
  setup.push_back("set_street 1 bet 1");
  ThreeWaySession s = new_three_way_session();
  run(s, setup);
  const Lines out = run(s, {"build_tree", "go 2 steps", "save_strategies " + d + "/trimmed.kvs",
                            "save_strategies " + d + "/full.kvs full", "save_checkpoint " + d + "/f16.kvc",
                            "set_accumulators f32", "build_tree", "go 1 steps", "save_checkpoint " + d + "/f32.kvc"});
  for (const char* name : {"trimmed.kvs", "full.kvs", "f16.kvc", "f32.kvc"})
    if (!std::filesystem::exists(d + "/" + name)) return 1;
  return finding(out) ? 1 : 0;
}

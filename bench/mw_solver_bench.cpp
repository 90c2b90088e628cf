// Whole-solve benchmark of the three-way solver: iterations per second, peak memory
// and bytes per node on a three-way flop and turn spot with realistic ranges, on one
// thread and on every core, and the speed-up between the two.
//
// Usage: mw_solver_bench [flop|turn|all] [seconds per measurement, default 20]
//                        [--threads N] [--build double|f32|f32-kernels] [--iterations N]
// Each measurement builds a fresh solver inside a pool of the given size, runs one
// warm-up iteration, then iterations until the time is used up. Without --threads it
// measures 1 thread and all cores and prints the speed-up; with it, that pool size
// only. --build picks the training walk: double precision (the default), the
// single-precision walk, or the single-precision walk with every stage of the
// terminal kernels in single precision too. --iterations runs exactly N timed
// iterations instead of filling the time (for runs compared by their wall time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/platform.h"
#include "common/pool.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/tree/tree.h"

namespace {

using namespace kv;

// Ranges by hand class: a predicate on (high rank, low rank, suited), 0 = deuce.
template <class F>
Range class_range(F&& in) {
  Range r{};
  for (ComboIndex c = 0; c < NUM_COMBOS; ++c) {
    const auto cc = combo_cards(c);
    const unsigned hi = std::max(card_rank(cc[0]), card_rank(cc[1]));
    const unsigned lo = std::min(card_rank(cc[0]), card_rank(cc[1]));
    const bool suited = card_suit(cc[0]) == card_suit(cc[1]);
    r[c] = in(hi, lo, suited);
  }
  return r;
}
constexpr unsigned A = 12, K = 11, Q = 10, J = 9, T = 8;

// A cutoff open (about 25 %), a button call (about 15 %, no 4-bet hands) and a big
// blind defence (about 35 %, weaker hands at half weight).
std::vector<Range> three_way_ranges() {
  Range co = class_range([](unsigned hi, unsigned lo, bool s) -> double {
    if (hi == lo) return 1;
    if (s) return (hi == A || (hi >= T && lo >= 7) || (hi - lo == 1 && lo >= 4)) ? 1 : 0;
    return (hi >= T && lo >= T) || (hi == A && lo >= 7) ? 1 : 0;
  });
  Range btn = class_range([](unsigned hi, unsigned lo, bool s) -> double {
    if (hi == lo) return hi >= Q ? 0.3 : 1;
    if (s) return (hi >= T && lo >= 7) || (hi - lo == 1 && lo >= 4) || (hi == A && lo <= 3) ? 1 : 0;
    return (hi >= J && lo >= T) || (hi == A && lo >= J) ? 1 : 0;
  });
  Range bb = class_range([](unsigned hi, unsigned lo, bool s) -> double {
    if (hi == lo) return hi >= Q ? 0.25 : 1;
    if (s) return (hi >= 8 || hi - lo <= 2) ? 1 : 0.5 * (hi - lo <= 4);
    if (hi >= T && lo >= 7) return 1;
    return (hi >= 8 && lo >= 5) || hi == A || hi == K ? 0.5 : 0;
  });
  return {bb, co, btn};  // seat 0 (the big blind) acts first
}

struct SpotDef {
  const char* name;
  Spot spot;
  std::array<std::optional<uint64_t>, 5> sample;
};

SpotDef flop_spot() {
  Spot s;
  s.players = 3;
  s.stacks = {390, 390, 390};
  s.pot = 75;
  s.bb = 5;
  s.board = bench::board_of("Ks8d4c");
  s.streets = {StreetSettings{{0.33}, {}, 0, false}, StreetSettings{{0.66}, {}, 0, true},
               StreetSettings{{0.75}, {}, 0, true}};
  return {"flop", s, {std::nullopt, std::nullopt, std::nullopt, 4, 4}};
}

SpotDef turn_spot() {
  Spot s;
  s.players = 3;
  s.stacks = {340, 340, 340};
  s.pot = 150;
  s.bb = 5;
  s.board = bench::board_of("Ks8d4c2h");
  s.streets = {StreetSettings{{0.5, 1.0}, {0.75}, 1, true}, StreetSettings{{0.75}, {1.0}, 1, true}};
  return {"turn", s, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

enum class Build { Double, F32, F32Kernels };
const char* build_name(Build b) {
  return b == Build::Double ? "double" : b == Build::F32 ? "f32 walk" : "f32 walk and kernels";
}

struct Measure {
  double seconds = 0;
  uint64_t iterations = 0;
  double build_seconds = 0;
  uint64_t nodes = 0, decisions = 0, acc_bytes = 0, tree_bytes = 0;
};

uint64_t fixed_iterations = 0;

Measure measure(const SpotDef& def, uint32_t threads, double budget, Build build) {
  Measure m;
  pool::PrivatePool pool(threads);
  pool.run([&] {
    const double t0 = platform::monotonic_seconds();
    ThreeWaySolver solver = build_three_way_solver(build_betting_tree(def.spot, NO_NODE_LIMIT), three_way_ranges(), 3,
                                                   BucketSettings{}, AccumulatorStorage::Bits16, false);
    apply_sampling(solver, def.sample, 1);
    solver.f32_reach = build != Build::Double;
    if (build == Build::F32Kernels) solver.train_precision = KernelPrecision{1, 1, 1, 1, 1};
    m.build_seconds = platform::monotonic_seconds() - t0;
    m.nodes = solver.tree.nodes.size();
    for (std::size_t i = 0; i < m.nodes; ++i) m.decisions += solver.tree.nodes.kind(i) == ThreeWayNodeKind::Decision;
    m.acc_bytes = solver_accumulator_bytes(solver);
    m.tree_bytes = solver.tree.nodes.memory_bytes();
    run_solver_iterations(solver, 1);
    const double start = platform::monotonic_seconds();
    while (fixed_iterations ? m.iterations < fixed_iterations
                            : (platform::monotonic_seconds() - start < budget || m.iterations < 2)) {
      run_solver_iterations(solver, 1);
      ++m.iterations;
    }
    m.seconds = platform::monotonic_seconds() - start;
  });
  return m;
}

void run(const SpotDef& def, double budget, uint32_t only_threads, Build build) {
  const uint32_t all = pool::default_thread_count();
  std::printf("%s: %s; %s\n", def.name,
              def.sample[3] ? "turn and river deals sampled 4 cards each" : "every card dealt", build_name(build));
  double one_rate = 0;
  std::vector<uint32_t> counts = {1u, all};
  if (only_threads) counts = {only_threads};
  for (uint32_t threads : counts) {
    const Measure m = measure(def, threads, budget, build);
    const double rate = m.iterations / m.seconds;
    if (threads == 1) one_rate = rate;
    const auto mem = platform::process_memory();
    std::printf("  threads %u: %llu iterations in %.2f s = %.3f it/s (build %.2f s)\n", threads,
                static_cast<unsigned long long>(m.iterations), m.seconds, rate, m.build_seconds);
    if (threads == 1) {
      std::printf("  nodes %llu (decision %llu); accumulators %.1f MB; tree %.1f MB\n",
                  static_cast<unsigned long long>(m.nodes), static_cast<unsigned long long>(m.decisions),
                  m.acc_bytes / 1e6, m.tree_bytes / 1e6);
      std::printf("  bytes per node: tree %.1f, solver bookkeeping %llu, rows %.1f (per decision node %.1f)\n",
                  static_cast<double>(m.tree_bytes) / m.nodes, static_cast<unsigned long long>(solver_per_node_bytes()),
                  static_cast<double>(m.acc_bytes) / m.nodes,
                  static_cast<double>(m.acc_bytes) / std::max<uint64_t>(1, m.decisions));
    } else if (one_rate > 0) {
      std::printf("  speed-up 1 -> %u threads: %.2fx\n", threads, rate / one_rate);
    }
    if (mem) std::printf("  peak resident so far: %.1f MB\n", mem->peak_working_set_bytes / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_internal_error_mode(InternalErrorMode::ExitProcess);
  std::vector<std::string> positional;
  uint32_t threads = 0;
  Build build = Build::Double;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--iterations" && i + 1 < argc) {
      fixed_iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--build" && i + 1 < argc) {
      const std::string b = argv[++i];
      build = b == "f32" ? Build::F32 : b == "f32-kernels" ? Build::F32Kernels : Build::Double;
    } else {
      positional.push_back(a);
    }
  }
  const std::string which = positional.size() > 0 ? positional[0] : "all";
  const double budget = positional.size() > 1 ? std::atof(positional[1].c_str()) : 20.0;
  if (which == "turn" || which == "all") run(turn_spot(), budget, threads, build);
  if (which == "flop" || which == "all") run(flop_spot(), budget, threads, build);
  return 0;
}

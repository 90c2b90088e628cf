// Three-way showdown: the river ranking of a board, the unblocked reach of two
// opponents, and the showdown shares against one and two opponents, dense and with
// listed reaches. Argument: percent of combinations each opponent holds. The
// reduced-precision benchmarks run each stage combination of the precision fronts
// beside the double-precision path (second argument: the stage tuple, 16 = all clear).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "bench_util.h"
#include "multiway/showdown/showdown.h"
#include "multiway/showdown/showdown_prec.h"

namespace {

using namespace kv;

// Fixed-seed (5) inputs for the three-way kernels on the river board Ks8d4c2hJc. Each combo not
// touching the board makes three separate draws against the share: one for each opponent's reach
// and one for whether hero holds it. The reach and slot vectors are indexed by combo, so every
// benchmark with the same percent sees the same hands.
struct ShowdownSetup {
  std::vector<Card> board = bench::board_of("Ks8d4c2hJc");
  CardMask dead = card_mask(board);
  // Built once here, so the showdown benchmarks time only the reach kernels; BM_RiverRanking times
  // this step on its own.
  RiverRanking ranking = river_ranking(board);
  std::vector<uint16_t> hero;
  std::vector<double> first, second;
  std::vector<uint32_t> slot;
  // Combos with non-zero reach for each opponent, in ascending combo order, passed as the listed
  // form of the inputs.
  std::vector<uint16_t> first_live, second_live;

  explicit ShowdownSetup(int share_percent) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double share = share_percent / 100.0;
    first.assign(NUM_COMBOS, 0.0);
    second.assign(NUM_COMBOS, 0.0);
    // NO_SLOT marks combos that are not in the hero list; the loop overwrites it only for hero
    // hands.
    slot.assign(NUM_COMBOS, NO_SLOT);
    for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
      // Board-blocked combos keep zero reach and no slot, so they appear in no list.
      if (combo_mask(i) & dead) continue;
      // A drawn reach lies in [0.05, 1.05), so it is never zero and the hand always reaches the
      // live list. Each call to u advances the generator, so reordering these draws changes every
      // input.
      if (u(rng) < share) first[i] = 0.05 + u(rng);
      if (u(rng) < share) second[i] = 0.05 + u(rng);
      if (u(rng) < share) {
        // The hero list's size before the push is the new hand's index, so the third hero hand
        // gets slot 2.
        slot[i] = static_cast<uint32_t>(hero.size());
        hero.push_back(static_cast<uint16_t>(i));
      }
      // Checked after the assignments above, so each live list holds exactly the combos with
      // non-zero reach.
      if (first[i] != 0.0) first_live.push_back(static_cast<uint16_t>(i));
      if (second[i] != 0.0) second_live.push_back(static_cast<uint16_t>(i));
    }
  }
  // slot is wrapped in a span over this setup's vector, so the setup must outlive the returned
  // lists.
  ReachLists lists() const { return {std::span<const uint32_t>(slot), first_live, second_live}; }
};

// Every share requested; the one-opponent benchmarks pass only the first flag.
const ShowdownParts ALL_PARTS{true, true, true};

// Items are hero hands per iteration, so rates stay comparable between the 40 and 100 percent
// runs.
void set_counters(benchmark::State& state, const ShowdownSetup& s) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.hero.size()));
  state.counters["hero_hands"] = static_cast<double>(s.hero.size());
}

void BM_RiverRanking(benchmark::State& state) {
  const auto board = bench::board_of("Ks8d4c2hJc");
  for (auto _ : state) {
    RiverRanking r = river_ranking(board);
    benchmark::DoNotOptimize(r.order.data());
  }
}
BENCHMARK(BM_RiverRanking);

void BM_UnblockedReachTwo(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The trailing {} passes no live lists, so this times the dense form.
    auto r = three_way_unblocked_reach(s.hero, s.dead, s.first, std::span<const double>(s.second), {});
    benchmark::DoNotOptimize(r.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_UnblockedReachTwo)->Arg(40)->Arg(100);

void BM_ShowdownOne(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // No second opponent, and only the first share is requested.
    auto r = three_way_showdown_reach(s.ranking, s.hero, s.first, std::nullopt, {true, false, false}, {});
    benchmark::DoNotOptimize(r.vs_first.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownOne)->Arg(40)->Arg(100);

void BM_ShowdownTwo(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = three_way_showdown_reach(s.ranking, s.hero, s.first, std::span<const double>(s.second), ALL_PARTS, {});
    benchmark::DoNotOptimize(r.vs_both.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwo)->Arg(40)->Arg(100);

void BM_ShowdownTwoListed(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  // Built outside the loop so that constructing the lists is not timed.
  const ReachLists lists = s.lists();
  for (auto _ : state) {
    auto r = three_way_showdown_reach(s.ranking, s.hero, s.first, std::span<const double>(s.second), ALL_PARTS, lists);
    benchmark::DoNotOptimize(r.vs_both.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwoListed)->Arg(40)->Arg(100);

// One share per call, as a solver terminal asks: 1 against the first opponent, 2 the
// second, 4 both.
void BM_ShowdownTwoListedShare(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  const ReachLists lists = s.lists();
  // range(1) of 1 gives word 0x1 and 2 gives 0x100; any other value, including 4, gives 0x10000.
  const ShowdownParts parts = ShowdownParts::from_word(state.range(1) == 1   ? 0x1u
                                                       : state.range(1) == 2 ? 0x100u
                                                                             : 0x10000u);
  for (auto _ : state) {
    auto r = three_way_showdown_reach(s.ranking, s.hero, s.first, std::span<const double>(s.second), parts, lists);
    benchmark::DoNotOptimize(r.unblocked.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwoListedShare)->Args({40, 1})->Args({40, 2})->Args({40, 4})->Args({100, 4});

// The solver's entry point with every precision flag clear (the path every solve takes).
void BM_ShowdownTwoPrec(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = three_way_showdown_reach_prec(s.ranking, s.hero, s.first, std::span<const double>(s.second), ALL_PARTS, {},
                                           KernelPrecision{});
    benchmark::DoNotOptimize(r.vs_both.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwoPrec)->Arg(40);

// ---------------------------------------------------------------------------
// Reduced precision: the fronts with each built stage tuple (bits: 8 card sums, 4 row
// differences, 2 products, 1 final combination) and with every flag clear (16).

constexpr int ALL_CLEAR = 16;

// Decodes a tuple into stage flags. For 0b0110 (6): sums 0, rows 1, products 1, final 0.
// single_inputs is set for every decoded tuple. 16 returns the default record before decoding:
// decoded, its stage bits would all read 0 (16 >> 3 is 2, and 2 & 1 is 0), so it would match tuple
// 0 except for single_inputs.
KernelPrecision bench_record(int tuple) {
  if (tuple == ALL_CLEAR) return KernelPrecision{};
  KernelPrecision p;
  p.sums_single = (tuple >> 3) & 1;
  p.rows_single = (tuple >> 2) & 1;
  p.products_single = (tuple >> 1) & 1;
  p.final_single = tuple & 1;
  p.single_inputs = 1;
  return p;
}

// Runs the benchmark at 40 percent with eleven tuples, ALL_CLEAR first as the baseline. ArgNames
// labels the two arguments in the report.
void precision_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"pct", "tuple"});
  for (int tuple : {ALL_CLEAR, 0b0000, 0b0001, 0b0010, 0b0011, 0b0100, 0b0110, 0b0111, 0b1000, 0b1110, 0b1111})
    b->Args({40, tuple});
}

void BM_UnblockedTwoPrec(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  // The record is built once, outside the timed loop.
  const KernelPrecision prec = bench_record(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = three_way_unblocked_reach_prec(s.hero, s.dead, s.first, std::span<const double>(s.second), {}, prec);
    benchmark::DoNotOptimize(r.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_UnblockedTwoPrec)->Apply(precision_args);

void BM_ShowdownTwoPrecStages(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  const KernelPrecision prec = bench_record(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = three_way_showdown_reach_prec(s.ranking, s.hero, s.first, std::span<const double>(s.second), ALL_PARTS, {},
                                           prec);
    benchmark::DoNotOptimize(r.vs_both.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwoPrecStages)->Apply(precision_args);

// The listed form with each stage tuple, to compare against BM_ShowdownTwoPrecStages at the same
// tuple.
void BM_ShowdownTwoListedPrec(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  const ReachLists lists = s.lists();
  const KernelPrecision prec = bench_record(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = three_way_showdown_reach_prec(s.ranking, s.hero, s.first, std::span<const double>(s.second), ALL_PARTS,
                                           lists, prec);
    benchmark::DoNotOptimize(r.vs_both.data());
  }
  set_counters(state, s);
}
BENCHMARK(BM_ShowdownTwoListedPrec)->Apply(precision_args);

void BM_ShowdownOnePrec(benchmark::State& state) {
  ShowdownSetup s(static_cast<int>(state.range(0)));
  const KernelPrecision prec = bench_record(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto r = three_way_showdown_reach_prec(s.ranking, s.hero, s.first, std::nullopt, {true, false, false}, {}, prec);
    benchmark::DoNotOptimize(r.vs_first.data());
  }
  set_counters(state, s);
}
// Four tuples only: all clear, every stage double with single inputs, sums alone single, and all
// four stages single.
BENCHMARK(BM_ShowdownOnePrec)->Args({40, ALL_CLEAR})->Args({40, 0b0000})->Args({40, 0b1000})->Args({40, 0b1111});

}  // namespace

BENCHMARK_MAIN();

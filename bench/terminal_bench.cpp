// Terminal payoffs: one fold or showdown terminal per call (full and live forms),
// and the eight-lane kernels that evaluate eight terminals of a runout per pass.
// Hand lists are built on the turn and ranked on a river card, as in a river walk.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "bench_util.h"
#include "headsup/depth/hand_tables.h"
#include "headsup/depth/terminal.h"

namespace {

using namespace kv;

// Both hand lists are built on the turn and ranked on the river card Jc. The later tables derive
// from the rankings and from the same-index table, so the constructor's order matters. It uses
// seed 3, so each share percent gives the same inputs on every run.
struct TerminalSetup {
  HandList own, opp;
  RunoutRanking own_rank, opp_rank;
  SameIndexTable same;
  std::vector<RankedHand> order;
  std::vector<uint64_t> keys;
  std::vector<float> reach;  // opponent reach, one per opponent hand
  LiveHands live;
  std::vector<float> lane_reach;  // 8 lanes per live hand
  std::vector<float> out;         // 8 rows of own values

  explicit TerminalSetup(int share_percent) {
    std::mt19937 rng(3);
    const auto river = bench::board_of("Ks8d4c2hJc");
    // A span over the first four river cards, which is the turn board.
    const std::span<const Card> turn(river.data(), 4);
    own = build_hand_list(bench::random_range(rng, share_percent / 100.0), turn);
    // Drawn from the same generator after the own range, so the two ranges differ.
    opp = build_hand_list(bench::random_range(rng, share_percent / 100.0), turn);
    own_rank = rank_hands_on_runout(own, river);
    opp_rank = rank_hands_on_runout(opp, river);
    same = same_index_table(own, opp);
    order = build_ranked_hands(own_rank, own, same);
    keys = build_removal_keys(own, same);
    // Opponent hands with zero strength on the river get zero reach. live_opponent_hands reads
    // this vector, so it must be filled first.
    reach = bench::random_reach(rng, opp_rank.strength);
    live_opponent_hands(live, opp, opp_rank, reach);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    lane_reach.resize(live.size() * TERMINAL_LANES);
    // Hand-major layout: lane k of live hand j sits at j * 8 + k, so lane 3 of hand 2 is at 19.
    // Each lane scales that hand's reach by its own factor in [0, 1).
    for (std::size_t j = 0; j < live.size(); ++j)
      for (std::size_t k = 0; k < TERMINAL_LANES; ++k)
        lane_reach[j * TERMINAL_LANES + k] = reach[live.hands[j]] * u(rng);
    // Eight rows of own values for the batch kernels; the single-terminal benchmarks write only
    // the first own.size() entries.
    out.assign(TERMINAL_LANES * own.size(), 0.0f);
  }
};

// Lane k writes output row k.
constexpr std::array<uint32_t, TERMINAL_LANES> ROWS{0, 1, 2, 3, 4, 5, 6, 7};
// The pot and the own contribution of each lane's terminal; lane 4 (280, 90) matches the
// single-terminal calls.
constexpr std::array<double, TERMINAL_LANES> POTS{100, 136, 172, 208, 280, 352, 424, 640};
constexpr std::array<double, TERMINAL_LANES> OWN{0, 18, 36, 54, 90, 126, 162, 270};

// Items count terminals, so a batch call counts eight and the batch and single-terminal rates
// compare directly.
void set_counters(benchmark::State& state, const TerminalSetup& s, int64_t terminals) {
  state.SetItemsProcessed(state.iterations() * terminals);
  state.counters["own_hands"] = static_cast<double>(s.own.size());
  state.counters["opp_live"] = static_cast<double>(s.live.size());
}

void BM_ShowdownPayoffs(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  std::span<float> out(s.out.data(), s.own.size());
  for (auto _ : state) {
    showdown_payoffs(s.own, s.own_rank, s.opp, s.opp_rank, s.same, s.reach, 280.0, 90.0, out);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, 1);
}
BENCHMARK(BM_ShowdownPayoffs)->Arg(40)->Arg(100);

void BM_LiveShowdownPayoffs(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  std::span<float> out(s.out.data(), s.own.size());
  for (auto _ : state) {
    // Uses the prepared live list in place of the full opponent list and ranking.
    live_showdown_payoffs(s.own, s.own_rank, s.live, s.same, s.reach, 280.0, 90.0, out);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, 1);
}
BENCHMARK(BM_LiveShowdownPayoffs)->Arg(40)->Arg(100);

void BM_UnblockedReach(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  std::span<float> out(s.out.data(), s.own.size());
  for (auto _ : state) {
    unblocked_reach(s.own, s.opp, s.reach, out);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, 1);
}
BENCHMARK(BM_UnblockedReach)->Arg(40)->Arg(100);

void BM_LiveOpponentHands(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  // A local output, so the setup's live list stays intact; it is refilled on every iteration.
  LiveHands live;
  for (auto _ : state) {
    live_opponent_hands(live, s.opp, s.opp_rank, s.reach);
    benchmark::DoNotOptimize(live.hands.data());
  }
  set_counters(state, s, 1);
}
BENCHMARK(BM_LiveOpponentHands)->Arg(40)->Arg(100);

// Eight showdown terminals per call; items are terminals.
void BM_BatchShowdown(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    batch_showdown_values(s.order, s.own.size(), s.live, s.lane_reach, POTS, OWN, s.out, ROWS);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, TERMINAL_LANES);
}
BENCHMARK(BM_BatchShowdown)->Arg(40)->Arg(100);

void BM_BatchShowdownSingle(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Same inputs as BM_BatchShowdown, so the two timings compare directly.
    batch_showdown_values_single(s.order, s.own.size(), s.live, s.lane_reach, POTS, OWN, s.out, ROWS);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, TERMINAL_LANES);
}
BENCHMARK(BM_BatchShowdownSingle)->Arg(40)->Arg(100);

// Eight fold terminals per call.
void BM_BatchFold(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  std::array<float, TERMINAL_LANES> pay{};
  // Odd lanes win the pot less their own chips and even lanes lose their own chips: lane 1 pays
  // 136 - 18 = 118, and lane 4 pays -90.
  for (std::size_t k = 0; k < TERMINAL_LANES; ++k) pay[k] = static_cast<float>(k % 2 ? POTS[k] - OWN[k] : -OWN[k]);
  for (auto _ : state) {
    batch_fold_values(s.keys, s.own.size(), s.live, s.lane_reach, pay, s.out, ROWS);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, TERMINAL_LANES);
}
BENCHMARK(BM_BatchFold)->Arg(40)->Arg(100);

void BM_BatchFoldSingle(benchmark::State& state) {
  TerminalSetup s(static_cast<int>(state.range(0)));
  std::array<float, TERMINAL_LANES> pay{};
  for (std::size_t k = 0; k < TERMINAL_LANES; ++k) pay[k] = static_cast<float>(k % 2 ? POTS[k] - OWN[k] : -OWN[k]);
  for (auto _ : state) {
    batch_fold_values_single(s.keys, s.own.size(), s.live, s.lane_reach, pay, s.out, ROWS);
    benchmark::ClobberMemory();
  }
  set_counters(state, s, TERMINAL_LANES);
}
BENCHMARK(BM_BatchFoldSingle)->Arg(40)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

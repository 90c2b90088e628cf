// Hand evaluator: seven-card evaluations per second, and the ranking of a whole
// hand list on one river runout (what every runout's rank table costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <vector>

#include "bench_util.h"
#include "common/eval.h"

namespace {

using namespace kv;

// 4096 random seven-card hands, dealt from a shuffled deck.
std::vector<std::array<Card, 7>> random_hands() {
  std::mt19937 rng(7);
  std::array<Card, 52> deck{};
  std::iota(deck.begin(), deck.end(), Card{0});
  std::vector<std::array<Card, 7>> hands(4096);
  for (auto& h : hands) {
    std::shuffle(deck.begin(), deck.end(), rng);
    std::copy_n(deck.begin(), 7, h.begin());
  }
  return hands;
}

void BM_EvaluateSeven(benchmark::State& state) {
  const auto hands = random_hands();
  std::size_t i = 0;
  for (auto _ : state) {
    const HandRank r = evaluate_seven(std::span<const Card, 7>(hands[i]));
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (hands.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateSeven);

// Board masks once, then two cards per hand: the incremental form the rank tables use.
void BM_EvaluateSuitMasks(benchmark::State& state) {
  const auto hands = random_hands();
  std::vector<std::array<uint32_t, 4>> masks(hands.size());
  for (std::size_t k = 0; k < hands.size(); ++k) {
    masks[k] = {};
    for (Card c : hands[k]) masks[k][card_suit(c)] |= 1u << card_rank(c);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = masks[i];
    benchmark::DoNotOptimize(evaluate_suit_masks(m[0], m[1], m[2], m[3]));
    i = (i + 1) & (masks.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateSuitMasks);

// Argument: percent of combinations in the range.
void BM_RankHandsOnRunout(benchmark::State& state) {
  std::mt19937 rng(11);
  const auto runout = bench::board_of("Ks8d4c2hJc");
  const HandList hands = build_hand_list(bench::random_range(rng, state.range(0) / 100.0), runout);
  for (auto _ : state) {
    RunoutRanking r = rank_hands_on_runout(hands, runout);
    benchmark::DoNotOptimize(r.order.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hands.size()));
  state.counters["hands"] = static_cast<double>(hands.size());
}
BENCHMARK(BM_RankHandsOnRunout)->Arg(40)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

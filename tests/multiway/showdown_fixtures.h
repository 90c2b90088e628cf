// Helpers shared by the showdown kernel tests: boards and masks from text, random
// reaches over the 1326 combinations, hero hand lists, direct hand strengths and
// list comparisons.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "multiway/showdown/showdown.h"

namespace kv {

inline std::vector<Card> board_of(const char* text) {
  auto b = parse_board(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(std::vector<Card>{});
}

inline CardMask mask_of(const std::vector<Card>& cards) {
  CardMask m = 0;
  for (Card c : cards) m |= CardMask{1} << c;
  return m;
}

inline CardMask combo_bits(std::size_t h) {
  const auto c = kv::combo_cards(static_cast<ComboIndex>(h));
  return (CardMask{1} << c[0]) | (CardMask{1} << c[1]);
}

// A reach over the 1326 combinations: each combination free of the dead cards is
// live with probability p, weight uniform in (0, 1]; about one live weight in ten is
// exactly `repeated`, so equal weights occur.
inline std::vector<double> random_reach(std::mt19937_64& rng, CardMask dead, double p, double repeated) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> r(NUM_COMBOS, 0.0);
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    if (combo_bits(h) & dead) continue;
    if (u(rng) < p) r[h] = u(rng) < 0.1 ? repeated : 1.0 - u(rng);
  }
  return r;
}

// The combinations with a nonzero weight, ascending.
inline std::vector<std::uint16_t> live_list(const std::vector<double>& r) {
  std::vector<std::uint16_t> out;
  for (std::size_t h = 0; h < r.size(); ++h)
    if (r[h] != 0.0) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

// Every stride-th combination, from 0 (all of them for stride 1).
inline std::vector<std::uint16_t> hero_hands(std::size_t stride) {
  std::vector<std::uint16_t> out;
  for (std::size_t h = 0; h < NUM_COMBOS; h += stride) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

// Direct strength of a combination on a five-card board (0 when it holds a board card).
inline HandRank strength(std::size_t h, const std::vector<Card>& board) {
  if (combo_bits(h) & mask_of(board)) return 0;
  const auto c = kv::combo_cards(static_cast<ComboIndex>(h));
  std::array<Card, 7> seven = {c[0], c[1], board[0], board[1], board[2], board[3], board[4]};
  return evaluate_seven(std::span<const Card, 7>(seven));
}

inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at position " << i;
}

inline void expect_bits_equal(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << what << " at " << i << ": " << a[i] << " vs " << b[i];
}

// Listed layout for a hero list and two reaches; owns its arrays.
struct Listed {
  std::vector<std::uint32_t> slot = std::vector<std::uint32_t>(NUM_COMBOS, NO_SLOT);
  std::vector<std::uint16_t> first, second;
  Listed(const std::vector<std::uint16_t>& hero, const std::vector<double>& r1, const std::vector<double>& r2)
      : first(live_list(r1)), second(live_list(r2)) {
    for (std::size_t i = 0; i < hero.size(); ++i) slot[hero[i]] = static_cast<std::uint32_t>(i);
  }
  ReachLists lists() const { return ReachLists{std::span<const std::uint32_t>(slot), first, second}; }
};

}  // namespace kv

// Inputs shared by the kernel benchmarks: boards, ranges and reach vectors made
// from a fixed seed, so every run measures the same work.
#pragma once
#include <cstddef>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/range.h"

namespace kv::bench {

inline std::vector<Card> board_of(std::string_view text) {
  auto cards = parse_board(text);
  if (!cards) internal_error("bench board: " + cards.error());
  return *cards;
}

// A range holding each combination with the given probability (weight 1), or every
// combination when share >= 1.
inline Range random_range(std::mt19937& rng, double share) {
  Range r{};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& w : r) w = (share >= 1.0 || u(rng) < share) ? 1.0 : 0.0;
  return r;
}

// Reach in (0, 1] per hand, 0 for the hands whose strength is 0 (blocked).
inline std::vector<float> random_reach(std::mt19937& rng, std::span<const uint32_t> strength) {
  std::uniform_real_distribution<float> u(0.05f, 1.0f);
  std::vector<float> reach(strength.size());
  for (std::size_t i = 0; i < reach.size(); ++i) reach[i] = strength[i] == 0 ? 0.0f : u(rng);
  return reach;
}

}  // namespace kv::bench

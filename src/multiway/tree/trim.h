// Trim classes of a built three-way tree: where a trimmed strategy save cuts the
// tree (river cut points and heads-up cut points) and which nodes it keeps.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "multiway/tree/tree.h"

namespace kv {

// One byte per node: 0 kept, 1 river cut point, 2 heads-up cut point,
// 3 inside a river cut, 4 inside a heads-up cut.
using TrimClass = uint8_t;
inline constexpr TrimClass TRIM_KEPT = 0;
inline constexpr TrimClass TRIM_RIVER = 1;
inline constexpr TrimClass TRIM_HEADSUP = 2;
inline constexpr TrimClass TRIM_IN_RIVER = 3;
inline constexpr TrimClass TRIM_IN_HEADSUP = 4;

// The contributions of the seats below players that are not folded, in seat order.
std::vector<double> live_contributions(uint8_t folded, uint64_t players, const std::array<double, 3>& contrib);
// Some live contribution is more than 1e-9 below the largest live contribution.
bool has_side_pot(uint8_t folded, uint64_t players, const std::array<double, 3>& contrib);

// One class per node, in node order; one pass, no recursion.
std::vector<TrimClass> trim_classes(const ThreeWayTree& tree);
// Whether a trimmed save stores each node's expected values.
std::vector<bool> trim_ev_nodes(const ThreeWayTree& tree, std::span<const TrimClass> classes);

}  // namespace kv

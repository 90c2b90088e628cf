// Side-pot layers of a three-way terminal: the pot split by contribution level,
// each layer with the live seats that can win it.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace kv {

struct PotLayer {
  double amount = 0.0;   // chips in the layer (the starting pot included where it belongs)
  uint8_t eligible = 0;  // bit k: live seat k can win the layer

  bool operator==(const PotLayer&) const = default;
};

// Layers from the lowest contribution level to the highest. The amounts add up to
// the starting pot plus every contribution (folded seats' chips included).
std::vector<PotLayer> pot_layers(uint64_t players, double pot, const std::array<double, 3>& contrib, uint8_t folded);

}  // namespace kv

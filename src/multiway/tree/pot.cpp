#include "multiway/tree/pot.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {
constexpr double EPS = 1e-9;
}

std::vector<PotLayer> pot_layers(uint64_t players, double pot, const std::array<double, 3>& contrib, uint8_t folded) {
  const uint64_t n = std::min<uint64_t>(players, 3);
  uint8_t live = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (!(folded & (1u << k))) live |= static_cast<uint8_t>(1u << k);
  }

  // Distinct contribution levels, ascending; levels within 1e-9 of the last kept merge.
  std::array<double, 3> raw{};
  std::size_t nraw = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (contrib[k] > EPS) raw[nraw++] = contrib[k];
  }
  for (std::size_t i = 1; i < nraw; ++i) {  // at most three values: insertion sort
    for (std::size_t j = i; j > 0 && raw[j] < raw[j - 1]; --j) std::swap(raw[j], raw[j - 1]);
  }
  std::array<double, 3> levels{};
  std::size_t nlev = 0;
  for (std::size_t i = 0; i < nraw; ++i) {
    if (nlev > 0 && std::fabs(raw[i] - levels[nlev - 1]) < EPS) continue;
    levels[nlev++] = raw[i];
  }

  std::vector<PotLayer> layers;
  if (nlev == 0) {
    layers.push_back({pot, live});
    return layers;
  }

  // A live seat that put in less than the lowest level gets the starting pot as a
  // layer of its own, shared with every live seat.
  bool pot_used = false;
  if (pot > 0.0) {
    for (uint64_t k = 0; k < n; ++k) {
      if ((live & (1u << k)) && contrib[k] < levels[0] - EPS) {
        layers.push_back({pot, live});
        pot_used = true;
        break;
      }
    }
  }

  double carry = 0.0;
  double prev = 0.0;
  for (std::size_t i = 0; i < nlev; ++i) {
    const double g = levels[i];
    double amount = 0.0;
    for (uint64_t k = 0; k < n; ++k) amount += std::min(contrib[k], g) - std::min(contrib[k], prev);
    if (i == 0 && !pot_used) amount += pot;
    uint8_t eligible = 0;
    for (uint64_t k = 0; k < n; ++k) {
      if ((live & (1u << k)) && contrib[k] >= g - EPS) eligible |= static_cast<uint8_t>(1u << k);
    }
    if (eligible != 0) {
      layers.push_back({amount + carry, eligible});
      carry = 0.0;
    } else if (!layers.empty()) {
      layers.back().amount += amount;
    } else {
      carry += amount;
    }
    prev = g;
  }
  if (carry > 0.0) layers.push_back({carry, live});
  return layers;
}

}  // namespace kv

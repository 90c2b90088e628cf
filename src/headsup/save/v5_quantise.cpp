// Share quantisation of the flop-file writer.
#include "headsup/save/v5_quantise.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/fatal.h"

namespace kv {

namespace {

constexpr uint32_t TOTAL = 65535;
// 66 / 65535 lies above 0.001 and 65 / 65535 does not.
constexpr uint32_t ABOVE_LINE = 66;
constexpr uint32_t AT_LINE = 65;
constexpr double LINE = 0.001;

// The action with the largest share, the lowest index among equals, skipping `skip`.
std::size_t largest_share(const std::vector<uint32_t>& s, std::size_t skip) {
  std::size_t best = s.size();
  for (std::size_t a = 0; a < s.size(); ++a) {
    if (a == skip) continue;
    if (best == s.size() || s[a] > s[best]) best = a;
  }
  return best;
}

}  // namespace

void quantise_shares(std::span<const double> probs, std::span<uint16_t> out) {
  const std::size_t K = probs.size();
  if (out.size() < K) internal_error("quantise_shares: destination shorter than the actions");
  if (K == 0) return;
  std::vector<double> p(K);
  for (std::size_t a = 0; a < K; ++a) p[a] = (std::isnan(probs[a]) || probs[a] < 0.0) ? 0.0 : probs[a];

  // 1. Floors and remainders.
  std::vector<uint32_t> s(K);
  std::vector<double> rem(K);
  uint64_t total = 0;
  for (std::size_t a = 0; a < K; ++a) {
    const double x = p[a] * TOTAL;
    const double f = std::floor(x);
    s[a] = f >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(f);
    rem[a] = x - f;
    total += s[a];
  }

  // 2. Balance to exactly 65535.
  if (total < TOTAL) {
    std::vector<std::size_t> cand;
    for (std::size_t a = 0; a < K; ++a)
      if (p[a] > 0.0) cand.push_back(a);
    std::stable_sort(cand.begin(), cand.end(), [&](std::size_t x, std::size_t y) { return rem[x] > rem[y]; });
    if (!cand.empty()) {
      const uint64_t missing = TOTAL - total;
      for (uint64_t u = 0; u < missing; ++u) ++s[cand[u % cand.size()]];
    }
  } else if (total > TOTAL) {
    if (K == 1) {
      s[0] = TOTAL;
    } else {
      // One unit at a time from the largest share at that moment.
      uint64_t excess = total - TOTAL;
      while (excess > 0) {
        --s[largest_share(s, K)];
        --excess;
      }
    }
  }

  // 3. Every action played keeps at least one unit.
  for (std::size_t a = 0; a < K; ++a) {
    if (!(p[a] > 0.0) || s[a] != 0) continue;
    const std::size_t m = largest_share(s, K);
    if (s[m] > 1) {
      --s[m];
      ++s[a];
    }
  }

  // 4. Shares stay on their probability's side of the 0.001 line.
  for (std::size_t a = 0; a < K; ++a) {
    if (p[a] > LINE && s[a] < ABOVE_LINE) {
      const std::size_t m = largest_share(s, a);
      if (m == K) continue;
      const uint32_t need = ABOVE_LINE - s[a];
      if (s[m] > need) {
        s[m] -= need;
        s[a] = ABOVE_LINE;
      }
    } else if (p[a] > 0.0 && p[a] <= LINE && s[a] > AT_LINE) {
      const std::size_t m = largest_share(s, a);
      if (m == K) continue;
      s[m] += s[a] - AT_LINE;
      s[a] = AT_LINE;
    }
  }
  for (std::size_t a = 0; a < K; ++a) out[a] = static_cast<uint16_t>(s[a]);
}

}  // namespace kv

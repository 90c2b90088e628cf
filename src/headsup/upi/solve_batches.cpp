// Batch sizing of the timed solve.
#include "headsup/upi/solve_batches.h"

#include <algorithm>
#include <cmath>

#include "common/parse.h"

namespace kv {

// Before the first d + 8 iterations the batch just tops up to that count. For example, d = 10 and
// n = 0 gives 18.
uint64_t batch_size(uint64_t n, uint32_t d, double accuracy, const SolveHistory& history) {
  const uint64_t first = static_cast<uint64_t>(d) + 8;
  if (n < first) return first - n;
  // The smallest batch is 2 % of n, but at least 2. For example, n = 300 gives 6. The fallback
  // batch c is a quarter of n, capped at 32.
  const uint64_t m = std::max<uint64_t>(saturating_u64(std::round(0.02 * static_cast<double>(n))), 2);
  const uint64_t c = std::min<uint64_t>(n / 4, 32);
  if (accuracy > 0 && history.size() >= 2) {
    const auto [i1, e1] = history[history.size() - 2];
    const auto [i2, e2] = history[history.size() - 1];
    if (i2 > i1 && e1 > e2) {
      if (accuracy >= e2) return m;
      const double i2f = static_cast<double>(i2);
      // This is the log-log slope. For example, e1 = 1.0 at i1 = 100 and e2 = 0.5 at i2 = 200 give
      // slope −1. With a target of 0.25, x = 2·200 − 200 = 200, so the plan is 190.
      const double slope = std::log(e2 / e1) / std::log(i2f / static_cast<double>(i1));
      if (slope < -0.1) {
        const double x = std::pow(accuracy / e2, 1.0 / slope) * i2f - i2f;
        const uint64_t planned = saturating_u64(std::round(0.95 * std::fmax(x, 0.0)));
        return std::clamp(planned, m, n);
      }
    }
    // Without falling exploitability, or with a slope flatter than −0.1, the batch is max(m, c).
    return std::max(m, c);
  }
  // With no target, each batch equals the planned total so far, so the total doubles.
  return n;
}

}  // namespace kv

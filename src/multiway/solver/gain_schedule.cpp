/*
 * Picks how many iterations a timed solve runs before its next gain check. Until a warm-up worth
 * eight checks (27 iterations at the default cost 3.3) it waits that out; after that it spaces
 * checks by the work done, and with a target and one or two past checks it predicts when the worst
 * gain meets the target.
 */
#include "multiway/solver/gain_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parse.h"

namespace kv {
namespace {

// f64 to u64: NaN and negatives give 0, anything past the range the top.
uint64_t sat(double v) { return saturating_u64(v); }

}  // namespace

uint64_t iterations_until_check(uint64_t done, std::span<const GainCheck> history, double target, double x) {
  const double xc = (x > 0.0 && std::isfinite(x)) ? x : 3.3;
  const uint64_t first = std::max<uint64_t>(8, sat(std::ceil(8.0 * xc)));
  if (done < first) return first - done;
  const double a = static_cast<double>(done);
  const uint64_t step = std::max({uint64_t{2}, sat(std::ceil(xc)), sat(std::round(0.02 * a))});
  const uint64_t slow = std::max(step, done / 4);
  const uint64_t cap = std::max(step, done);
  if (!(target > 0.0) || history.empty()) return cap;
  if (history.size() == 1) {
    const double i1 = static_cast<double>(history[0].iteration);
    const double g1 = history[0].worst_gain;
    if (target >= g1) return step;
    // Assumes the gain falls as 1/iteration: g1 2, target 0.5 and i1 100 give 0.9*(400-100) = 270,
    // then clamped to [step, cap].
    const uint64_t n = sat(std::round(0.9 * std::max(0.0, (g1 / target) * i1 - i1)));
    return n < step ? step : std::min(n, cap);
  }
  const GainCheck& prev = history[history.size() - 2];
  const GainCheck& last = history.back();
  const double r = static_cast<double>(prev.iteration), l = prev.worst_gain;
  const double o = static_cast<double>(last.iteration), m = last.worst_gain;
  if (!(l > m && o > r)) return slow;
  if (target >= m) return step;
  const double s = std::log(m / l) / std::log(o / r);
  if (!(s < -0.1)) return slow;
  const uint64_t n = sat(std::round(0.9 * std::max(0.0, o * std::pow(target / m, 1.0 / s) - o)));
  return std::clamp(n, step, cap);
}

}  // namespace kv

// The lazy DCFR discount of a node's rows, shared by the recursive and river walks.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/schedule.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

// Factors that bring a node last updated at iteration `last` to iteration t: the
// products of the positive- and negative-regret discounts of iterations last + 1 .. t
// and ((last + 1) / (t + 1))^gamma for the strategy sums. Computed in double
// precision, then rounded to single.
struct UpdateFactors {
  float pos = 1.0f;
  float neg = 1.0f;
  float sum = 1.0f;
};

inline UpdateFactors update_factors(const DepthSolver& s, uint32_t last, uint32_t t) {
  const DiscountTables& d = s.dcfr.discount;
  if (t >= d.positive.size() || t >= d.negative.size() || last >= d.positive.size() ||
      last >= d.negative.size()) {
    internal_error("discount tables do not cover iteration " + fmt_u64(t > last ? t : last));
  }
  UpdateFactors f;
  f.pos = static_cast<float>(std::exp(d.positive[t] - d.positive[last]));
  f.neg = static_cast<float>(std::exp(d.negative[t] - d.negative[last]));
  const double b = (static_cast<double>(last) + 1.0) / (static_cast<double>(t) + 1.0);
  f.sum = static_cast<float>(strategy_power(b, s.dcfr.strategy_gamma));
  return f;
}

}  // namespace kv

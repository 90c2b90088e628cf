// The lazy DCFR discount of a node's rows and the decode / encode around an update,
// shared by the recursive and river walks.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/schedule.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/row_kernels.h"
#include "headsup/depth/rows.h"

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

// The same factors for the row kernels.
inline rowk::Discounts discounts_of(const UpdateFactors& f) { return {f.pos, f.neg, f.sum}; }

// A regret brought forward: positive regrets by f.pos, the others by f.neg.
inline float discounted_regret(float r, const UpdateFactors& f) { return r * (r > 0.0f ? f.pos : f.neg); }

// A node's two rows decoded for an update at iteration t (n entries each, action-major
// a * H + h), with the factors since the node's last update, which moves to t.
struct RowUpdate {
  RowSlot& slot;
  RowScratch rows;
  UpdateFactors f;
};

inline RowUpdate begin_row_update(const DepthSolver& s, const RowView& view, uint64_t node, std::size_t n,
                                  uint32_t t) {
  RowSlot& sl = ensure_view_rows(view, node, n);
  const uint32_t last = sl.last_update;
  sl.last_update = t;
  RowScratch rs = dequantise_rows(sl.regret_row(), sl.strategy_row(), sl.scales);
  if (rs.regrets.size() < n || rs.sums.size() < n) internal_error("accumulator row shorter than its node");
  return RowUpdate{sl, std::move(rs), update_factors(s, last, t)};
}

// Encodes the updated rows back into the node and returns the decode buffers.
inline void finish_row_update(RowUpdate& u, uint64_t node, uint32_t t) {
  quantise_rows(u.rows.regrets, u.rows.sums, u.slot.regret_row(), u.slot.strategy_row(), u.slot.scales,
                static_cast<uint32_t>(node), t);
  return_row_buffers(std::move(u.rows));
}

// The update of a traverser node that no opponent reach gets to: regrets are only
// discounted; strategy sums are discounted and grow by the traverser's reach times
// the current strategy (sigma[a * H + h]).
inline void sum_only_update(const DepthSolver& s, const RowView& view, uint64_t node, std::size_t A, std::size_t H,
                            const float* reach, const float* sigma, uint32_t t) {
  RowUpdate u = begin_row_update(s, view, node, A * H, t);
  const rowk::Discounts f = discounts_of(u.f);
  for (std::size_t a = 0; a < A; ++a) {
    rowk::discount_action(u.rows.regrets.data() + a * H, u.rows.sums.data() + a * H, reach, sigma + a * H, f, H);
  }
  finish_row_update(u, node, t);
}

}  // namespace kv

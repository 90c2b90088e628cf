// The lazy DCFR discount of a node's rows and the decode / encode around an update,
// shared by the recursive and river walks.
#pragma once
#include <array>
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
  const DiscountTables& d = s.dcfr().discount;
  if (t >= d.positive.size() || t >= d.negative.size() || last >= d.positive.size() || last >= d.negative.size()) {
    internal_error("discount tables do not cover iteration " + fmt_u64(t > last ? t : last));
  }
  UpdateFactors f;
  f.pos = static_cast<float>(std::exp(d.positive[t] - d.positive[last]));
  f.neg = static_cast<float>(std::exp(d.negative[t] - d.negative[last]));
  const double b = (static_cast<double>(last) + 1.0) / (static_cast<double>(t) + 1.0);
  f.sum = static_cast<float>(strategy_power(b, s.dcfr().strategy_gamma));
  return f;
}

// The same factors for the row kernels.
inline rowk::Discounts discounts_of(const UpdateFactors& f) { return {f.pos, f.neg, f.sum}; }

// A regret brought forward: positive regrets by f.pos, the others by f.neg.
inline float discounted_regret(float r, const UpdateFactors& f) { return r * (r > 0.0f ? f.pos : f.neg); }

// A node's two rows during an update at iteration t (n entries each, action-major
// a * H + h): update_node_rows reads the codes and leaves the updated values in the
// buffers, with each row's largest finite magnitude; the factors are those since the
// node's last update, which moves to t.
struct RowUpdate {
  RowSlot& slot;
  RowScratch rows;
  UpdateFactors f;
  std::size_t n = 0;
  std::array<float, 2> largest{};  // regrets, sums
};

inline RowUpdate begin_row_update(const DepthSolver& s, const RowView& view, uint64_t node, std::size_t n, uint32_t t) {
  RowSlot& sl = ensure_view_rows(view, node, n);
  if (sl.regret_len < n || sl.strategy_len < n) internal_error("accumulator row shorter than its node");
  const uint32_t last = sl.last_update;
  sl.last_update = t;
  // The update reads the strategy sums last: start bringing them in.
  rowk::prefetch_bytes(sl.strategy, n * sizeof(int16_t));
  return RowUpdate{sl, borrow_row_buffers(sl.regret_len, sl.strategy_len), update_factors(s, last, t), n};
}

// Encodes the updated rows back into the node and returns the buffers.
inline void finish_row_update(RowUpdate& u, uint64_t node, uint32_t t) {
  quantise_rows(u.rows.regrets, u.rows.sums, u.slot.regret_row(), u.slot.strategy_row(), u.slot.scales,
                static_cast<uint32_t>(node), t, u.largest);
  return_row_buffers(std::move(u.rows));
}

// What one update of a traverser node's rows reads (action-major, entry a * H + h).
struct NodeUpdate {
  std::size_t A = 0;
  std::size_t H = 0;
  // Per action, the action's counterfactual values (H), or nullptr for an action that
  // was not walked (masked): its regrets and its sums are then only discounted.
  // Unused by an averaging-only update.
  const float* const* action_values = nullptr;
  const float* node_values = nullptr;  // V (H); nullptr for an averaging-only update
  const float* reach = nullptr;        // the traverser reach that entered the node (H)
  const float* sigma = nullptr;        // the node's current strategy (A x H)
  bool grow = true;                    // sums of walked actions grow (t > averaging delay)
};

// The one DCFR update of a traverser node's decoded rows, in single precision, with
// f(x) = f.pos when x > 0 and f.neg otherwise:
// - walked action:  R = (value - V) + R f(R); S = reach sigma + f.sum S when grow, else kept;
// - masked action:  R = R f(R);               S = S f.sum;
// - averaging only (no node values, every action): R = R f(R); S = f.sum S + reach sigma.
inline void update_node_rows(RowUpdate& u, const NodeUpdate& n) {
  const rowk::Discounts f = discounts_of(u.f);  // a local copy: the row stores below cannot alias it
  const std::size_t H = n.H;
  if (n.A * H > u.n) internal_error("node update longer than its rows");
  const int16_t* rc = u.slot.regret;
  const int16_t* sc = u.slot.strategy;
  const float rs = u.slot.scales[0], ss = u.slot.scales[1];
  rowk::LargestMagnitude rmax, smax;
  for (std::size_t a = 0; a < n.A; ++a) {
    const std::size_t o = a * H;
    float* R = u.rows.regrets.data() + o;
    float* S = u.rows.sums.data() + o;
    const float* sg = n.sigma + o;
    if (n.node_values == nullptr) {
      rowk::update_action_codes(R, S, rc + o, rs, sc + o, ss, nullptr, nullptr, n.reach, sg, f, false, H, rmax, smax);
    } else if (n.action_values[a] == nullptr) {
      rowk::update_action_codes(R, S, rc + o, rs, sc + o, ss, nullptr, nullptr, nullptr, nullptr, f, false, H, rmax,
                                smax);
    } else {
      rowk::update_action_codes(R, S, rc + o, rs, sc + o, ss, n.action_values[a], n.node_values, n.reach, sg, f, n.grow,
                                H, rmax, smax);
    }
  }
  // Entries beyond the node's actions (none in a row of exactly A x H) keep their values.
  for (std::size_t i = n.A * H; i < u.rows.regrets.size(); ++i) {
    u.rows.regrets[i] = static_cast<float>(rc[i]) * rs;
    rmax.fold(u.rows.regrets[i]);
  }
  for (std::size_t i = n.A * H; i < u.rows.sums.size(); ++i) {
    u.rows.sums[i] = static_cast<float>(sc[i]) * ss;
    smax.fold(u.rows.sums[i]);
  }
  u.largest = {rmax.value(), smax.value()};
}

// The update of a traverser node that no opponent reach gets to (averaging only).
inline void sum_only_update(const DepthSolver& s, const RowView& view, uint64_t node, std::size_t A, std::size_t H,
                            const float* reach, const float* sigma, uint32_t t) {
  RowUpdate u = begin_row_update(s, view, node, A * H, t);
  update_node_rows(u, NodeUpdate{.A = A, .H = H, .reach = reach, .sigma = sigma});
  finish_row_update(u, node, t);
}

}  // namespace kv

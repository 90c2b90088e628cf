#include "multiway/solver/strategy.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/fatal.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

inline double entry(StrategyKind kind, float x) {
  const double d = static_cast<double>(x);
  if (kind == StrategyKind::Average) return d;
  return d > 0.0 ? d : 0.0;  // NaN gives 0
}

}  // namespace

void normalize_strategy_rows(StrategyKind kind, bool fast, uint64_t actions, std::span<const float> matrix,
                             uint64_t width, std::span<double> out) {
  const std::size_t a_count = actions, w = width;
  if (matrix.size() < a_count * w || out.size() < a_count * w)
    internal_error("strategy rows shorter than " + std::to_string(a_count * w));
  const double uniform = 1.0 / static_cast<double>(a_count);
  if (!fast) {
    for (std::size_t j = 0; j < w; ++j) {
      double s = 0.0;
      for (std::size_t a = 0; a < a_count; ++a) s += entry(kind, matrix[a * w + j]);
      for (std::size_t a = 0; a < a_count; ++a) out[a * w + j] = s > 0.0 ? entry(kind, matrix[a * w + j]) / s : uniform;
    }
    return;
  }
  WalkFrame frame;
  double* sum = frame.alloc<double>(w);
  std::fill(sum, sum + w, 0.0);
  for (std::size_t a = 0; a < a_count; ++a) {
    const float* row = matrix.data() + a * w;
    for (std::size_t j = 0; j < w; ++j) sum[j] += entry(kind, row[j]);
  }
  for (std::size_t a = 0; a < a_count; ++a) {
    const float* row = matrix.data() + a * w;
    double* o = out.data() + a * w;
    for (std::size_t j = 0; j < w; ++j) o[j] = sum[j] > 0.0 ? entry(kind, row[j]) / sum[j] : uniform;
  }
}

void strategy_from_rows(const ThreeWaySolver& solver, uint64_t node, std::span<const float> matrix, uint64_t actions,
                        uint64_t hands, StrategyKind kind, std::span<double> out) {
  if (node >= solver.tree.nodes.size()) internal_error("node beyond the tree");
  const BucketMap* map = solver.bucket_map(node);
  if (map == nullptr) {
    normalize_strategy_rows(kind, solver.fast, actions, matrix, hands, out);
    return;
  }
  const std::size_t k = map->count;
  if (out.size() < actions * hands) internal_error("strategy output shorter than A x H");
  WalkFrame frame;
  double* tmp = frame.alloc<double>(actions * k);
  std::fill(tmp, tmp + actions * k, 0.0);
  normalize_strategy_rows(kind, solver.fast, actions, matrix, k, std::span<double>(tmp, actions * k));
  if (map->ids.size() < hands) internal_error("hand beyond the bucket map");
  for (std::size_t a = 0; a < actions; ++a)
    for (std::size_t h = 0; h < hands; ++h) out[a * hands + h] = tmp[a * k + map->ids[h]];
}

void decode_node_accumulators(const ThreeWaySolver& solver, uint64_t node, uint64_t actions, uint64_t hands,
                              StrategyKind kind, std::span<double> out) {
  const SolverAccumulators& acc = solver.acc;
  if (const std::vector<float>* f = acc.fixed_of(node)) {
    const std::size_t n = std::min<std::size_t>(f->size(), actions * hands);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>((*f)[i]);
    return;
  }
  if (!acc.has_rows(node)) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(actions * hands),
              actions == 0 ? 0.0 : 1.0 / static_cast<double>(actions));
    return;
  }
  const uint64_t off = acc.row_offset[node], len = acc.row_len(node);
  if (!acc.bits16()) {
    const ZeroedBuffer<float>& m = kind == StrategyKind::Current ? acc.regrets_f32 : acc.sums_f32;
    strategy_from_rows(solver, node, std::span<const float>(m.data() + off, len), actions, hands, kind, out);
    return;
  }
  WalkFrame frame;
  float* tmp = frame.alloc<float>(len);
  if (kind == StrategyKind::Current)
    decode_acc16_into(std::span<const int16_t>(acc.regrets_i16.data() + off, len), acc.regret_scale[node],
                      std::span<float>(tmp, len));
  else
    decode_acc16_into(std::span<const int16_t>(acc.sums_i16.data() + off, len), acc.sum_scale[node],
                      std::span<float>(tmp, len));
  strategy_from_rows(solver, node, std::span<const float>(tmp, len), actions, hands, kind, out);
}

}  // namespace kv

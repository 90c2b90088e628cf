#include "headsup/analysis/average_strategy.h"

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

void decode_average_strategy(const DepthSolver& s, uint64_t node, std::vector<double>& strategy,
                             std::vector<double>& totals, std::span<const uint16_t> hands) {
  if (node >= s.tree.node_count() || !s.tree.is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t A = s.tree.num_children(node);
  const std::size_t H = s.hands[s.tree.player(node)].size();
  strategy.assign(A * H, 1.0 / static_cast<double>(A));
  const std::span<const int16_t> codes = strategy_codes(s, node);
  if (codes.empty()) return;
  if (codes.size() < A * H) internal_error("strategy row of node " + fmt_u64(node) + " too short");
  const auto decode = [&](std::size_t h) {
    double total = 0.0;
    for (std::size_t a = 0; a < A; ++a) total += static_cast<double>(codes[a * H + h]);
    totals[h] = total;
    if (total > 0.0) {
      for (std::size_t a = 0; a < A; ++a) strategy[a * H + h] = static_cast<double>(codes[a * H + h]) / total;
    }
  };
  totals.assign(H, 0.0);
  if (hands.empty()) {
    for (std::size_t h = 0; h < H; ++h) decode(h);
    return;
  }
  for (const uint16_t h : hands) {
    if (h >= H) internal_error("listed hand " + fmt_u64(h) + " outside the hand list");
    decode(h);
  }
}

}  // namespace kv

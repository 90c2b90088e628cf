#include "headsup/depth/strategy.h"

#include <algorithm>
#include <string>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/row_kernels.h"

namespace kv {

void current_strategy(const DepthSolver& s, uint64_t node, std::span<const int16_t> regrets, std::span<float> out,
                      std::size_t start, uint16_t extra) {
  if (node >= s.tree.node_count() || !s.tree.is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t a_count = s.tree.num_actions(node);
  const std::size_t h_count = s.hands[s.tree.player(node)].size();
  if (a_count > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  const std::size_t n = a_count * h_count;
  if (out.size() < start || out.size() - start < n + h_count) internal_error("strategy buffer too short");
  if (!regrets.empty() && regrets.size() != n) internal_error("regret row of node " + fmt_u64(node) + " has the wrong length");
  float* sigma = out.data() + start;
  float* totals = sigma + n;

  if (!s.locked.empty()) {
    const auto it = s.locked.find(node);
    if (it != s.locked.end()) {
      if (it->second.size() != n) internal_error("locked strategy of node " + fmt_u64(node) + " has the wrong length");
      std::copy(it->second.begin(), it->second.end(), sigma);
      std::fill_n(totals, h_count, 0.0f);
      return;
    }
  }

  uint16_t excluded = extra;
  if (!s.action_masks.empty()) {
    const auto it = s.action_masks.find(node);
    if (it != s.action_masks.end()) excluded = static_cast<uint16_t>(excluded | it->second);
  }
  auto is_excluded = [excluded](std::size_t a) { return ((excluded >> (a % 16)) & 1u) != 0; };
  // The uniform share counts the actions actually excluded, so a mask bit beyond the
  // node's actions cannot make it negative.
  std::size_t enabled = 0;
  for (std::size_t a = 0; a < a_count; ++a) enabled += is_excluded(a) ? 0 : 1;
  const float uniform = enabled == 0 ? 1.0f : 1.0f / static_cast<float>(enabled);

  std::fill_n(totals, h_count, 0.0f);
  if (regrets.empty()) {
    for (std::size_t a = 0; a < a_count; ++a) std::fill_n(sigma + a * h_count, h_count, is_excluded(a) ? 0.0f : uniform);
    return;
  }
  uint32_t excluded_bits = 0;
  for (std::size_t a = 0; a < a_count; ++a) excluded_bits |= is_excluded(a) ? uint32_t{1} << a : 0u;
  rowk::regret_match(regrets.data(), a_count, h_count, excluded_bits, uniform, sigma, totals);
}

}  // namespace kv

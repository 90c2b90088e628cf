#include "headsup/depth/strategy.h"

#include <algorithm>
#include <string>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/row_kernels.h"

namespace kv {

namespace {

// The hands of a list; each(f) calls f(h) for them in order.
struct ListedHands {
  std::span<const uint16_t> list;
  template <class F>
  void each(F&& f) const {
    for (const uint16_t h : list) f(std::size_t{h});
  }
};

// Regret matching over 16-bit regret codes (the row's scale cancels), action-major:
// x = max(code, 0) as a single, summed per hand in action order; sigma = x / total
// when the total is above 0, else the uniform share. Excluded actions get 0.
template <class Hands>
void match_regrets(const int16_t* codes, std::size_t a_count, std::size_t h_count, uint16_t excluded, float uniform,
                   float* sigma, float* totals, const Hands& hands) {
  auto is_excluded = [excluded](std::size_t a) { return ((excluded >> (a % 16)) & 1u) != 0; };
  hands.each([&](std::size_t h) { totals[h] = 0.0f; });
  for (std::size_t a = 0; a < a_count; ++a) {
    float* row = sigma + a * h_count;
    if (is_excluded(a)) {
      hands.each([&](std::size_t h) { row[h] = 0.0f; });
      continue;
    }
    const int16_t* c = codes + a * h_count;
    hands.each([&](std::size_t h) {
      const float r = static_cast<float>(std::max<int16_t>(c[h], 0));
      row[h] = r;
      totals[h] += r;
    });
  }
  for (std::size_t a = 0; a < a_count; ++a) {
    if (is_excluded(a)) continue;
    float* row = sigma + a * h_count;
    hands.each([&](std::size_t h) { row[h] = totals[h] > 0.0f ? row[h] / totals[h] : uniform; });
  }
}

}  // namespace

void current_strategy(const DepthSolver& s, uint64_t node, std::span<const int16_t> regrets, std::span<float> out,
                      std::size_t start, uint16_t extra, std::span<const uint16_t> hands) {
  if (node >= s.tree().node_count() || !s.tree().is_decision(node)) {
    internal_error("node " + fmt_u64(node) + " is not a decision node");
  }
  const std::size_t a_count = s.tree().num_actions(node);
  const std::size_t h_count = s.hands()[s.tree().player(node)].size();
  if (a_count > MAX_NODE_ACTIONS) internal_error("node " + fmt_u64(node) + " has more than 16 actions");
  const std::size_t n = a_count * h_count;
  if (out.size() < start || out.size() - start < n + h_count) internal_error("strategy buffer too short");
  if (!regrets.empty() && regrets.size() != n)
    internal_error("regret row of node " + fmt_u64(node) + " has the wrong length");
  float* sigma = out.data() + start;
  float* totals = sigma + n;

  if (!s.locked().empty()) {
    const auto it = s.locked().find(node);
    if (it != s.locked().end()) {
      if (it->second.size() != n) internal_error("locked strategy of node " + fmt_u64(node) + " has the wrong length");
      std::copy(it->second.begin(), it->second.end(), sigma);
      std::fill_n(totals, h_count, 0.0f);
      return;
    }
  }

  uint16_t excluded = extra;
  if (!s.action_masks().empty()) {
    const auto it = s.action_masks().find(node);
    if (it != s.action_masks().end()) excluded = static_cast<uint16_t>(excluded | it->second);
  }
  auto is_excluded = [excluded](std::size_t a) { return ((excluded >> (a % 16)) & 1u) != 0; };
  // The uniform share counts the actions actually excluded, so a mask bit beyond the
  // node's actions cannot make it negative.
  std::size_t enabled = 0;
  for (std::size_t a = 0; a < a_count; ++a) enabled += is_excluded(a) ? 0 : 1;
  const float uniform = enabled == 0 ? 1.0f : 1.0f / static_cast<float>(enabled);

  if (regrets.empty()) {
    std::fill_n(totals, h_count, 0.0f);
    for (std::size_t a = 0; a < a_count; ++a)
      std::fill_n(sigma + a * h_count, h_count, is_excluded(a) ? 0.0f : uniform);
    return;
  }
  if (!hands.empty()) {
    for (const uint16_t h : hands) {
      if (h >= h_count) internal_error("listed hand " + fmt_u64(h) + " outside the hand list");
    }
    match_regrets(regrets.data(), a_count, h_count, excluded, uniform, sigma, totals, ListedHands{hands});
  } else {
    // Every hand: eight hands at a time, the same bits as the loop above.
    rowk::regret_match(regrets.data(), a_count, h_count, excluded, uniform, sigma, totals);
  }
}

}  // namespace kv

#include "headsup/analysis/boundary_values.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/numtext.h"
#include "headsup/analysis/node_paths.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string node_text(uint64_t node) { return "node " + fmt_u64(node); }

}  // namespace

bool is_trim_boundary(const DepthSolver& s, uint64_t node) {
  if (!s.tree.is_chance(node) || s.iso_member[node] != 0) return false;
  const uint64_t dealt = s.tree.dealt_count(node);
  return dealt == 0 || s.tree.board().size() + dealt == 4;
}

std::expected<void, std::string> set_boundary_ev(DepthSolver& s, uint64_t node, std::span<const double> oop,
                                                 std::span<const double> ip) {
  if (oop.size() != BOUNDARY_EV_VALUES || ip.size() != BOUNDARY_EV_VALUES) {
    return fail("expected " + fmt_u64(BOUNDARY_EV_VALUES) + " values per player, got " + fmt_u64(oop.size()) + " and " +
                fmt_u64(ip.size()));
  }
  if (!s.tree.is_chance(node)) return fail(node_text(node) + " is not a chance node");
  if (s.iso_member[node] != 0) return fail(node_text(node) + " is an isomorphism member -- set its representative");
  if (!is_trim_boundary(s, node)) {
    const uint64_t card = s.tree.board().size() + s.tree.dealt_count(node) + 1;
    return fail(node_text(node) + " is not a trim boundary (it deals card " + fmt_u64(card) + " of 5)");
  }
  BoundaryValues out;
  const std::span<const double> given[2] = {oop, ip};
  for (uint8_t p = 0; p < 2; ++p) {
    const uint8_t q = static_cast<uint8_t>(1 - p);
    auto reach = reach_range(s, node, q);
    if (!reach) return fail(std::move(reach.error()));
    std::vector<float> reach_f32(reach->size());
    for (std::size_t j = 0; j < reach->size(); ++j) reach_f32[j] = static_cast<float>((*reach)[j]);
    const HandList& own = s.hands[p];
    std::vector<float> unblocked(own.size());
    unblocked_reach(own, s.hands[q], reach_f32, unblocked);
    std::vector<float>& values = out.values[p];
    values.resize(own.size());
    for (std::size_t h = 0; h < own.size(); ++h) {
      const double v = given[p][own.combos[h]];
      values[h] = std::isfinite(v) ? static_cast<float>(v * static_cast<double>(unblocked[h])) : 0.0f;
    }
  }
  store_boundary_values(s, static_cast<uint32_t>(node), std::move(out));
  return {};
}

std::expected<BoundaryValues, std::string> boundary_values_for_cut(const DepthSolver& s, uint64_t node) {
  if (const BoundaryValues* stored =
          node <= 0xFFFFFFFFu ? stored_boundary_values(s, static_cast<uint32_t>(node)) : nullptr) {
    return *stored;
  }
  if (!layer_below_solved(s, node)) {
    return fail(node_text(node) +
                ": the layer below this cut is unsolved, so its values cannot be                  computed -- a "
                "trim cannot be given boundary values after the fact, only a                  solve or a file that "
                "already carries them can supply them");
  }
  BoundaryValues out;
  for (uint8_t p = 0; p < 2; ++p) {
    auto reach = reach_range(s, node, static_cast<uint8_t>(1 - p));
    if (!reach) return fail(std::move(reach.error()));
    const std::vector<double> v = node_values(s, node, p, *reach, ValueMode::ev);
    out.values[p].resize(v.size());
    for (std::size_t h = 0; h < v.size(); ++h) out.values[p][h] = static_cast<float>(v[h]);
  }
  return out;
}

void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values) {
  s.change_counter += 1;
  s.boundary_values_16.erase(node);
  s.boundary_values[node] = std::move(values);
}

const BoundaryValues* stored_boundary_values(const DepthSolver& s, uint32_t node) {
  const auto it = s.boundary_values.find(node);
  return it == s.boundary_values.end() ? nullptr : &it->second;
}

}  // namespace kv

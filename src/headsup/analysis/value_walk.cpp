#include "headsup/analysis/value_walk.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/node_paths.h"
#include "headsup/analysis/river_values.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

// Chance nodes with at least this many children fan out (first deal only).
constexpr std::size_t PARALLEL_DEAL_CHILDREN = 8;

const ChanceClasses* chance_classes_of(const DepthSolver& s, uint64_t node) {
  if (s.iso_classes.empty()) return nullptr;
  const auto it = s.iso_classes.find(s.tree.dealt_mask(node));
  return it == s.iso_classes.end() ? nullptr : &it->second;
}

bool is_member_slot(const ChanceClasses* classes, std::size_t slot) {
  return classes != nullptr && slot < classes->classes.size() && classes->classes[slot].kind == CardClassKind::Member;
}

uint64_t cache_key(uint64_t node, uint8_t player) { return (uint64_t{static_cast<uint32_t>(node)} << 8) | player; }

std::vector<double> chance_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  const LineTree& t = s.tree;
  const std::size_t H = s.hands[p].size();
  std::vector<double> acc(H, 0.0);
  const ChanceClasses* classes = chance_classes_of(s, n);
  const auto children = t.children(n);
  if (t.dealt_mask(n) == 0 && children.size() >= PARALLEL_DEAL_CHILDREN) {
    const auto values = collect_chance_children(s, n, p, r, m);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) add_chance_child(s, classes, p, acc, i, *values[i]);
    }
  } else {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (is_member_slot(classes, i)) continue;
      const std::vector<double> v = chance_child_values(s, n, p, r, m, i, children[i]);
      add_chance_child(s, classes, p, acc, i, v);
    }
  }
  // The cards that can fall: the deck less the board, the cards dealt above and the
  // four hole cards.
  const double count = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  const double weight = 1.0 / count;
  for (double& v : acc) v *= weight;
  return acc;
}

std::vector<double> decision_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r,
                                    ValueMode m) {
  const LineTree& t = s.tree;
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands[p].size();
  if (A == 1) return node_values(s, children[0], p, r, m);
  if (t.player(n) == p && m == ValueMode::best_response) {
    std::vector<double> out(H, -std::numeric_limits<double>::infinity());
    const auto mi = s.action_masks.find(n);
    const uint16_t mask = mi == s.action_masks.end() ? 0 : mi->second;
    for (std::size_t a = 0; a < A; ++a) {
      if ((mask >> (a % 16)) & 1u) continue;
      const std::vector<double> v = value_walk(s, children[a], p, r, ValueMode::best_response);
      for (std::size_t h = 0; h < H; ++h) {
        if (v[h] > out[h]) out[h] = v[h];
      }
    }
    return out;
  }
  const std::vector<double> strat = stored_average_strategy(s, n);
  std::vector<double> acc(H, 0.0);
  if (t.player(n) == p) {
    for (std::size_t a = 0; a < A; ++a) {
      const std::vector<double> v = node_values(s, children[a], p, r, ValueMode::ev);
      for (std::size_t h = 0; h < H; ++h) acc[h] = strat[h * A + a] * v[h] + acc[h];
    }
    return acc;
  }
  const std::size_t K = r.size();
  std::vector<double> child_reach(K);
  for (std::size_t a = 0; a < A; ++a) {
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[j] * strat[j * A + a];
      total += child_reach[j];
    }
    if (total == 0.0) continue;
    const std::vector<double> v = node_values(s, children[a], p, child_reach, m);
    for (std::size_t h = 0; h < H; ++h) acc[h] += v[h];
  }
  return acc;
}

// The values of both modes at a chance node: chance_values for a pair of lists.
ValuePair chance_pair_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  const LineTree& t = s.tree;
  const std::size_t H = s.hands[p].size();
  ValuePair acc{std::vector<double>(H, 0.0), std::vector<double>(H, 0.0)};
  const ChanceClasses* classes = chance_classes_of(s, n);
  const auto children = t.children(n);
  const auto add = [&](std::size_t slot, const ValuePair& v) {
    add_chance_child(s, classes, p, acc.ev, slot, v.ev);
    add_chance_child(s, classes, p, acc.best_response, slot, v.best_response);
  };
  const auto child_pair = [&](std::size_t slot) {
    const uint8_t o = static_cast<uint8_t>(1 - p);
    const Card c = t.dealt_card(n, slot);
    std::vector<double> reach(r.begin(), r.end());
    for (const uint32_t j : s.blocked[o][c]) reach[j] = 0.0;
    double total = -0.0;
    for (const double v : reach) total += v;
    if (total == 0.0) return ValuePair{std::vector<double>(H, 0.0), std::vector<double>(H, 0.0)};
    ValuePair v = value_pair_walk(s, children[slot], p, reach);
    for (const uint32_t h : s.blocked[p][c]) {
      if (h < v.ev.size()) v.ev[h] = 0.0;
      if (h < v.best_response.size()) v.best_response[h] = 0.0;
    }
    return v;
  };
  if (t.dealt_mask(n) == 0 && children.size() >= PARALLEL_DEAL_CHILDREN) {
    std::vector<std::optional<ValuePair>> values(children.size());
    pool::parallel_for(0, children.size(), [&](std::size_t i) {
      if (!is_member_slot(classes, i)) values[i] = child_pair(i);
    });
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) add(i, *values[i]);
    }
  } else {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!is_member_slot(classes, i)) add(i, child_pair(i));
    }
  }
  const double count = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  const double weight = 1.0 / count;
  for (double& v : acc.ev) v *= weight;
  for (double& v : acc.best_response) v *= weight;
  return acc;
}

// The values of both modes at a decision node: decision_values for a pair of lists.
ValuePair decision_pair_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  const LineTree& t = s.tree;
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands[p].size();
  if (A == 1) return value_pair_walk(s, children[0], p, r);
  const std::vector<double> strat = stored_average_strategy(s, n);
  if (t.player(n) == p) {
    // Every child is walked for the ev; the best response reads the enabled ones.
    ValuePair out{std::vector<double>(H, 0.0), std::vector<double>(H, -std::numeric_limits<double>::infinity())};
    const auto mi = s.action_masks.find(n);
    const uint16_t mask = mi == s.action_masks.end() ? 0 : mi->second;
    for (std::size_t a = 0; a < A; ++a) {
      const ValuePair v = value_pair_walk(s, children[a], p, r);
      for (std::size_t h = 0; h < H; ++h) out.ev[h] = strat[h * A + a] * v.ev[h] + out.ev[h];
      if ((mask >> (a % 16)) & 1u) continue;
      for (std::size_t h = 0; h < H; ++h) {
        if (v.best_response[h] > out.best_response[h]) out.best_response[h] = v.best_response[h];
      }
    }
    return out;
  }
  ValuePair acc{std::vector<double>(H, 0.0), std::vector<double>(H, 0.0)};
  const std::size_t K = r.size();
  std::vector<double> child_reach(K);
  for (std::size_t a = 0; a < A; ++a) {
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[j] * strat[j * A + a];
      total += child_reach[j];
    }
    if (total == 0.0) continue;
    const ValuePair v = value_pair_walk(s, children[a], p, child_reach);
    for (std::size_t h = 0; h < H; ++h) acc.ev[h] += v.ev[h];
    for (std::size_t h = 0; h < H; ++h) acc.best_response[h] += v.best_response[h];
  }
  return acc;
}

}  // namespace

std::vector<double> value_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  const LineTree& t = s.tree;
  if (n >= t.node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (p > 1) internal_error("value walk: player outside 0 and 1");
  const uint8_t o = static_cast<uint8_t>(1 - p);
  if (r.size() != s.hands[o].size()) internal_error("value walk: opponent reach of the wrong length");
  const std::size_t H = s.hands[p].size();

  // Stored values at a cut answer in ev mode while the layer below is unsolved.
  if (m == ValueMode::ev && n <= 0xFFFFFFFFu) {
    const auto it = s.boundary_values.find(static_cast<uint32_t>(n));
    if (it != s.boundary_values.end() && it->second.values[p].size() == H && !layer_below_solved(s, n)) {
      const std::vector<float>& stored = it->second.values[p];
      return std::vector<double>(stored.begin(), stored.end());
    }
  }

  if (s.options.river_engine && t.is_decision(n) && t.board().size() + t.dealt_count(n) == 5) {
    const auto row = s.rank_tables.find(t.dealt_mask(n));
    if (row != s.rank_tables.end()) {
      auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
      return river_value_walk(s, n, p, r, m, row->second, *scratch);
    }
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      std::vector<float> reach(r.size());
      for (std::size_t j = 0; j < r.size(); ++j) reach[j] = static_cast<float>(r[j]);
      std::vector<float> out(H);
      terminal_node_values(s, n, p, reach, nullptr, out);
      return std::vector<double>(out.begin(), out.end());
    }
    case NodeKind::Chance:
      return chance_values(s, n, p, r, m);
    case NodeKind::Decision:
      return decision_values(s, n, p, r, m);
  }
  internal_error("value walk: unknown node kind");
}

ValuePair value_pair_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  const LineTree& t = s.tree;
  if (n >= t.node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (p > 1) internal_error("value walk: player outside 0 and 1");
  const uint8_t o = static_cast<uint8_t>(1 - p);
  if (r.size() != s.hands[o].size()) internal_error("value walk: opponent reach of the wrong length");
  const std::size_t H = s.hands[p].size();

  // Stored values at a cut answer the ev while the layer below is unsolved; the best
  // response walks on below as its own walk does.
  if (n <= 0xFFFFFFFFu) {
    const auto it = s.boundary_values.find(static_cast<uint32_t>(n));
    if (it != s.boundary_values.end() && it->second.values[p].size() == H && !layer_below_solved(s, n)) {
      const std::vector<float>& stored = it->second.values[p];
      return ValuePair{std::vector<double>(stored.begin(), stored.end()),
                       value_walk(s, n, p, r, ValueMode::best_response)};
    }
  }

  if (s.options.river_engine && t.is_decision(n) && t.board().size() + t.dealt_count(n) == 5) {
    const auto row = s.rank_tables.find(t.dealt_mask(n));
    if (row != s.rank_tables.end()) {
      auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
      return river_value_pair_walk(s, n, p, r, row->second, *scratch);
    }
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      std::vector<double> v = value_walk(s, n, p, r, ValueMode::ev);
      std::vector<double> copy = v;
      return ValuePair{std::move(v), std::move(copy)};
    }
    case NodeKind::Chance:
      return chance_pair_values(s, n, p, r);
    case NodeKind::Decision:
      return decision_pair_values(s, n, p, r);
  }
  internal_error("value walk: unknown node kind");
}

std::vector<double> chance_child_values(const DepthSolver& s, uint64_t chance_node, uint8_t p,
                                        std::span<const double> r, ValueMode m, std::size_t slot, uint64_t child) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const Card c = s.tree.dealt_card(chance_node, slot);
  std::vector<double> reach(r.begin(), r.end());
  for (const uint32_t j : s.blocked[o][c]) reach[j] = 0.0;
  double total = -0.0;
  for (const double v : reach) total += v;
  if (total == 0.0) return std::vector<double>(s.hands[p].size(), 0.0);
  std::vector<double> v = node_values(s, child, p, reach, m);
  for (const uint32_t h : s.blocked[p][c]) {
    if (h < v.size()) v[h] = 0.0;
  }
  return v;
}

void add_chance_child(const DepthSolver& s, const ChanceClasses* classes, uint8_t p, std::vector<double>& acc,
                      std::size_t slot, std::span<const double> values) {
  const std::size_t n = std::min(acc.size(), values.size());
  for (std::size_t h = 0; h < n; ++h) acc[h] += values[h];
  if (classes == nullptr || slot >= classes->represented.size()) return;
  for (const uint32_t sym : classes->represented[slot]) {
    if (sym >= s.symmetry_hand_maps.size()) internal_error("symmetry index past the symmetry list");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps[sym][p];
    if (map.size() > acc.size()) internal_error("hand map longer than the values");
    for (std::size_t h = 0; h < map.size(); ++h) {
      if (map[h] >= values.size()) internal_error("hand map entry past the values");
      acc[h] += values[map[h]];
    }
  }
}

std::vector<std::optional<std::vector<double>>> collect_chance_children(const DepthSolver& s, uint64_t chance_node,
                                                                        uint8_t p, std::span<const double> r,
                                                                        ValueMode m) {
  const auto children = s.tree.children(chance_node);
  const ChanceClasses* classes = chance_classes_of(s, chance_node);
  std::vector<std::optional<std::vector<double>>> out(children.size());
  pool::parallel_for(0, children.size(), [&](std::size_t i) {
    if (is_member_slot(classes, i)) return;
    out[i] = chance_child_values(s, chance_node, p, r, m, i, children[i]);
  });
  return out;
}

std::vector<double> node_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  if (m != ValueMode::ev || n >= s.tree.node_count() || s.tree.dealt_count(n) > 1 || !s.value_cache ||
      s.value_cache->paused.load(std::memory_order_relaxed) > 0) {
    return value_walk(s, n, p, r, m);
  }
  const uint64_t key = cache_key(n, p);
  ValueCache::Shard& shard = s.value_cache->shard_of(key);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.stamp == s.change_counter) {
      const auto it = shard.map.find(key);
      if (it != shard.map.end()) return *it->second;
    } else {
      shard.map.clear();
      shard.stamp = s.change_counter;
    }
  }
  auto v = std::make_shared<const std::vector<double>>(value_walk(s, n, p, r, m));
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.map[key] = v;
  }
  return *v;
}

std::vector<double> normalised_node_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r,
                                           ValueMode m) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::vector<double> v = node_values(s, n, p, r, m);
  std::vector<float> reach(r.size());
  for (std::size_t j = 0; j < r.size(); ++j) reach[j] = static_cast<float>(r[j]);
  const std::size_t H = s.hands[p].size();
  std::vector<float> u(H);
  unblocked_reach(s.hands[p], s.hands[o], reach, u);
  const std::size_t count = std::min(H, v.size());
  std::vector<double> out(count);
  for (std::size_t h = 0; h < count; ++h) {
    out[h] = u[h] > 1e-12f ? v[h] / static_cast<double>(u[h]) : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

double root_value_sum(const DepthSolver& s, uint8_t p, ValueMode m) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::vector<double>& w = s.hands[p].weights;
  const std::vector<double> v = node_values(s, s.tree.root(), p, s.hands[o].weights, m);
  const std::size_t count = std::min(v.size(), w.size());
  double sum = -0.0;
  for (std::size_t h = 0; h < count; ++h) sum += v[h] * w[h];
  return sum;
}

std::expected<std::vector<double>, std::string> node_ev(const DepthSolver& s, uint64_t node, uint8_t p) {
  if (p > 1) internal_error("node_ev: player outside 0 and 1");
  auto rep = representative_node(s, node);
  if (!rep) return std::unexpected(std::move(rep.error()));
  if (rep->symmetry) {
    auto v = node_ev(s, rep->node, p);
    if (!v) return v;
    return permute_hand_values(s.symmetry_hand_maps.at(*rep->symmetry)[p], *v);
  }
  if (node >= s.tree.node_count()) {
    // An index outside the tree gets the path's refusal, not a stop.
    auto path = path_to_node(s, node);
    return std::unexpected(path ? std::string("node " + fmt_u64(node) + " not under 0") : std::move(path.error()));
  }
  if (auto ok = check_trimmed_subtree(s, node); !ok) return std::unexpected(std::move(ok.error()));
  auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
  if (!opp) return std::unexpected(std::move(opp.error()));
  return normalised_node_values(s, node, p, *opp, ValueMode::ev);
}

}  // namespace kv

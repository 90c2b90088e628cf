/*
 * Computes one player's per-hand values below a node by recursion. value_walk picks the answer per
 * node: stored cut values in ev mode, the river form for river decision nodes, terminal payoffs,
 * chance sums or decision mixes. node_values sits in front of it with a sharded cache keyed by
 * node and player and stamped with the solver's change counter, and the chance and decision steps
 * recurse through node_values so that cached subtrees are reused. Chance children are walked with
 * card-blocked reach, serially or on the worker pool, and isomorphism members are added through
 * their representatives' hand maps. normalised_node_values and node_ev divide the raw values by
 * each hand's unblocked opponent reach.
 */
#include "headsup/analysis/value_walk.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/river_values.h"
#include "headsup/analysis/walk_parts.h"
#include "headsup/analysis/walk_rules.h"
#include "headsup/depth/average_strategy.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace walk_parts {

// Looks up the isomorphism classes by the node's dealt-card mask; a null result makes every slot
// be walked as itself and none be treated as a member.
const ChanceClasses* chance_classes_of(const DepthSolver& s, uint64_t node) {
  if (s.iso_classes().empty()) return nullptr;
  const auto it = s.iso_classes().find(s.tree().dealt_mask(node));
  return it == s.iso_classes().end() ? nullptr : &it->second;
}
// Whether the list's sum, formed in order from -0.0, is 0 (every hand unreached),
// without the sum's chain of dependent additions where the entries decide it: a list of
// zeros sums to 0; one with an entry not 0 (or NaN) and none below 0 sums above 0 (or
// to NaN), since adding a number not below 0 never lowers a rounded sum. Only a list
// with an entry below 0 is summed.
bool sums_to_zero(std::span<const double> r) {
  std::size_t j = 0;
  bool nonzero = false;
  bool negative = false;
#if defined(__AVX2__)
  const __m256d zero = _mm256_setzero_pd();
  __m256d nz = zero;
  __m256d neg = zero;
  // Four lanes per step; NEQ_UQ is also true for NaN, so a NaN entry counts as nonzero, matching
  // r[j] != 0.0 in the tail loop.
  for (; j + 4 <= r.size(); j += 4) {
    const __m256d v = _mm256_loadu_pd(r.data() + j);
    nz = _mm256_or_pd(nz, _mm256_cmp_pd(v, zero, _CMP_NEQ_UQ));
    neg = _mm256_or_pd(neg, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  }
  nonzero = _mm256_movemask_pd(nz) != 0;
  negative = _mm256_movemask_pd(neg) != 0;
#endif
  // Picks up the entries past the last full group of four, or every entry when AVX2 is not
  // available.
  for (; j < r.size(); ++j) {
    nonzero = nonzero || r[j] != 0.0;
    negative = negative || r[j] < 0.0;
  }
  if (!nonzero) return true;
  if (!negative) return false;
  double total = -0.0;
  // Example: {1, -1} sums to 0 and returns true; {2, -1} sums to 1 and returns false.
  for (const double v : r) total += v;
  return total == 0.0;
}

// A member slot is never walked; its values reach the sum through its representative's hand maps
// in add_chance_child.
bool is_member_slot(const ChanceClasses* classes, std::size_t slot) {
  return classes != nullptr && slot < classes->classes.size() && classes->classes[slot].kind == CardClassKind::Member;
}

// True at a chance node with nothing dealt on its path yet and at least PARALLEL_DEAL_CHILDREN
// children; only such deals fan their children out to the worker pool.
bool pooled_deal(const LineTree& t, uint64_t n) {
  return t.dealt_mask(n) == 0 && t.children(n).size() >= PARALLEL_DEAL_CHILDREN;
}
// Stored values answer the ev at a cut while the layer below is unsolved.
const std::vector<float>* cut_values(const DepthSolver& s, uint64_t n, uint8_t p) {
  // Boundary values are keyed by a 32-bit node index, so a wider index cannot have an entry.
  if (n > 0xFFFFFFFFu) return nullptr;
  const auto it = s.boundary_values().find(static_cast<uint32_t>(n));
  // A stored list whose length differs from the player's hand count is ignored, and so is every
  // entry once layer_below_solved holds, so the walk descends instead.
  if (it == s.boundary_values().end() || it->second.values[p].size() != s.hands()[p].size() ||
      layer_below_solved(s, n)) {
    return nullptr;
  }
  return &it->second.values[p];
}

// The rank-table row of a river decision node the river form walks, if it is one.
std::optional<uint32_t> river_form_row(const DepthSolver& s, uint64_t n) {
  const LineTree& t = s.tree();
  // The board plus the cards dealt on the path must make five, e.g. a three-card flop with two
  // cards dealt below it.
  if (!s.options().river_engine || !t.is_decision(n) || t.board().size() + t.dealt_count(n) != 5) return std::nullopt;
  const auto row = s.rank_tables().find(t.dealt_mask(n));
  if (row == s.rank_tables().end()) return std::nullopt;
  return row->second;
}
// A walk's node inside the tree, its player 0 or 1, the opponent reach one entry per
// opponent hand.
void check_walk_arguments(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r) {
  if (n >= s.tree().node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (p > 1) internal_error("value walk: player outside 0 and 1");
  if (r.size() != s.hands()[1 - p].size()) internal_error("value walk: opponent reach of the wrong length");
}

}  // namespace walk_parts

using namespace walk_parts;

namespace {

// The node's low 32 bits are shifted past an 8-bit player field: node 5 and player 1 give 0x501.
uint64_t cache_key(uint64_t node, uint8_t player) { return (uint64_t{static_cast<uint32_t>(node)} << 8) | player; }

// Sums each dealt card's child values into acc and then scales them once by chance_weight; member
// slots contribute only through their representatives.
std::vector<double> chance_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  const LineTree& t = s.tree();
  const std::size_t H = s.hands()[p].size();
  std::vector<double> acc(H, 0.0);
  const ChanceClasses* classes = chance_classes_of(s, n);
  const auto children = t.children(n);
  // The pooled branch computes the children in parallel first and adds them in slot order
  // afterwards, so acc receives the same additions in the same order as the serial branch and ends
  // with the same bits.
  if (pooled_deal(t, n)) {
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
  const double weight = chance_weight(t, n);
  for (double& v : acc) v *= weight;
  return acc;
}

std::vector<double> decision_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r,
                                    ValueMode m) {
  const LineTree& t = s.tree();
  const auto children = t.children(n);
  const std::size_t A = children.size();
  const std::size_t H = s.hands()[p].size();
  // A single-action node passes its child's values through unchanged: no strategy is read and the
  // reach is not scaled.
  if (A == 1) return node_values(s, children[0], p, r, m);
  // At the player's own node in best-response mode each hand takes the maximum over the enabled
  // actions; out starts at minus infinity, so any enabled action replaces it, and a hand stays at
  // minus infinity if no action is enabled.
  if (t.player(n) == p && m == ValueMode::best_response) {
    std::vector<double> out(H, -std::numeric_limits<double>::infinity());
    const EnabledActions enabled(s, n);
    for (std::size_t a = 0; a < A; ++a) {
      if (!enabled(a)) continue;
      // Calls value_walk directly, since node_values sends every non-ev call there anyway.
      const std::vector<double> v = value_walk(s, children[a], p, r, ValueMode::best_response);
      for (std::size_t h = 0; h < H; ++h) {
        if (v[h] > out[h]) out[h] = v[h];
      }
    }
    return out;
  }
  // The strategy is hand-major: entry h * A + a is hand h's probability of action a.
  const std::vector<double> strat = stored_average_strategy(s, n);
  std::vector<double> acc(H, 0.0);
  // At the player's own node each action's values are weighted per hand by the player's own
  // probability, while the opponent reach passes down unchanged.
  if (t.player(n) == p) {
    for (std::size_t a = 0; a < A; ++a) {
      const std::vector<double> v = node_values(s, children[a], p, r, ValueMode::ev);
      for (std::size_t h = 0; h < H; ++h) acc[h] = strat[h * A + a] * v[h] + acc[h];
    }
    return acc;
  }
  // At the opponent's node the opponent's reach is scaled by its action probability instead, and
  // the children's values are summed unweighted; child_reach is refilled for each action.
  std::vector<double> child_reach(r.size());
  for (std::size_t a = 0; a < A; ++a) {
    // When opponent_child_reach returns 0 the child is not walked and adds nothing.
    if (opponent_child_reach(r, strat, A, a, child_reach) == 0.0) continue;
    const std::vector<double> v = node_values(s, children[a], p, child_reach, m);
    for (std::size_t h = 0; h < H; ++h) acc[h] += v[h];
  }
  return acc;
}

}  // namespace

std::vector<double> value_walk(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  check_walk_arguments(s, n, p, r);
  const LineTree& t = s.tree();
  const std::size_t H = s.hands()[p].size();

  // Stored values at a cut answer in ev mode while the layer below is unsolved.
  if (m == ValueMode::ev) {
    if (const std::vector<float>* stored = cut_values(s, n, p)) {
      return std::vector<double>(stored->begin(), stored->end());
    }
  }

  // Checked before the node kind, so a river decision subtree is answered whole by
  // river_value_walk, with a scratch slot borrowed for the duration of the call.
  if (const auto row = river_form_row(s, n)) {
    auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
    return river_value_walk(s, n, p, r, m, *row, *scratch);
  }

  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold: {
      // terminal_node_values works in single precision, so the reach is narrowed to float and the
      // result widened back; terminal values therefore carry float rounding.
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
  // Reached only when kind returns a value outside the four handled cases; internal_error stops
  // the process.
  internal_error("value walk: unknown node kind");
}
std::vector<double> chance_child_values(const DepthSolver& s, uint64_t chance_node, uint8_t p,
                                        std::span<const double> r, ValueMode m, std::size_t slot, uint64_t child) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const Card c = s.tree().dealt_card(chance_node, slot);
  std::vector<double> reach(r.begin(), r.end());
  // The opponent's hands holding the dealt card cannot be in this child, so their reach is zeroed
  // on a copy and the caller's list is left unchanged.
  for (const uint32_t j : s.blocked()[o][c]) reach[j] = 0.0;
  if (sums_to_zero(reach)) return std::vector<double>(s.hands()[p].size(), 0.0);
  std::vector<double> v = node_values(s, child, p, reach, m);
  // The player's hands holding the card are zeroed after the walk; the h < v.size() guard skips
  // indices past the returned list.
  for (const uint32_t h : s.blocked()[p][c]) {
    if (h < v.size()) v[h] = 0.0;
  }
  return v;
}

void add_chance_child(const DepthSolver& s, const ChanceClasses* classes, uint8_t p, std::span<double> acc,
                      std::size_t slot, std::span<const double> values) {
  // Only the overlapping length is added when the two lists differ in size.
  const std::size_t n = std::min(acc.size(), values.size());
  for (std::size_t h = 0; h < n; ++h) acc[h] += values[h];
  if (classes == nullptr || slot >= classes->represented.size()) return;
  // Each symmetry the representative stands for adds the values permuted: acc[h] receives
  // values[map[h]], e.g. map {2, 0, 1} adds values[2] to acc[0].
  for (const uint32_t sym : classes->represented[slot]) {
    if (sym >= s.symmetry_hand_maps().size()) internal_error("symmetry index past the symmetry list");
    const std::vector<uint32_t>& map = s.symmetry_hand_maps()[sym][p];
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
  const auto children = s.tree().children(chance_node);
  const ChanceClasses* classes = chance_classes_of(s, chance_node);
  std::vector<std::optional<std::vector<double>>> out(children.size());
  // Each task writes only out[i], its own slot; member slots are left empty so that chance_values
  // skips them.
  pool::parallel_for(0, children.size(), [&](std::size_t i) {
    if (is_member_slot(classes, i)) return;
    out[i] = chance_child_values(s, chance_node, p, r, m, i, children[i]);
  });
  return out;
}

std::vector<double> node_values(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, ValueMode m) {
  // The cache is bypassed in best-response mode, for indices past the tree, for nodes with two or
  // more cards dealt below the root, when the solver has no cache, and while any ValueCachePause
  // is alive.
  if (m != ValueMode::ev || n >= s.tree().node_count() || s.tree().dealt_count(n) > 1 || !s.value_cache() ||
      s.value_cache()->paused.load(std::memory_order_relaxed) > 0) {
    return value_walk(s, n, p, r, m);
  }
  const uint64_t key = cache_key(n, p);
  ValueCache::Shard& shard = s.value_cache()->shard_of(key);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    // A shard stamped with an older change counter is emptied and restamped on its first use, so
    // stale lists are dropped one shard at a time.
    if (shard.stamp == s.change_counter()) {
      const auto it = shard.map.find(key);
      if (it != shard.map.end()) return *it->second;
    } else {
      shard.map.clear();
      shard.stamp = s.change_counter();
    }
  }
  // The walk runs outside the lock; two threads that miss on the same key both walk, and the later
  // store replaces the earlier one.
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
  // unblocked_reach takes single-precision reach, so the opponent reach is narrowed to float
  // before the per-hand denominators u are formed.
  std::vector<float> reach(r.size());
  for (std::size_t j = 0; j < r.size(); ++j) reach[j] = static_cast<float>(r[j]);
  const std::size_t H = s.hands()[p].size();
  std::vector<float> u(H);
  unblocked_reach(s.hands()[p], s.hands()[o], reach, u);
  const std::size_t count = std::min(H, v.size());
  std::vector<double> out(count);
  for (std::size_t h = 0; h < count; ++h) {
    // Example: v[h] = 3.0 with u[h] = 0.5 gives 6.0; u[h] = 0 gives NaN instead of a division by
    // zero.
    out[h] = u[h] > 1e-12f ? v[h] / static_cast<double>(u[h]) : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

double root_value_sum(const DepthSolver& s, uint8_t p, ValueMode m) {
  const uint8_t o = static_cast<uint8_t>(1 - p);
  const std::vector<double>& w = s.hands()[p].weights;
  // The values are not divided by reach, so dotting them with the player's weights gives the
  // range-weighted total; e.g. values {2, -1} with weights {0.5, 1} give 0.
  const std::vector<double> v = node_values(s, s.tree().root(), p, s.hands()[o].weights, m);
  const std::size_t count = std::min(v.size(), w.size());
  double sum = -0.0;
  for (std::size_t h = 0; h < count; ++h) sum += v[h] * w[h];
  return sum;
}

std::expected<std::vector<double>, std::string> node_ev(const DepthSolver& s, uint64_t node, uint8_t p) {
  if (p > 1) internal_error("node_ev: player outside 0 and 1");
  // A member node is answered by its representative's values, reordered through that symmetry's
  // hand map for player p.
  auto rep = representative_node(s, node);
  if (!rep) return std::unexpected(std::move(rep.error()));
  if (rep->symmetry) {
    auto v = node_ev(s, rep->node, p);
    if (!v) return v;
    return permute_hand_values(s.symmetry_hand_maps().at(*rep->symmetry)[p], *v);
  }
  if (node >= s.tree().node_count()) {
    // An index outside the tree gets the path's refusal, not a stop.
    auto path = path_to_node(s, node);
    return std::unexpected(path ? std::string("node " + fmt_u64(node) + " not under 0") : std::move(path.error()));
  }
  // Trimmed subtrees are refused before any walk starts.
  if (auto ok = check_trimmed_subtree(s, node); !ok) return std::unexpected(std::move(ok.error()));
  // The opponent reach comes from reach_range, so the list node_values caches matches the reach
  // the average strategies produce at the node, as the cache requires.
  auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
  if (!opp) return std::unexpected(std::move(opp.error()));
  return normalised_node_values(s, node, p, *opp, ValueMode::ev);
}

}  // namespace kv

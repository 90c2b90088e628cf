/*
 * Handles the per-hand values stored at cut chance nodes of trimmed trees. User-given
 * per-combination values are checked and stored scaled by unblocked opponent reach. A cut's values
 * come from the store, or else from an ev walk of a solved layer below. A depth-first walk from
 * the root marks, per player, hands that some own decision on the path plays with rare
 * probability, and a trimmed save replaces those hands' values with best-response values. Stored
 * values live in the solver's boundary_values map, keyed by 32-bit node index.
 */
#include "headsup/analysis/boundary_values.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/off_tree.h"
#include "headsup/analysis/value_mode.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string node_text(uint64_t node) { return "node " + fmt_u64(node); }

}  // namespace

// A boundary is a non-member chance node that is either the first deal (nothing dealt above it) or
// brings the board to 4 cards before its deal, e.g. a 3-card root with one card dealt.
bool is_trim_boundary(const DepthSolver& s, uint64_t node) {
  if (!s.tree().is_chance(node) || s.iso_member()[node] != 0) return false;
  const uint64_t dealt = s.tree().dealt_count(node);
  return dealt == 0 || s.tree().board().size() + dealt == 4;
}

std::expected<void, std::string> set_boundary_ev(DepthSolver& s, uint64_t node, std::span<const double> oop,
                                                 std::span<const double> ip) {
  if (oop.size() != BOUNDARY_EV_VALUES || ip.size() != BOUNDARY_EV_VALUES) {
    return fail("expected " + fmt_u64(BOUNDARY_EV_VALUES) + " values per player, got " + fmt_u64(oop.size()) + " and " +
                fmt_u64(ip.size()));
  }
  if (!s.tree().is_chance(node)) return fail(node_text(node) + " is not a chance node");
  if (s.iso_member()[node] != 0) return fail(node_text(node) + " is an isomorphism member -- set its representative");
  if (!is_trim_boundary(s, node)) {
    // The reported card number is the board size plus cards already dealt plus the one this node
    // deals.
    const uint64_t card = s.tree().board().size() + s.tree().dealt_count(node) + 1;
    return fail(node_text(node) + " is not a trim boundary (it deals card " + fmt_u64(card) + " of 5)");
  }
  BoundaryValues out;
  const std::span<const double> given[2] = {oop, ip};
  // Player p's values are scaled by the reach of the opponent q; the given arrays are indexed by
  // combination through own.combos.
  for (uint8_t p = 0; p < 2; ++p) {
    const uint8_t q = static_cast<uint8_t>(1 - p);
    auto reach = reach_range(s, node, q);
    if (!reach) return fail(std::move(reach.error()));
    std::vector<float> reach_f32(reach->size());
    for (std::size_t j = 0; j < reach->size(); ++j) reach_f32[j] = static_cast<float>((*reach)[j]);
    const HandList& own = s.hands()[p];
    std::vector<float> unblocked(own.size());
    unblocked_reach(own, s.hands()[q], reach_f32, unblocked);
    std::vector<float>& values = out.values[p];
    values.resize(own.size());
    for (std::size_t h = 0; h < own.size(); ++h) {
      const double v = given[p][own.combos[h]];
      // Stored value is the given value times the unblocked reach, e.g. 2.0 at reach 0.25 stores
      // 0.5; a non-finite value stores 0.
      values[h] = std::isfinite(v) ? static_cast<float>(v * static_cast<double>(unblocked[h])) : 0.0f;
    }
  }
  // Storing happens only after both players succeed, so an earlier refusal leaves the solver
  // unchanged.
  store_boundary_values(s, static_cast<uint32_t>(node), std::move(out));
  return {};
}

std::expected<BoundaryValues, std::string> boundary_values_for_cut(const DepthSolver& s, uint64_t node) {
  // Stored values win over any computation; nodes past the 32-bit range cannot be stored.
  if (const BoundaryValues* stored =
          node <= 0xFFFFFFFFu ? stored_boundary_values(s, static_cast<uint32_t>(node)) : nullptr) {
    return *stored;
  }
  // Without stored values, the ev values of the solved layer below are required.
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
    // Ev-mode values of p against the opponent's reach, narrowed to float per hand.
    const std::vector<double> v = node_values(s, node, p, *reach, ValueMode::ev);
    out.values[p].resize(v.size());
    for (std::size_t h = 0; h < v.size(); ++h) out.values[p][h] = static_cast<float>(v[h]);
  }
  return out;
}

const BoundaryValues* stored_boundary_values(const DepthSolver& s, uint32_t node) {
  const auto it = s.boundary_values().find(node);
  return it == s.boundary_values().end() ? nullptr : &it->second;
}

CutMasks cut_reach_masks(const DepthSolver& s, uint64_t cut_board) {
  const LineTree& tree = s.tree();
  // Sorted so membership is a binary search during the walk.
  std::vector<uint64_t> cut = collect_deal_nodes(tree, s.iso_member(), 0, tree.node_count(), cut_board);
  std::sort(cut.begin(), cut.end());
  const auto in_cut = [&](uint64_t n) { return std::binary_search(cut.begin(), cut.end(), n); };
  const uint64_t root_cards = tree.board().size();

  // Lists are shared between entries until a decision marks a new hand, so the walk
  // copies them only where they change.
  using Shared = std::shared_ptr<const CutMaskPair>;
  // Root state: no hand of either player is marked.
  auto start = std::make_shared<CutMaskPair>();
  (*start)[0].assign(s.hands()[0].size(), 0);
  (*start)[1].assign(s.hands()[1].size(), 0);
  std::vector<std::pair<uint64_t, Shared>> stack;
  stack.emplace_back(tree.root(), std::move(start));
  CutMasks out;
  while (!stack.empty()) {
    // Depth-first walk; each stack entry carries the mask pair valid on the path to its node.
    auto [node, lists] = std::move(stack.back());
    stack.pop_back();
    // Members and their whole subtrees are skipped.
    if (s.iso_member()[node] != 0) continue;
    // A cut node records its masks and is not descended into.
    if (in_cut(node)) {
      out[node] = *lists;
      continue;
    }
    // Below a board past cut_board no cut node can follow, so the branch is pruned.
    if (root_cards + tree.dealt_count(node) > cut_board) continue;
    if (tree.is_terminal(node)) continue;
    const std::span<const uint32_t> kids = tree.children(node);
    // Only decisions with at least two actions and stored codes can add marks; other nodes pass
    // their lists on unchanged.
    if (tree.is_decision(node) && kids.size() >= 2 && !strategy_codes(s, node).empty()) {
      const std::size_t A = kids.size();
      const uint8_t p = tree.player(node);
      // This list is indexed hand-major, h*A+a.
      const std::vector<double> avg = stored_average_strategy(s, node);
      const std::size_t H = s.hands()[p].size();
      for (std::size_t a = 0; a < A; ++a) {
        Shared child_lists = lists;
        std::shared_ptr<CutMaskPair> copy;
        for (std::size_t h = 0; h < H; ++h) {
          // A hand is marked when the action's probability is at most RARE_ACTION_PROBABILITY; a
          // NaN probability never marks, and an already marked hand needs no copy.
          if (!(avg[h * A + a] <= RARE_ACTION_PROBABILITY) || (*lists)[p][h] != 0) continue;
          // Copy-on-write: at most one copy per action, made only when that action marks a new
          // hand.
          if (!copy) copy = std::make_shared<CutMaskPair>(*lists);
          (*copy)[p][h] = 1;
        }
        if (copy) child_lists = std::move(copy);
        stack.emplace_back(kids[a], std::move(child_lists));
      }
      continue;
    }
    // Non-marking nodes share the same lists with every child.
    for (const uint32_t c : kids) stack.emplace_back(c, lists);
  }
  return out;
}

std::expected<BoundaryValues, std::string> node_boundary_values(const DepthSolver& s, uint64_t node,
                                                                const CutMaskPair* masks) {
  auto v = boundary_values_for_cut(s, node);
  if (!v) return v;
  // Stored values are returned as they are; masks only alter computed values.
  if (node <= 0xFFFFFFFFu && s.boundary_values().contains(static_cast<uint32_t>(node))) return v;
  if (masks == nullptr) return v;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::vector<uint8_t>& marks = (*masks)[p];
    const std::size_t H = s.hands()[p].size();
    if (marks.size() < H) internal_error("cut mask shorter than the player's hand list");
    // A player with no marked hand needs neither a reach nor a best-response walk.
    if (std::none_of(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(H), [](uint8_t b) { return b == 1; }))
      continue;
    auto opp = reach_range(s, node, static_cast<uint8_t>(1 - p));
    if (!opp) return std::unexpected(std::move(opp.error()));
    // Marked hands take their best-response value against the opponent's reach at the cut.
    const std::vector<double> br = value_walk(s, node, p, *opp, ValueMode::best_response);
    for (std::size_t h = 0; h < H; ++h) {
      if (marks[h] == 1) v->values[p][h] = static_cast<float>(br[h]);
    }
  }
  return v;
}

}  // namespace kv

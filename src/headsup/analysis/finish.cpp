/*
 * Carries out a finish plan on a solved tree: purification of the average strategies first, then a
 * pass per cut board size (turn deals from a 3-card board, river deals from a 4-card board) that
 * re-solves deal subtrees whose reach is rare or that purification closed. When both purify and
 * closed are set, both players' reaches at every cut deal are recorded before purifying, so a deal
 * whose reach purification drove to zero can still be re-solved from the old reach. The helpers
 * limit all work to the node ranges of the whole tree or of one node's subtree, and each cut is
 * timed for the summary.
 */
#include "headsup/analysis/finish.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "common/numtext.h"
#include "common/platform.h"
#include "headsup/depth/node_paths.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using NodeRange = std::pair<uint64_t, uint64_t>;
using Reaches = std::array<std::vector<double>, 2>;

// A clock reading not past start gives 0, so the summary never shows a negative time.
double seconds_since(uint64_t start) {
  const uint64_t now = platform::monotonic_nanos();
  return now > start ? static_cast<double>(now - start) / 1e9 : 0.0;
}

bool in_ranges(std::span<const NodeRange> ranges, uint64_t n) {
  return std::any_of(ranges.begin(), ranges.end(), [n](const NodeRange& r) { return n >= r.first && n < r.second; });
}

// Stricter than in_ranges: the node's whole subtree [n, subtree_end(n)) must fit inside a single
// range.
bool subtree_in_ranges(const DepthSolver& s, std::span<const NodeRange> ranges, uint64_t n) {
  const uint64_t end = s.tree().subtree_end(n);
  return std::any_of(ranges.begin(), ranges.end(), [&](const NodeRange& r) { return n >= r.first && end <= r.second; });
}

// Whether a decision with two or more actions lies in the deal node's subtree: only
// then is there anything to re-solve.
bool has_choice_below(const DepthSolver& s, uint64_t deal) {
  const LineTree& t = s.tree();
  for (uint64_t n = deal, end = t.subtree_end(deal); n < end; ++n) {
    if (t.is_decision(n) && t.num_children(n) >= 2) return true;
  }
  return false;
}

bool any_positive(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return x > 0.0; });
}

std::expected<Reaches, std::string> reaches_at(const DepthSolver& s, uint64_t node) {
  Reaches out;
  for (uint8_t p = 0; p < 2; ++p) {
    auto r = reach_range(s, node, p);
    if (!r) return fail(std::move(r.error()));
    out[p] = std::move(*r);
  }
  return out;
}

double sum_of(const std::vector<double>& v) {
  double t = 0.0;
  for (const double x : v) t += x;
  return t;
}

// The deal nodes of a cut that finish looks at: in the range, with a choice below.
std::vector<uint64_t> cut_deals(const DepthSolver& s, std::span<const NodeRange> range, uint64_t board_size) {
  std::vector<uint64_t> out;
  for (const uint64_t v : cut_nodes(s.tree(), s.iso_member(), board_size)) {
    if (in_ranges(range, v) && has_choice_below(s, v)) out.push_back(v);
  }
  return out;
}

}  // namespace

uint64_t purify_subtree(DepthSolver& s, double threshold, uint64_t first, uint64_t end) {
  note_change(s);
  const LineTree& t = s.tree();
  // Clamping end to the node count lets a caller pass a range past the last node and stop at it.
  end = std::min<uint64_t>(end, t.node_count());
  uint64_t purified = 0;
  std::vector<uint8_t> marked;
  for (uint64_t n = first; n < end; ++n) {
    if (!t.is_decision(n) || t.num_children(n) < 2 || s.locked().contains(n)) continue;
    if (strategy_codes(s, n).empty()) continue;
    std::vector<float> values = strategy_row_f32(s, n);
    const std::size_t A = t.num_children(n);
    // The row is action-major: action a of hand h sits at a * H + h, with H hands per action.
    const std::size_t H = values.size() / A;
    marked.assign(A, 0);
    bool changed = false;
    for (std::size_t h = 0; h < H; ++h) {
      double total = 0.0;
      for (std::size_t a = 0; a < A; ++a) total += static_cast<double>(values[a * H + h]);
      // A hand with zero (or NaN) total has no frequencies to test and is left alone.
      if (!(total > 0.0)) continue;
      std::size_t count = 0;
      double kept = 0.0;
      for (std::size_t a = 0; a < A; ++a) {
        const double v = static_cast<double>(values[a * H + h]);
        const double freq = v / total;
        marked[a] = freq > 0.0 && freq < threshold ? 1 : 0;
        if (marked[a] != 0)
          ++count;
        else
          kept += v;
      }
      // kept is 0 when every positive action falls below the threshold; rescaling would then
      // divide by zero.
      if (count == 0 || !(kept > 0.0)) continue;
      for (std::size_t a = 0; a < A; ++a) {
        float& v = values[a * H + h];
        // With threshold 0.1 and values 0.05, 0.45, 0.5 (total 1): the first action is zeroed,
        // kept is 0.95, and the others become about 0.474 and 0.526, so the hand's total stays 1.
        v = marked[a] != 0 ? 0.0f : static_cast<float>(total * static_cast<double>(v) / kept);
      }
      purified += count;
      changed = true;
    }
    // Only rows where some hand changed are written back.
    if (changed) store_strategy_row(s, n, values);
  }
  return purified;
}

std::expected<std::string, std::string> finish(DepthSolver& s, const FinishPlan& plan, bool below, uint64_t node) {
  const uint64_t started = platform::monotonic_nanos();
  const LineTree& tree = s.tree();
  const uint64_t root_cards = tree.board().size();

  std::vector<std::pair<uint64_t, double>> cuts;
  // The turn cut applies only from a flop root; the river cut applies from a flop or a turn root.
  if (root_cards == 3 && plan.turns > 0.0) cuts.emplace_back(3, plan.turns);
  if (root_cards <= 4 && plan.rivers > 0.0) cuts.emplace_back(4, plan.rivers);

  // Both refusals come before any purification, so a refused plan leaves the tree unchanged.
  if (tree.lazy() != nullptr && (plan.rivers > 0.0 || plan.turns > 0.0)) {
    return fail(
        "finish: cut re-solves need a full build (a lazily loaded tree has no rivers to solve; unset "
        "KESTRIVANE_LAZY_RIVERS)");
  }
  if (!cuts.empty() && plan.steps > MAX_RESOLVE_STEPS) {
    return fail("finish: " + fmt_u64(plan.steps) + " steps is more than the " + fmt_u64(MAX_RESOLVE_STEPS) +
                " iterations a solve may run");
  }

  // Without below, the single range [0, node_count) covers every node.
  const std::vector<NodeRange> range = below ? subtree_ranges(s, node) : std::vector<NodeRange>{{0, tree.node_count()}};
  std::array<double, 2> weight{};
  // These totals are the denominators of the reach fractions compared with each cut threshold.
  for (uint8_t p = 0; p < 2; ++p) weight[p] = sum_of(s.hands()[p].weights);

  // Reaches before purification, for the cuts purification may close.
  std::map<uint64_t, Reaches> recorded;
  // When this is skipped, recorded stays empty and the cut loop below re-solves no closed deals.
  if (plan.purify > 0.0 && plan.closed) {
    for (const auto& [board_size, x] : cuts) {
      for (const uint64_t v : cut_deals(s, range, board_size)) {
        auto r = reaches_at(s, v);
        if (!r) return fail(std::move(r.error()));
        recorded[v] = std::move(*r);
      }
    }
  }

  const bool trimmed = !s.boundary_values().empty() || !s.boundary_values_16().empty();
  uint64_t purified = 0;
  if (plan.purify > 0.0) {
    if (!trimmed) {
      for (const auto& [b, e] : range) purified += purify_subtree(s, plan.purify, b, e);
    } else {
      // Below the cut only: the streets above it are the save's, not this solve's.
      for (const uint64_t v : cut_nodes(tree, s.iso_member(), std::max<uint64_t>(4, root_cards))) {
        // Only cut nodes whose whole subtree lies within the range are purified.
        if (in_ranges(range, v) && subtree_in_ranges(s, range, v))
          purified += purify_subtree(s, plan.purify, v, tree.subtree_end(v));
      }
      // With below and a node whose board already has five cards, the node's own ranges are
      // purified directly as well.
      if (below && root_cards + tree.dealt_count(node) == 5) {
        for (const auto& [b, e] : range) purified += purify_subtree(s, plan.purify, b, e);
      }
    }
  }
  std::string summary = "purified " + fmt_u64(purified) + " cells" + (trimmed ? " (below the cut only: a trim)" : "");

  for (const auto& [board_size, x] : cuts) {
    const uint64_t cut_start = platform::monotonic_nanos();
    uint64_t rare = 0;
    uint64_t closed = 0;
    std::vector<ResolveRoot> roots;
    for (const uint64_t v : cut_deals(s, range, board_size)) {
      auto r = reaches_at(s, v);
      if (!r) return fail(std::move(r.error()));
      // f is the share of the player's total hand weight that reaches v: a reach sum of 0.5 over
      // weights summing to 10 gives 0.05, and with x = 0.1 the deal counts as rare when that is
      // the smaller fraction.
      const double f_oop = sum_of((*r)[0]) / weight[0];
      const double f_ip = sum_of((*r)[1]) / weight[1];
      // A deal that both players still reach is only a rare candidate; a deal with one side at
      // zero reach is a closed candidate.
      if (f_oop > 0.0 && f_ip > 0.0) {
        if (x > std::min(f_oop, f_ip)) {
          rare += 1;
          roots.push_back({v, std::nullopt});
        }
        continue;
      }
      const auto rec = recorded.find(v);
      // Without a recorded reach (closed unset, or no purification), a closed deal is not
      // re-solved.
      if (rec == recorded.end()) continue;
      Reaches chosen;
      // Each player keeps the current reach if any entry is positive, else the pre-purification
      // one; rare roots pass nullopt instead.
      for (uint8_t p = 0; p < 2; ++p) chosen[p] = any_positive((*r)[p]) ? std::move((*r)[p]) : rec->second[p];
      if (any_positive(chosen[0]) && any_positive(chosen[1])) {
        closed += 1;
        roots.push_back({v, std::move(chosen)});
      }
    }
    // All roots of one cut go to a single call; on failure the purification and earlier cuts
    // already applied remain.
    if (auto ok = resolve_subtrees(s, roots, plan.steps, plan.safe, plan.alt); !ok) return fail(std::move(ok.error()));
    uint64_t after = 0;
    if (plan.purify > 0.0) {
      for (const ResolveRoot& root : roots) {
        // The re-solved subtrees get fresh strategies, so they are purified again and counted
        // separately.
        after += purify_subtree(s, plan.purify, root.node, tree.subtree_end(root.node));
      }
    }
    summary += "; " + fmt_u64(board_size) + "-card cuts: " + fmt_u64(rare) + " rare + " + fmt_u64(closed) +
               " closed re-solved at " + fmt_u64(plan.steps) + " steps in " + fmt_fixed(seconds_since(cut_start), 1) +
               "s, " + fmt_u64(after) + " cells purified after";
  }
  summary += "; total " + fmt_fixed(seconds_since(started), 1) + "s";
  return summary;
}

}  // namespace kv

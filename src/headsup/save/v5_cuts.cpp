// Cut values of a version-5 flop file on load.
#include "headsup/save/v5_cuts.h"

#include <utility>

#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/terminal.h"
#include "headsup/tree/line_tree.h"

namespace kv {

std::vector<float> unblocked_opponent_weight(const DepthSolver& s, uint8_t player, std::span<const double> opp_reach) {
  std::vector<float> opp(opp_reach.size());
  // The opponent reach is narrowed to f32 before unblocked_reach, so the result carries only f32
  // precision.
  for (std::size_t i = 0; i < opp.size(); ++i) opp[i] = static_cast<float>(opp_reach[i]);
  std::vector<float> out(s.hands()[player].size());
  unblocked_reach(s.hands()[player], s.hands()[1 - player], opp, out);
  return out;
}

namespace {

bool has_strategy_row(const DepthSolver& s, uint64_t node) { return !strategy_codes(s, node).empty(); }

struct ReachFrame {
  uint64_t node;
  ReachPair reach;
};

}  // namespace

std::unordered_map<uint32_t, ReachPair> cut_node_reaches(const DepthSolver& s, const std::set<uint32_t>& targets) {
  std::unordered_map<uint32_t, ReachPair> out;
  // The walk starts at node 0; with no targets or no nodes, nothing is walked.
  if (targets.empty() || s.node_count() == 0) return out;
  const LineTree& t = s.tree();
  const std::size_t root_board = t.board().size();
  std::vector<ReachFrame> stack;
  // Each frame carries a full reach pair, starting from both players' hand weights. Every child
  // gets its own copy.
  stack.push_back({0, {s.hands()[0].weights, s.hands()[1].weights}});
  while (!stack.empty()) {
    ReachFrame f = std::move(stack.back());
    stack.pop_back();
    const uint64_t n = f.node;
    // Isomorphism members are neither recorded nor descended, so targets below them stay out of
    // the map.
    if (s.iso_member()[n]) continue;
    // A target is recorded before its node type is checked, so a targeted chance node that is not
    // descended still gets its reach.
    if (targets.contains(static_cast<uint32_t>(n))) out[static_cast<uint32_t>(n)] = f.reach;
    if (t.is_decision(n)) {
      const uint32_t k = t.num_children(n);
      if (k == 0) continue;
      // A single-child decision passes its reach through unchanged and needs no strategy row.
      if (k == 1) {
        stack.push_back({t.child(n, 0), std::move(f.reach)});
        continue;
      }
      // Without a strategy row the subtree is skipped; attach_cut_values then refuses any record
      // below it.
      if (!has_strategy_row(s, n)) continue;
      const std::vector<double> strat = stored_average_strategy(s, n);
      const uint8_t p = t.player(n);
      for (uint32_t c = 0; c < k; ++c) {
        ReachPair r = f.reach;
        // Only the acting player's reach changes. The strategy is hand-major with k actions per
        // hand. Example: with k=3, hand 2 and child 1 read strat[7].
        for (std::size_t h = 0; h < r[p].size(); ++h) r[p][h] *= strat[h * k + c];
        stack.push_back({t.child(n, c), std::move(r)});
      }
    } else if (t.is_chance(n)) {
      // With a 3-card root board, this descends only built chance nodes whose dealt count is 0.
      // Deeper deals are recorded if targeted but never entered.
      if (root_board + t.dealt_count(n) != 3 || t.is_unbuilt(n)) continue;
      const uint32_t k = t.num_children(n);
      for (uint32_t c = 0; c < k; ++c) {
        const CardMask dealt = card_bit(t.dealt_card(n, c));
        ReachPair r = f.reach;
        for (int p = 0; p < 2; ++p)
          for (std::size_t h = 0; h < r[p].size(); ++h)
            if (s.hands()[p].hand_mask(h) & dealt) r[p][h] = 0.0;
        stack.push_back({t.child(n, c), std::move(r)});
      }
    }
  }
  return out;
}

std::optional<std::array<std::vector<float>, 2>> cut_record_values(
    const CutRecord& rec, const std::unordered_map<uint32_t, ReachPair>& reaches, const DepthSolver& s) {
  const auto it = reaches.find(rec.node);
  if (it == reaches.end()) return std::nullopt;
  std::array<std::vector<float>, 2> out;
  for (uint8_t i = 0; i < 2; ++i) {
    const std::vector<float> u = unblocked_opponent_weight(s, i, it->second[1 - i]);
    const std::size_t H = rec.codes[i].size();
    out[i].resize(H);
    // Each value is scale / 32767 × code × unblocked opponent weight. Example: scale 2, code 16384
    // and weight 0.5 give about 0.5.
    for (std::size_t h = 0; h < H; ++h)
      out[i][h] = static_cast<float>(static_cast<double>(rec.scales[i]) / 32767.0 *
                                     static_cast<double>(rec.codes[i][h]) * static_cast<double>(u[h]));
  }
  return out;
}

std::expected<void, std::string> attach_cut_values(DepthSolver& s, std::vector<CutRecord> records) {
  if (records.empty()) return {};
  const LineTree& t = s.tree();
  const std::size_t root_board = t.board().size();
  std::set<uint32_t> deal_nodes;
  // Both the root-board cut nodes and the cut nodes one card later count as valid targets.
  for (std::size_t size : {root_board, root_board + 1})
    for (uint64_t n : cut_nodes(t, s.iso_member(), size)) deal_nodes.insert(static_cast<uint32_t>(n));
  std::set<uint32_t> targets;
  // Every record is checked before any value is stored, so a refusal leaves the solver unchanged.
  for (const CutRecord& r : records) {
    if (!deal_nodes.contains(r.node))
      return std::unexpected("save has cut values for node " + fmt_u64(r.node) +
                             ", which is not a turn or river deal of the rebuilt tree");
    if (r.codes[0].size() != s.hands()[0].size() || r.codes[1].size() != s.hands()[1].size())
      return std::unexpected("node " + fmt_u64(r.node) + ": cut values are " + fmt_u64(r.codes[0].size()) + " / " +
                             fmt_u64(r.codes[1].size()) + " long, the tree wants " + fmt_u64(s.hands()[0].size()) +
                             " / " + fmt_u64(s.hands()[1].size()));
    targets.insert(r.node);
  }
  const std::unordered_map<uint32_t, ReachPair> reaches = cut_node_reaches(s, targets);
  // A record the walk cannot reach would be lost without a word: refuse it instead.
  for (const CutRecord& r : records)
    if (!reaches.contains(r.node))
      return std::unexpected("save has cut values for node " + fmt_u64(r.node) +
                             ", which the strategies above it never reach (a decision above it has no strategy)");
  std::vector<std::optional<std::array<std::vector<float>, 2>>> values(records.size());
  // Values are computed in parallel. Every record's node was shown to be reachable above, so each
  // result holds a value when it is dereferenced below.
  pool::parallel_for(0, records.size(), [&](std::size_t i) { values[i] = cut_record_values(records[i], reaches, s); });
  for (std::size_t i = 0; i < records.size(); ++i) {
    const uint32_t n = records[i].node;
    BoundaryValues16 copy;
    copy.scales = records[i].scales;
    // The codes are moved into the 16-bit copy, so the records are spent once this loop ends.
    copy.codes = std::move(records[i].codes);
    store_boundary_values(s, n, BoundaryValues{{std::move((*values[i])[0]), std::move((*values[i])[1])}},
                          std::move(copy));
  }
  return {};
}

}  // namespace kv

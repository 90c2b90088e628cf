// Counts over a built tree and the deal nodes of one street.
#include "headsup/tree/line_tree.h"

namespace kv {

namespace {
// A node past the end of iso is not a member, and only the value 1 marks one.
bool member(std::span<const uint8_t> iso, uint64_t n) { return n < iso.size() && iso[n] == 1; }
}  // namespace

TreeCounts tree_counts(const LineTree& tree, std::span<const uint8_t> iso_member, std::array<uint64_t, 2> hand_counts) {
  TreeCounts r;
  r.nodes = tree.size();
  for (uint64_t n = 0; n < tree.size(); ++n) {
    // Skips non-decision nodes and iso members; a one-child decision still adds accumulator bytes
    // but isn't counted as a decision node.
    if (!tree.is_decision(n) || member(iso_member, n)) continue;
    const uint64_t k = tree.num_children(n);
    if (k >= 2) ++r.decision_nodes;
    // Four bytes per child per hand of the acting player: 3 children and 1000 hands give 12000
    // bytes.
    r.accumulator_bytes += k * hand_counts[tree.player(n) & 1] * 4;
  }
  return r;
}

std::vector<uint64_t> collect_deal_nodes(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t begin,
                                         uint64_t end, uint64_t board_size) {
  std::vector<uint64_t> out;
  // The range is clipped to the tree. A chance node is kept when the root's board size plus its
  // dealt_count equals board_size, so a 3-card root with board_size 4 keeps nodes whose
  // dealt_count is 1.
  end = std::min<uint64_t>(end, tree.size());
  const uint64_t root_cards = tree.board().size();
  for (uint64_t n = begin; n < end; ++n) {
    if (!tree.is_chance(n) || member(iso_member, n)) continue;
    if (root_cards + tree.dealt_count(n) == board_size) out.push_back(n);
  }
  return out;
}

std::vector<uint64_t> cut_nodes(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t board_size) {
  return collect_deal_nodes(tree, iso_member, 0, tree.size(), board_size);
}

}  // namespace kv

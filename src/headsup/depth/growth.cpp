/*
 * Builds the unbuilt subtree of a chance node on demand and gives the new nodes fresh solver
 * state. build_unbuilt_subtree first builds the representative's subtree when isomorphism classes
 * exist. It then appends the new nodes to the tree and grows each per-node array to the new count.
 * Member marks, pruning entries and showdown rank rows follow, and the change counter moves last.
 * new_runout_masks feeds build_rank_tables the runouts of the new non-member showdowns.
 */
#include "headsup/depth/growth.h"

#include <algorithm>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/rank_tables.h"
#include "headsup/depth/solver_access.h"

namespace kv {

namespace {

// Member marks of the new nodes [start, end) below chance node n.
void mark_new_members(DepthSolver& s, uint64_t n, uint64_t start, uint64_t end) {
  // Below a member chance node every new node is a member too, so the whole range is marked
  // without consulting any classes.
  if (s.iso_member()[n] != 0) {
    std::fill(edit(s).iso_member.begin() + static_cast<std::ptrdiff_t>(start),
              edit(s).iso_member.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{1});
    return;
  }
  // With no classes (isomorphism off) the new nodes keep the 0 mark from the resize.
  if (s.iso_classes().empty()) return;
  // n's own classes, then those of the deal nodes built inside the new range whose
  // classes the solver knows: the walks skip member children by these classes, so
  // the marks must agree with them.
  const auto mark = [&](uint64_t chance) {
    const auto it = s.iso_classes().find(s.tree().dealt_mask(chance));
    if (it != s.iso_classes().end()) mark_member_children(s, chance, it->second);
  };
  mark(n);
  for (uint64_t i = start; i < end; ++i) {
    if (s.iso_member()[i] != 0) {
      // Jumps past a member's subtree: i becomes subtree_end - 1, so the ++i lands on subtree_end
      // (i = 10, end 15 gives i = 14, then 15); the max keeps the loop moving if subtree_end does
      // not exceed i.
      i = std::max<uint64_t>(s.tree().subtree_end(i), i + 1) - 1;
      continue;
    }
    if (s.tree().is_chance(i)) mark(i);
  }
}

}  // namespace

std::vector<CardMask> new_runout_masks(const LineTree& tree, std::span<const uint8_t> iso_member, uint64_t begin,
                                       uint64_t end) {
  std::vector<CardMask> out;
  for (uint64_t i = begin; i < end; ++i) {
    // A node beyond the given marks counts as a non-member.
    if (tree.kind(i) == NodeKind::Showdown && !(i < iso_member.size() && iso_member[i] == 1)) {
      out.push_back(tree.dealt_mask(i));
    }
  }
  return out;
}

std::expected<std::pair<uint64_t, uint64_t>, std::string> build_unbuilt_subtree(DepthSolver& s, uint64_t n) {
  // The representative is built first so that n's state, which lives there, exists when walks
  // reach it; this recurses if the representative needs its own representative.
  if (!s.iso_classes().empty()) {
    auto rep = representative_node(s, n);
    if (!rep) return std::unexpected(std::move(rep.error()));
    if (rep->node != n && s.tree().is_unbuilt(rep->node)) {
      auto built = build_unbuilt_subtree(s, rep->node);
      if (!built) return built;
    }
  }
  auto range = expand_unbuilt_subtree(edit(s).tree, n);
  if (!range) return range;
  const auto [start, end] = *range;
  // New nodes must be appended at the array's end, so existing node indices and their state stay
  // valid.
  if (end != s.tree().node_count() || start > end) internal_error("lazy expansion outside the node array");
  // Node indices must stay below the 32-bit sentinel NO_ROW_SLOT.
  if (end >= NO_ROW_SLOT) internal_error("tree too large for 32-bit node state");

  // Marks come before the other steps: allocate_prune_rows, new_runout_masks and the showdown loop
  // below all skip members by them.
  edit(s).iso_member.resize(end, uint8_t{0});
  mark_new_members(s, n, start, end);
  // prune_offset grows only with pruning on, keeping it empty otherwise.
  if (s.options().rbp) {
    edit(s).prune_offset.resize(end, NO_PRUNE_ROW);
    allocate_prune_rows(s, start, end);
  }
  edit(s).row_slot.resize(end, NO_ROW_SLOT);
  edit(s).solved.resize(end, uint8_t{0});
  edit(s).showdown_rows.resize(end, NO_SHOWDOWN_ROW);

  // Each new non-member showdown gets the index of its runout's rank table; members keep
  // NO_SHOWDOWN_ROW.
  build_rank_tables(s, new_runout_masks(s.tree(), s.iso_member(), start, end));
  for (uint64_t i = start; i < end; ++i) {
    if (s.tree().kind(i) != NodeKind::Showdown || s.iso_member()[i] != 0) continue;
    const auto it = s.rank_tables().find(s.tree().dealt_mask(i));
    if (it == s.rank_tables().end()) internal_error("no rank row for the runout of node " + fmt_u64(i));
    edit(s).showdown_rows[i] = it->second;
  }
  // The new nodes change what the walks read, and the value cache is keyed by this counter.
  note_change(s);
  return range;
}

}  // namespace kv

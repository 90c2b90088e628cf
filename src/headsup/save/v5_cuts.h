// Cut values of a version-5 flop file on the tree: the stored per-hand values are per
// unit of unblocked opponent reach; on load they are weighted back by the opponent's
// reach at the cut under the strategies installed at that moment.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/save/v5_format.h"

namespace kv {

// Both players' reach at a node, per hand of each HandList.
using ReachPair = std::array<std::vector<double>, 2>;

// Per hand of `player`: the opponent reach (narrowed to f32) over the opponent hands
// sharing no card with it.
std::vector<float> unblocked_opponent_weight(const DepthSolver& s, uint8_t player, std::span<const double> opp_reach);

// The reach pair of every target node the walk from the root reaches (not below an
// isomorphism member, a river deal or a decision without a strategy-sum row).
std::unordered_map<uint32_t, ReachPair> cut_node_reaches(const DepthSolver& s, const std::set<uint32_t>& targets);

// The record's OOP and IP values weighted by the unblocked opponent reach; nothing
// when the map holds no reach for its node.
std::optional<std::array<std::vector<float>, 2>> cut_record_values(
    const CutRecord& rec, const std::unordered_map<uint32_t, ReachPair>& reaches, const DepthSolver& s);

// Stores every record as boundary values of its turn- or river-deal node, keeping the
// record as the node's 16-bit copy. Node ids are the tree's own. Every record is
// checked before anything changes; a record whose node the walk cannot reach is
// refused as well, so no stored value is ever dropped silently.
std::expected<void, std::string> attach_cut_values(DepthSolver& s, std::vector<CutRecord> records);

}  // namespace kv

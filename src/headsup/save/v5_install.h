// Installing what a version-5 flop file holds on a rebuilt tree: the flop part (or every
// block of a whole load), and single turn blocks of a lazily opened file.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_parts.h"

namespace kv {

// Installs lines-independent contents on the rebuilt tree: strategies, locks, off-tree
// best responses and cut values. Node ids are translated through a lazy build's map.
// Every entry is checked against the tree before anything is installed, so a refusal
// leaves the tree as it was built.
std::expected<void, std::string> install_v5_contents(DepthSolver& s, V5Contents contents);

// Installs one turn block's strategies (ids already in this tree's numbering); the
// whole list is refused on the first record that does not fit.
std::expected<void, std::string> apply_turn_block_strategies(DepthSolver& s, std::vector<StrategyRecord> records);

// Reads, verifies, decodes and installs turn block `index`; the number of strategy
// records installed.
std::expected<uint32_t, std::string> load_turn_block(DepthSolver& s, const LazyTurnState& state, uint32_t index);

}  // namespace kv

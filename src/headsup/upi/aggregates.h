// dump_aggregates: walks the solved tree from the root along every runout and writes,
// per decision or chance node, a row placing it in the tree ("N"), and per decision
// node with two or more actions the acting player's reach ("R") and per action the
// reach that takes it with the values that follow ("A"). A class map breaks these
// sums down by hand class ("H" rows); a line map gathers them over all nodes by line
// class and hand class ("G" rows after the walk).
//
// The walk is iterative; cursors, parent strategies and labels are shared between
// sibling entries, so its memory follows the tree's depth, not its size.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "headsup/depth/depth_solver.h"
#include "headsup/upi/class_maps.h"

namespace kv {

struct AggregateOptions {
  std::optional<uint32_t> depth_limit;
  const ClassMap* class_map = nullptr;
  const LineMap* line_map = nullptr;  // only together with a class map
  bool combo_ev = false;              // set_dump_ev combo: per-hand EVs instead of matchup values
};

struct AggregateCounts {
  uint64_t nodes = 0;
  uint64_t class_sums = 0;
};

// Writes the aggregate dump to `path` (through its ".part" file). Errors:
// "dump_aggregates: {}" (cannot create), "dump_aggregates write: {}",
// "dump_aggregates flush: {}", the line-map errors of a node's line, and the walk
// cursors' errors (a path through an unsolved street of a trimmed save).
std::expected<AggregateCounts, std::string> dump_aggregates(const DepthSolver& s, const std::string& path,
                                                            const AggregateOptions& options);

}  // namespace kv

// Betting lines: the sequence of actions taken from the root whatever cards the
// chance nodes deal, so that one line occurs at many decision nodes, once per runout.
// Every distinct line gets a dense numeric id and a name: "r" for the root line, then
// the parent's name, ":" and the label of the last action (r:c:b450:c). Labels are the
// path tokens of actions ("c", "f", "b" and the acting player's committed total).
//
// dump_lines writes one row per distinct line of the depth engine's tree to a text
// file; dump_aggregates shares the ids and names (its line map is keyed by names).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "headsup/depth/depth_solver.h"

namespace kv {

// The line-identifier table of one export run.
struct LineIds {
  // names[i]: the name of line i.
  std::vector<std::string> names;
  // Slot p + 1 holds the (label, id) pairs of the lines whose parent is p, in the order
  // they were added; slot 0 holds the lines without a parent.
  std::vector<std::vector<std::pair<std::string, uint32_t>>> children;
};

// The id of the line that extends `parent` (-1: none) by `label`, and whether it was
// new. A parent's children are searched in order; a node has at most 16 actions.
std::pair<uint32_t, bool> intern_line_id(LineIds& ids, int64_t parent, const std::string& label);

// Writes the line dump of the solver's tree to `path` (through its ".part" file) and
// returns the number of lines. With a depth limit L, chance nodes below L deals are
// not entered (0: only the root's street). Errors: "dump_lines: {}" (cannot create),
// "dump_lines write: {}", "dump_lines flush: {}".
std::expected<uint64_t, std::string> dump_lines(const DepthSolver& s, const std::string& path,
                                                std::optional<uint32_t> depth_limit);

}  // namespace kv

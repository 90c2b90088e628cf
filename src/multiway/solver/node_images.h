// Symmetry images and node-level answers. With isomorphism on, the nodes below a
// card that is not its class's representative (symmetry members) hold no rows;
// whatever is asked about them is read from their image, the node of a solved
// subtree they map onto, through the suit symmetry that maps them there.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/tree/iso.h"

namespace kv {

// What a save stores for one decision node's strategy sums: i16 codes with their
// scale (16-bit rows), or f32 values with a NaN scale and no codes.
struct SavedSums {
  std::vector<int16_t> codes;
  float scale = 0.0f;
  std::vector<float> values;
};

// The image and symmetry of every node, built on first use (once, also when several
// threads ask together). Only for solvers with symmetries. Internal error:
// "iso: image card missing".
const NodeImages& node_images(const ThreeWaySolver& solver);
// The image table itself, from the tree and the symmetries.
NodeImages build_node_images(const ThreeWayTree& tree, const GameSymmetries& sym);

// The acting player's average strategy at a decision node, A x H action-major;
// empty for other nodes. A member reads its image's rows through its hand map.
std::vector<double> node_average_strategy(const ThreeWaySolver& solver, uint64_t node);

// For a member decision node: its image and, per row position of the member (hand,
// or bucket when bucketed), the image's row position holding its values.
struct ImageRowMap {
  uint64_t image = 0;
  std::vector<uint64_t> rows;
};
std::expected<ImageRowMap, std::string> image_row_map(const ThreeWaySolver& solver, uint64_t node);
// The member's strategy sums as its image holds them, rows reordered to the member's.
std::expected<SavedSums, std::string> strategy_sums_for_save(const ThreeWaySolver& solver, uint64_t node);

// Walks from the root along child positions: chance steps zero the reach of every
// hand holding the dealt card (every player), decision steps weight the actor's
// reach by the average strategy of the action taken. Error "node {} has no child {}".
struct NodeReaches {
  uint64_t node = 0;
  std::vector<std::vector<double>> reaches;  // per player, hand-list order
};
std::expected<NodeReaches, std::string> walk_child_path(const ThreeWaySolver& solver,
                                                        const std::vector<uint64_t>& path);

// Reaches of a member carried onto its image: entry h goes to entry map[h].
std::vector<std::vector<double>> reaches_onto_image(const ThreeWaySolver& solver, uint64_t symmetry,
                                                    const std::vector<std::vector<double>>& reaches);

}  // namespace kv

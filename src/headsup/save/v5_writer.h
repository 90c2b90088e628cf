// Writing a solved flop tree, cut at the river deals, as a version-5 flop file: one
// flop block and one block per turn card, each compressed and digested on its own.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/range.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/v5_format.h"

namespace kv {

// One cut met by the writer's walk (a turn deal or a river deal).
struct CutSite {
  uint64_t node = 0;
  uint32_t file_node = 0;
  uint8_t turn_card = V5_NO_CARD;  // V5_NO_CARD: a turn deal
  std::array<std::vector<double>, 2> reach;
  std::array<std::vector<uint8_t>, 2> dead;
};

// The site's CutRecord: the node's 16-bit copy when it has one, else its values divided
// by the unblocked opponent weight, dead hands zeroed, quantised per player.
std::expected<CutRecord, std::string> cut_record_for_site(const DepthSolver& s, const CutMasks& masks,
                                                          const CutSite& site);

// One player's cut values normalised and quantised: v = value / u for live hands with
// u > 0 and a finite quotient (0 otherwise), the scale is the largest |v| narrowed to
// f32, and each code is v / scale x 32767 rounded half away from zero, clamped to
// +-32767 (all 0 when the scale is 0). n = the shortest of the three lists.
std::pair<float, std::vector<int16_t>> quantise_cut_values(std::span<const double> values, std::span<const float> u,
                                                           std::span<const uint8_t> dead);

// The node id the file gives a node of this tree (the full-tree id of a lazy build).
uint32_t full_tree_id(const DepthSolver& s, uint64_t node);

struct V5WriteInput {
  double pot = 0.0;
  double eff_stack = 0.0;
  std::vector<std::vector<int64_t>> lines;
  std::array<Range, 2> ranges{};
  uint32_t iterations = 0;
  bool isomorphism = false;
};

// The whole file's bytes, or the refusal. Reads the solver only (the analysis may fill
// its value cache).
V5Result<std::vector<uint8_t>> build_v5_file(const DepthSolver& s, const V5WriteInput& in);

// build_v5_file, then the bytes go to "<path>.part", which is flushed to disk and
// renamed over the path; a refusal or failure leaves any file at the path as it was.
V5Result<void> write_v5(const std::string& path, const DepthSolver& s, const V5WriteInput& in);

}  // namespace kv

// Strategies saves: the average strategies of a three-way tree, with per-hand EVs at
// the nodes a later session answers from the file (the large subtrees near the root
// of a full save; the cut points and the kept nodes above them of a trimmed save).
// A loaded save becomes a solver with strategy sums and no regrets, beside a
// StrategiesOnlySave that keeps what the solver cannot recompute.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/range.h"
#include "multiway/save/container.h"
#include "multiway/save/spec_identity.h"
#include "multiway/solver/solver.h"
#include "multiway/tree/spot.h"
#include "multiway/tree/trim.h"

namespace kv {

// Per player, one optional EV per hand of the player's HandList.
using EvRows = std::vector<std::vector<std::optional<double>>>;

struct StrategiesOnlySave {
  std::vector<double> root_evs;                        // per player; NaN where unknown
  std::optional<std::vector<double>> gains;            // per player, all finite
  std::optional<std::vector<TrimClass>> trim_classes;  // trimmed saves only
  std::map<uint64_t, EvRows> ev_map;
  uint64_t iterations = 0;
};

struct EvNodeValues {
  std::vector<double> root_values;                // per player, not normalised
  std::vector<std::pair<uint64_t, EvRows>> rows;  // marked nodes, ascending
};

// Each player's root value under the average strategies and the per-hand EVs of every
// marked node. A marked symmetry member takes its image's table with every player's
// hands permuted; its image must be marked too (an internal error otherwise).
EvNodeValues ev_node_values(const ThreeWaySolver& solver, std::span<const uint8_t> marks);

// The node's image under the solver's symmetries: the node whose rows and values it
// is read from, and per player the hand map (value of hand h = image's value of hand
// map[h]). A node that is no member is its own image with identity maps.
struct NodeImage {
  uint64_t node = 0;
  std::vector<std::vector<uint32_t>> hand_map;  // per player; empty: identity
};
NodeImage node_image(const ThreeWaySolver& solver, uint64_t node);

}  // namespace kv

namespace kv::mw {

// What a strategies save is written from.
struct StrategiesSaveInput {
  const ThreeWaySolver& solver;
  const StrategiesOnlySave* held = nullptr;  // the loaded save beside the solver, if any
  std::vector<std::string> header;           // save_header_lines' of kind strategies
  std::vector<double> gains;                 // per player; empty: not known
  bool full = false;                         // else trimmed when the tree has more than one street
  uint64_t subtree_threshold = SAVE_SUBTREE_THRESHOLD;
};

struct StrategiesSaveSummary {
  uint64_t bytes = 0;  // the size of the file
  bool trimmed = false;
  uint64_t cuts = 0;  // river and heads-up cut points of a trimmed save
  uint64_t ev_nodes = 0;
};

// Writes the save: a held save's EV tables and root EVs where they answer the same
// nodes, else the solver's; the header gets the iterations, gains, EVs and trim form.
IoResult<StrategiesSaveSummary> write_strategies_save(const std::string& path, const StrategiesSaveInput& in);

// The iteration count in a strategies save's header (0 when it has none), or Refused
// when its value is not a plain count or past the most any solve runs.
SaveResult<uint64_t> strategies_header_iterations(std::span<const std::string> header);

// A loaded strategies save: a solver with strategy sums and no regrets, the save's
// own values beside it, and the identity of its spot.
struct LoadedStrategies {
  std::shared_ptr<ThreeWaySolver> solver;
  std::shared_ptr<StrategiesOnlySave> save;
  SpecIdentity id;
};
// The save's tree rebuilt from the spot its header's spec lines assemble to, and its
// body read into it. Refusals: SpecHash when the spot's identity is not the one the
// header records; Refused with the tree builder's text; while the body is read,
// Refused for what it holds that the tree cannot and CorruptBody for what cannot be
// read; Refused when the header has no root EVs.
SaveResult<LoadedStrategies> read_strategies_save(std::span<const std::string> header, BodyReader& body,
                                                  const Spot& spot, const std::vector<Range>& ranges,
                                                  const BucketSettings& buckets, bool acc16, uint64_t iterations,
                                                  const ThreeWaySolverSettings& settings = {});

// The strict form of an iterations header value: an optional "+", then digits only.
std::optional<uint64_t> parse_iterations_word(std::string_view s);

}  // namespace kv::mw

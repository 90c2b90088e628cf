// Strategies saves: the average strategies of a three-way tree, with per-hand EVs at
// the nodes a later session answers from the file (the large subtrees near the root
// of a full save; the cut points and the kept nodes above them of a trimmed save).
// A loaded save becomes a solver with strategy sums and no regrets, beside a
// StrategiesOnlySave that keeps what the solver cannot recompute.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "multiway/solver/solver.h"
#include "multiway/trim.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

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

mw::Reply save_strategies(ThreeWaySession& session, const std::string& path, bool full);
mw::Reply load_strategies(ThreeWaySession& session, const std::string& path);

// The strict form of an iterations header value: an optional "+", then digits only.
std::optional<uint64_t> parse_iterations_word(std::string_view s);

}  // namespace kv::mw

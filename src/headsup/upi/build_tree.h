// Turning the session's inputs into a solver held in the tree slot. The verb
// build_tree and the loaders (which rebuild the tree of a save) share this routine.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/range.h"
#include "headsup/upi/session.h"

namespace kv {

// True when any white-space separated word of the arguments is exactly
// "allow_submin_raise"; other words are ignored.
bool has_submin_option(std::string_view args);

// The refusal of the first raise in the session's lines that is smaller than the
// minimum raise (the all-in cap is the effective stack in whole chips), or nothing.
std::optional<std::string> submin_raise_error(const HeadsUpSession& session);

// What a spot will hold in memory once solved, in bytes.
struct SpotMemory {
  uint64_t nodes = 0;
  uint64_t tree_bytes = 0;  // the line tree and the solver's per-node state
  uint64_t row_bytes = 0;   // accumulator rows of every decision node, with their slots
  uint64_t total() const { return tree_bytes + row_bytes; }
};

// The line tree and per-node solver state of a tree of `nodes` nodes, estimated
// before it is built (row bytes 0).
SpotMemory tree_memory_before_build(uint64_t nodes, bool rbp);
// The memory of a built solver: its tree and per-node state as held, and the rows
// its decision nodes will be given as a solve first visits them.
SpotMemory solver_memory(const DepthSolver& solver);

// The refusal of a spot whose memory exceeds what is available, or nothing:
// "build_tree: the spot needs about {} MiB ({} nodes, {} MiB of them accumulator
// rows) but {} MiB are available; use fewer betting lines or smaller ranges".
std::optional<std::string> memory_refusal(const SpotMemory& need, uint64_t available_bytes);

// Whether two hand lists share a deal: a hand of each that holds no card of the
// other's.
bool ranges_have_a_deal(const HandList& oop, const HandList& ip);

// Builds the line tree, both hand lists and the solver of the engine that
// KESTRIVANE_ENGINE selects, and installs it in the tree slot. With `truncate_at` the
// subtrees below that dealt street are left unbuilt. Drops lazily loaded turn blocks
// on every call. Refuses a spot without a deal ("the ranges have no deal in common
// (every combination shares a card)") and one whose tree and rows need more memory
// than the machine has available (memory_refusal; checked from the node count
// before the tree is built, and from the built solver before it is installed). On
// failure the slot keeps the tree it held.
std::expected<void, std::string> build_tree(HeadsUpSession& session, std::optional<uint64_t> truncate_at);

}  // namespace kv

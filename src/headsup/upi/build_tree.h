// Turning the session's inputs into a solver held in the tree slot. The verb
// build_tree and the loaders (which rebuild the tree of a save) share this routine.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "headsup/upi/session.h"

namespace kv {

// True when any white-space separated word of the arguments is exactly
// "allow_submin_raise"; other words are ignored.
bool has_submin_option(std::string_view args);

// The refusal of the first raise in the session's lines that is smaller than the
// minimum raise (the all-in cap is the effective stack in whole chips), or nothing.
std::optional<std::string> submin_raise_error(const HeadsUpSession& session);

// Builds the line tree, both hand lists and the solver of the engine that
// KESTRIVANE_ENGINE selects, and installs it in the tree slot. With `truncate_at` the
// subtrees below that dealt street are left unbuilt. Drops lazily loaded turn blocks
// on every call. On failure the slot keeps the tree it held.
std::expected<void, std::string> build_tree(HeadsUpSession& session, std::optional<uint64_t> truncate_at);

}  // namespace kv

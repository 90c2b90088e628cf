// Saving and loading trees.
#pragma once
#include <expected>
#include <string>

#include "headsup/save/save_writer.h"
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_dump_tree);
KV_VERB(verb_load_tree);

// Writes the tree in the slot with the inputs it was built from. Refusals: "dump_tree
// needs the depth engine (unset KESTRIVANE_ENGINE)", "no tree to dump: call
// build_tree first"; otherwise the save writer's error text, unadorned.
std::expected<void, std::string> write_tree_save(const HeadsUpSession& session, const std::string& path,
                                                 const DumpOptions& options);

// The options dump_tree finds in the text after the path (each word as text anywhere).
DumpOptions dump_options_from(std::string_view rest);

}  // namespace kv

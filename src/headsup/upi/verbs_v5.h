// Version-5 flop files on the line protocol: the v5 form of dump_tree, loading a flop
// file whole or with lazily loaded turn blocks, load_turn and show_turn_block.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_load_turn);
KV_VERB(verb_show_turn_block);

// dump_tree <path> v5 no_rivers: the session's depth tree as a flop file.
std::expected<void, std::string> write_v5_tree_file(HeadsUpSession& session, const std::string& path);

// Whether the file at the path begins like a version-5 save (magic and version 5).
bool is_v5_file(const std::string& path);

// load_tree <path> of a flop file: read whole, setup installed, tree rebuilt, every
// block installed, clock restored.
std::expected<void, std::string> load_v5_tree_file(HeadsUpSession& session, const std::string& path);

// load_tree <path> lazy_turns: header, index and flop block only; the tree is built
// with its rivers unbuilt and turn blocks come in with load_turn.
std::expected<void, std::string> load_tree_lazy_turns(HeadsUpSession& session, const std::string& path);

// load_tree <path> onto <board> of a flop file: the whole file is read as a load reads
// it, the board checked against its board and the tree built with its lines on the
// board; a flop file is a trimmed save, so the transplant is then refused. Always an
// error text; the session is left as it was.
std::expected<void, std::string> load_v5_onto(HeadsUpSession& session, const std::string& path,
                                              std::string_view board_text);

}  // namespace kv

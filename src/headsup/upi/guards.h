// Guards that run before every verb while a tree is only partly in memory.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "headsup/upi/session.h"

namespace kv {

// Nothing, or the error text that refuses the verb before its handler runs.
std::expected<void, std::string> run_tree_guards(HeadsUpSession& session, std::string_view verb, std::string_view args);

}  // namespace kv

// Guards for partly loaded trees. No tree can be partly loaded yet: flop files with
// lazily loaded turn blocks and lazily built streets arrive with the loaders, and
// with them the turn-block guard and the unbuilt-subtree guard replace this body.
#include "headsup/upi/guards.h"

#include "common/fatal.h"

namespace kv {

std::expected<void, std::string> run_tree_guards(HeadsUpSession& session, std::string_view verb,
                                                 std::string_view args) {
  (void)verb;
  (void)args;
  // Only load_tree lazy_turns sets this, and that load is not wired yet.
  if (session.lazy_turns) internal_error("run_tree_guards: lazily loaded turn blocks are not wired");
  return {};
}

}  // namespace kv

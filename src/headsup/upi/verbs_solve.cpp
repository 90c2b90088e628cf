// Timed solve verb. The iteration engine is not wired in yet.
#include <cstdlib>

#include "common/text.h"
#include "headsup/upi/verbs_solve.h"

namespace kv {

// go: runs the solve; until the engine lands it refuses. A finish plan (stored or from
// KESTRIVANE_FINISH) is looked at before the tree, as the full verb does.
KV_VERB(verb_go) {
  const char* env = std::getenv("KESTRIVANE_FINISH");
  const std::string_view plan = env ? trim_ws(env) : std::string_view{};
  if (session.finish_plan || (!plan.empty() && plan != "off")) {
    return std::unexpected(std::string("go is not available yet"));
  }
  if (session.tree.empty()) return std::unexpected(std::string("no tree"));
  return std::unexpected(std::string("go is not available yet"));
}

}  // namespace kv

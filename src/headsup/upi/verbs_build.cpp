// The verb build_tree.
#include "headsup/upi/verbs_build.h"

#include <optional>
#include <string>
#include <utility>

#include "headsup/upi/build_tree.h"

namespace kv {

// build_tree [allow_submin_raise]: builds the solver from the session's inputs.
KV_VERB(verb_build_tree) {
  if (!session.allow_submin_raise && !has_submin_option(args)) {
    if (std::optional<std::string> refused = submin_raise_error(session)) return std::unexpected(std::move(*refused));
  }
  if (auto built = build_tree(session, std::nullopt); !built) return std::unexpected(std::move(built.error()));
  return ok_reply(verb);
}

}  // namespace kv

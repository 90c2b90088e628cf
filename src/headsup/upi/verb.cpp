// The answers shared by verb handlers whose work this build lacks.
#include "headsup/upi/verb.h"

namespace kv {

std::unexpected<std::string> verb_not_available(std::string_view verb) {
  return std::unexpected(std::string(verb) + " is not available yet");
}

Reply verb_needs_tree(const HeadsUpSession& session, std::string_view verb) {
  if (session.tree.empty()) return std::unexpected(std::string("no tree"));
  return verb_not_available(verb);
}

}  // namespace kv

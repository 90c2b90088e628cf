// The answers shared by verb handlers whose work this build lacks.
#include "headsup/upi/verb.h"

namespace kv {

std::unexpected<std::string> verb_not_available(std::string_view verb) {
  return std::unexpected(std::string(verb) + " is not available yet");
}

namespace {

// What a verb that works on the depth engine's state answers when the slot holds the
// street engine, which has no locks, masks, boundary values, re-solves or exports.
std::string_view street_refusal(std::string_view verb) {
  if (verb == "lock_node" || verb == "unlock_node" || verb == "set_strategy")
    return "node locking needs the depth engine";
  if (verb == "disable_action") return "disable_action needs the depth engine";
  if (verb == "enable_actions") return "enable_actions needs the depth engine";
  if (verb == "set_boundary_ev") return "set_boundary_ev needs the depth engine";
  if (verb == "resolve_subtree") return "resolve_subtree needs the depth engine";
  return "this verb needs the depth engine";
}

}  // namespace

Reply verb_needs_tree(const HeadsUpSession& session, std::string_view verb) {
  if (session.tree.empty()) return std::unexpected(std::string("no tree"));
  if (session.tree.holds_street()) return std::unexpected(std::string(street_refusal(verb)));
  return verb_not_available(verb);
}

}  // namespace kv

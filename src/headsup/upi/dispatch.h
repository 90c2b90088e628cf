// The verb table of the heads-up line protocol.
#pragma once
#include <span>
#include <string_view>

#include "headsup/upi/verb.h"

namespace kv {

struct VerbEntry {
  std::string_view name;
  VerbHandler handler;
};

// Every verb of the protocol with its handler (56 entries).
std::span<const VerbEntry> verb_table();
// The handler of a verb, exact and case-sensitive; nullptr for an unknown verb.
VerbHandler find_verb(std::string_view verb);

// Runs the guards for partly loaded trees, then the verb's handler. A verb that is not
// in the table answers "{} ok!" with the verb as typed and does nothing else.
Reply dispatch_verb(HeadsUpSession& session, std::string_view verb, std::string_view args);

}  // namespace kv

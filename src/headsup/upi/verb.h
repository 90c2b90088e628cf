// The shape of a verb handler of the heads-up line protocol.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "common/verb_table.h"
#include "headsup/upi/session.h"

namespace kv {

// Called with the session, the verb as typed (matched exactly against the table, so
// it is also the name in "{} ok!") and the argument text, trimmed, possibly empty.
using VerbHandler = VerbTableEntry<HeadsUpSession>::Handler;

// Declares or defines one handler (a handler may ignore any of its parameters).
#define KV_VERB(name)                                                                          \
  Reply name([[maybe_unused]] HeadsUpSession& session, [[maybe_unused]] std::string_view verb, \
             [[maybe_unused]] std::string_view args)

}  // namespace kv

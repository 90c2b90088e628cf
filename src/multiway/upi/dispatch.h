// The verb table of the three-way line protocol.
#pragma once
#include <string_view>

#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// Runs the handler whose name equals the verb byte for byte, with the rest of the
// line; any other verb gives "unknown command {verb}".
Reply dispatch_three_way_verb(ThreeWaySession& session, std::string_view verb, std::string_view rest);

}  // namespace kv::mw

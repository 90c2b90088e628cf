// The timed and the stepped solve.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_go);

// Forms the report a stepped go left waiting for its measurement, if any: the
// dispatcher calls it before every verb that reads the report or may change the
// solver.
void settle_solve_report(HeadsUpSession& session);

// The kept report of the last go, settled first.
const std::vector<std::string>& kept_solve_report(HeadsUpSession& session);

}  // namespace kv

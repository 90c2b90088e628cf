// The finish-plan verbs: storing the plan that go runs after a solve, and running a
// plan on the tree now.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_finish);
KV_VERB(verb_set_finish);

}  // namespace kv

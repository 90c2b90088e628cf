// The timed solve and the finish plans.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_go);
KV_VERB(verb_finish);
KV_VERB(verb_set_finish);

}  // namespace kv

// The timed and the stepped solve.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_go);

}  // namespace kv

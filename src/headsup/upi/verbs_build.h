// Building the tree from the session's inputs.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_build_tree);

}  // namespace kv

// The re-solve verb: resolve_subtree re-solves the subtree below one node.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_resolve_subtree);

}  // namespace kv

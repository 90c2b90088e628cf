// Saving and loading trees.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_dump_tree);
KV_VERB(verb_load_tree);

}  // namespace kv

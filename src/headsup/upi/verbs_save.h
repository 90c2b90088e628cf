// Saving and loading trees, lazily loaded turn blocks.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_dump_tree);
KV_VERB(verb_load_tree);
KV_VERB(verb_load_turn);
KV_VERB(verb_show_turn_block);

}  // namespace kv

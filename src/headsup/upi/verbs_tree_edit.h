// The verbs that change or report on the tree held in the slot.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_set_strategy);
KV_VERB(verb_lock_node);
KV_VERB(verb_unlock_node);
KV_VERB(verb_disable_action);
KV_VERB(verb_enable_actions);
KV_VERB(verb_set_boundary_ev);
KV_VERB(verb_tree_stats);
KV_VERB(verb_free_tree);
KV_VERB(verb_is_tree_present);

}  // namespace kv

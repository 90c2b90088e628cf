// The verbs that read nodes and results out of the tree.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_show_node);
KV_VERB(verb_show_children);
KV_VERB(verb_show_strategy);
KV_VERB(verb_show_range);
KV_VERB(verb_show_range_exact);
KV_VERB(verb_calc_ev);
KV_VERB(verb_calc_ev_exact);
KV_VERB(verb_calc_br);
KV_VERB(verb_calc_never_br);
KV_VERB(verb_calc_action_ev);
KV_VERB(verb_calc_equity);
KV_VERB(verb_calc_results);
KV_VERB(verb_wait_for_solver);

}  // namespace kv

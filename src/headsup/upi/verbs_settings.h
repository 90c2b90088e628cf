// The settings verbs and the verbs that only answer.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_set_accuracy);
KV_VERB(verb_set_rbp);
KV_VERB(verb_set_isomorphism);
KV_VERB(verb_set_dump_ev);
KV_VERB(verb_set_end_string);
KV_VERB(verb_set_progress);
KV_VERB(verb_set_checkpoint);
KV_VERB(verb_set_dcfr_schedule);
KV_VERB(verb_show_dcfr_schedule);
KV_VERB(verb_set_cap);
KV_VERB(verb_visits_report);
KV_VERB(verb_sparsity_report);
KV_VERB(verb_is_ready);
KV_VERB(verb_exit);  // exit and quit

}  // namespace kv

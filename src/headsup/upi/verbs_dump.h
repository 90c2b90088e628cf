// The text exports of the tree's lines and aggregates.
#pragma once
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_dump_lines);
KV_VERB(verb_dump_aggregates);

}  // namespace kv

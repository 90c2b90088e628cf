// The two tree verbs that need no engine: dropping the tree and asking for it.
#include "headsup/upi/verbs_tree_edit.h"

namespace kv {

// free_tree: empties the tree slot and drops lazily loaded turn blocks; never fails.
KV_VERB(verb_free_tree) {
  session.tree.clear();
  session.lazy_turns.reset();
  return ok_reply(verb);
}

// is_tree_present: "true" when the slot holds a solver of either engine, else "false".
KV_VERB(verb_is_tree_present) {
  return Lines{session.tree.empty() ? "false" : "true"};
}

}  // namespace kv

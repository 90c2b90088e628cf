// Plain answers and the verbs that inspect the settings, the process or a file.
#include "common/numtext.h"
#include "common/platform.h"
#include "common/text.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

// exit: answered; ending the program is the line loop's business.
KV_MW_VERB(verb_exit) { return ok(); }

// is_ready: answered at once (every earlier line has finished).
KV_MW_VERB(verb_is_ready) { return ok(); }

// save_info <path>: the kind and header lines of a three-way save.
KV_MW_VERB(verb_save_info) {
  if (rest.empty()) return fail("save_info <path>");
  return not_available(verb);
}

// show_memory: the process's working set and its peak.
KV_MW_VERB(verb_show_memory) {
  const auto mem = platform::process_memory();
  if (!mem) return fail("this platform does not report process memory");
  return Lines{"working_set_bytes " + fmt_u64(mem->working_set_bytes),
               "peak_working_set_bytes " + fmt_u64(mem->peak_working_set_bytes)};
}

// save_checkpoint <path>: a resumable checkpoint of the held solver.
KV_MW_VERB(verb_save_checkpoint) {
  if (rest.empty()) return fail("save_checkpoint <path>");
  if (session.strategies_only) return fail("a strategies-only save has no regrets to checkpoint");
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  return not_available(verb);
}

}  // namespace kv::mw

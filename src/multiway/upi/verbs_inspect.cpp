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

// show_memory: the process's working set and its peak.
KV_MW_VERB(verb_show_memory) {
  const auto mem = platform::process_memory();
  if (!mem) return fail("this platform does not report process memory");
  return Lines{"working_set_bytes " + fmt_u64(mem->working_set_bytes),
               "peak_working_set_bytes " + fmt_u64(mem->peak_working_set_bytes)};
}

}  // namespace kv::mw

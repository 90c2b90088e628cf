// Plain answers and the verbs that inspect the settings, the process or a file.
#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/text.h"
#include "multiway/size_check.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

// exit: answered; ending the program is the line loop's business.
KV_MW_VERB(verb_exit) { return ok(); }

// is_ready: answered at once (every earlier line has finished).
KV_MW_VERB(verb_is_ready) { return ok(); }

// count_tree [threads N] [detail]: node counts and the memory estimate of the
// current settings, without building.
KV_MW_VERB(verb_count_tree) {
  const std::vector<std::string_view> words = split_ws(rest);
  bool detail = false;
  uint64_t threads = session.pool ? session.pool->threads() : pool::default_thread_count();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "detail") {
      detail = true;
    } else if (words[i] == "threads") {
      const auto n = i + 1 < words.size() ? parse_count(words[i + 1]) : std::nullopt;
      if (!n || *n == 0) return fail("count_tree threads <n>");
      threads = *n;
      ++i;
    } else {
      return fail("count_tree [threads N] [detail]: unknown " + std::string(words[i]));
    }
  }
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  auto nodes = check_tree_size(spot->spot, NO_NODE_LIMIT);
  if (!nodes) return fail(nodes.error());
  (void)detail;
  (void)threads;
  return not_available(verb);
}

// dump_betting <path>: the betting tree of the current settings as JSON lines.
KV_MW_VERB(verb_dump_betting) {
  if (rest.empty()) return fail("dump_betting <path>");
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  return not_available(verb);
}

// spec_hash: the identity digest of the current settings and its suit map.
KV_MW_VERB(verb_spec_hash) {
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  return not_available(verb);
}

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

// show_digest: a digest of the held solver's accumulators and its iteration count.
KV_MW_VERB(verb_show_digest) {
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  return not_available(verb);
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

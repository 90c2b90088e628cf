// The verbs of the three-way files: strategies saves, checkpoints and save_info.
#include "common/numtext.h"
#include "common/platform.h"
#include "multiway/save/checkpoint.h"
#include "multiway/save/container.h"
#include "multiway/save/strategies.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

// save_strategies <path> [full]: a strategies save of the held solver (trimmed unless
// the rest ends with " full"; see save_strategies_args).
KV_MW_VERB(verb_save_strategies) {
  const SaveStrategiesArgs args = save_strategies_args(rest);
  return save_strategies(session, args.path, args.full);
}

// load_strategies <path>: replaces the tree with a loaded strategies save.
KV_MW_VERB(verb_load_strategies) { return load_strategies(session, std::string(rest)); }

// load_checkpoint <path>: replaces the tree with a checkpoint that go continues.
KV_MW_VERB(verb_load_checkpoint) { return load_checkpoint(session, std::string(rest)); }

// save_checkpoint <path>: a resumable checkpoint of the held solver.
KV_MW_VERB(verb_save_checkpoint) {
  if (rest.empty()) return fail("save_checkpoint <path>");
  auto header = checkpoint_header_lines(session);
  if (!header) return fail(header.error());
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const std::string path(rest);
  const double start = platform::monotonic_seconds();
  auto size = write_checkpoint(path, *header, **solver);
  if (!size) return fail(path + ": " + size.error().text);
  return Lines{"saved checkpoint " + path + ": " + fmt_u64(*size) + " bytes at iteration " +
               fmt_u64((*solver)->iteration()) + ", " + fmt_fixed(platform::monotonic_seconds() - start, 1) + " s"};
}

// save_info <path>: the kind and header lines of a three-way save; the body is not read.
KV_MW_VERB(verb_save_info) {
  if (rest.empty()) return fail("save_info <path>");
  const std::string path(rest);
  auto opened = open_3way_save(path);
  if (!opened) return fail(path + ": " + opened.error().text);
  Lines out{std::string("file_kind ") + save_kind_text(opened->kind)};
  // Header text comes from a file: control characters never reach the protocol.
  for (const std::string& line : opened->lines) {
    std::string clean;
    push_sanitized(line, line.size(), clean);
    out.push_back(std::move(clean));
  }
  return out;
}

}  // namespace kv::mw

// The re-solve verb. The checks run in a fixed order: the usage, the path, the step
// count, the finish plan in force, the engine; then the re-solve itself and, when the
// plan in force purifies, purification below the re-solved node.
#include "headsup/upi/verbs_resolve.h"

#include <string>
#include <utility>

#include "common/parse.h"
#include "common/text.h"
#include "headsup/analysis/finish.h"
#include "headsup/analysis/resolve.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/node_paths.h"
#include "headsup/upi/finish_plan.h"
#include "headsup/upi/node_path.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// resolve_subtree <node> <steps>: re-solves the subtree below a node with fresh
// iterations; with a purifying plan in force, purifies below it afterwards.
KV_VERB(verb_resolve_subtree) {
  const FirstSplit parts = split_first_ws(args);
  if (!parts.has_rest) return fail("resolve_subtree <node> <steps>");
  auto node = resolve_node_path(session, parts.head);
  if (!node) return fail(std::move(node.error()));
  auto steps = parse_u64(trim_ws(parts.rest));
  if (!steps) return fail("resolve_subtree steps: " + steps.error());
  auto plan = session_finish_plan(session);
  if (!plan) return fail(std::move(plan.error()));
  DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail("resolve_subtree needs the depth engine");
  if (auto done = resolve_subtree(*s, *node, *steps); !done) return fail(std::move(done.error()));
  if (*plan && (*plan)->purify > 0.0) {
    auto rep = representative_node(*s, *node);
    if (!rep) return fail(std::move(rep.error()));
    FinishPlan purify_only{(*plan)->purify, 0.0, 0.0, 0, 0.0, false, FinishAlt::br};
    if (auto summary = finish(*s, purify_only, true, rep->node); !summary) return fail(std::move(summary.error()));
  }
  return ok_reply(verb);
}

}  // namespace kv

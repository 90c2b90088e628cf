// The finish-plan verbs: set_finish stores the plan that go runs after a solve, and
// finish runs a plan on the tree now.
#include "headsup/upi/verbs_finish.h"

#include <memory>
#include <utility>

#include "common/text.h"
#include "headsup/analysis/finish.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/upi/finish_plan.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// set_finish <plan>|off: stores the finish plan; "off" stores the all-zero plan so that
// KESTRIVANE_FINISH is no longer consulted. A refused plan text leaves the stored plan.
KV_VERB(verb_set_finish) {
  FinishPlan plan;
  if (trim_ws(args) == "off") {
    plan = FinishPlan{0.0, 0.0, 0.0, 0, 0.0, false, FinishAlt::br};
  } else {
    auto parsed = parse_finish_plan(args);
    if (!parsed) return fail(std::move(parsed.error()));
    plan = *parsed;
  }
  session.finish_plan = std::make_shared<FinishPlan>(plan);
  return ok_reply(verb);
}

// finish [<plan>]: runs the given plan (used as it is, not stored), or the plan in
// force, on the whole tree. A bad plan text is reported before an empty slot.
KV_VERB(verb_finish) {
  FinishPlan plan;
  if (!args.empty()) {
    auto parsed = parse_finish_plan(args);
    if (!parsed) return fail(std::move(parsed.error()));
    plan = *parsed;
  } else {
    auto in_force = session_finish_plan(session);
    if (!in_force) return fail(std::move(in_force.error()));
    if (!*in_force) return fail("finish: no plan (set_finish or give one)");
    plan = **in_force;
  }
  if (session.tree.empty()) return fail("no tree");
  if (session.tree.holds_street()) return fail("finish needs the depth engine");
  auto summary = finish(*session.tree.depth(), plan, false, 0);
  if (!summary) return fail(std::move(summary.error()));
  return Lines{"finish ok! " + *summary};
}

std::expected<std::optional<std::string>, std::string> run_finish_pass(const TreeSlot& slot,
                                                                       const std::optional<FinishPlan>& plan) {
  if (!plan) return std::optional<std::string>();
  DepthSolver* s = slot.depth();
  if (s == nullptr) return fail("set_finish needs the depth engine");
  auto summary = finish(*s, *plan, false, 0);
  if (!summary) return fail(std::move(summary.error()));
  return std::optional<std::string>("finish: " + *summary);
}

}  // namespace kv

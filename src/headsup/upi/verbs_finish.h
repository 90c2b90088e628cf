// The finish-plan verbs: storing the plan that go runs after a solve, and running a
// plan on the tree now; and the finish pass that go runs when it stops.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "headsup/upi/finish_plan.h"
#include "headsup/upi/verb.h"

namespace kv {

KV_VERB(verb_finish);
KV_VERB(verb_set_finish);

// The finish pass of a solve on the tree of the slot (callers have refused an empty
// slot): with a plan, finish on the whole tree and the line "finish: {summary}"; with
// none, no line. The street engine refuses a plan with "set_finish needs the depth
// engine".
std::expected<std::optional<std::string>, std::string> run_finish_pass(const TreeSlot& slot,
                                                                       const std::optional<FinishPlan>& plan);

}  // namespace kv

// Finish plans: what the finish step after a solve does (cut re-solves and
// purification), read from their text form, and the choice of the plan in force for a
// session (the stored one, else KESTRIVANE_FINISH, else none).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "headsup/analysis/finish.h"
#include "headsup/upi/session.h"

namespace kv {

// Reads the text form: comma-separated key=value items (each trimmed, empty ones
// skipped; key and value are not trimmed further). The empty text is the default plan.
// The first failing item's error text, or the purify range check after the last item.
std::expected<FinishPlan, std::string> parse_finish_plan(std::string_view text);

// True when the plan counts as none: purify, rivers and turns all exactly 0 (NaN is not 0).
bool plan_is_none(const FinishPlan& plan);

// The plan in force: the stored one, else KESTRIVANE_FINISH read now (unset, not UTF-8,
// blank or "off" after trimming: none; else the whole value parsed, an error failing
// with "KESTRIVANE_FINISH: {}"); a plan that counts as none gives none.
std::expected<std::optional<FinishPlan>, std::string> session_finish_plan(const HeadsUpSession& session);

}  // namespace kv

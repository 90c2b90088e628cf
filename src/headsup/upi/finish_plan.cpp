/*
 * Parses finish plans from comma-separated key=value text and picks the plan in force for a
 * session. parse_finish_plan cuts the text at commas and hands each trimmed item to apply_item.
 * apply_item maps alt to an enum and passes every other known key through plan_number. The purify
 * range is checked once, after all items are applied, and a key that appears again overwrites its
 * earlier value. session_finish_plan prefers the stored plan, falls back to the environment value,
 * and gives none when plan_is_none holds.
 */
#include "headsup/upi/finish_plan.h"

#include <utility>

#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The number of a numeric key, or "finish {key}: {parser's message}".
std::expected<double, std::string> plan_number(std::string_view key, std::string_view value) {
  auto number = parse_f64(value);
  if (!number) return fail("finish " + std::string(key) + ": " + number.error());
  return *number;
}

// Applies one key=value item to the plan; the item's error text otherwise.
std::expected<void, std::string> apply_item(FinishPlan& plan, std::string_view key, std::string_view value) {
  if (key == "alt") {
    if (value == "br")
      plan.alt = FinishAlt::br;
    else if (value == "cfv")
      plan.alt = FinishAlt::cfv;
    else
      return fail("finish alt: br or cfv, got " + std::string(value));
    return {};
  }
  // A null field marks steps and closed, which need converting instead of a plain store. Unknown
  // keys are rejected before any number is parsed, so "foo=x" reports the key, not the value.
  double* field = nullptr;
  if (key == "safe")
    field = &plan.safe;
  else if (key == "turns")
    field = &plan.turns;
  else if (key == "rivers")
    field = &plan.rivers;
  else if (key == "purify")
    field = &plan.purify;
  else if (key != "steps" && key != "closed")
    return fail("finish: unknown key " + std::string(key));

  // Every key except alt must parse as a number, closed included.
  auto number = plan_number(key, value);
  if (!number) return fail(std::move(number.error()));
  if (field != nullptr)
    *field = *number;
  else if (key == "steps")
    plan.steps = saturating_u64(*number);  // drops the fraction; NaN and negatives give 0
  else
    plan.closed = *number != 0.0;  // NaN counts as on
  return {};
}

}  // namespace

std::expected<FinishPlan, std::string> parse_finish_plan(std::string_view text) {
  FinishPlan plan;
  std::size_t start = 0;
  for (;;) {
    // For "safe=1,, turns=2" the items are "safe=1", an empty item that is skipped, and "turns=2".
    // A trailing comma also gives an empty last item that is skipped.
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        trim_ws(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return fail("finish: expected key=value, got " + std::string(item));
      // The key is the text before the first '=' and the value is everything after it, so "a=b=c"
      // gives the value "b=c".
      if (auto applied = apply_item(plan, item.substr(0, eq), item.substr(eq + 1)); !applied)
        return fail(std::move(applied.error()));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Written so that NaN fails too.
  if (!(plan.purify >= 0.0 && plan.purify < 0.5)) return fail("finish purify: a frequency in [0, 0.5)");
  return plan;
}

bool plan_is_none(const FinishPlan& plan) { return plan.purify == 0.0 && plan.rivers == 0.0 && plan.turns == 0.0; }

std::expected<std::optional<FinishPlan>, std::string> session_finish_plan(const HeadsUpSession& session) {
  FinishPlan plan;
  if (session.finish_plan) {
    plan = *session.finish_plan;
  } else {
    // Read afresh at every call: the plan in force follows the process environment.
    const std::optional<std::string> raw = platform::environment_value("KESTRIVANE_FINISH");
    if (!raw) return std::optional<FinishPlan>();
    const std::string_view value(*raw);
    // The trimmed text is used only to test for blank or "off". The parser gets the whole value
    // and trims each item itself.
    if (!is_valid_utf8(value)) return std::optional<FinishPlan>();
    const std::string_view trimmed = trim_ws(value);
    if (trimmed.empty() || trimmed == "off") return std::optional<FinishPlan>();
    auto parsed = parse_finish_plan(value);
    if (!parsed) return fail("KESTRIVANE_FINISH: " + parsed.error());
    plan = *parsed;
  }
  // A stored plan can also count as none, in which case this returns none just as an unset
  // variable does.
  if (plan_is_none(plan)) return std::optional<FinishPlan>();
  return std::optional<FinishPlan>(plan);
}

}  // namespace kv

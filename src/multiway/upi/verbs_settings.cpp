// The solve and protocol setting verbs: sampling, worker pool, stop rules,
// checkpoints, the DCFR schedule, the end string.
#include <cmath>
#include <exception>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/text.h"
#include "multiway/solver/schedule.h"
#include "multiway/upi/solver_hooks.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

namespace {

// A private pool larger than this only adds threads that wait for a core.
constexpr uint64_t THREADS_PER_LOGICAL_PROCESSOR = 4;

}  // namespace

// set_sampling off | [turn K] [river K] [seed S]: cards dealt per turn and river deal;
// reaches a held solver at once.
KV_MW_VERB(verb_set_sampling) {
  const std::vector<std::string_view> words = split_ws(rest);
  std::optional<uint64_t> turn = session.sampling_turn;
  std::optional<uint64_t> river = session.sampling_river;
  uint64_t seed = session.sampling_seed;
  if (words.size() == 1 && words[0] == "off") {
    turn.reset();
    river.reset();
  } else if (!words.empty() && words.size() % 2 == 0) {
    for (std::size_t i = 0; i < words.size(); i += 2) {
      const std::string_view key = words[i];
      const std::string_view value = words[i + 1];
      if (key == "turn" || key == "river") {
        auto n = parse_card_count(value);
        if (!n) return fail(n.error());
        (key == "turn" ? turn : river) = *n;
      } else if (key == "seed") {
        const auto s = parse_count(value);
        if (!s) return fail("seed " + std::string(value) + ": an integer");
        seed = *s;
      } else {
        return fail("set_sampling: unknown key " + std::string(key));
      }
    }
  } else {
    return fail("set_sampling off | set_sampling [turn K] [river K] [seed S]");
  }
  session.sampling_turn = turn;
  session.sampling_river = river;
  session.sampling_seed = seed;
  if (session.solver) solver_set_sampling(*session.solver, turn, river, seed);
  return ok();
}

// set_threads <n>: later verbs run in a private pool of n threads (0: the default pool).
KV_MW_VERB(verb_set_threads) {
  const auto n = parse_count(rest);
  if (!n) return fail("set_threads <n> (0 = the default pool)");
  if (*n == 0) {
    session.pool.reset();
    return ok();
  }
  const uint64_t logical = platform::logical_processor_count();
  const uint64_t bound = THREADS_PER_LOGICAL_PROCESSOR * logical;
  if (*n > bound) {
    return fail("set_threads " + fmt_u64(*n) + ": at most " + fmt_u64(bound) + " threads (" +
                fmt_u64(THREADS_PER_LOGICAL_PROCESSOR) + " per logical processor, " + fmt_u64(logical) +
                " logical processors)");
  }
  try {
    session.pool = std::make_shared<pool::PrivatePool>(static_cast<uint32_t>(*n));
  } catch (const std::exception& e) {
    return fail(std::string("set_threads: ") + e.what());
  }
  return ok();
}

// set_gain_target <pct>: go stops once the worst player's gain is below it.
KV_MW_VERB(verb_set_gain_target) {
  const auto v = parse_number(rest);
  if (!v) return fail("set_gain_target <worst player's gain, % of the pot>");
  // Any finite target above 0, however small: one below every gain the checks can
  // measure only lets go run on to its time or step limit.
  if (!(std::isfinite(*v) && *v > 0.0)) return fail("the gain target must be > 0 (% of the pot)");
  session.gain_target = *v;
  return ok();
}

// set_time_limit <seconds>: the time a go without seconds may run.
KV_MW_VERB(verb_set_time_limit) {
  const auto v = parse_number(rest);
  if (!v) return fail("set_time_limit <seconds>");
  // Positive infinity passes: the solve loop caps every deadline at 1e9 seconds.
  if (!(*v > 0.0)) return fail("the time limit must be > 0 seconds");
  session.time_limit = *v;
  return ok();
}

// set_max_steps <iterations>: the step limit of go.
KV_MW_VERB(verb_set_max_steps) {
  const auto n = parse_count(rest);
  if (!n) return fail("set_max_steps <iterations>");
  session.step_limit = *n;
  return ok();
}

// set_checkpoint <path> <every_secs> | off: periodic checkpoints during go.
KV_MW_VERB(verb_set_checkpoint) {
  const std::vector<std::string_view> words = split_ws(rest);
  if (words.size() == 1 && words[0] == "off") {
    session.checkpoint_path.reset();
    return ok();
  }
  if (words.size() == 2) {
    const auto secs = parse_number(words[1]);
    if (!secs || !std::isfinite(*secs) || *secs < 0.0)
      return fail("set_checkpoint <path> <every_secs>: seconds >= 0 (0 = after every pass)");
    session.checkpoint_path = std::string(words[0]);
    session.checkpoint_interval = *secs;
    session.last_checkpoint_time = platform::monotonic_seconds();
    return ok();
  }
  return fail("set_checkpoint <path> <every_secs> | set_checkpoint off");
}

// set_dcfr_schedule <schedule> | default: the schedule of later builds and of a held
// solver that can go on solving.
KV_MW_VERB(verb_set_dcfr_schedule) {
  if (rest.empty()) return fail("set_dcfr_schedule <alpha:beta:gamma[@last>alpha:beta:gamma...]> | default");
  DcfrSchedule schedule;
  if (rest == "default") {
    session.schedule_override.reset();
    auto env = three_way_schedule(platform::environment_value);
    if (!env) return fail(env.error());
    schedule = std::move(env->schedule);
  } else {
    auto parsed = parse_dcfr_schedule(rest);
    if (!parsed) return fail(parsed.error());
    schedule = std::move(*parsed);
    session.schedule_override = schedule;
  }
  if (session.solver && !session.strategies_only) solver_adopt_schedule(*session.solver, schedule);
  return Lines{"dcfr_schedule " + format_dcfr_schedule(schedule)};
}

// show_dcfr_schedule [<iteration>...]: the schedule in force and its weights.
KV_MW_VERB(verb_show_dcfr_schedule) {
  DcfrSchedule schedule;
  if (session.solver && !session.strategies_only) {
    schedule = solver_schedule(*session.solver);
  } else if (session.schedule_override) {
    schedule = *session.schedule_override;
  } else {
    auto env = three_way_schedule(platform::environment_value);
    if (!env) return fail(env.error());
    schedule = std::move(env->schedule);
  }
  std::vector<uint64_t> iterations;
  for (std::string_view w : split_ws(rest)) {
    auto t = parse_schedule_iteration(w);
    if (!t) return fail(t.error());
    iterations.push_back(*t);
  }
  Lines out{"dcfr_schedule " + format_dcfr_schedule(schedule)};
  for (uint64_t t : iterations) {
    const DcfrWeights w = dcfr_weights(schedule, t, WeightForm::Plain);
    out.push_back("t " + fmt_u64(t) + " pos " + fmt_f64(w.pos) + " neg " + fmt_f64(w.neg) + " strat " +
                  fmt_f64(w.strat));
  }
  return out;
}

// set_end_string [<text>]: a line written after every answered line.
KV_MW_VERB(verb_set_end_string) {
  session.end_string = std::string(rest);
  return ok();
}

// set_accuracy: the heads-up program's stop rule; refused with the three-way one.
KV_MW_VERB(verb_set_accuracy) {
  return fail(
      "kestrivane-mw does not take set_accuracy: the heads-up verb is CHIPS of exploitability, this engine's stop "
      "is the worst player's gain in % OF THE POT -- use set_gain_target <pct>");
}

}  // namespace kv::mw

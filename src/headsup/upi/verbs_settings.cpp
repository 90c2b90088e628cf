// The settings verbs: how the program solves rather than what it solves. A failing
// verb changes nothing.
#include "headsup/upi/verbs_settings.h"

#include <algorithm>
#include <cmath>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/schedule.h"
#include "common/text.h"
#include "headsup/upi/path_arg.h"
#include "headsup/upi/slot_engine.h"
#include "headsup/upi/solve_files.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr uint64_t MAX_SHOWN_ITERATION = 1'000'000;

}  // namespace

// set_accuracy <number>: the exploitability at which go stops.
KV_VERB(verb_set_accuracy) {
  auto v = parse_f64(args);
  if (!v) return fail(v.error());
  if (!std::isfinite(*v)) return fail(std::string(verb) + ": " + fmt_f64(*v) + " is not a finite target");
  // A negative target is kept: no exploitability reaches it, so go runs to its deadline,
  // a request or the iteration cap, as with a target of 0 on a spot that never gets there.
  session.accuracy = *v;
  return ok_reply(verb);
}

// set_rbp 0|1: regret-based pruning of the next depth-engine build.
KV_VERB(verb_set_rbp) {
  if (args != "0" && args != "1") return fail("set_rbp: bad flag " + std::string(args));
  session.rbp = args == "1";
  return ok_reply(verb);
}

// set_isomorphism [0|1] [0]: suit isomorphism of the next build and of dump_tree.
KV_VERB(verb_set_isomorphism) {
  const std::vector<std::string_view> words = split_ws(args);
  const std::string_view flag = words.size() > 0 ? words[0] : "0";
  const std::string_view turn_flag = words.size() > 1 ? words[1] : "0";
  if (turn_flag != "0") return fail("turn isomorphism not supported");
  if (flag != "0" && flag != "1") return fail("set_isomorphism: bad flag " + std::string(flag));
  session.isomorphism = flag == "1";
  return ok_reply(verb);
}

// set_dump_ev matchup|combo: the EV output of dump_aggregates.
KV_VERB(verb_set_dump_ev) {
  if (args == "combo") {
    session.dump_ev_combo = true;
  } else if (args == "matchup") {
    session.dump_ev_combo = false;
  } else {
    return fail("set_dump_ev: want matchup or combo, got '" + std::string(args) + "'");
  }
  return ok_reply(verb);
}

// set_end_string <text>: the line written after every reply from now on.
KV_VERB(verb_set_end_string) {
  session.end_string = std::string(args);
  return ok_reply(verb);
}

// set_progress <path>|off: the file go rewrites with its progress. The path is stored
// as given: go examines it when it writes there.
KV_VERB(verb_set_progress) {
  if (args == "off") {
    session.progress_path.reset();
    return ok_reply(verb);
  }
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  if (auto refused = check_solve_file_path(verb, path->path)) return fail(std::move(*refused));
  session.progress_path = std::move(path->path);
  return ok_reply(verb);
}

// set_checkpoint <path> [bf16] [zstd] [every <seconds>] | off: go's checkpoint file,
// stored as given and examined when go writes it.
KV_VERB(verb_set_checkpoint) {
  if (args == "off") {
    session.checkpoint_path.reset();
    session.checkpoint_every = 0.0;
    session.checkpoint_bf16 = false;
    session.checkpoint_zstd = false;
    return ok_reply(verb);
  }
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  if (auto refused = check_solve_file_path(verb, path->path)) return fail(std::move(*refused));
  double every = 0.0;
  bool bf16 = false;
  bool zstd = false;
  const std::vector<std::string_view> words = split_ws(path->rest);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "bf16") {
      bf16 = true;
    } else if (words[i] == "zstd") {
      zstd = true;
    } else if (words[i] == "every") {
      if (i + 1 >= words.size()) return fail("set_checkpoint: every <seconds>");
      auto seconds = parse_f64(words[++i]);
      if (!seconds) return fail("set_checkpoint: every <seconds>");
      // Any number is kept: only an interval above 0 makes interval checkpoints (0, a
      // negative number and NaN make none, and +inf is never due).
      every = *seconds;
    } else {
      return fail("set_checkpoint: unknown option '" + std::string(words[i]) + "'");
    }
  }
  session.checkpoint_path = std::move(path->path);
  session.checkpoint_every = every;
  session.checkpoint_bf16 = bf16;
  session.checkpoint_zstd = zstd;
  return ok_reply(verb);
}

// set_dcfr_schedule <schedule>|default: the schedule override, installed at once.
KV_VERB(verb_set_dcfr_schedule) {
  if (args == "default") {
    session.schedule_override.reset();
  } else {
    auto schedule = parse_dcfr_schedule(args);
    if (!schedule) return fail(schedule.error());
    session.schedule_override = std::move(*schedule);
  }
  const DcfrSchedule& in_force = session.schedule_override ? *session.schedule_override : default_schedule(session);
  if (!session.tree.empty()) install_schedule_in_slot(session.tree, in_force);
  return Lines{"set_dcfr_schedule ok! " + format_dcfr_schedule(in_force)};
}

// show_dcfr_schedule [<iteration>...]: the schedule in force and its weights.
KV_VERB(verb_show_dcfr_schedule) {
  std::vector<uint64_t> iterations;
  for (std::string_view word : split_ws(args)) {
    auto t = parse_u64(word);
    if (!t || *t < 1 || *t > MAX_SHOWN_ITERATION)
      return fail("show_dcfr_schedule: bad iteration '" + std::string(word) + "' (1 to 1000000)");
    iterations.push_back(*t);
  }
  DcfrSchedule shown;
  if (session.schedule_override) {
    shown = *session.schedule_override;
  } else if (auto held = slot_schedule(session.tree)) {
    shown = std::move(*held);
  } else {
    shown = default_schedule(session);
  }
  Lines out{"dcfr_schedule " + format_dcfr_schedule(shown)};
  if (!iterations.empty()) {
    for (uint64_t t : iterations) {
      const DcfrWeights w = dcfr_weights(shown, t, WeightForm::Guarded);
      out.push_back("t " + fmt_u64(t) + " pos " + fmt_f64(w.pos) + " neg " + fmt_f64(w.neg) + " strat " +
                    fmt_f64(w.strat));
    }
  }
  return out;
}

// set_cap: never implemented; always refuses.
KV_VERB(verb_set_cap) { return fail(std::string(verb) + " is not implemented"); }

// visits_report: kept for clients; answers ok and does nothing.
KV_VERB(verb_visits_report) { return ok_reply(verb); }

// sparsity_report: kept for clients; answers ok and does nothing.
KV_VERB(verb_sparsity_report) { return ok_reply(verb); }

// is_ready: answers at once; no work is ever pending between lines.
KV_VERB(verb_is_ready) { return ok_reply(verb); }

// exit, quit: answer "exit ok!"; the command loop decides from the whole line whether to end.
KV_VERB(verb_exit) { return Lines{"exit ok!"}; }

}  // namespace kv

// The verbs that run the three-way solver: build_tree's solver half, go, calc_results,
// and what the setting verbs reach in a held solver.
#include <bit>
#include <cmath>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"
#include "multiway/save/checkpoint.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "multiway/upi/solver_hooks.h"
#include "multiway/upi/spec_lines.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// Chips as the build summary prints them: the nearest integer when within 1e-9 of it,
// else two decimals.
std::string min_bet_text(double chips) {
  const double r = std::round(chips);
  if (std::fabs(chips - r) < 1e-9) {
    if (r >= 9.2233720368547758e18) return fmt_i64(INT64_MAX);
    if (r <= -9.2233720368547758e18) return fmt_i64(INT64_MIN);
    return fmt_i64(static_cast<long long>(r));
  }
  return fmt_fixed(chips, 2);
}

std::string value_text(double v) { return std::isfinite(v) ? fmt_fixed(v, 6) : "-"; }

std::array<std::optional<uint64_t>, 5> sampling_plan(std::optional<uint64_t> turn, std::optional<uint64_t> river) {
  return {std::nullopt, std::nullopt, std::nullopt, turn, river};
}

}  // namespace

void solver_set_sampling(ThreeWaySolver& solver, std::optional<uint64_t> turn, std::optional<uint64_t> river,
                         uint64_t seed) {
  apply_sampling(solver, sampling_plan(turn, river), seed);
}
void solver_adopt_schedule(ThreeWaySolver& solver, const DcfrSchedule& schedule) { adopt_schedule(solver, schedule); }
const DcfrSchedule& solver_schedule(const ThreeWaySolver& solver) { return solver.dcfr.schedule; }

// The solver half of build_tree: the tree, the solver, sampling and schedule, then
// the summary line.
Reply build_tree_solver(ThreeWaySession& session, const SessionSpot& spot) {
  ThreeWayTree tree = build_betting_tree(spot.spot, NO_NODE_LIMIT);
  uint64_t decision = 0, chance = 0, terminal = 0;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    switch (tree.nodes.kind(i)) {
      case ThreeWayNodeKind::Decision: ++decision; break;
      case ThreeWayNodeKind::Chance: ++chance; break;
      default: ++terminal; break;
    }
  }
  std::vector<Range> ranges(spot.ranges.begin(), spot.ranges.end());
  auto solver = std::make_shared<ThreeWaySolver>(build_three_way_solver(
      std::move(tree), ranges, ranges.size(), session.buckets,
      session.acc16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32, session.isomorphism));
  if (!(compatible_deal_weight(*solver) > 0.0)) return fail("the ranges have no deal in common (every combination shares a card)");
  solver_set_sampling(*solver, session.sampling_turn, session.sampling_river, session.sampling_seed);
  if (session.schedule_override) adopt_schedule(*solver, *session.schedule_override);
  const uint64_t bytes = solver_accumulator_bytes(*solver);
  const std::string iso = solver->symmetries ? iso_summary(*solver->symmetries, solver->tree) : std::string();
  session.solver = std::move(solver);
  if (auto c = commit_spec(session); !c) return fail(c.error());
  return Lines{"nodes: decision " + fmt_u64(decision) + " chance " + fmt_u64(chance) + " terminal " +
               fmt_u64(terminal) + "; accumulators " + fmt_fixed(static_cast<double>(bytes) / 1e6, 1) + " MB (" +
               (session.acc16 ? "16-bit" : "f32") + "); min bet " + min_bet_text(session.bb) +
               " chips (1bb); buckets " + buckets_text(session.buckets) + "; sampling " +
               sampling_text(session.sampling_turn, session.sampling_river, session.sampling_seed) + iso};
}

// go <N> steps runs N iterations; go [<secs> [seconds]] solves to the gain target.
KV_MW_VERB(verb_go) {
  if (session.strategies_only)
    return fail(
        "this session holds a strategies-only save: it has no regrets and cannot be solved further "
        "(load_checkpoint continues a build)");
  const std::vector<std::string_view> words = split_ws(rest);
  std::optional<std::string_view> seconds_word;
  if (words.size() >= 2) {
    if (words[1].size() >= 4 && words[1].starts_with("step")) {
      const auto n = parse_u64(words[0]);
      if (!n) return fail("go <N> steps");
      const double start = platform::monotonic_seconds();
      auto solver = require_tree(session);
      if (!solver) return fail(solver.error());
      auto plan = checkpoint_plan(session);
      if (!plan) return fail(plan.error());
      Lines checkpoints;
      if (*plan) {
        for (uint64_t i = 0; i < *n; ++i) {
          run_solver_iterations(**solver, 1);
          if (auto line = checkpoint_if_due(*plan, session.last_checkpoint_time, **solver)) checkpoints.push_back(*line);
        }
      } else {
        run_solver_iterations(**solver, *n);
      }
      Lines out{"solve time: " + fmt_fixed(platform::monotonic_seconds() - start, 3),
                "iterations: " + fmt_u64((*solver)->iteration())};
      append_checkpoint_report(checkpoints, out);
      return out;
    }
    if (!(words[1].size() >= 3 && words[1].starts_with("sec")))
      return fail("go <N> steps | go [<secs> [seconds]] (to the gain target)");
    seconds_word = words[0];
  } else if (words.size() == 1) {
    seconds_word = words[0];
  }
  if (seconds_word) {
    const auto secs = parse_f64(*seconds_word);
    if (!secs || !(*secs > 0.0)) return fail("go <secs>: a positive number of seconds");
  }
  if (!session.gain_target) return fail("go without a step count needs set_gain_target first");
  return not_available(verb);
}

// calc_results: every player's EV and best-response gain at the root, and the
// iteration count.
KV_MW_VERB(verb_calc_results) {
  if (session.strategies_only) return not_available(verb);
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const ThreeWaySolver& s = **solver;
  const std::vector<double> evs = player_root_evs(s);
  auto gains = std::make_shared<PlayerGains>(solver_root_gains(s));
  session.gains_cache = GainsCache{s.iteration(), gains};
  Lines out;
  for (std::size_t p = 0; p < evs.size(); ++p) out.push_back("EV P" + fmt_u64(p) + ": " + value_text(evs[p]));
  for (std::size_t p = 0; p < gains->gains.size(); ++p)
    out.push_back("BR gain P" + fmt_u64(p) + ": " + value_text(gains->gains[p]) + " % pot");
  out.push_back("iterations: " + fmt_u64(s.iteration()));
  return out;
}

// show_digest: a digest of the held solver's accumulators and its iteration count.
KV_MW_VERB(verb_show_digest) {
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  char hex[17];
  const uint64_t d = accumulator_digest(**solver);
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(d >> (60 - 4 * i)) & 0xF];
  hex[16] = 0;
  return Lines{"digest " + std::string(hex), "iterations: " + fmt_u64((*solver)->iteration())};
}

}  // namespace kv::mw

// The verbs that hold the three-way solver: build_tree's solver half, show_digest,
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
#include "multiway/upi/node_paths.h"
#include "multiway/upi/solver_hooks.h"
#include "multiway/upi/spec_lines.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// The first three slots stay empty; only slots 3 and 4 carry the turn and river card counts passed
// in.
std::array<std::optional<uint64_t>, 5> sampling_plan(std::optional<uint64_t> turn, std::optional<uint64_t> river) {
  return {std::nullopt, std::nullopt, std::nullopt, turn, river};
}

}  // namespace

// Used by set_sampling on a held solver and by build_tree_solver on a fresh one, so both reach the
// solver through the same sampling_plan layout.
void solver_set_sampling(ThreeWaySolver& solver, std::optional<uint64_t> turn, std::optional<uint64_t> river,
                         uint64_t seed) {
  apply_sampling(solver, sampling_plan(turn, river), seed);
}
void solver_adopt_schedule(ThreeWaySolver& solver, const DcfrSchedule& schedule) { adopt_schedule(solver, schedule); }
// Returns a reference into the solver, valid only while that solver is held.
const DcfrSchedule& solver_schedule(const ThreeWaySolver& solver) { return solver.dcfr.schedule; }

// The solver half of build_tree: the tree, the solver, sampling and schedule, then
// the summary line.
Reply build_tree_solver(ThreeWaySession& session, const SessionSpot& spot) {
  ThreeWayTree tree = build_betting_tree(spot.spot, NO_NODE_LIMIT);
  // Anything that is neither a decision nor a chance node is counted as terminal.
  uint64_t decision = 0, chance = 0, terminal = 0;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    switch (tree.nodes.kind(i)) {
      case ThreeWayNodeKind::Decision:
        ++decision;
        break;
      case ThreeWayNodeKind::Chance:
        ++chance;
        break;
      default:
        ++terminal;
        break;
    }
  }
  std::vector<Range> ranges(spot.ranges.begin(), spot.ranges.end());
  auto solver = std::make_shared<ThreeWaySolver>(
      build_three_way_solver(std::move(tree), ranges, ranges.size(), session.buckets,
                             session.acc16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32, session.isomorphism,
                             read_solver_settings(platform::environment_value)));
  // Refused before session.solver is replaced, so the previously held solver stays when no deal is
  // possible.
  if (!(compatible_deal_weight(*solver) > 0.0))
    return fail("the ranges have no deal in common (every combination shares a card)");
  // The session's sampling and any schedule override reach the new solver here; without an
  // override it keeps the schedule it was built with.
  solver_set_sampling(*solver, session.sampling_turn, session.sampling_river, session.sampling_seed);
  if (session.schedule_override) adopt_schedule(*solver, *session.schedule_override);
  // Read before the move below, which empties the local pointer.
  const uint64_t bytes = solver_accumulator_bytes(*solver);
  const std::string iso = solver->symmetries ? iso_summary(*solver->symmetries, solver->tree) : std::string();
  // The new solver is held before commit_spec runs, so a failing commit still leaves it in the
  // session.
  session.solver = std::move(solver);
  if (auto c = commit_spec(session); !c) return fail(c.error());
  // Accumulator bytes print in millions with one decimal, e.g. 12,345,678 bytes gives "12.3 MB".
  return Lines{"nodes: decision " + fmt_u64(decision) + " chance " + fmt_u64(chance) + " terminal " +
               fmt_u64(terminal) + "; accumulators " + fmt_fixed(static_cast<double>(bytes) / 1e6, 1) + " MB (" +
               (session.acc16 ? "16-bit" : "f32") + "); min bet " + chip_text(session.bb) + " chips (1bb); buckets " +
               buckets_text(session.buckets) + "; sampling " +
               sampling_text(session.sampling_turn, session.sampling_river, session.sampling_seed) + iso};
}

// show_digest: a digest of the held solver's accumulators and its iteration count.
KV_MW_VERB(verb_show_digest) {
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  char hex[17];
  const uint64_t d = accumulator_digest(**solver);
  // Most significant nibble first: i = 0 takes bits 60 to 63, so d = 0x1f prints as fifteen zeros
  // then "1f" after the loop.
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(d >> (60 - 4 * i)) & 0xF];
  hex[16] = 0;
  return Lines{"digest " + std::string(hex), "iterations: " + fmt_u64((*solver)->iteration())};
}

}  // namespace kv::mw

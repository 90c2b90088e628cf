/*
 * Runs DCFR iterations: each one extends the discount tables, sets the clock to the next iteration
 * number and walks the tree once for each traverser, 0 then 1, starting from reach vectors copied
 * from the hand weights. The river-root fast path is chosen once per run and used for every
 * iteration. Stop checks are tested only after a whole iteration, once the iteration counter has
 * been advanced.
 */
#include "headsup/dcfr/run_loop.h"

#include <algorithm>
#include <optional>

#include "common/platform.h"
#include "common/schedule.h"
#include "headsup/dcfr/cfr_walk.h"
#include "headsup/dcfr/river_walk.h"
#include "headsup/dcfr/walk_stack.h"

namespace kv {

namespace {

bool file_exists(const std::optional<std::string>& path) { return path.has_value() && platform::file_present(*path); }

// The rank-table row of the river-root fast path, when the path applies.
std::optional<uint32_t> river_root_row(const DepthSolver& s) {
  const LineTree& tree = s.tree();
  if (!s.options().river_engine || s.options().rbp) return std::nullopt;
  if (tree.board().size() != 5 || tree.node_count() == 0) return std::nullopt;
  const uint64_t root = tree.root();
  if (!tree.is_decision(root)) return std::nullopt;
  const auto it = s.rank_tables().find(tree.dealt_mask(root));
  if (it == s.rank_tables().end() || it->second >= s.rank_rows().size()) return std::nullopt;
  return it->second;
}

}  // namespace

StopReason evaluate_stop_checks(const StopChecks& checks) {
  if (file_exists(checks.checkpoint_request_file)) return StopReason::CheckpointRequest;
  if (file_exists(checks.stop_file)) return StopReason::StopFile;
  const uint64_t now = platform::monotonic_nanos();
  // Clamps to zero when a recorded time lies after now, so the unsigned subtraction cannot wrap.
  const auto elapsed = [now](uint64_t since) { return now > since ? now - since : uint64_t{0}; };
  if (checks.progress.has_value() && elapsed(checks.progress->last_write_nanos) / 1'000'000'000u > 4) {
    return StopReason::Progress;
  }
  if (now >= checks.deadline_nanos) return StopReason::Deadline;
  if (checks.checkpoint_interval > 0.0) {
    const uint64_t e = elapsed(checks.last_checkpoint_nanos);
    // Whole seconds and the nanosecond remainder are converted separately: e = 2'500'000'000 gives
    // 2 + 0.5 = 2.5 s.
    const double secs = static_cast<double>(e / 1'000'000'000u) + static_cast<double>(e % 1'000'000'000u) / 1e9;
    if (secs >= checks.checkpoint_interval) return StopReason::CheckpointInterval;
  }
  return StopReason::Count;
}

StopReason run_iterations(DepthSolver& s, uint64_t n, const StopChecks* checks) {
  note_change(s);
  StopReason reason = StopReason::Count;
  // With n = 0 or an empty tree nothing runs, yet the change counter has moved and every node is
  // still marked solved.
  if (n != 0 && s.tree().node_count() != 0) {
    const RowView view = whole_row_view(s);
    const std::optional<uint32_t> river_row = river_root_row(s);
    const uint64_t root = s.tree().root();
    WalkStack stack;
    DealPlan plan;
    uint64_t i = 0;
    while (i < n) {
      if (s.iteration() >= MAX_TOTAL_ITERATIONS) break;
      const uint64_t t = s.iteration() + 1;
      s.extend_discounts(t);
      i += 1;
      // The clock takes t's low 32 bits; the iteration count is set only after both traversers
      // have walked.
      s.set_clock(static_cast<uint32_t>(t));
      for (uint8_t trav = 0; trav < 2; ++trav) {
        const uint8_t opp = static_cast<uint8_t>(1 - trav);
        const std::vector<double>& tw = s.hands()[trav].weights;
        const std::vector<double>& ow = s.hands()[opp].weights;
        const std::size_t H = tw.size();
        const std::size_t O = ow.size();
        // Emptied for each traverser, so the traverser reach lands at position 0 and the opponent
        // reach right after it: tp = 0, op = H.
        stack.clear();
        const std::size_t tp = stack.push_uninit(H);
        for (std::size_t h = 0; h < H; ++h) stack.at(tp)[h] = static_cast<float>(tw[h]);
        const std::size_t op = stack.push_uninit(O);
        for (std::size_t h = 0; h < O; ++h) stack.at(op)[h] = static_cast<float>(ow[h]);
        if (river_row) {
          river_root_walk(trav, s, *river_row, stack, op, O, tp, H, root, view);
        } else {
          cfr_root_walk(s, root, trav, stack, op, O, tp, H, view, plan);
        }
      }
      s.set_iteration(t);
      if (checks != nullptr) {
        reason = evaluate_stop_checks(*checks);
        if (reason != StopReason::Count) break;
      }
    }
  }
  // IterationCap replaces only Count, so a stop check that fired on the capping iteration keeps
  // its own reason.
  if (reason == StopReason::Count && n != 0 && s.iteration() >= MAX_TOTAL_ITERATIONS) reason = StopReason::IterationCap;
  mark_all_solved(s, true);
  return reason;
}

}  // namespace kv

/*
 * Connects the line protocol's save verbs to the save layer. save_strategies writes the held
 * solver's average strategies along with root gains. load_strategies and load_checkpoint open a
 * file, drop the held tree and replay the file's spec lines into the session; they then assemble
 * the spot, let the save layer build a solver from the body, and commit the spec last. Periodic
 * checkpoints use checkpoint_plan to gather path, header and interval, checkpoint_if_due to turn
 * each write into a line, and append_checkpoint_report to fold those lines into a solve's reply.
 */
#include "multiway/upi/saves.h"

#include <algorithm>

#include "common/numtext.h"
#include "common/platform.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/values.h"
#include "multiway/upi/spec_lines.h"
#include "multiway/upi/spot_assembly.h"

namespace kv::mw {
namespace {

// Linear scan over every node. The loaders count decision and chance nodes with it and take
// terminal as the remainder, so any node of another kind is counted as terminal.
uint64_t count_kind(const ThreeWayNodes& nodes, ThreeWayNodeKind kind) {
  uint64_t c = 0;
  for (uint64_t i = 0; i < nodes.size(); ++i)
    if (nodes.kind(i) == kind) ++c;
  return c;
}

// Drops the held tree, save, gains and committed spec before a loader replays a
// save's spec into the session.
void drop_tree(ThreeWaySession& session) {
  // All four are cleared together, so a loader that fails in replay, spot assembly or reading
  // leaves nothing of the previous tree behind. The loaders commit a spec only after a new solver
  // is in place.
  session.solver.reset();
  session.strategies_only.reset();
  session.gains_cache = GainsCache{};
  session.committed.reset();
}

}  // namespace

// Each code gets its own wording. PositionsMismatch names the seat and player counts without the
// path. CorruptBody defers to corrupt_body_error, with the detail as InvalidData.
// save_header_lines calls this with an empty path.
std::string save_error_text(const std::string& path, const SaveError& e) {
  switch (e.code) {
    case SaveErrorCode::CorruptBody:
      return corrupt_body_error(path, IoError{IoErrorKind::InvalidData, e.detail});
    case SaveErrorCode::Refused:
      return path + ": " + e.detail;
    case SaveErrorCode::PositionsMismatch:
      return "set_positions names " + std::to_string(e.named) + " seats for " + std::to_string(e.players) + " players";
    case SaveErrorCode::SpecHash:
      return path + ": the spec in its header hashes to " + e.detail + ", not the hash it records -- corrupt";
    case SaveErrorCode::IsoTurnBuckets:
      return path + ": an isomorphic checkpoint with turn buckets -- corrupt";
    case SaveErrorCode::IsoNoSymmetry:
      return path + ": an isomorphic checkpoint of a spot with no symmetry -- corrupt";
    case SaveErrorCode::Encoder:
      return path + " was written by the " + e.detail + " 16-bit encoder and this process runs " + e.other +
             " (KESTRIVANE_MW_KEEP_POSITIVE): a resume would not be the same solve";
    case SaveErrorCode::Training:
      return path + " was trained in " + e.detail + " precision and this process trains in " + e.other +
             " (KESTRIVANE_MW_F32): a resume would not be the same solve";
  }
  // Reached when e.code matches none of the cases above.
  return path + ": " + e.detail;
}

std::expected<std::vector<std::string>, std::string> save_header_lines(const ThreeWaySession& session,
                                                                       ThreeWaySaveKind kind) {
  // Both the committed spec and the solver must be held; if either is missing, the answer is
  // NO_TREE.
  if (!session.committed || !session.solver) return std::unexpected(std::string(NO_TREE));
  const SaveHeaderInput in{*session.solver,       *session.committed,     session.positions,
                           session.sampling_turn, session.sampling_river, session.sampling_seed};
  auto lines = save_header_lines(in, kind);
  if (!lines) return std::unexpected(save_error_text({}, lines.error()));
  return std::move(*lines);
}

std::expected<std::vector<std::string>, std::string> checkpoint_header_lines(const ThreeWaySession& session) {
  // A strategies-only session holds no regrets, so the checkpoint header is refused before it is
  // built.
  if (session.strategies_only)
    return std::unexpected(std::string("a strategies-only save has no regrets to checkpoint"));
  return save_header_lines(session, ThreeWaySaveKind::Checkpoint);
}

std::expected<std::optional<CheckpointPlan>, std::string> checkpoint_plan(const ThreeWaySession& session) {
  // No plan, rather than an error, without a path, without a solver, or beside a strategies-only
  // save. committed is not checked here, so a solver without a committed spec reaches
  // save_header_lines and fails with NO_TREE.
  if (!session.checkpoint_path || !session.solver || session.strategies_only) return std::optional<CheckpointPlan>();
  auto lines = save_header_lines(session, ThreeWaySaveKind::Checkpoint);
  if (!lines) return std::unexpected(lines.error());
  // A negative interval is clamped to 0, which the session field reads as checkpointing after
  // every pass.
  return std::optional<CheckpointPlan>(
      CheckpointPlan{*session.checkpoint_path, std::move(*lines), std::max(0.0, session.checkpoint_interval)});
}

std::optional<std::string> checkpoint_if_due(const std::optional<CheckpointPlan>& plan,
                                             std::optional<double>& last_checkpoint_time,
                                             const ThreeWaySolver& solver) {
  // Three outcomes: no value when not due, a value holding an error when the write failed, or the
  // byte count written.
  auto size = write_checkpoint_if_due(plan, last_checkpoint_time, solver);
  if (!size) return std::nullopt;
  // The failure line begins with CHECKPOINT_FAILED, which is how append_checkpoint_report tells it
  // apart from a success line.
  if (!*size)
    return std::string(CHECKPOINT_FAILED) + " at iteration " + fmt_u64(solver.iteration()) + ": " + size->error().text;
  return "checkpoint " + plan->path + ": " + fmt_u64(**size) + " bytes at iteration " + fmt_u64(solver.iteration());
}

// Successes are counted and only the last is quoted. For example, [ok1, FAILED x, ok2] gives
// "checkpoints written: 2 (last: ok2)" followed by the FAILED line. Failures keep their order, and
// an empty input adds nothing.
void append_checkpoint_report(const std::vector<std::string>& checkpoint_lines, std::vector<std::string>& out) {
  std::size_t written = 0;
  const std::string* last = nullptr;
  for (const std::string& l : checkpoint_lines)
    if (!l.starts_with(CHECKPOINT_FAILED)) {
      ++written;
      last = &l;
    }
  // There is no summary line when every checkpoint failed. last points into checkpoint_lines,
  // which outlives this function.
  if (last) out.push_back("checkpoints written: " + std::to_string(written) + " (last: " + *last + ")");
  for (const std::string& l : checkpoint_lines)
    if (l.starts_with(CHECKPOINT_FAILED)) out.push_back(l);
}

// Checks run in this order: empty path, then full asked of a trimmed held save, then the tree. So
// a trimmed save refuses full even before the tree is checked.
Reply save_strategies(ThreeWaySession& session, const std::string& path, bool full) {
  if (path.empty()) return fail("save_strategies <path> [full]");
  const double start = platform::monotonic_seconds();
  const StrategiesOnlySave* held = session.strategies_only.get();
  if (full && held && held->trim_classes)
    return fail("this session holds a trimmed save: it has no strategies past its cuts to write in full");
  auto solver_or = require_tree(session);
  if (!solver_or) return fail(solver_or.error());
  const ThreeWaySolver& solver = **solver_or;
  std::vector<double> gains;
  // Gains come from the held save when there is one, and stay empty if it has none. Otherwise they
  // come from the cache when it was measured at the current iteration. Failing both, they are
  // measured now and cached with that iteration for the next query.
  if (held) {
    if (held->gains) gains = *held->gains;
  } else if (session.gains_cache.gains && session.gains_cache.iteration == solver.iteration()) {
    gains = session.gains_cache.gains->gains;
  } else {
    auto g = std::make_shared<PlayerGains>(solver_root_gains(solver));
    session.gains_cache = GainsCache{solver.iteration(), g};
    gains = g->gains;
  }
  auto header = save_header_lines(session, ThreeWaySaveKind::Strategies);
  if (!header) return fail(header.error());
  const StrategiesSaveInput in{solver,           held, std::move(*header),
                               std::move(gains), full, session.save_subtree_threshold};
  auto saved = write_strategies_save(path, in);
  if (!saved) return fail(path + ": " + saved.error().text);
  // Whether the file came out trimmed is reported by the write, not by the full flag; for example,
  // 4 cuts gives "trimmed (4 cuts)".
  const std::string form = saved->trimmed ? "trimmed (" + std::to_string(saved->cuts) + " cuts)" : "full";
  return Lines{"saved " + path + ": " + std::to_string(saved->bytes) + " bytes, " + form + ", " +
               std::to_string(saved->ev_nodes) + " EV nodes, " + fmt_fixed(platform::monotonic_seconds() - start, 1) +
               " s"};
}

// The file kind and the header's iteration count are checked before drop_tree, so a checkpoint
// file or a bad header leaves the held tree as it was.
Reply load_strategies(ThreeWaySession& session, const std::string& path) {
  if (path.empty()) return fail("load_strategies <path>");
  const double start = platform::monotonic_seconds();
  auto opened = open_3way_save(path);
  if (!opened) return fail(path + ": " + opened.error().text);
  if (opened->kind == ThreeWaySaveKind::Checkpoint)
    return fail(path + " is a checkpoint save: load_checkpoint opens it");
  const std::vector<std::string>& lines = opened->lines;
  auto iterations = strategies_header_iterations(lines);
  if (!iterations) return fail(save_error_text(path, iterations.error()));
  drop_tree(session);
  // The replay rebuilds the session's settings from the header's spec lines, and session_spot
  // turns those settings into the spot and ranges the reader needs.
  if (auto r = replay_spec(session, lines); !r) return fail(sanitized(r.error()));
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  auto loaded = read_strategies_save(lines, *opened->body, spot->spot, spot->ranges, session.buckets, session.acc16,
                                     *iterations, read_solver_settings(platform::environment_value));
  if (!loaded) return fail(save_error_text(path, loaded.error()));
  const ThreeWayNodes& nodes = loaded->solver->tree.nodes;
  const uint64_t decision = count_kind(nodes, ThreeWayNodeKind::Decision);
  const uint64_t chance = count_kind(nodes, ThreeWayNodeKind::Chance);
  // Terminal is whatever remains after the decision and chance nodes.
  const uint64_t terminal = nodes.size() - decision - chance;
  std::string form = "full";
  // Each trim class of a trimmed save is tallied as a river cut or a heads-up cut; a class of
  // neither value counts in neither total.
  if (loaded->save->trim_classes) {
    uint64_t river = 0, headsup = 0;
    for (TrimClass c : *loaded->save->trim_classes) {
      river += c == TRIM_RIVER;
      headsup += c == TRIM_HEADSUP;
    }
    form = "trimmed: cuts river " + std::to_string(river) + " headsup " + std::to_string(headsup);
  }
  const SpecIdentity id = loaded->id;
  session.solver = std::move(loaded->solver);
  // Holding strategies_only makes checkpoint_plan and checkpoint_header_lines refuse, and makes
  // save_strategies take its gains from this save.
  session.strategies_only = std::move(loaded->save);
  // If commit fails, the new solver stays held with no committed spec, so save_header_lines then
  // answers NO_TREE.
  if (auto c = commit_spec(session, id.spec_hash, id.suit_map); !c) return fail(c.error());
  return Lines{"loaded " + path + ": nodes: decision " + std::to_string(decision) + " chance " +
               std::to_string(chance) + " terminal " + std::to_string(terminal) + "; buckets " +
               buckets_text(session.buckets) + "; " + std::to_string(*iterations) + " iterations; " + form +
               "; spec_hash " + id.spec_hash + "; " + fmt_fixed(platform::monotonic_seconds() - start, 1) + " s"};
}

// When the session already has a board, stacks or any range, its spec must match the checkpoint
// line for line before anything is dropped. A session with none of these takes the checkpoint's
// spec as it stands.
Reply load_checkpoint(ThreeWaySession& session, const std::string& path) {
  if (path.empty()) return fail("load_checkpoint <path>");
  const double start = platform::monotonic_seconds();
  auto opened = open_3way_save(path);
  if (!opened) return fail(path + ": " + opened.error().text);
  if (opened->kind != ThreeWaySaveKind::Checkpoint)
    return fail(path +
                " is a strategies save: it has no regrets and cannot continue a solve (load_strategies opens it)");
  const std::vector<std::string>& lines = opened->lines;
  std::vector<std::string> file_spec;
  // The file's spec is its set_ lines other than set_positions, so seat positions never take part
  // in the match.
  for (const std::string& l : lines)
    if (l.starts_with("set_") && !l.starts_with("set_positions")) file_spec.push_back(l);
  bool has_setting = !session.board.empty() || !session.stacks.empty();
  for (const auto& r : session.ranges) has_setting = has_setting || r.has_value();
  if (has_setting) {
    auto mine = spec_lines(session);
    if (!mine) return fail("this session's spec is incomplete (" + mine.error() + "); it cannot match the checkpoint");
    // The common prefix is compared first, so the refusal names the first differing pair, each
    // passed through push_sanitized with 60. Only when the prefix agrees does a count difference
    // refuse, for example 5 lines here against 6 in the file.
    const std::size_t n = std::min(mine->size(), file_spec.size());
    for (std::size_t i = 0; i < n; ++i)
      if ((*mine)[i] != file_spec[i]) {
        std::string here, there;
        push_sanitized((*mine)[i], 60, here);
        push_sanitized(file_spec[i], 60, there);
        return fail("the checkpoint is of a different spec: this session has " + here + ", the checkpoint " + there);
      }
    if (mine->size() != file_spec.size())
      return fail("the checkpoint is of a different spec: " + std::to_string(mine->size()) + " spec lines here, " +
                  std::to_string(file_spec.size()) + " in the checkpoint");
  }
  // The session's positions are set aside and cleared so the replay can set them from the file. If
  // the file sets none, the earlier positions are put back after the replay.
  std::vector<std::string> positions = std::move(session.positions);
  session.positions.clear();
  drop_tree(session);
  if (auto r = replay_spec(session, lines); !r) return fail(sanitized(r.error()));
  if (session.positions.empty()) session.positions = std::move(positions);
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  auto rebuilt = rebuild_checkpoint(lines, spot->spot, spot->ranges, session.buckets, session.acc16,
                                    read_solver_settings(platform::environment_value));
  if (!rebuilt) return fail(save_error_text(path, rebuilt.error()));
  // An isomorphic checkpoint turns the session's isomorphism on; otherwise the setting is left as
  // it was.
  if (rebuilt->isomorphic) session.isomorphism = true;
  std::shared_ptr<ThreeWaySolver> solver = std::move(rebuilt->solver);
  // restore_checkpoint fills the rebuilt solver's state from the body. The old solver was already
  // dropped, so a failure here leaves the session without a solver.
  if (auto r = restore_checkpoint(lines, *opened->body, *solver, session.acc16); !r)
    return fail(save_error_text(path, r.error()));
  // The session takes its sampling settings from the restored solver, sample[3] as turn and
  // sample[4] as river, so later headers and replies use the values the checkpoint ran with.
  session.sampling_turn = solver->sample[3];
  session.sampling_river = solver->sample[4];
  session.sampling_seed = solver->seed;
  const ThreeWayNodes& nodes = solver->tree.nodes;
  const uint64_t decision = count_kind(nodes, ThreeWayNodeKind::Decision);
  const uint64_t chance = count_kind(nodes, ThreeWayNodeKind::Chance);
  const uint64_t terminal = nodes.size() - decision - chance;
  // The accumulator size is reported in MB with one decimal; for example, 2500000 bytes shows as
  // 2.5 MB.
  const uint64_t bytes = solver_accumulator_bytes(*solver);
  const uint64_t iteration = solver->iteration();
  const SpecIdentity id = rebuilt->id;
  session.solver = std::move(solver);
  if (auto c = commit_spec(session, id.spec_hash, id.suit_map); !c) return fail(c.error());
  // The last checkpoint time is set to now, as if the loaded file had just been written.
  session.last_checkpoint_time = platform::monotonic_seconds();
  return Lines{"loaded checkpoint " + path + ": nodes: decision " + fmt_u64(decision) + " chance " + fmt_u64(chance) +
               " terminal " + fmt_u64(terminal) + "; accumulators " + fmt_fixed(static_cast<double>(bytes) / 1e6, 1) +
               " MB; iteration " + fmt_u64(iteration) + "; sampling " +
               sampling_text(session.sampling_turn, session.sampling_river, session.sampling_seed) + "; spec_hash " +
               id.spec_hash + "; " + fmt_fixed(platform::monotonic_seconds() - start, 1) + " s"};
}

}  // namespace kv::mw

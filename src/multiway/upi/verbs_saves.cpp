// The verbs of the three-way files: strategies saves, checkpoints, save_info and export_gpu.
#include "common/numtext.h"
#include "common/platform.h"
#include "common/text.h"
#include "multiway/save/checkpoint.h"
#include "multiway/save/container.h"
#include "multiway/save/gpu_export.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/values.h"
#include "multiway/tree/size_check.h"
#include "multiway/upi/saves.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

// save_strategies <path> [full]: a strategies save of the held solver (trimmed unless
// the rest ends with " full"; see save_strategies_args).
KV_MW_VERB(verb_save_strategies) {
  const SaveStrategiesArgs args = save_strategies_args(rest);
  return save_strategies(session, args.path, args.full);
}

// load_strategies <path>: replaces the tree with a loaded strategies save.
KV_MW_VERB(verb_load_strategies) { return load_strategies(session, std::string(rest)); }

// load_checkpoint <path>: replaces the tree with a checkpoint that go continues.
KV_MW_VERB(verb_load_checkpoint) { return load_checkpoint(session, std::string(rest)); }

// save_checkpoint <path>: a resumable checkpoint of the held solver.
KV_MW_VERB(verb_save_checkpoint) {
  if (rest.empty()) return fail("save_checkpoint <path>");
  auto header = checkpoint_header_lines(session);
  if (!header) return fail(header.error());
  auto solver = require_tree(session);
  if (!solver) return fail(solver.error());
  const std::string path(rest);
  const double start = platform::monotonic_seconds();
  auto size = write_checkpoint(path, *header, **solver);
  if (!size) return fail(path + ": " + size.error().text);
  return Lines{"saved checkpoint " + path + ": " + fmt_u64(*size) + " bytes at iteration " +
               fmt_u64((*solver)->iteration()) + ", " + fmt_fixed(platform::monotonic_seconds() - start, 1) + " s"};
}

// save_info <path>: the kind and header lines of a three-way save; the body is not read.
KV_MW_VERB(verb_save_info) {
  if (rest.empty()) return fail("save_info <path>");
  const std::string path(rest);
  auto opened = open_3way_save(path);
  if (!opened) return fail(path + ": " + opened.error().text);
  Lines out{std::string("file_kind ") + save_kind_text(opened->kind)};
  // Header text comes from a file: control characters never reach the protocol.
  for (const std::string& line : opened->lines) {
    std::string clean;
    push_sanitized(line, line.size(), clean);
    out.push_back(std::move(clean));
  }
  return out;
}

// export_gpu <path>: a tree and solver of the session's settings, written as the GPU
// solver's file; the session's own tree is not touched.
KV_MW_VERB(verb_export_gpu) {
  if (rest.empty()) return fail("export_gpu <path>");
  const std::string path(rest);
  const double start = platform::monotonic_seconds();
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  if (spot->spot.players != 3) return fail("export_gpu: the GPU solver is 3-way only");
  if (session.isomorphism && session.buckets.turn_mode != 0)
    return fail("set_isomorphism on with turn buckets: k-means turn buckets are not suit-equivariant");
  auto tree = build_tree_checked(spot->spot);
  if (!tree) return fail(tree.error());
  ThreeWaySolver solver =
      build_three_way_solver(std::move(*tree), spot->ranges, spot->ranges.size(), session.buckets,
                             session.acc16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32, session.isomorphism,
                             read_solver_settings(platform::environment_value));
  release_accumulator_rows(solver);
  if (!(compatible_deal_weight(solver) > 0.0))
    return fail("the ranges have no deal in common (every combination shares a card)");
  auto size = write_gpu_export(solver, session.buckets, path);
  if (!size) return fail("export_gpu " + path + ": " + size.error().text);
  const ThreeWayNodes& nodes = solver.tree.nodes;
  uint64_t decision = 0, chance = 0;
  for (uint64_t j = 0; j < nodes.size(); ++j) {
    decision += nodes.kind(j) == ThreeWayNodeKind::Decision;
    chance += nodes.kind(j) == ThreeWayNodeKind::Chance;
  }
  const std::string iso = solver.symmetries ? iso_summary(*solver.symmetries, solver.tree) : std::string();
  return Lines{"exported " + fmt_u64(nodes.size()) + " nodes (decision " + fmt_u64(decision) + " chance " +
               fmt_u64(chance) + " terminal " + fmt_u64(nodes.size() - decision - chance) + "), " + fmt_u64(*size) +
               " bytes, buckets " + buckets_text(session.buckets) + iso + ", in " +
               fmt_fixed(platform::monotonic_seconds() - start, 1) + "s"};
}

}  // namespace kv::mw

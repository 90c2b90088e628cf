/*
 * Writes and reads the body of a three-way checkpoint, and checks that a saved header still fits
 * the solver this process would build. write_checkpoint adds the precision and iteration lines to
 * the caller's header and passes write_checkpoint_body to the container writer, which compresses
 * what it emits. On resume, rebuild_checkpoint builds a fresh solver from the header's spot.
 * restore_checkpoint then refuses a mismatched encoder or precision and has read_checkpoint_body
 * fill the solver's rows, section by section, in the order the writer emitted them. Writer and
 * reader walk the nodes in the same order and must agree on which nodes they skip, or every later
 * record is misread.
 */
#include "multiway/save/checkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/platform.h"
#include "common/schedule.h"
#include "common/text.h"
#include "multiway/save/spec_identity.h"
#include "multiway/save/strategies.h"
#include "multiway/tree/size_check.h"

namespace kv::mw {
namespace {

// Upper bound on the iteration count a checkpoint may declare; read_checkpoint_body treats any
// larger count as a corrupt file.
constexpr uint64_t MAX_ITERATIONS = 10'000'000;

// Body layout, in order: an optional ISO1 section (permutation count, then four bytes for each
// permutation); a CKPT tag with the phase's three exponents, or a CKP2 tag with the schedule as
// length-prefixed text; the node count and iteration; five sampling slots; the seed; the update
// order; one record per stored node; the END tag. One scratch vector is reused for every array.
IoResult<void> write_checkpoint_body(ByteSink& sink, const ThreeWaySolver& solver) {
  std::vector<uint8_t> scratch;
  if (solver.symmetries) {
    if (auto r = sink.write_tag("ISO1"); !r) return r;
    if (auto r = sink.write_u32(static_cast<uint32_t>(solver.symmetries->perms.size())); !r) return r;
    for (const SuitPermutation& p : solver.symmetries->perms)
      if (auto r = sink.write(std::span<const uint8_t>(p.data(), 4)); !r) return r;
  }
  const DcfrSchedule& schedule = solver.dcfr.schedule;
  const uint64_t nodes = solver.tree.nodes.size();
  // A one-phase schedule keeps the short fixed form. The reader accepts CKP2 only when its parsed
  // text has at least two phases, so a one-phase schedule written as text would be refused.
  if (auto r = sink.write_tag(schedule.size() == 1 ? "CKPT" : "CKP2"); !r) return r;
  if (auto r = sink.write_u64(nodes); !r) return r;
  if (auto r = sink.write_u64(solver.iteration()); !r) return r;
  if (schedule.size() == 1) {
    const DcfrPhase& ph = governing_phase(schedule, 1);
    for (double x : {ph.alpha, ph.beta, ph.gamma})
      if (auto r = sink.write_f64(x); !r) return r;
  } else {
    const std::string text = format_dcfr_schedule(schedule);
    if (auto r = sink.write_u32(static_cast<uint32_t>(text.size())); !r) return r;
    if (auto r = sink.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !r)
      return r;
  }
  // Each slot is a presence byte and a u64; an absent slot still writes a zero, so every slot
  // takes nine bytes and the reader can read them blindly.
  for (const auto& s : solver.sample) {
    if (auto r = sink.write_u8(s ? 1 : 0); !r) return r;
    if (auto r = sink.write_u64(s.value_or(0)); !r) return r;
  }
  if (auto r = sink.write_u64(solver.seed); !r) return r;
  // The count is a single byte. The reader checks that these bytes form a permutation of 0 to
  // players-1.
  if (auto r = sink.write_u8(static_cast<uint8_t>(solver.update_order.size())); !r) return r;
  for (uint64_t p : solver.update_order)
    if (auto r = sink.write_u8(static_cast<uint8_t>(p)); !r) return r;
  const SolverAccumulators& acc = solver.acc;
  for (uint64_t j = 0; j < nodes; ++j) {
    // Nodes without rows and nodes for which is_member holds carry no record. The reader skips by
    // zero value count plus the same is_member test, and the two tests must pick the same nodes.
    if (!acc.has_rows(j) || solver.is_member(j)) continue;
    // A locked node fails the whole write, since the format has no place for locks. The error
    // returns before write_3way_file commits, so the path is not replaced.
    if (acc.fixed_of(j)) return io_error(IoErrorKind::Other, "a locked node: the session has no locks to restore");
    // Each record holds the value count and the iteration of the node's last update. Then come
    // either two f32 scales and the i16 regret and sum rows, or the f32 regret and sum rows,
    // depending on the storage.
    const uint64_t n = acc.row_len(j), off = acc.row_offset[j];
    if (auto r = sink.write_u32(static_cast<uint32_t>(n)); !r) return r;
    if (auto r = sink.write_u32(acc.last_update[j]); !r) return r;
    if (acc.bits16()) {
      if (auto r = sink.write_f32(acc.regret_scale[j]); !r) return r;
      if (auto r = sink.write_f32(acc.sum_scale[j]); !r) return r;
      if (auto r = write_i16_array(sink, std::span<const int16_t>(acc.regrets_i16.data() + off, n), scratch); !r)
        return r;
      if (auto r = write_i16_array(sink, std::span<const int16_t>(acc.sums_i16.data() + off, n), scratch); !r) return r;
    } else {
      if (auto r = write_f32_array(sink, std::span<const float>(acc.regrets_f32.data() + off, n), scratch); !r)
        return r;
      if (auto r = write_f32_array(sink, std::span<const float>(acc.sums_f32.data() + off, n), scratch); !r) return r;
    }
  }
  // The end tag needs an explicit length because its fourth byte is a NUL; a view built from the
  // bare literal would stop before it.
  return sink.write_tag(std::string_view("END\0", 4));
}

// Formats an update order for error text; for example {2, 0, 0} gives "[2, 0, 0]".
std::string order_text(const std::vector<uint8_t>& order) {
  std::string s = "[";
  for (std::size_t i = 0; i < order.size(); ++i) s += (i ? ", " : "") + std::to_string(order[i]);
  return s + "]";
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

IoResult<uint64_t> write_checkpoint(const std::string& path, const std::vector<std::string>& header_lines,
                                    const ThreeWaySolver& solver) {
  std::vector<std::string> lines = header_lines;
  // The training precision (KESTRIVANE_MW_F32): a resume must continue in the same one.
  lines.push_back(std::string("training ") + (solver.f32_reach ? "f32" : "double"));
  // The iteration line is appended here, after the training line. header_value returns the first
  // match, so a caller line with the same key would shadow it.
  lines.push_back("iterations " + std::to_string(solver.iteration()));
  // Written as container version 1 of kind Checkpoint; the body is streamed through the
  // compressing sink rather than built in memory first.
  return write_3way_file(path, 1, ThreeWaySaveKind::Checkpoint, lines,
                         [&](ByteSink& sink) { return write_checkpoint_body(sink, solver); });
}

std::optional<IoResult<uint64_t>> write_checkpoint_if_due(const std::optional<CheckpointPlan>& plan,
                                                          std::optional<double>& last_checkpoint_time,
                                                          const ThreeWaySolver& solver) {
  if (!plan) return std::nullopt;
  const double now = platform::monotonic_seconds();
  // With no recorded time the first call always writes. Example: interval 60 s, last write
  // recorded at 100 s, now 130 s: 30 < 60, so nothing is written.
  if (last_checkpoint_time && now - *last_checkpoint_time < plan->interval) return std::nullopt;
  auto size = write_checkpoint(plan->path, plan->header_lines, solver);
  // The clock is read again after the write, so the interval runs from the end of one write. A
  // failed write also resets it, so the next attempt waits a full interval.
  last_checkpoint_time = platform::monotonic_seconds();
  return size;
}

// Every field is checked against the rebuilt solver before it is used. Rows are allocated and
// filled along the way. The iteration count, schedule, sampling and update order are applied only
// at the end, after the END tag and the frame end pass.
IoResult<void> read_checkpoint_body(BodyReader& body, ThreeWaySolver& solver, bool bits16) {
  uint8_t tag[4];
  if (auto r = body.read_exact(tag); !r) return r;
  auto is = [&](const char* t) { return std::memcmp(tag, t, 4) == 0; };
  // A solver with symmetries requires an ISO1 section whose permutations equal its own byte for
  // byte. The next tag then replaces the first one, so the CKPT/CKP2 test below sees it.
  if (solver.symmetries) {
    if (!is("ISO1")) return invalid_data("an isomorphic solve's checkpoint must carry its symmetries (ISO1)");
    auto m = body.read_u32();
    if (!m) return std::unexpected(m.error());
    const auto& perms = solver.symmetries->perms;
    if (*m != perms.size())
      return invalid_data("the checkpoint has " + std::to_string(*m) + " symmetries, the rebuilt spot " +
                          std::to_string(perms.size()));
    for (const SuitPermutation& p : perms) {
      uint8_t b[4];
      if (auto r = body.read_exact(b); !r) return r;
      if (std::memcmp(b, p.data(), 4) != 0)
        return invalid_data("the checkpoint's symmetries are not the rebuilt spot's");
    }
    if (auto r = body.read_exact(tag); !r) return r;
  } else if (is("ISO1")) {
    return invalid_data("an isomorphic checkpoint, and this solver was built without isomorphism");
  }
  const bool one_phase = is("CKPT");
  if (!one_phase && !is("CKP2")) return invalid_data("corrupt save: expected section " + quoted_tag("CKPT"));
  const uint64_t nodes = solver.tree.nodes.size();
  auto count = body.read_u64();
  if (!count) return std::unexpected(count.error());
  // A node count that differs from the rebuilt tree means the body belongs to another spot;
  // nothing more is read.
  if (*count != nodes) return invalid_data("the body is for a different tree than its header builds");
  auto iterations = body.read_u64();
  if (!iterations) return std::unexpected(iterations.error());
  DcfrSchedule schedule;
  if (one_phase) {
    double x[3];
    for (double& v : x) {
      auto r = body.read_f64();
      if (!r) return std::unexpected(r.error());
      v = *r;
    }
    // Non-finite exponents are refused before single_phase_schedule sees them.
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]))
      return invalid_data("implausible schedule");
    schedule = single_phase_schedule(x[0], x[1], x[2]);
  } else {
    auto len = body.read_u32();
    if (!len) return std::unexpected(len.error());
    // The text length is bounded to 1..1024 bytes before any allocation. It must be valid UTF-8,
    // must parse, and must give at least two phases, which matches the writer's CKPT choice for
    // one phase.
    if (*len < 1 || *len > 1024) return invalid_data("implausible schedule");
    std::string text(*len, '\0');
    if (auto r = body.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size())); !r)
      return r;
    if (!is_valid_utf8(text)) return invalid_data("implausible schedule");
    auto parsed = parse_dcfr_schedule(text);
    if (!parsed) return invalid_data("implausible schedule (" + parsed.error() + ")");
    if (parsed->size() < 2) return invalid_data("implausible schedule");
    schedule = std::move(*parsed);
  }
  // Also bounds each node's last-update value, which may not exceed this count.
  if (*iterations > MAX_ITERATIONS)
    return invalid_data("the save declares " + std::to_string(*iterations) + " iterations; no solve runs more than " +
                        std::to_string(MAX_ITERATIONS) + ", so the file is corrupt");
  // Five slots. An absent slot's value is read and discarded; a present slot of zero cards is
  // refused.
  std::array<std::optional<uint64_t>, 5> sample;
  for (auto& s : sample) {
    auto present = body.read_u8();
    if (!present) return std::unexpected(present.error());
    auto size = body.read_u64();
    if (!size) return std::unexpected(size.error());
    if (*present) {
      if (*size == 0) return invalid_data("sampling of zero cards");
      s = *size;
    }
  }
  auto seed = body.read_u64();
  if (!seed) return std::unexpected(seed.error());
  auto k = body.read_u8();
  if (!k) return std::unexpected(k.error());
  std::vector<uint8_t> order(*k);
  if (auto r = body.read_exact(order); !r) return r;
  {
    // Example with three players: [2, 0, 1] sorts to [0, 1, 2] and passes. [0, 0, 2] fails at
    // index 1. A length other than the player count fails at once.
    std::vector<uint8_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    bool perm = sorted.size() == solver.players();
    for (std::size_t i = 0; perm && i < sorted.size(); ++i) perm = sorted[i] == i;
    if (!perm)
      return invalid_data("update order " + order_text(order) + " is not a permutation of the " +
                          std::to_string(solver.players()) + " players");
  }
  // Rows are allocated in the storage chosen by the caller's bits16 flag, so each row's length
  // comes from the rebuilt tree, not from the file.
  allocate_accumulator_rows(solver, bits16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32);
  SolverAccumulators& acc = solver.acc;
  std::vector<uint8_t> scratch;
  for (uint64_t j = 0; j < nodes; ++j) {
    if (node_value_count(solver, j) == 0 || solver.is_member(j)) continue;
    const uint64_t n = node_value_count(solver, j);
    auto stored = body.read_u32();
    if (!stored) return std::unexpected(stored.error());
    // The stored count must equal both the rebuilt node's value count and its allocated row. A
    // file built for another tree shape therefore fails here instead of writing past a row.
    if (*stored != n || !acc.has_rows(j) || acc.row_len(j) != n)
      return invalid_data("node " + std::to_string(j) + " holds " + std::to_string(*stored) +
                          " values, the rebuilt tree has " + std::to_string(n));
    auto last = body.read_u32();
    if (!last) return std::unexpected(last.error());
    if (*last > *iterations)
      return invalid_data("node " + std::to_string(j) + " was last updated at iteration " + std::to_string(*last) +
                          ", past the checkpoint's " + std::to_string(*iterations));
    acc.last_update[j] = *last;
    const uint64_t off = acc.row_offset[j];
    if (bits16) {
      auto rs = body.read_f32();
      if (!rs) return std::unexpected(rs.error());
      auto ss = body.read_f32();
      if (!ss) return std::unexpected(ss.error());
      // In 16-bit storage only the two scales are checked for finiteness; the i16 values are
      // finite by nature.
      if (!std::isfinite(*rs) || !std::isfinite(*ss))
        return invalid_data("node " + std::to_string(j) + " has a scale that is not finite");
      acc.regret_scale[j] = *rs;
      acc.sum_scale[j] = *ss;
      if (auto r = read_i16_into(body, std::span<int16_t>(acc.regrets_i16.data() + off, n), scratch); !r) return r;
      if (auto r = read_i16_into(body, std::span<int16_t>(acc.sums_i16.data() + off, n), scratch); !r) return r;
    } else {
      std::span<float> reg(acc.regrets_f32.data() + off, n), sums(acc.sums_f32.data() + off, n);
      if (auto r = read_f32_into(body, reg, scratch); !r) return r;
      if (auto r = read_f32_into(body, sums, scratch); !r) return r;
      // f32 rows are checked for NaN or infinity only after both are read into place; a failure
      // leaves those values in the rows.
      if (!all_finite(reg) || !all_finite(sums))
        return invalid_data("node " + std::to_string(j) + " holds a value that is not finite");
    }
  }
  // The END tag and then check_frame_end ensure that nothing significant follows the last record.
  if (auto r = expect_section(body, std::string_view("END\0", 4)); !r) return r;
  if (auto r = body.check_frame_end(); !r) return r;
  restore_dcfr_state(solver, *iterations, schedule);
  apply_sampling(solver, sample, *seed);
  solver.update_order.assign(order.begin(), order.end());
  return {};
}

// Refusals come in the order the header documents. The spec hash is compared before any tree is
// built, so a mismatched header costs no build. Isomorphism counts as on when its value starts
// with "on", as save_header_lines writes it.
SaveResult<RebuiltCheckpoint> rebuild_checkpoint(std::span<const std::string> lines, const Spot& spot,
                                                 const std::vector<Range>& ranges, const BucketSettings& buckets,
                                                 bool acc16, const ThreeWaySolverSettings& settings) {
  const SpecIdentity id = spec_identity(spot, ranges, buckets, acc16);
  if (header_value(lines, "spec_hash") != id.spec_hash) return save_error(SaveErrorCode::SpecHash, id.spec_hash);
  const auto iso_value = header_value(lines, "isomorphism");
  const bool iso = iso_value && iso_value->starts_with("on");
  if (iso && buckets.turn_mode != 0) return save_error(SaveErrorCode::IsoTurnBuckets);
  auto tree = build_tree_checked(spot);
  if (!tree) return refused(std::move(tree.error()));
  auto solver = std::make_shared<ThreeWaySolver>(
      build_solver_for_checkpoint(std::move(*tree), ranges, ranges.size(), buckets, iso, settings));
  if (iso && !solver->symmetries) return save_error(SaveErrorCode::IsoNoSymmetry);
  return RebuiltCheckpoint{std::move(solver), id, iso};
}

SaveResult<void> restore_checkpoint(std::span<const std::string> lines, BodyReader& body, ThreeWaySolver& solver,
                                    bool acc16) {
  if (acc16) {
    // A 16-bit checkpoint without an encoder line is taken as r77. Example: the file says
    // keep-positive but this solver does not keep positive, which gives an Encoder error naming
    // both.
    const std::string file_encoder = sanitized(header_value(lines, "encoder").value_or("r77"));
    const std::string mine = solver.keep_positive ? "keep-positive" : "r77";
    if (file_encoder != mine) return save_error(SaveErrorCode::Encoder, file_encoder, mine);
  }
  // Checkpoints written before the precision was recorded carry no line: they load
  // under whatever this process runs, as they always did.
  if (const auto file_training = header_value(lines, "training")) {
    const std::string mine = solver.f32_reach ? "f32" : "double";
    if (sanitized(*file_training) != mine) return save_error(SaveErrorCode::Training, sanitized(*file_training), mine);
  }
  // Any failure inside the body, whatever field caused it, is reported as CorruptBody.
  if (auto r = read_checkpoint_body(body, solver, acc16); !r) return corrupt_body(r.error());
  return {};
}

}  // namespace kv::mw

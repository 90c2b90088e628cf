// Checkpoints: everything a three-way solve needs to continue exactly where it
// stopped (iteration count, schedule, sampling, update order and every node's
// regret and strategy-sum rows), written on request and periodically during go, and
// loaded back into a fresh solver of the rebuilt tree.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/range.h"
#include "multiway/save/container.h"
#include "multiway/save/spec_identity.h"
#include "multiway/solver/solver.h"
#include "multiway/tree/spot.h"

namespace kv::mw {

// What go needs to write periodic checkpoints; made once when a solve starts.
struct CheckpointPlan {
  std::string path;
  std::vector<std::string> header_lines;  // kind checkpoint, without "iterations"
  double interval = 0.0;                  // seconds; 0: after every iteration
};

// Appends "iterations {}" and writes the checkpoint file; returns its size.
IoResult<uint64_t> write_checkpoint(const std::string& path, const std::vector<std::string>& header_lines,
                                    const ThreeWaySolver& solver);
// The periodic step, run after each iteration of a solve: writes when no checkpoint
// time is recorded or the interval has passed, then records now (also after a
// failure). Nothing when not due, else the size written or the write's error.
std::optional<IoResult<uint64_t>> write_checkpoint_if_due(const std::optional<CheckpointPlan>& plan,
                                                          std::optional<double>& last_checkpoint_time,
                                                          const ThreeWaySolver& solver);

// Reads a checkpoint body into a solver of the rebuilt tree (rows empty).
IoResult<void> read_checkpoint_body(BodyReader& body, ThreeWaySolver& solver, bool bits16);

// A checkpoint's tree rebuilt from the spot its header's spec lines assemble to: a
// solver whose rows are not read yet, the spot's identity, and whether the header
// says the solve ran with isomorphism. Refusals, in this order: SpecHash (the
// identity is not the one the header records), IsoTurnBuckets, Refused (the tree
// builder's text), IsoNoSymmetry.
struct RebuiltCheckpoint {
  std::shared_ptr<ThreeWaySolver> solver;
  SpecIdentity id;
  bool isomorphic = false;
};
SaveResult<RebuiltCheckpoint> rebuild_checkpoint(std::span<const std::string> header, const Spot& spot,
                                                 const std::vector<Range>& ranges, const BucketSettings& buckets,
                                                 bool acc16, const ThreeWaySolverSettings& settings = {});
// Refuses a resume that this process would not continue as the same solve (Encoder,
// Training), then reads the body into the rebuilt solver (CorruptBody).
SaveResult<void> restore_checkpoint(std::span<const std::string> header, BodyReader& body, ThreeWaySolver& solver,
                                    bool acc16);

}  // namespace kv::mw

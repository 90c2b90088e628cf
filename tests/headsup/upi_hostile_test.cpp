// The heads-up protocol under hostile input, through the line handler: memory
// estimates and allocation failures, spots without a deal, solves whose values stop
// being numbers, and progress or checkpoint paths that are not regular files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/replacing_file.h"
#include "file_calls.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/dispatch.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi/solve_files.h"
#include "headsup/upi/verbs_solve.h"
#include "headsup/upi_lines.h"
#include "special_targets.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void river_spot(HeadsUpSession& s) {
  run_all(s, {"set_board As Kd 7c 2h 3s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0", "add_line 50 50",
              "add_line 50 0", "add_line 0 50 50", "add_line 0 50 0", "build_tree"});
}

// A range line with weight 1 on the listed combination indices and 0 elsewhere.
std::string range_line(const std::string& pos, const std::vector<ComboIndex>& live) {
  std::vector<std::string> w(NUM_COMBOS, "0");
  for (ComboIndex c : live) w[c] = "1";
  std::string out = "set_range " + pos;
  for (const std::string& x : w) out += " " + x;
  return out;
}

ComboIndex combo(const char* text) {
  const auto cards = parse_board(text);
  return combo_index((*cards)[0], (*cards)[1]);
}

// ---- allocation failures ----

KV_VERB(throws_at_once) { throw std::bad_alloc(); }
KV_VERB(throws_after_a_change) {
  note_change(*session.tree.depth());
  throw std::bad_alloc();
}
KV_VERB(throws_after_an_iteration) {
  run_steps(*session.tree.depth(), 1);
  throw std::bad_alloc();
}
KV_VERB(vector_too_long) {
  std::vector<double> v;
  v.reserve(v.max_size() + 1);
  return ok_reply(verb);
}

TEST(OutOfMemory, BecomesAnErrorAndTheTreeIsFreedOnlyWhenTouched) {
  HeadsUpSession s = new_session();
  EXPECT_EQ(run_verb_guarded(s, "go", "", throws_at_once).error(),
            "go: out of memory (std::bad_alloc); there is no tree");
  river_spot(s);
  EXPECT_EQ(run_verb_guarded(s, "calc_ev", "OOP r:0", throws_at_once).error(),
            "calc_ev: out of memory (std::bad_alloc); the tree is unchanged");
  EXPECT_EQ(run_verb_guarded(s, "x", "", vector_too_long).error(),
            "x: out of memory (vector::reserve); the tree is unchanged");
  ASSERT_FALSE(s.tree.empty());

  for (VerbHandler h : {throws_after_a_change, throws_after_an_iteration}) {
    EXPECT_EQ(
        run_verb_guarded(s, "go", "", h).error(),
        "go: out of memory (std::bad_alloc); the tree was freed, since it may be half changed (build_tree again)");
    EXPECT_TRUE(s.tree.empty());
    // The session goes on: the inputs are kept and the tree can be built again.
    EXPECT_EQ(run(s, "is_tree_present"), Lines{"false"});
    EXPECT_EQ(run(s, "build_tree"), Lines{"build_tree ok!"});
    EXPECT_EQ(run(s, "go 2 step"), Lines{"go ok!"});
  }
}

// ---- memory estimate ----

TEST(MemoryEstimate, RefusalNamesBothFigures) {
  SpotMemory need;
  need.nodes = 5'200'000;
  need.tree_bytes = 150ull << 20;
  need.row_bytes = (23ull << 30) + 1;
  EXPECT_EQ(memory_refusal(need, 22ull << 30),
            "build_tree: the spot needs about 23703 MiB (5200000 nodes, 23553 MiB of them accumulator rows) but 22528 "
            "MiB are available; use fewer betting lines or smaller ranges");
  EXPECT_FALSE(memory_refusal(need, need.total()).has_value());
  // Before the build: per node the line tree and the solver's state, more with pruning.
  EXPECT_EQ(tree_memory_before_build(110'000'000, false).total(), 110'000'000ull * 31);
  EXPECT_EQ(tree_memory_before_build(110'000'000, true).total(), 110'000'000ull * 35);
  EXPECT_EQ(tree_memory_before_build(UINT64_MAX, false).total(), UINT64_MAX);
}

// The estimate is checked against what a solve really reserves for its rows once
// every node has been visited.
TEST(MemoryEstimate, RowsMatchWhatASolveReserves) {
  HeadsUpSession s = new_session();
  run_all(s,
          {"set_board As Kd 7c", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0 0 0", "add_line 0 0 30 30 0 0",
           "add_line 0 0 0 30 30 0 0", "add_line 0 0 0 0 30 30", "add_line 0 0 0 0 0 30 30", "build_tree"});
  const DepthSolver& solver = *s.tree.depth();
  const SpotMemory est = solver_memory(solver);
  EXPECT_EQ(est.nodes, solver.node_count());
  EXPECT_EQ(est.tree_bytes, solver.tree().memory_bytes() + solver.per_node_state_bytes());
  // One iteration visits every node.
  ASSERT_EQ(run(s, "go 1 step"), Lines{"go ok!"});
  const uint64_t reserved = solver.rows()->bytes_reserved();
  // The store reserves codes in chunks of 2 MiB and slots in segments of 2.5 MiB
  // plus their 2 KiB directories: at most that much above the rows themselves.
  EXPECT_GT(est.row_bytes, 20ull << 20);
  EXPECT_GE(reserved + (3ull << 20), est.row_bytes);
  EXPECT_LE(reserved, est.row_bytes + (6ull << 20));
}

// ---- spots without a deal ----

TEST(NoDeal, RefusedAtBuildTreeAndTheOldTreeStays) {
  HeadsUpSession s = new_session();
  river_spot(s);
  ASSERT_EQ(run(s, "go 3 step"), Lines{"go ok!"});
  const std::string refusal = "ERROR: the ranges have no deal in common (every combination shares a card)";
  run_all(s, {"set_board 2c 3d 4h", range_line("OOP", {combo("AsKs")}), range_line("IP", {combo("AsKs")})});
  EXPECT_EQ(run(s, "build_tree"), Lines{refusal});
  run_all(s, {range_line("IP", {combo("AsQs"), combo("KsQs"), combo("KsAh")})});
  EXPECT_EQ(run(s, "build_tree"), Lines{refusal});
  // The tree built before is still there, solved as it was.
  EXPECT_EQ(s.tree.depth()->iteration(), 3u);
  run_all(s, {range_line("IP", {combo("AsQs"), combo("QdQc")}), "build_tree", "go 5 step"});
  EXPECT_TRUE(std::isfinite(*parse_f64(report_field(kept_solve_report(s), "Exploitable for: "))));
}

// ---- values that stop being numbers ----

// Inputs that overflow the sums reach the solver only past the verbs' checks; the
// solve then stops with a report line instead of running on or counting as reached.
TEST(NotFinite, TimedAndSteppedSolvesStopAndSaySo) {
  const std::string line = "stopped: the solve's values are no longer finite numbers";
  for (const char* go : {"go", "go 5 step"}) {
    HeadsUpSession s = new_session();
    river_spot(s);
    run_all(s, {"set_accuracy 1"});
    Range huge;
    huge.fill(1e38);  // as no verb would store it
    s.ranges[0] = huge;
    s.ranges[1] = huge;
    ASSERT_EQ(run(s, "build_tree"), Lines{"build_tree ok!"});
    ASSERT_EQ(run(s, go), Lines{"go ok!"}) << go;
    const Lines& r = kept_solve_report(s);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2], line) << go;
    EXPECT_LT(s.tree.depth()->iteration(), 100u) << go;
  }
}

// ---- solve files that are not regular files ----

// The progress and checkpoint paths are stored as given: only a path that is empty
// or holds a NUL byte is refused when set.
TEST(SolveFilePaths, OnlyEmptyOrNulPathsRefusedWhenSet) {
  TempDir dir;
  HeadsUpSession s = new_session();
  EXPECT_EQ(run(s, "set_checkpoint \"\""), Lines{"ERROR: expected a file path"});
  EXPECT_EQ(run(s, "set_progress \"\" more"), Lines{"ERROR: expected a file path"});
  EXPECT_EQ(run(s, std::string("set_progress a\0b", 16)), Lines{"ERROR: set_progress: a path cannot hold a NUL byte"});
  EXPECT_EQ(run(s, std::string("set_checkpoint a\0b every 5", 26)),
            Lines{"ERROR: set_checkpoint: a path cannot hold a NUL byte"});
  EXPECT_FALSE(s.progress_path.has_value());
  EXPECT_FALSE(s.checkpoint_path.has_value());
  // Nothing on disk is looked at when a path is set: a FIFO or a folder is stored.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run(s, "set_progress " + fifo), Lines{"set_progress ok!"});
  EXPECT_EQ(run(s, "set_checkpoint " + dir / "" + " every 5"), Lines{"set_checkpoint ok!"});
  EXPECT_EQ(s.progress_path, fifo);
  EXPECT_EQ(s.checkpoint_path, dir / "");
  EXPECT_EQ(run(s, "set_progress " + dir / "p.txt"), Lines{"set_progress ok!"});
}

// A progress or checkpoint path that names a FIFO, a device twin, a socket or a
// folder is examined when go writes there: the progress write is skipped and go ends
// with its ok and report, a checkpoint ends go with an error; the special file stays
// what it was, no temporary is left, and the iterations already run stay in the
// solver, from which the next go with a usable path goes on.
TEST(SolveFilePaths, GoRefusesSpecialTargetsAndKeepsTheSolve) {
  const std::vector<test::Special> specials = {test::Special::Fifo, test::Special::CharDevice, test::Special::Socket,
                                               test::Special::Folder};
  for (const bool checkpoint : {false, true}) {
    for (const bool stepped : {false, true}) {
      if (checkpoint && stepped) continue;  // the stepped form writes no checkpoint
      for (const test::Special kind : specials) {
        TempDir dir;
        const std::string target = dir / "target";
        const std::string where = std::string(checkpoint ? "checkpoint" : "progress") + (stepped ? " step" : "") +
                                  " over a " + test::special_name(kind);
        const std::string why = test::make_special(kind, target);
        if (!why.empty()) {
          ADD_FAILURE() << where << ": " << why;
          continue;
        }
        HeadsUpSession s = new_session();
        river_spot(s);
        run_all(s, {"set_accuracy 1000000", "go 3 step"});
        const Lines before_report = kept_solve_report(s);
        // An interval that has always passed: the checkpoint is due after the first
        // iteration.
        const std::string set =
            checkpoint ? "set_checkpoint " + target + " every 0.000000001" : "set_progress " + target;
        ASSERT_EQ(run(s, set), Lines{std::string(checkpoint ? "set_checkpoint" : "set_progress") + " ok!"}) << where;
        const Lines r = run(s, stepped ? "go 4 step" : "go 100");
        const uint64_t kept = s.tree.depth()->iteration();
        EXPECT_GT(kept, 3u) << where;
        if (checkpoint) {
          EXPECT_EQ(r, Lines{"ERROR: dump_tree " + target + ".part: " + target + " exists and is not a regular file"})
              << where;
          EXPECT_EQ(kept_solve_report(s), before_report) << where;
        } else {
          EXPECT_EQ(r, Lines{"go ok!"}) << where;
          EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), fmt_u64(kept)) << where;
        }
        EXPECT_EQ(test::check_after(kind, target, [](const std::string&) { return false; }), "") << where;
        EXPECT_TRUE(test::part_files_in(dir / "").empty()) << where;
        // The results answer from the kept solve, and a go with a usable path goes on
        // from it.
        EXPECT_EQ(run(s, "show_strategy r:0").size(), 2u) << where;
        const std::string usable = dir / "usable";
        run_all(s, {checkpoint ? "set_checkpoint " + usable + " every 0.000000001" : "set_progress " + usable});
        ASSERT_EQ(run(s, stepped ? "go 2 step" : "go 100"), Lines{"go ok!"}) << where;
        EXPECT_GT(s.tree.depth()->iteration(), kept) << where;
        EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), fmt_u64(s.tree.depth()->iteration())) << where;
        EXPECT_TRUE(fs::is_regular_file(usable)) << where;
      }
    }
  }
}

// A FIFO with no writer reads as an empty file: every load refuses at once instead of
// waiting for a writer that never comes.
TEST(SolveFilePaths, LoadsFromAFifoNeverBlock) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HeadsUpSession s = new_session();
  for (const std::string& line : {"load_tree " + fifo, "load_tree " + fifo + " lazy_turns"}) {
    const Lines r = run(s, line);
    ASSERT_EQ(r.size(), 1u) << line;
    EXPECT_EQ(r[0].rfind("ERROR: load_tree " + fifo + ": ", 0), 0u) << r[0];
  }
  river_spot(s);
  ASSERT_EQ(run(s, "build_tree"), Lines{"build_tree ok!"});
  const Lines onto = run(s, "load_tree " + fifo + " onto 4c");
  ASSERT_EQ(onto.size(), 1u);
  EXPECT_EQ(onto[0].rfind("ERROR: ", 0), 0u) << onto[0];
  EXPECT_TRUE(s.tree.depth() != nullptr);
}

// A write that fails on the way (a full disk, a folder without write permission),
// made to fail through the writer's table of system calls. A failed progress write is ignored and
// the solve goes on; a failed checkpoint ends go with the save writer's error. Either
// way the old file stays whole, no temporary is left and the solve is kept.
struct FailingCall {
  platform::FileCall call;
  int error;
  std::string part;  // the temporary whose call fails
  static int seam(void* context, platform::FileCall call, const std::string& path) {
    const auto* f = static_cast<const FailingCall*>(context);
    return call == f->call && path == f->part ? f->error : 0;
  }
};

TEST(SolveFilePaths, FailedWritesEndGoOnlyForTheCheckpoint) {
  const std::vector<std::pair<platform::FileCall, int>> failures = {{platform::FileCall::CreatePart, EACCES},
                                                                    {platform::FileCall::Write, ENOSPC}};
  const std::string old = "the old file, whole\n";
  for (const bool checkpoint : {false, true}) {
    for (const auto& [call, error] : failures) {
      TempDir dir;
      const std::string target = dir / "target";
      std::ofstream(target, std::ios::binary) << old;
      const std::string where = std::string(checkpoint ? "checkpoint" : "progress") + " failing at " +
                                platform::file_call_name(call) + " with " + std::strerror(error);
      HeadsUpSession s = new_session();
      river_spot(s);
      run_all(s, {"set_accuracy 1000000", "go 3 step",
                  checkpoint ? "set_checkpoint " + target + " every 0.000000001" : "set_progress " + target});
      FailingCall failing{call, error, target + ".part"};
      test::WatchedFileCalls watched(&FailingCall::seam, &failing);
      const Lines r = run(s, "go 100");
      watched.stop();
      const uint64_t kept = s.tree.depth()->iteration();
      EXPECT_GT(kept, 3u) << where;
      if (checkpoint) {
        ASSERT_EQ(r.size(), 1u) << where;
        EXPECT_EQ(r[0], "ERROR: dump_tree " + target + ".part: " + std::strerror(error) + " (os error " +
                            std::to_string(error) + ")")
            << where;
      } else {
        EXPECT_EQ(r, Lines{"go ok!"}) << where;
        EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), fmt_u64(kept)) << where;
      }
      EXPECT_EQ(test::slurp(target), old) << where;
      EXPECT_TRUE(test::part_files_in(dir / "").empty()) << where;
      // With the writer working again, the next go goes on from the kept iterations.
      ASSERT_EQ(run(s, "go 100"), Lines{"go ok!"}) << where;
      EXPECT_GT(s.tree.depth()->iteration(), kept) << where;
      EXPECT_NE(test::slurp(target), old) << where;
    }
  }
}

// Paths that become special files after they were set are refused at every write:
// the progress file first, then the requested checkpoint, in both forms of go.
TEST(SolveFilePaths, CheckedAgainBeforeEveryWriteAndNeverReplaced) {
  TempDir dir;
  const std::string progress = dir / "progress.txt";
  const std::string checkpoint = dir / "cp.kvs";
  HeadsUpSession s = new_session();
  river_spot(s);
  run_all(s, {"set_progress " + progress, "set_checkpoint " + checkpoint, "set_accuracy 1000000"});
  ASSERT_EQ(run(s, "go 10"), Lines{"go ok!"});
  ASSERT_TRUE(fs::is_regular_file(progress));
  // The paths become a FIFO and a directory after they were written.
  fs::remove(progress);
  ASSERT_EQ(::mkfifo(progress.c_str(), 0600), 0);
  fs::create_directory(checkpoint);
  const std::string request = dir / "checkpoint.request";
  std::ofstream(request) << "";
  const uint64_t first = s.tree.depth()->iteration();
  // The progress write is skipped; the requested checkpoint is written next: refused,
  // and the request stays for the next go.
  Lines r = run(s, "go 10");
  EXPECT_EQ(r, Lines{"ERROR: dump_tree " + checkpoint + ".part: " + checkpoint + " exists and is not a regular file"});
  EXPECT_GT(s.tree.depth()->iteration(), first);
  struct stat st;
  ASSERT_EQ(::stat(progress.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(progress + ".part"));

  // The same without the progress path.
  run_all(s, {"set_progress off"});
  EXPECT_EQ(run(s, "go 10"),
            Lines{"ERROR: dump_tree " + checkpoint + ".part: " + checkpoint + " exists and is not a regular file"});
  EXPECT_TRUE(fs::is_directory(checkpoint));
  EXPECT_TRUE(fs::exists(request));
  EXPECT_FALSE(fs::exists(checkpoint + ".part"));

  // The stepped form skips the progress file the same way.
  run_all(s, {"set_checkpoint off", "set_progress " + progress});
  r = run(s, "go 2 step");
  EXPECT_EQ(r, Lines{"go ok!"});
  ASSERT_EQ(::stat(progress.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A FIFO under the temporary's name is left alone too, and the writer does not
  // block: a progress write that fails is ignored and the solve goes on.
  fs::remove(progress);
  ASSERT_EQ(::mkfifo((progress + ".part").c_str(), 0600), 0);
  ASSERT_EQ(run(s, "go 0"), Lines{"go ok!"});
  EXPECT_FALSE(fs::exists(progress));
  ASSERT_EQ(::stat((progress + ".part").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace kv

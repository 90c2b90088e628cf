// The verb go driven through the line handler on a small river spot: both forms and
// their reports, the iteration cap, the refused step count, the batch plan, and the
// progress, stop and checkpoint-request files of a timed solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/numtext.h"
#include "common/parse.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/temp_dir.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi/solve_batches.h"
#include "headsup/upi/solve_files.h"
#include "headsup/upi/verbs_solve.h"
#include "headsup/upi_lines.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) { std::ofstream(path) << ""; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A river spot with both players holding every live hand: check-check, bet-call,
// bet-fold, check-bet-call and check-bet-fold.
void build_river_spot(HeadsUpSession& s) {
  for (const char* line : {"set_board As Kd 7c 2h 3s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0",
                           "add_line 50 50", "add_line 50 0", "add_line 0 50 50", "add_line 0 50 0"}) {
    const Lines reply = run(s, line);
    if (reply.size() != 1 || !reply[0].ends_with(" ok!")) std::abort();
  }
  if (run(s, "build_tree") != Lines{"build_tree ok!"}) std::abort();
}

HeadsUpSession river_spot() {
  HeadsUpSession s = new_session();
  build_river_spot(s);
  return s;
}

const Lines GO_OK = {"go ok!"};

std::string cap_line() {
  return "stopped: the solve reached " + fmt_u64(MAX_TOTAL_ITERATIONS) + " iterations, the most any save can hold";
}

TEST(GoStep, ReportLinesInOrderWithSixDecimalsAndBestResponses) {
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "go 0 step"), GO_OK);
  const Lines r0 = kept_solve_report(s);
  ASSERT_EQ(r0.size(), 11u);
  const std::vector<std::string> prefixes = {
      "SOLVER: started",   "running time: ", "solve time: ",        "convergence checks: ", "EV OOP: ",       "EV IP: ",
      "Exploitable for: ", "iterations: ",   "Best response OOP: ", "Best response IP: ",   "SOLVER: stopped"};
  for (std::size_t i = 0; i < prefixes.size(); ++i) EXPECT_TRUE(r0[i].starts_with(prefixes[i])) << r0[i];
  EXPECT_EQ(report_field(r0, "iterations: "), "0");
  // Every second of the verb is in the running time: the solve time and the
  // measuring (exploitability and both values) add up to it.
  EXPECT_NEAR(*parse_f64(report_field(r0, "running time: ")),
              *parse_f64(report_field(r0, "solve time: ")) + *parse_f64(report_field(r0, "convergence checks: ")),
              0.0015);
  for (const char* p : {"Exploitable for: ", "Best response OOP: ", "Best response IP: "}) {
    const std::string v = report_field(r0, p);
    ASSERT_NE(v.find('.'), std::string::npos) << p;
    EXPECT_EQ(v.size() - v.find('.') - 1, 6u) << p << v;
  }
  const std::string ev = report_field(r0, "EV OOP: ");
  EXPECT_EQ(ev.size() - ev.find('.') - 1, 4u) << ev;
  EXPECT_EQ(run(s, "calc_results"), r0);

  ASSERT_EQ(run(s, "go 7 step"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "7");
  // The count carries over between go commands; the fraction is dropped.
  ASSERT_EQ(run(s, "go 2.9 steps ignored"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "9");
  for (const char* zero : {"go -0 step", "go 0.99 stepping"}) {
    ASSERT_EQ(run(s, zero), GO_OK) << zero;
    EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "9") << zero;
  }
}

// A negative or NaN count used to answer ok after 0 iterations; it is refused, the
// report and the solver stay, and the session goes on.
TEST(GoStep, NegativeOrNanCountIsRefused) {
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "go 4 step"), GO_OK);
  const Lines kept = kept_solve_report(s);
  EXPECT_EQ(run(s, "go nan step"), Lines{"ERROR: go: bad step count 'nan': the count must be 0 or more"});
  EXPECT_EQ(run(s, "go -5 step"), Lines{"ERROR: go: bad step count '-5': the count must be 0 or more"});
  EXPECT_EQ(run(s, "go -inf steps"), Lines{"ERROR: go: bad step count '-inf': the count must be 0 or more"});
  EXPECT_EQ(kept_solve_report(s), kept);
  EXPECT_EQ(s.tree.depth()->iteration(), 4u);
  ASSERT_EQ(run(s, "go 1 step"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "5");
}

// The stepped form writes its progress file like the timed form (the stop file is
// GoFiles.StopFileEndsTheSolveAndIsRemoved).
TEST(GoStep, WritesProgress) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  const std::string progress = dir / "progress.txt";
  ASSERT_EQ(run(s, "set_progress " + progress), Lines{"set_progress ok!"});
  ASSERT_EQ(run(s, "go 1 step"), GO_OK);
  EXPECT_TRUE(read_file(progress).starts_with("1 ")) << read_file(progress);
  // The count runs out and the progress file follows it.
  ASSERT_EQ(run(s, "go 6 step"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "7");
  EXPECT_EQ(kept_solve_report(s).size(), 11u);
  EXPECT_TRUE(read_file(progress).starts_with("7 ")) << read_file(progress);
}

TEST(GoStep, StopFileCreatedDuringALongRun) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  const std::string progress = dir / "progress.txt";
  ASSERT_EQ(run(s, "set_progress " + progress), Lines{"set_progress ok!"});
  Lines reply;
  std::thread solve([&] { reply = run(s, "go 1e18 step"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  touch(progress + ".stop");
  solve.join();
  EXPECT_EQ(reply, GO_OK);
  const Lines& r = kept_solve_report(s);
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r[10], "stopped: by request");
  EXPECT_LT(s.tree.depth()->iteration(), MAX_TOTAL_ITERATIONS);
}

TEST(GoStep, SplitRunsReportWhatOneRunReports) {
  HeadsUpSession a = river_spot();
  HeadsUpSession b = river_spot();
  ASSERT_EQ(run(a, "go 12 step"), GO_OK);
  ASSERT_EQ(run(b, "go 5 step"), GO_OK);
  ASSERT_EQ(run(b, "go 7 step"), GO_OK);
  EXPECT_EQ(without_times(kept_solve_report(a)), without_times(kept_solve_report(b)));
  // More iterations bring the strategies closer to equilibrium.
  HeadsUpSession c = river_spot();
  ASSERT_EQ(run(c, "go 300 step"), GO_OK);
  const double e12 = *parse_f64(report_field(kept_solve_report(a), "Exploitable for: "));
  const double e300 = *parse_f64(report_field(kept_solve_report(c), "Exploitable for: "));
  EXPECT_LT(e300, e12);
}

// A stepped go's closing measurement waits until its report is read or the solver is
// about to change: queries in between leave it waiting, a change of strategy first
// forms it from the solver as the go left it, a go that follows unread replaces it,
// and a refused go keeps it. Each report is the one read at once after its go.
TEST(GoStep, ReportFormedWhenReadOrBeforeTheSolverChanges) {
  HeadsUpSession at_once = river_spot();
  ASSERT_EQ(run(at_once, "go 4 step"), GO_OK);
  const Lines want4 = without_times(run(at_once, "calc_results"));
  ASSERT_EQ(want4.size(), 8u);
  ASSERT_EQ(run(at_once, "go 3 step"), GO_OK);
  const Lines want7 = without_times(run(at_once, "calc_results"));

  HeadsUpSession later = river_spot();
  ASSERT_EQ(run(later, "go 4 step"), GO_OK);
  ASSERT_TRUE(later.pending_report.has_value());
  for (const char* query : {"show_strategy r:0", "calc_ev OOP r:0", "calc_br IP r:0:c", "tree_stats", "is_ready"}) {
    ASSERT_FALSE(run(later, query).empty()) << query;
  }
  EXPECT_TRUE(later.pending_report.has_value());
  const Lines refused = run(later, "go abc step");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("ERROR: go: bad step count")) << refused[0];
  ASSERT_EQ(run(later, "set_strategy r:0 pure 0"), Lines{"set_strategy ok!"});
  EXPECT_FALSE(later.pending_report.has_value());
  const Lines got4 = run(later, "calc_results");
  EXPECT_EQ(without_times(got4), want4);
  // The running time holds the measurement, the solve time does not.
  const double running = *parse_f64(report_field(got4, "running time: "));
  const double solve = *parse_f64(report_field(got4, "solve time: "));
  const double check = *parse_f64(report_field(got4, "convergence checks: "));
  EXPECT_GE(running, check);
  EXPECT_NEAR(solve, running - check, 0.0015);

  HeadsUpSession unread = river_spot();
  ASSERT_EQ(run(unread, "go 4 step"), GO_OK);
  ASSERT_EQ(run(unread, "go 3 step"), GO_OK);
  EXPECT_EQ(without_times(run(unread, "wait_for_solver")), [&] {
    Lines w = want7;
    w.emplace_back("wait_for_solver ok!");
    return w;
  }());
  EXPECT_EQ(without_times(run(unread, "calc_results")), want7);
}

// The schedule override set before the tree was built is installed before go runs.
TEST(GoStep, RunsUnderTheScheduleOverride) {
  HeadsUpSession before = new_session();
  ASSERT_EQ(run(before, "set_dcfr_schedule 2:1:3"), Lines{"set_dcfr_schedule ok! 2:1:3"});
  build_river_spot(before);
  HeadsUpSession after = river_spot();
  ASSERT_EQ(run(after, "set_dcfr_schedule 2:1:3"), Lines{"set_dcfr_schedule ok! 2:1:3"});
  HeadsUpSession plain = river_spot();
  for (HeadsUpSession* s : {&before, &after, &plain}) ASSERT_EQ(run(*s, "go 20 step"), GO_OK);
  EXPECT_EQ(without_times(kept_solve_report(before)), without_times(kept_solve_report(after)));
  EXPECT_NE(without_times(kept_solve_report(before)), without_times(kept_solve_report(plain)));
}

TEST(GoStep, UnreadableCountIsRefusedAndTheReportKept) {
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "go 3 step"), GO_OK);
  const Lines kept = kept_solve_report(s);
  EXPECT_EQ(run(s, "go abc step"), Lines{"ERROR: go: bad step count 'abc': invalid float literal"});
  EXPECT_EQ(run(s, "go 1,5 steps"), Lines{"ERROR: go: bad step count '1,5': invalid float literal"});
  EXPECT_EQ(s.tree.depth()->iteration(), 3u);
  EXPECT_EQ(kept_solve_report(s), kept);
  // Refused before the tree is looked at.
  HeadsUpSession empty = new_session();
  EXPECT_EQ(run(empty, "go x step"), Lines{"ERROR: go: bad step count 'x': invalid float literal"});
  EXPECT_EQ(run(empty, "go 5 step"), Lines{"ERROR: no tree"});
  EXPECT_TRUE(kept_solve_report(empty).empty());
}

// A time that does not parse used to start a solve without a deadline.
TEST(GoTimed, UnreadableTimeIsRefused) {
  HeadsUpSession s = river_spot();
  EXPECT_EQ(run(s, "go abc"), Lines{"ERROR: go: bad time limit 'abc': invalid float literal"});
  EXPECT_EQ(run(s, "go step"), Lines{"ERROR: go: bad time limit 'step': invalid float literal"});
  EXPECT_EQ(run(s, "go 10s"), Lines{"ERROR: go: bad time limit '10s': invalid float literal"});
  EXPECT_EQ(s.tree.depth()->iteration(), 0u);
  EXPECT_TRUE(kept_solve_report(s).empty());
  HeadsUpSession empty = new_session();
  EXPECT_EQ(run(empty, "go x"), Lines{"ERROR: go: bad time limit 'x': invalid float literal"});
  ASSERT_EQ(run(s, "go 0"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "1");
}

TEST(GoIterationCap, BothFormsStopAtTheCapAndSayWhy) {
  HeadsUpSession s = river_spot();
  restore_clock(*s.tree.depth(), MAX_TOTAL_ITERATIONS - 3);
  ASSERT_EQ(run(s, "go 2 step"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), fmt_u64(MAX_TOTAL_ITERATIONS - 1));
  EXPECT_EQ(std::count(kept_solve_report(s).begin(), kept_solve_report(s).end(), cap_line()), 0);

  ASSERT_EQ(run(s, "go 100 step"), GO_OK);
  Lines r = kept_solve_report(s);
  EXPECT_EQ(report_field(r, "iterations: "), fmt_u64(MAX_TOTAL_ITERATIONS));
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2], cap_line());
  EXPECT_EQ(r.back(), "SOLVER: stopped");

  // Timed, without a deadline or a target: only the cap ends it.
  restore_clock(*s.tree.depth(), MAX_TOTAL_ITERATIONS - 2);
  ASSERT_EQ(run(s, "go"), GO_OK);
  r = kept_solve_report(s);
  EXPECT_EQ(report_field(r, "iterations: "), fmt_u64(MAX_TOTAL_ITERATIONS));
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[8], cap_line());
  // At the cap, go runs nothing more and says so again.
  ASSERT_EQ(run(s, "go 10"), GO_OK);
  EXPECT_EQ(kept_solve_report(s)[8], cap_line());
  EXPECT_EQ(s.tree.depth()->iteration(), MAX_TOTAL_ITERATIONS);
}

TEST(GoTimed, DeadlineZeroRunsOneIterationAndReportsFourDecimals) {
  HeadsUpSession s = river_spot();
  for (const char* line : {"go 0", "go -3", "go 0 stop"}) {
    const uint64_t before = s.tree.depth()->iteration();
    ASSERT_EQ(run(s, line), GO_OK) << line;
    const Lines& r = kept_solve_report(s);
    ASSERT_EQ(r.size(), 9u) << line;
    EXPECT_EQ(r[0], "SOLVER: started");
    EXPECT_EQ(r[8], "SOLVER: stopped");
    EXPECT_EQ(report_field(r, "iterations: "), fmt_u64(before + 1)) << line;
    const std::string e = report_field(r, "Exploitable for: ");
    EXPECT_EQ(e.size() - e.find('.') - 1, 4u) << e;
  }
}

TEST(GoTimed, ReachedTargetStopsAfterTheFirstBatch) {
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "set_accuracy 1000000"), Lines{"set_accuracy ok!"});
  ASSERT_EQ(run(s, "go"), GO_OK);
  // The first batch plans d + 8 iterations (no averaging delay here).
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "8");
  EXPECT_EQ(kept_solve_report(s).size(), 9u);
}

TEST(BatchSize, PlansFromTheSolveSoFar) {
  const SolveHistory none;
  // Without a target every batch plans the total so far: 8, 16, 32, 64.
  uint64_t n = 0;
  std::vector<uint64_t> totals;
  for (int i = 0; i < 4; ++i) {
    n += batch_size(n, 0, 0.0, none);
    totals.push_back(n);
  }
  EXPECT_EQ(totals, (std::vector<uint64_t>{8, 16, 32, 64}));
  EXPECT_EQ(batch_size(0, 100, 0.0, none), 108u);
  EXPECT_EQ(batch_size(50, 100, 0.0, none), 58u);
  EXPECT_EQ(batch_size(std::numeric_limits<uint64_t>::max(), 0, 0.0, none), std::numeric_limits<uint64_t>::max());

  struct Case {
    uint64_t n;
    double accuracy;
    SolveHistory history;
    uint64_t want;
  };
  const Case cases[] = {
      // slope -1: (0.5/2)^-1 * 200 - 200 = 600, 0.95 * 600 = 570, clamped to n
      {200, 0.5, {{100, 4.0}, {200, 2.0}}, 200},
      // the same slope with a larger total: 570 stays
      {1000, 0.5, {{100, 4.0}, {200, 2.0}}, 570},
      // a target already met plans m = max(2, round(0.02 n))
      {200, 2.0, {{100, 4.0}, {200, 2.0}}, 4},
      {50, 2.0, {{100, 4.0}, {200, 2.0}}, 2},
      // a rising exploitability plans max(m, c), c = min(n / 4, 32)
      {200, 0.5, {{100, 2.0}, {200, 4.0}}, 32},
      {1000, 0.5, {{100, 2.0}, {200, 4.0}}, 32},
      {4000, 0.5, {{100, 2.0}, {200, 4.0}}, 80},
      // too flat a slope (-0.074) also plans max(m, c)
      {200, 0.5, {{100, 2.0}, {200, 1.9}}, 32},
      // a slope predicting less than m is raised to m
      {1000, 0.5, {{100, 4.0}, {200, 0.51}}, 20},
      // only the last two measurements count; one alone plans n
      {300, 0.5, {{100, 1.0}, {100, 4.0}, {200, 2.0}}, 300},
      {300, 0.5, {{200, 2.0}}, 300},
      // the first batch is planned before any measurement matters
      {3, 0.5, {{100, 4.0}, {200, 2.0}}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_size(c.n, 0, c.accuracy, c.history), c.want) << c.n << " " << c.accuracy;
}

TEST(SolveFiles, ProgressLineAndRequestPath) {
  EXPECT_EQ(progress_line(120, 0.25, 1.5, -1.5, 2.0004), "120 0.25 1.5 -1.5 2.000\n");
  EXPECT_EQ(progress_line(7, 0.000123, -0.0, 3.0, 0.0), "7 0.000123 -0 3 0.000\n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(progress_line(0, nan, inf, -inf, 1.9995), "0 NaN inf -inf 2.000\n");

  EXPECT_EQ(checkpoint_request_path("cp.kvt"), "checkpoint.request");
  EXPECT_EQ(checkpoint_request_path("saves/run1/cp.kvt"), "saves/run1/checkpoint.request");
  EXPECT_EQ(checkpoint_request_path("/cp.kvt"), "/checkpoint.request");
}

TEST(SolveFiles, ProgressIsReplacedWholeAndAMissingDirectoryIsIgnored) {
  TempDir dir;
  const std::string path = dir / "progress.txt";
  write_progress_file(path, 1, 2, 3, 4, 5);
  write_progress_file(path, 120, 0.25, 1.5, -1.5, 2.0004);
  EXPECT_EQ(read_file(path), "120 0.25 1.5 -1.5 2.000\n");
  EXPECT_FALSE(fs::exists(path + ".part"));
  write_progress_file(dir / "missing/progress.txt", 1, 2, 3, 4, 5);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SolveFiles, CheckpointDueOnRequestOrInterval) {
  struct Case {
    StopReason reason;
    bool due;
    bool requested;
  };
  const Case cases[] = {
      {StopReason::Count, false, false},        {StopReason::CheckpointRequest, true, true},
      {StopReason::StopFile, false, false},     {StopReason::Progress, false, false},
      {StopReason::Deadline, false, false},     {StopReason::CheckpointInterval, true, false},
      {StopReason::IterationCap, false, false},
  };
  for (const Case& c : cases) {
    const CheckpointDue got = checkpoint_due(c.reason);
    EXPECT_EQ(got.due, c.due) << stop_reason_name(c.reason);
    EXPECT_EQ(got.requested, c.requested) << stop_reason_name(c.reason);
  }
}

TEST(SolveFiles, CheckpointNeedsAPathAndCreatesItsDirectory) {
  TempDir dir;
  HeadsUpSession s = new_session();
  EXPECT_EQ(write_solve_checkpoint(s).error(), "set_checkpoint first");
  s.checkpoint_path = "";
  EXPECT_EQ(write_solve_checkpoint(s).error(), "set_checkpoint first");
  s.checkpoint_path = dir / "a/b/cp.kvt";
  EXPECT_EQ(write_solve_checkpoint(s).error(), "no tree to dump: call build_tree first");
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  EXPECT_FALSE(fs::exists(dir / "a/b/cp.kvt"));
  touch(dir / "plain");
  s.checkpoint_path = dir / "plain/cp.kvt";
  EXPECT_EQ(write_solve_checkpoint(s).error(), "checkpoint dir: Not a directory (os error 20)");
}

// Both forms: go 1e18 step used to run for hours with no way to stop it.
TEST(GoFiles, StopFileEndsTheSolveAndIsRemoved) {
  TempDir dir;
  const std::string progress = dir / "progress.txt";
  HeadsUpSession s;
  for (const auto& [go, lines] : {std::pair{"go 1e18 step", 12u}, std::pair{"go 1000", 10u}}) {
    s = river_spot();
    ASSERT_EQ(run(s, "set_progress " + progress), Lines{"set_progress ok!"});
    touch(progress + ".stop");
    ASSERT_EQ(run(s, go), GO_OK);
    const Lines& r = kept_solve_report(s);
    ASSERT_EQ(r.size(), lines) << go;
    // The loop tests the file after each iteration, so the first batch ends after one.
    EXPECT_EQ(report_field(r, "iterations: "), "1") << go;
    EXPECT_EQ(r[lines - 2], "stopped: by request") << go;
    EXPECT_EQ(r[lines - 1], "SOLVER: stopped") << go;
    EXPECT_FALSE(fs::exists(progress + ".stop")) << go;
  }
  const Lines& r = kept_solve_report(s);

  // The progress file holds the last batch's measurements.
  const std::string line = read_file(progress);
  ASSERT_TRUE(line.ends_with('\n'));
  std::vector<std::string> f;
  for (std::string_view rest = std::string_view(line).substr(0, line.size() - 1);;) {
    const std::size_t blank = rest.find(' ');
    f.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  ASSERT_EQ(f.size(), 5u) << line;
  EXPECT_EQ(f[0], "1");
  EXPECT_EQ(fmt_fixed(*parse_f64(f[1]), 4), report_field(r, "Exploitable for: "));
  EXPECT_EQ(fmt_fixed(*parse_f64(f[2]), 4), report_field(r, "EV OOP: "));
  EXPECT_EQ(fmt_fixed(*parse_f64(f[3]), 4), report_field(r, "EV IP: "));
  EXPECT_EQ(f[4].size() - f[4].find('.') - 1, 3u) << f[4];
  EXPECT_FALSE(fs::exists(progress + ".part"));
}

// After a batch the stop file is tested before the accuracy target, and a checkpoint
// request is served before either.
TEST(GoFiles, StopOrderRequestThenStopFileThenTarget) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  const std::string progress = dir / "progress.txt";
  ASSERT_EQ(run(s, "set_progress " + progress), Lines{"set_progress ok!"});
  ASSERT_EQ(run(s, "set_accuracy 1000000"), Lines{"set_accuracy ok!"});
  touch(progress + ".stop");
  ASSERT_EQ(run(s, "go"), GO_OK);
  Lines r = kept_solve_report(s);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[8], "stopped: by request");
  EXPECT_FALSE(fs::exists(progress + ".stop"));

  ASSERT_EQ(run(s, "set_checkpoint " + (dir / "cp.kvt")), Lines{"set_checkpoint ok!"});
  touch(progress + ".stop");
  touch(dir / "checkpoint.request");
  const uint64_t before = s.tree.depth()->iteration();
  ASSERT_EQ(run(s, "go"), GO_OK);
  r = kept_solve_report(s);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(report_field(r, "iterations: "), fmt_u64(before + 1));
  EXPECT_EQ(r[8], "checkpointed: " + (dir / "cp.kvt"));
  EXPECT_TRUE(fs::is_regular_file(dir / "cp.kvt"));
  EXPECT_FALSE(fs::exists(dir / "checkpoint.request"));
  // The stop file was not acted upon: it stays for the next go.
  EXPECT_TRUE(fs::exists(progress + ".stop"));
}

TEST(GoFiles, StopFileCreatedDuringTheSolve) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  const std::string progress = dir / "progress.txt";
  ASSERT_EQ(run(s, "set_progress " + progress), Lines{"set_progress ok!"});
  Lines reply;
  std::thread solve([&] { reply = run(s, "go 100000"); });
  // The progress file appears after the first batch; then ask the solve to stop.
  while (!fs::exists(progress)) std::this_thread::yield();
  touch(progress + ".stop");
  solve.join();
  EXPECT_EQ(reply, GO_OK);
  ASSERT_EQ(kept_solve_report(s).size(), 10u);
  EXPECT_EQ(kept_solve_report(s)[8], "stopped: by request");
  EXPECT_FALSE(fs::exists(progress + ".stop"));
}

TEST(GoFiles, CheckpointRequestEndsTheSolveWithTheCheckpointLine) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "set_checkpoint " + (dir / "cp.kvt")), Lines{"set_checkpoint ok!"});
  touch(dir / "checkpoint.request");
  ASSERT_EQ(run(s, "go 1000"), GO_OK);
  const Lines& r = kept_solve_report(s);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(report_field(r, "iterations: "), "1");
  EXPECT_EQ(r[8], "checkpointed: " + (dir / "cp.kvt"));
  EXPECT_EQ(r[9], "SOLVER: stopped");
  EXPECT_TRUE(fs::is_regular_file(dir / "cp.kvt"));
  EXPECT_FALSE(fs::exists(dir / "cp.kvt.part"));
  EXPECT_FALSE(fs::exists(dir / "checkpoint.request"));
}

TEST(GoFiles, IntervalCheckpointIsWrittenOrFailsTheSolve) {
  TempDir dir;
  HeadsUpSession s = river_spot();
  ASSERT_EQ(run(s, "set_checkpoint " + (dir / "new/cp.kvt") + " every 0.000001"), Lines{"set_checkpoint ok!"});
  // The first batch ends on the interval after one iteration; the target then stops
  // the solve.
  ASSERT_EQ(run(s, "set_accuracy 1000000"), Lines{"set_accuracy ok!"});
  ASSERT_EQ(run(s, "go 10"), GO_OK);
  EXPECT_EQ(report_field(kept_solve_report(s), "iterations: "), "1");
  Lines r = kept_solve_report(s);
  ASSERT_EQ(r.size(), 9u);
  EXPECT_TRUE(fs::is_regular_file(dir / "new/cp.kvt"));
  EXPECT_FALSE(fs::exists(dir / "new/cp.kvt.part"));

  // A directory that cannot be made ends go with the error and keeps the report.
  touch(dir / "plain");
  ASSERT_EQ(run(s, "set_checkpoint " + (dir / "plain/cp.kvt") + " every 0.000001"), Lines{"set_checkpoint ok!"});
  const uint64_t before = s.tree.depth()->iteration();
  EXPECT_EQ(run(s, "go 10"), Lines{"ERROR: checkpoint dir: Not a directory (os error 20)"});
  EXPECT_EQ(kept_solve_report(s), r);
  // The iterations of the failed go stay done.
  EXPECT_EQ(s.tree.depth()->iteration(), before + 1);
}

}  // namespace
}  // namespace kv

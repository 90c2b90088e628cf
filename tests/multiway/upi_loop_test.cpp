// The framing of the three-way line handler: internal-error stops on any thread of a
// verb, the solver slot they empty, the private pool, and set_threads' bound.
#include "multiway/upi/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "common/fatal.h"
#include "common/platform.h"
#include "common/pool.h"
#include "multiway/upi/dispatch.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {
namespace {

// A fixture for the framing tests. SetUp switches internal errors to throwing, so internal_error
// unwinds into run_framed instead of ending the process. TearDown puts the exit-process mode back
// after each test.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override { set_internal_error_mode(InternalErrorMode::Throw); }
  void TearDown() override { set_internal_error_mode(InternalErrorMode::ExitProcess); }

  // A non-empty solver slot; the framing only ever empties it, never looks inside.
  static void hold_fake_solver(ThreeWaySession& s) {
    // The static char gives an address that outlives every test. The deleter does nothing, so
    // emptying the slot frees nothing, and the slot is non-empty without a real solver ever being
    // built.
    static char token;
    s.solver = std::shared_ptr<ThreeWaySolver>(reinterpret_cast<ThreeWaySolver*>(&token), [](ThreeWaySolver*) {});
  }
};

TEST_F(Framing, RepliesErrorsAndTheEndString) {
  ThreeWaySession s;
  // A successful reply gets "<verb> ok!" after its own lines. An error reply becomes a single
  // "ERROR: " line with no ok line. With end_string unset nothing follows; set to an empty string,
  // it still adds an empty last line, so empty and unset are different.
  EXPECT_EQ(run_framed(s, "v", [] { return Reply(Lines{"a", "b"}); }), (Lines{"a", "b", "v ok!"}));
  EXPECT_EQ(run_framed(s, "v", [] { return Reply(std::unexpected("bad")); }), (Lines{"ERROR: bad"}));
  s.end_string = "";
  EXPECT_EQ(run_framed(s, "v", [] { return Reply(Lines{}); }), (Lines{"v ok!", ""}));
}

TEST_F(Framing, InternalErrorOnTheCallingThreadDropsOnlyTheSolver) {
  ThreeWaySession s;
  hold_fake_solver(s);
  s.committed = CommittedSpec{};
  s.end_string = "END";
  s.pot = 5;
  // The verb changes pot and then stops. The reply names the verb and the message, adds the
  // tree-discarded hint and ends with the "END" end string.
  const Lines out = run_framed(s, "go", [&]() -> Reply {
    s.pot = 7;  // what the verb changed before it stopped stays
    internal_error("row 3 out of range");
  });
  EXPECT_EQ(out, (Lines{"ERROR: internal error in go: row 3 out of range (tree discarded; build_tree again)", "END"}));
  // Only the solver slot is emptied: the committed spec and the pot the verb changed are both
  // kept.
  EXPECT_FALSE(s.solver);
  EXPECT_TRUE(s.committed);
  EXPECT_EQ(s.pot, 7.0);
  // A verb that needs the tree now reports that there is none, which shows the slot really was
  // emptied.
  EXPECT_EQ(handle_three_way_line(s, "show_digest"), (Lines{"ERROR: no tree: build_tree first", "END"}));
}

TEST_F(Framing, InternalErrorOnAWorkerOfThePrivatePool) {
  ThreeWaySession s;
  // set_threads 3 installs a private pool, and the framed verb runs inside it: the verb sees three
  // threads.
  ASSERT_EQ(handle_three_way_line(s, "set_threads 3"), (Lines{"set_threads ok!"}));
  hold_fake_solver(s);
  std::atomic<uint32_t> seen_threads{0};
  const Lines out = run_framed(s, "build_tree", [&]() -> Reply {
    seen_threads = pool::current_thread_count();
    // Index 37 stops on whichever thread of the pool runs it. The stop still reaches run_framed
    // and gives the same framed reply; there is no END line because the end string is unset here.
    pool::parallel_for(0, 64, [](size_t i) {
      if (i == 37) internal_error("node 37");
    });
    return Lines{};
  });
  EXPECT_EQ(seen_threads.load(), 3u);
  EXPECT_EQ(out, (Lines{"ERROR: internal error in build_tree: node 37 (tree discarded; build_tree again)"}));
  EXPECT_FALSE(s.solver);
}

TEST_F(Framing, OtherStopsCarryTheirTextOrUnknown) {
  ThreeWaySession s;
  // A standard exception carries its what() text into the reply. A thrown int, and an internal
  // error with an empty message, both read "unknown". The solver is dropped in every case.
  EXPECT_EQ(run_framed(s, "go", []() -> Reply { throw std::bad_alloc(); }),
            (Lines{"ERROR: internal error in go: std::bad_alloc (tree discarded; build_tree again)"}));
  EXPECT_EQ(run_framed(s, "go", []() -> Reply { throw 3; }),
            (Lines{"ERROR: internal error in go: unknown (tree discarded; build_tree again)"}));
  EXPECT_EQ(run_framed(s, "go", []() -> Reply { internal_error(""); }),
            (Lines{"ERROR: internal error in go: unknown (tree discarded; build_tree again)"}));
}

TEST_F(Framing, SetThreadsInsideThePoolItReplaces) {
  ThreeWaySession s;
  // A second set_threads replaces the first pool. set_threads 0 removes the private pool, so verbs
  // go back to the default pool, and is_ready still answers there.
  ASSERT_EQ(handle_three_way_line(s, "set_threads 2"), (Lines{"set_threads ok!"}));
  ASSERT_EQ(handle_three_way_line(s, "set_threads 3"), (Lines{"set_threads ok!"}));
  ASSERT_TRUE(s.pool);
  EXPECT_EQ(s.pool->threads(), 3u);
  ASSERT_EQ(handle_three_way_line(s, "set_threads 0"), (Lines{"set_threads ok!"}));
  EXPECT_FALSE(s.pool);
  EXPECT_EQ(handle_three_way_line(s, "is_ready"), (Lines{"is_ready ok!"}));
}

TEST_F(Framing, SetThreadsBound) {
  ThreeWaySession s;
  const uint64_t logical = platform::logical_processor_count();
  const uint64_t bound = 4 * logical;
  // One thread above the bound is refused, and the reply names the bound and the processor count.
  // 2^64 does not fit a u64, so it gets the usage reply instead. Neither refusal installs a pool.
  EXPECT_EQ(handle_three_way_line(s, "set_threads " + std::to_string(bound + 1)),
            (Lines{"ERROR: set_threads " + std::to_string(bound + 1) + ": at most " + std::to_string(bound) +
                   " threads (4 per logical processor, " + std::to_string(logical) + " logical processors)"}));
  EXPECT_EQ(handle_three_way_line(s, "set_threads 18446744073709551616"),
            (Lines{"ERROR: set_threads <n> (0 = the default pool)"}));
  EXPECT_FALSE(s.pool);
}

TEST_F(Framing, LineSplitting) {
  ThreeWaySession s;
  // Lines that are blank, or whose first non-blank character is '#', get no reply at all. A '#'
  // after the verb is part of the command name.
  EXPECT_TRUE(handle_three_way_line(s, " \t ").empty());
  EXPECT_TRUE(handle_three_way_line(s, "  #set_bb x").empty());
  EXPECT_EQ(handle_three_way_line(s, "set_bb#"), (Lines{"ERROR: unknown command set_bb#"}));
  // Unicode spaces (ideographic, em and no-break) count as separators and are trimmed, just like
  // ASCII blanks.
  EXPECT_EQ(handle_three_way_line(s, "\u3000set_bb\u2003\t 20 \u00a0"), (Lines{"set_bb ok!"}));
  EXPECT_EQ(s.bb, 20.0);
  // set_end_string trims the ends of its argument but keeps the inner spacing, and the new end
  // string already follows the ok line.
  EXPECT_EQ(handle_three_way_line(s, "set_end_string  a  b "), (Lines{"set_end_string ok!", "a  b"}));
}

}  // namespace
}  // namespace kv::mw

namespace kv::mw {
namespace {

TEST(SaveStrategiesArgs, FullFlagIsTheLastFiveBytes) {
  struct Case {
    const char* rest;
    const char* path;
    bool full;
  };
  // The flag is set only when the rest ends in a space followed by "full". The path is what comes
  // before it with trailing spaces trimmed, so " full" gives an empty path. "full" alone, a tab
  // before "full", and "fully" all leave the whole rest as the path.
  const Case cases[] = {
      {"out.bin full", "out.bin", true}, {"a b full", "a b", true}, {"out.bin fully", "out.bin fully", false},
      {"full", "full", false},           {" full", "", true},       {"out.bin\tfull", "out.bin\tfull", false},
      {"out.bin  full", "out.bin", true}};
  for (const Case& c : cases) {
    const SaveStrategiesArgs a = save_strategies_args(c.rest);
    EXPECT_EQ(a.path, c.path) << c.rest;
    EXPECT_EQ(a.full, c.full) << c.rest;
  }
}

}  // namespace
}  // namespace kv::mw

// The heads-up rules of the common line loop: what a line answers, the end string
// after every line, and the verbs that leave a solve report waiting.
#include "headsup/upi/loop.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "headsup/upi/dispatch.h"
#include "headsup/upi/session.h"
#include "headsup/upi_lines.h"

namespace kv {
namespace {

TEST(HeadsUpLoop, EveryLineEndsWithTheEndString) {
  HeadsUpSession s = new_session();
  const LineProtocol p = heads_up_protocol(s);
  s.end_string = "E";
  const struct {
    const char* line;
    Lines out;
  } cases[] = {
      {"", {"E"}},
      {" \t", {"E"}},
      {"# note", {"# ok!", "E"}},  // no comment lines: '#' is a verb like any other
      {"frob x", {"frob ok!", "E"}},
      {"EXIT", {"EXIT ok!", "E"}},
      {"set_eff_stack 1 2", {"ERROR: invalid float literal", "E"}},
      {"is_ready", {"is_ready ok!", "E"}},
      {"quit now", {"exit ok!", "E"}},
      {"set_end_string F", {"set_end_string ok!", "F"}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_output(p, c.line), c.out) << "'" << c.line << "'";
  EXPECT_EQ(run(s, "is_ready"), Lines{"is_ready ok!"});  // handle_line leaves it to the loop
}

void build_river_spot(HeadsUpSession& s) {
  run_all(s, {"set_board As Kd 7c 2h 3s", "set_pot 100", "set_eff_stack 1000", "add_line 0 0", "add_line 50 50",
              "add_line 50 0", "build_tree"});
}

// A stepped go keeps its closing measurement waiting: the queries (and go, exit and
// quit) leave it so, every other verb, an unknown one too, forms it first.
TEST(HeadsUpLoop, OnlyTheQueriesLeaveTheReportWaiting) {
  HeadsUpSession s = new_session();
  build_river_spot(s);
  run_ok(s, "go 2 step");
  ASSERT_TRUE(s.pending_report.has_value());
  for (const char* line :
       {"go abc step", "show_node", "show_children", "show_strategy", "show_range", "show_range_exact", "calc_ev",
        "calc_ev_exact", "calc_br", "calc_never_br", "calc_action_ev", "calc_equity", "is_ready", "tree_stats",
        "is_tree_present", "show_dcfr_schedule", "exit", "quit"}) {
    (void)run(s, line);
    EXPECT_TRUE(s.pending_report.has_value()) << line;
    const VerbEntry* e = find_verb_entry(verb_table(), split_first_ws(line).head);
    ASSERT_NE(e, nullptr) << line;
    EXPECT_TRUE(e->flags & KEEPS_PENDING_REPORT) << line;
  }
  for (const char* line : {"frob", "set_accuracy 1", "calc_results", "set_end_string x", "Show_node"}) {
    run_ok(s, "go 2 step");
    ASSERT_TRUE(s.pending_report.has_value());
    (void)run(s, line);
    EXPECT_FALSE(s.pending_report.has_value()) << line;
  }
}

}  // namespace
}  // namespace kv

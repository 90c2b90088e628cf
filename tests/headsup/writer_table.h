// Every writer of kestrivane-upi as one call on a path: dump_tree in its plain,
// compressed and v5 forms, dump_lines, dump_aggregates, the progress file and the
// checkpoint of a timed solve. Shared by the special-target and kill tests.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "headsup/export_test_util.h"
#include "headsup/upi/session.h"
#include "headsup/upi/solve_files.h"

namespace kv::test {

// A solved flop spot small enough to build in a moment, with ranges wide enough that
// its v5 blocks are no compression bombs.
inline HeadsUpSession solved_flop() {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qd 7c", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0 0 0",
              "add_line 20 20 20 20 20 20"});
  run_ok(s, range_line("OOP", rank_hands({"AK", "JT", "98", "66", "A5"})));
  run_ok(s, range_line("IP", rank_hands({"KQ", "T9", "55", "Q8", "J7"})));
  run_ok(s, "build_tree");
  run_ok(s, "go 1 step");
  return s;
}

struct UpiWriter {
  std::string name;
  // True when the writer answered that it wrote the file.
  std::function<bool(HeadsUpSession&, const std::string&)> write;
};

inline bool replied_ok(const Lines& r, const std::string& verb) {
  return r.size() == 1 && r[0].starts_with(verb + " ok!");
}

inline const std::vector<UpiWriter>& upi_writers() {
  static const std::vector<UpiWriter> all = {
      {"dump_tree",
       [](HeadsUpSession& s, const std::string& p) {
         return replied_ok(run(s, "dump_tree " + p + " with_regrets"), "dump_tree");
       }},
      {"dump_tree zstd",
       [](HeadsUpSession& s, const std::string& p) {
         return replied_ok(run(s, "dump_tree " + p + " zstd bf16 with_regrets"), "dump_tree");
       }},
      {"dump_tree v5",
       [](HeadsUpSession& s, const std::string& p) {
         return replied_ok(run(s, "dump_tree " + p + " no_rivers v5"), "dump_tree");
       }},
      {"dump_lines",
       [](HeadsUpSession& s, const std::string& p) { return replied_ok(run(s, "dump_lines " + p), "dump_lines"); }},
      {"dump_aggregates",
       [](HeadsUpSession& s, const std::string& p) {
         return replied_ok(run(s, "dump_aggregates " + p), "dump_aggregates");
       }},
      {"progress file",
       [](HeadsUpSession&, const std::string& p) {
         return write_progress_file(p, 7, 0.5, 1.25, -1.25, 3.0) == ProgressWrite::Written;
       }},
      {"checkpoint",
       [](HeadsUpSession& s, const std::string& p) {
         s.checkpoint_path = p;
         return write_solve_checkpoint(s).has_value();
       }},
  };
  return all;
}

}  // namespace kv::test

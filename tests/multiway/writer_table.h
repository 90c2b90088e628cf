// Every writer of kestrivane-mw as one call on a path: save_strategies (trimmed and
// full), save_checkpoint, the interval checkpoints of go, export_gpu and
// dump_betting. Shared by the special-target and kill tests.
#pragma once
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "multiway/save_fixtures.h"

namespace kv::mw::test {

// A three-way river with every hand: a tree of 25 nodes, built and run one step.
inline ThreeWaySession small_river() {
  ThreeWaySession s = new_three_way_session();
  run(s, {"set_players 3", "set_pot 20", "set_stacks 30 60 90", "set_board Ks7d2c4h9s", "set_range P0 " + every(1),
          "set_range P1 " + every(1), "set_range P2 " + every(1), "set_street 0 bet 1", "build_tree", "go 1 steps"});
  return s;
}

struct MwWriter {
  std::string name;
  // True when the writer answered that it wrote the file.
  std::function<bool(ThreeWaySession&, const std::string&)> write;
};

inline bool last_ok(const Lines& r, const std::string& verb) { return !r.empty() && r.back() == verb + " ok!"; }

inline const std::vector<MwWriter>& mw_writers() {
  static const std::vector<MwWriter> all = {
      {"save_strategies",
       [](ThreeWaySession& s, const std::string& p) {
         return last_ok(run(s, {"save_strategies " + p}), "save_strategies");
       }},
      {"save_strategies full",
       [](ThreeWaySession& s, const std::string& p) {
         return last_ok(run(s, {"save_strategies " + p + " full"}), "save_strategies");
       }},
      {"save_checkpoint",
       [](ThreeWaySession& s, const std::string& p) {
         return last_ok(run(s, {"save_checkpoint " + p}), "save_checkpoint");
       }},
      {"interval checkpoint",
       [](ThreeWaySession& s, const std::string& p) {
         const Lines r = run(s, {"set_checkpoint " + p + " 0", "go 1 steps", "set_checkpoint off"});
         const bool failed = std::any_of(r.begin(), r.end(),
                                         [](const std::string& l) { return l.find("FAILED") != std::string::npos; });
         const bool written = std::any_of(r.begin(), r.end(),
                                          [](const std::string& l) { return l.starts_with("checkpoints written: 1"); });
         return written && !failed;
       }},
      {"export_gpu",
       [](ThreeWaySession& s, const std::string& p) { return last_ok(run(s, {"export_gpu " + p}), "export_gpu"); }},
      {"dump_betting",
       [](ThreeWaySession& s, const std::string& p) { return last_ok(run(s, {"dump_betting " + p}), "dump_betting"); }},
  };
  return all;
}

}  // namespace kv::mw::test

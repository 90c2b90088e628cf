// The one record that a run of the heads-up line protocol keeps: every input and
// setting, the kept solve report and the current solver. Every verb handler takes it
// by exclusive reference for one line and keeps nothing of it afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "common/schedule.h"
#include "headsup/upi/settings.h"

namespace kv {

// The solvers and the lazily loaded flop-file state live in their own modules; the
// session only holds them. shared_ptr keeps this header free of their definitions
// (its deleter is bound where the object is made, so the types may stay incomplete here).
struct DepthSolver;
struct StreetSolver;
struct LazyTurnState;
struct FinishPlan;

// Output lines of one verb, without line ends.
using Lines = std::vector<std::string>;
// What every verb returns: its output lines (closing ok line included where the verb
// has one) or one error text, which only the line handler turns into "ERROR: {}".
using Reply = std::expected<Lines, std::string>;

// The single line "{verb} ok!".
Reply ok_reply(std::string_view verb);

// One betting-line record: cumulative chip totals; a record starting with -1 removes
// the line that follows the -1.
using BettingLine = std::vector<int64_t>;

// The inputs a tree was built or loaded from. Saves and checkpoints record these,
// never the session's current settings, which may have changed since the build.
struct TreeInputs {
  std::vector<Card> board;
  std::vector<BettingLine> lines;
  double pot = 0.0;
  double eff_stack = 0.0;
  std::array<Range, 2> ranges{};  // an unset range as 1326 weights of 1.0
  bool rake_on = false;
  double rake_fraction = 0.0;
  double rake_cap = 0.0;
  bool isomorphism = false;
};

// The current solver: none, the depth engine's or the street engine's.
class TreeSlot {
 public:
  bool empty() const { return std::holds_alternative<std::monostate>(slot_); }
  bool holds_depth() const { return std::holds_alternative<std::shared_ptr<DepthSolver>>(slot_); }
  bool holds_street() const { return std::holds_alternative<std::shared_ptr<StreetSolver>>(slot_); }
  // The solver, or nullptr when the slot holds the other engine or nothing.
  DepthSolver* depth() const;
  StreetSolver* street() const;

  // Replaces whatever the slot held (the old solver is released here) and forgets
  // the inputs of the old one.
  void set_depth(std::shared_ptr<DepthSolver> solver);
  void set_street(std::shared_ptr<StreetSolver> solver);
  void clear() {
    slot_ = std::monostate{};
    inputs_.reset();
  }
  // The inputs the held tree was built from; nullptr when not recorded.
  const TreeInputs* inputs() const { return inputs_.get(); }
  void set_inputs(std::shared_ptr<const TreeInputs> inputs) { inputs_ = std::move(inputs); }

 private:
  std::variant<std::monostate, std::shared_ptr<DepthSolver>, std::shared_ptr<StreetSolver>> slot_;
  std::shared_ptr<const TreeInputs> inputs_;
};

// The lines of the last timed or stepped solve, "SOLVER: started" to "SOLVER: stopped".
struct SolveReport {
  std::vector<std::string> lines;
};

// The report of a stepped go whose closing measurement has not run yet: the report
// is formed when it is first read or before anything may change the solver
// (settle_solve_report), from the solver as the go left it. `form` measures and
// returns the report's lines.
struct PendingReport {
  const void* solver = nullptr;  // the solver the go ran on
  uint64_t change_counter = 0;   // its change counter at the go's end
  std::function<std::vector<std::string>()> form;
};

// A flop file opened with lazily loaded turn blocks and which blocks are in memory.
struct LazyTurns {
  std::shared_ptr<LazyTurnState> state;
  std::set<uint32_t> loaded_blocks;
};

struct HeadsUpSession {
  std::vector<Card> board;                     // set_board, loaders
  std::vector<BettingLine> lines;              // add_line, remove_line, clear_lines, loaders
  double pot = 0.0;                            // set_pot, loaders
  double eff_stack = 0.0;                      // set_eff_stack, loaders
  std::array<std::optional<Range>, 2> ranges;  // [0] OOP, [1] IP; absent = all 1.0
  bool rake_on = false;                        // set_rake, loaders
  double rake_fraction = 0.0;
  double rake_cap = 0.0;
  bool isomorphism = false;                    // set_isomorphism, loaders
  bool rbp = false;                            // set_rbp
  bool allow_submin_raise = false;             // command line, before the first line
  double accuracy = 0.0;                       // set_accuracy
  std::optional<std::string> progress_path;    // set_progress
  std::optional<std::string> checkpoint_path;  // set_checkpoint
  double checkpoint_every = 0.0;
  bool checkpoint_bf16 = false;
  bool checkpoint_zstd = false;
  bool dump_ev_combo = false;                     // set_dump_ev
  std::optional<std::string> end_string;          // set_end_string; never unset again
  std::optional<DcfrSchedule> schedule_override;  // set_dcfr_schedule
  std::shared_ptr<FinishPlan> finish_plan;        // set_finish; nullptr = none stored
  std::optional<LazyTurns> lazy_turns;            // load_tree lazy_turns, load_turn
  TreeSlot tree;                                  // build_tree, loaders, free_tree
  SolveReport solve_report;                       // go
  std::optional<PendingReport> pending_report;    // go, until settled
  HeadsUpSettings settings;                       // the program's settings, read at start
};

// A session with every field at its default, under the given settings (the defaults
// of every variable unset when none are given).
HeadsUpSession new_session(HeadsUpSettings settings = {});

// The default schedule of the settings. The first use writes the note of a schedule
// variable that replaces exponent variables to standard error.
const DcfrSchedule& default_schedule(HeadsUpSession& session);

// The range of a player as build_tree uses it: the stored one, or 1326 weights of 1.0.
Range range_or_uniform(const HeadsUpSession& session, int player);

// The session's current inputs as a tree built now would take them.
TreeInputs current_tree_inputs(const HeadsUpSession& session);

}  // namespace kv

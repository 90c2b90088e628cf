// The verb table. Each verb maps to one handler declared in its group's header
// (verbs_<group>.h) and defined in the .cpp of the same name.
#include "headsup/upi/dispatch.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>

#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_solver.h"
#include "headsup/upi/guards.h"
#include "headsup/upi/verbs_build.h"
#include "headsup/upi/verbs_dump.h"
#include "headsup/upi/verbs_finish.h"
#include "headsup/upi/verbs_input.h"
#include "headsup/upi/verbs_query.h"
#include "headsup/upi/verbs_resolve.h"
#include "headsup/upi/verbs_save.h"
#include "headsup/upi/verbs_settings.h"
#include "headsup/upi/verbs_solve.h"
#include "headsup/upi/verbs_tree_edit.h"
#include "headsup/upi/verbs_v5.h"

namespace kv {

namespace {

// Every verb the protocol accepts, looked up by exact name. An entry without KEEPS_PENDING_REPORT
// makes dispatch_verb settle a pending solve report before the guards and the handler run. "exit"
// and "quit" share one handler.
constexpr std::array VERBS{
    // Solving and finishing.
    VerbEntry{"go", verb_go, KEEPS_PENDING_REPORT},
    VerbEntry{"finish", verb_finish},
    VerbEntry{"set_finish", verb_set_finish},
    // Building, saving, loading.
    VerbEntry{"build_tree", verb_build_tree},
    VerbEntry{"dump_tree", verb_dump_tree},
    VerbEntry{"load_tree", verb_load_tree},
    VerbEntry{"load_turn", verb_load_turn},
    VerbEntry{"show_turn_block", verb_show_turn_block},
    // Tree editing.
    VerbEntry{"set_strategy", verb_set_strategy},
    VerbEntry{"lock_node", verb_lock_node},
    VerbEntry{"unlock_node", verb_unlock_node},
    VerbEntry{"disable_action", verb_disable_action},
    VerbEntry{"enable_actions", verb_enable_actions},
    VerbEntry{"set_boundary_ev", verb_set_boundary_ev},
    VerbEntry{"resolve_subtree", verb_resolve_subtree},
    VerbEntry{"tree_stats", verb_tree_stats, KEEPS_PENDING_REPORT},
    VerbEntry{"free_tree", verb_free_tree},
    VerbEntry{"is_tree_present", verb_is_tree_present, KEEPS_PENDING_REPORT},
    // Queries.
    VerbEntry{"show_node", verb_show_node, KEEPS_PENDING_REPORT},
    VerbEntry{"show_children", verb_show_children, KEEPS_PENDING_REPORT},
    VerbEntry{"show_strategy", verb_show_strategy, KEEPS_PENDING_REPORT},
    VerbEntry{"show_range", verb_show_range, KEEPS_PENDING_REPORT},
    VerbEntry{"show_range_exact", verb_show_range_exact, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_ev", verb_calc_ev, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_ev_exact", verb_calc_ev_exact, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_br", verb_calc_br, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_never_br", verb_calc_never_br, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_action_ev", verb_calc_action_ev, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_equity", verb_calc_equity, KEEPS_PENDING_REPORT},
    VerbEntry{"calc_results", verb_calc_results},
    VerbEntry{"wait_for_solver", verb_wait_for_solver},
    // Text exports.
    VerbEntry{"dump_lines", verb_dump_lines},
    VerbEntry{"dump_aggregates", verb_dump_aggregates},
    // Inputs of the spot.
    VerbEntry{"set_board", verb_set_board},
    VerbEntry{"set_range", verb_set_range},
    VerbEntry{"add_line", verb_add_line},
    VerbEntry{"remove_line", verb_remove_line},
    VerbEntry{"clear_lines", verb_clear_lines},
    VerbEntry{"set_pot", verb_set_pot},
    VerbEntry{"set_eff_stack", verb_set_eff_stack},
    VerbEntry{"set_rake", verb_set_rake},
    // Settings and plain answers.
    VerbEntry{"set_accuracy", verb_set_accuracy},
    VerbEntry{"set_rbp", verb_set_rbp},
    VerbEntry{"set_isomorphism", verb_set_isomorphism},
    VerbEntry{"set_dump_ev", verb_set_dump_ev},
    VerbEntry{"set_end_string", verb_set_end_string},
    VerbEntry{"set_progress", verb_set_progress},
    VerbEntry{"set_checkpoint", verb_set_checkpoint},
    VerbEntry{"set_dcfr_schedule", verb_set_dcfr_schedule},
    VerbEntry{"show_dcfr_schedule", verb_show_dcfr_schedule, KEEPS_PENDING_REPORT},
    VerbEntry{"set_cap", verb_set_cap},
    VerbEntry{"visits_report", verb_visits_report},
    VerbEntry{"sparsity_report", verb_sparsity_report},
    VerbEntry{"is_ready", verb_is_ready, KEEPS_PENDING_REPORT},
    VerbEntry{"exit", verb_exit, KEEPS_PENDING_REPORT},
    VerbEntry{"quit", verb_exit, KEEPS_PENDING_REPORT},
};
// Both counts are checked when compiling, so adding a verb or changing a flag breaks the build
// until these numbers, and the count stated in the header, are updated to match.
static_assert(VERBS.size() == 56);
static_assert(std::ranges::count(VERBS, KEEPS_PENDING_REPORT, &VerbEntry::flags) == 18);

}  // namespace

// The span views the array in this file, so it stays valid for the whole program.
std::span<const VerbEntry> verb_table() { return VERBS; }

VerbHandler find_verb(std::string_view verb) {
  const VerbEntry* e = find_verb_entry(verb_table(), verb);
  // An unknown verb gives a null handler instead of an error, so callers must check the result
  // before calling it.
  return e ? e->handler : nullptr;
}

namespace {

// What identifies the state of the slot's solver, to tell afterwards whether a verb
// that failed had begun to change it.
struct SlotStamp {
  // This is compared only by address: if the tree was replaced by another one, the stamps differ
  // even when the counters are equal.
  const void* solver = nullptr;
  // Only the depth engine supplies this count; for the street engine it stays 0.
  uint64_t change_counter = 0;
  uint64_t iteration = 0;
  bool empty = true;
};

// The stamp records whether the slot was empty and, for whichever engine is present, its address
// and progress counters, so that two stamps can be compared after a failure.
SlotStamp stamp_of(const TreeSlot& slot) {
  SlotStamp st;
  st.empty = slot.empty();
  if (const DepthSolver* s = slot.depth()) {
    st.solver = s;
    st.change_counter = s->change_counter();
    st.iteration = s->iteration();
  }
  // The street engine's queries change nothing in it; only its iterations do.
  if (const StreetSolver* s = slot.street()) {
    st.solver = s;
    st.iteration = s->iteration;
  }
  return st;
}

// The two stamps decide what happens to the tree. For example, if go started with solver A at
// counter 7 and iteration 100 and still finds A, 7 and 100 afterwards, the tree is kept and
// reported unchanged. If the iteration has moved to 101, the tree is freed.
std::string out_of_memory(HeadsUpSession& session, std::string_view verb, const SlotStamp& before, const char* what) {
  std::string text = std::string(verb) + ": out of memory (" + what + "); ";
  const SlotStamp after = stamp_of(session.tree);
  if (after.empty) return text + "there is no tree";
  // If the slot was empty before, any tree found now counts as changed, so a partly built tree is
  // freed. A slot holding neither engine has a null solver and also counts as changed.
  const bool unchanged = !before.empty && after.solver == before.solver &&
                         after.change_counter == before.change_counter && after.iteration == before.iteration &&
                         after.solver != nullptr;
  if (unchanged) return text + "the tree is unchanged";
  // Rows, locks or strategies may have been left half updated: nothing should be
  // solved or saved from them.
  session.tree.clear();
  // The lazy turn-block state describes the tree that was just freed, so it is dropped along with
  // it.
  session.lazy_turns.reset();
  // A report still waiting for its measurement goes with the tree it would measure.
  session.pending_report.reset();
  return text + "the tree was freed, since it may be half changed (build_tree again)";
}

// The stamp is taken before the work starts, so the comparison covers everything the work did,
// including the guards in dispatch_verb. Only std::bad_alloc and std::length_error are caught; any
// other exception passes through.
template <class Work>
Reply guarded(HeadsUpSession& session, std::string_view verb, Work&& work) {
  const SlotStamp before = stamp_of(session.tree);
  try {
    return work();
  } catch (const std::bad_alloc& e) {
    return std::unexpected(out_of_memory(session, verb, before, e.what()));
  } catch (const std::length_error& e) {
    return std::unexpected(out_of_memory(session, verb, before, e.what()));
  }
}

}  // namespace

// The handler is called directly: no report is settled and no tree guard runs, only the
// out-of-memory net applies.
Reply run_verb_guarded(HeadsUpSession& session, std::string_view verb, std::string_view args, VerbHandler handler) {
  return guarded(session, verb, [&] { return handler(session, verb, args); });
}

Reply dispatch_verb(HeadsUpSession& session, std::string_view verb, std::string_view args) {
  // The guards may build subtrees, so they run under the same net as the verb.
  return guarded(session, verb, [&]() -> Reply {
    const VerbEntry* entry = find_verb_entry(verb_table(), verb);
    // The entry is looked up first because its flag decides whether the pending report is settled.
    // A verb not in the table always settles it.
    if (!entry || !(entry->flags & KEEPS_PENDING_REPORT)) settle_solve_report(session);
    // A refused verb returns here before its handler runs. Verbs not in the table still pass
    // through the guards and can be refused by them.
    if (auto guard = run_tree_guards(session, verb, args); !guard) return std::unexpected(std::move(guard.error()));
    if (entry) return entry->handler(session, verb, args);
    return unknown_verb_reply(UnknownVerb::AnswerOk, verb);
  });
}

}  // namespace kv

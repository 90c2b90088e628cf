// The verb table: 43 verbs, matched exactly (no prefixes, no other letter case).
#include "multiway/upi/dispatch.h"

#include <array>
#include <span>

#include "common/verb_table.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

namespace {

using VerbEntry = VerbTableEntry<ThreeWaySession>;

// Maps each protocol verb name to its handler from verbs.h. Every handler is run with the session
// and the rest of the line. Class template argument deduction makes the type std::array<VerbEntry,
// 43>, so the element count follows the entries written here, and adding a verb only needs a new
// entry plus the count below.
constexpr std::array VERBS{
    VerbEntry{"go", verb_go},
    VerbEntry{"exit", verb_exit},
    VerbEntry{"is_ready", verb_is_ready},
    VerbEntry{"set_bb", verb_set_bb},
    VerbEntry{"set_pot", verb_set_pot},
    VerbEntry{"set_stacks", verb_set_stacks},
    VerbEntry{"set_board", verb_set_board},
    VerbEntry{"set_range", verb_set_range},
    VerbEntry{"set_players", verb_set_players},
    VerbEntry{"set_folded", verb_set_folded},
    VerbEntry{"set_street", verb_set_street},
    VerbEntry{"set_buckets", verb_set_buckets},
    VerbEntry{"set_positions", verb_set_positions},
    VerbEntry{"set_accumulators", verb_set_accumulators},
    VerbEntry{"set_isomorphism", verb_set_isomorphism},
    VerbEntry{"set_sampling", verb_set_sampling},
    VerbEntry{"set_threads", verb_set_threads},
    VerbEntry{"set_gain_target", verb_set_gain_target},
    VerbEntry{"set_time_limit", verb_set_time_limit},
    VerbEntry{"set_max_steps", verb_set_max_steps},
    VerbEntry{"set_checkpoint", verb_set_checkpoint},
    VerbEntry{"set_dcfr_schedule", verb_set_dcfr_schedule},
    VerbEntry{"show_dcfr_schedule", verb_show_dcfr_schedule},
    VerbEntry{"set_end_string", verb_set_end_string},
    VerbEntry{"set_accuracy", verb_set_accuracy},
    VerbEntry{"build_tree", verb_build_tree},
    VerbEntry{"export_gpu", verb_export_gpu},
    VerbEntry{"count_tree", verb_count_tree},
    VerbEntry{"dump_betting", verb_dump_betting},
    VerbEntry{"spec_hash", verb_spec_hash},
    VerbEntry{"save_info", verb_save_info},
    VerbEntry{"calc_gains", verb_calc_gains},
    VerbEntry{"calc_results", verb_calc_results},
    VerbEntry{"calc_ev", verb_calc_ev},
    VerbEntry{"show_children", verb_show_children},
    VerbEntry{"show_strategy", verb_show_strategy},
    VerbEntry{"show_memory", verb_show_memory},
    VerbEntry{"show_digest", verb_show_digest},
    VerbEntry{"subgame_spec", verb_subgame_spec},
    VerbEntry{"save_strategies", verb_save_strategies},
    VerbEntry{"load_strategies", verb_load_strategies},
    VerbEntry{"save_checkpoint", verb_save_checkpoint},
    VerbEntry{"load_checkpoint", verb_load_checkpoint},
};
// Adding or removing a verb without changing this count stops the build, which keeps the count in
// the file comment true.
static_assert(VERBS.size() == 43);

}  // namespace

// Lookup and the refusal of unknown verbs both happen in run_table_verb from the common verb
// table. This function only supplies the three-way table and the Refuse policy.
Reply dispatch_three_way_verb(ThreeWaySession& session, std::string_view verb, std::string_view rest) {
  // The span views the constexpr table in place, so no call copies the 43 entries.
  return run_table_verb(std::span<const VerbEntry>(VERBS), UnknownVerb::Refuse, session, verb, rest);
}

}  // namespace kv::mw

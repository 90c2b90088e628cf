// The handlers of the three-way line protocol, one per verb. Each is called with the
// session, the verb as typed and the rest of the line, trimmed (possibly empty), and
// returns its reply lines or one error text.
//
// Where they live:
//   verbs_spot.cpp      the spot settings (players, pot, stacks, board, ranges, ...)
//   street.cpp          set_street
//   verbs_settings.cpp  solve and protocol settings (sampling, threads, stop rules,
//                       checkpoints, schedule, end string)
//   verbs_inspect.cpp   exit, is_ready, show_memory
//   verbs_saves.cpp     save_strategies, load_strategies, save_checkpoint,
//                       load_checkpoint, save_info, export_gpu
//   verbs_tree_info.cpp count_tree, dump_betting, spec_hash
//   verbs_build.cpp     build_tree up to the solver (spot, size check)
//   verbs_solve.cpp     build_tree's solver half, show_digest
//   verbs_go.cpp        go (steps, or timed to the gain target)
//   verbs_results.cpp   calc_gains, calc_results, calc_ev, show_children, show_strategy
//   verbs_subgame.cpp   subgame_spec
#pragma once
#include <string>
#include <string_view>

#include "common/verb_table.h"
#include "multiway/upi/reply.h"
#include "multiway/upi/session.h"

namespace kv::mw {

using VerbHandler = VerbTableEntry<ThreeWaySession>::Handler;

#define KV_MW_VERB(name)                                                                        \
  Reply name([[maybe_unused]] ThreeWaySession& session, [[maybe_unused]] std::string_view verb, \
             [[maybe_unused]] std::string_view rest)

// Solving.
KV_MW_VERB(verb_go);
KV_MW_VERB(verb_build_tree);
KV_MW_VERB(verb_export_gpu);
// Plain answers.
KV_MW_VERB(verb_exit);
KV_MW_VERB(verb_is_ready);
// Spot settings.
KV_MW_VERB(verb_set_bb);
KV_MW_VERB(verb_set_pot);
KV_MW_VERB(verb_set_stacks);
KV_MW_VERB(verb_set_board);
KV_MW_VERB(verb_set_range);
KV_MW_VERB(verb_set_players);
KV_MW_VERB(verb_set_folded);
KV_MW_VERB(verb_set_street);
KV_MW_VERB(verb_set_buckets);
KV_MW_VERB(verb_set_positions);
KV_MW_VERB(verb_set_accumulators);
KV_MW_VERB(verb_set_isomorphism);
// Solve and protocol settings.
KV_MW_VERB(verb_set_sampling);
KV_MW_VERB(verb_set_threads);
KV_MW_VERB(verb_set_gain_target);
KV_MW_VERB(verb_set_time_limit);
KV_MW_VERB(verb_set_max_steps);
KV_MW_VERB(verb_set_checkpoint);
KV_MW_VERB(verb_set_dcfr_schedule);
KV_MW_VERB(verb_show_dcfr_schedule);
KV_MW_VERB(verb_set_end_string);
KV_MW_VERB(verb_set_accuracy);
// Inspection.
KV_MW_VERB(verb_count_tree);
KV_MW_VERB(verb_dump_betting);
KV_MW_VERB(verb_spec_hash);
KV_MW_VERB(verb_save_info);
KV_MW_VERB(verb_show_memory);
KV_MW_VERB(verb_show_digest);
KV_MW_VERB(verb_subgame_spec);
// Results.
KV_MW_VERB(verb_calc_gains);
KV_MW_VERB(verb_calc_results);
KV_MW_VERB(verb_calc_ev);
KV_MW_VERB(verb_show_children);
KV_MW_VERB(verb_show_strategy);
// Saves.
KV_MW_VERB(verb_save_strategies);
KV_MW_VERB(verb_load_strategies);
KV_MW_VERB(verb_save_checkpoint);
KV_MW_VERB(verb_load_checkpoint);

// The rest of save_strategies: a rest ending with the five bytes " full" names a full
// save at the text before them, trimmed ("a b full" is a full save to "a b"); any other
// rest, "full" alone included, is the path of a trimmed save (the whole-text form of
// the common path rule, with the flag "full"; defined in tokens.cpp).
struct SaveStrategiesArgs {
  std::string path;
  bool full = false;
};
SaveStrategiesArgs save_strategies_args(std::string_view rest);

}  // namespace kv::mw

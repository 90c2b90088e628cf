// Verbs whose work comes with the solver, the saves and the exports. Each answers
// "<verb> is not available yet" after the argument checks it can make on its own;
// none claims work it has not done.
#include "common/fatal.h"
#include "common/text.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

Reply not_available(std::string_view verb) { return fail(std::string(verb) + " is not available yet"); }

SaveStrategiesArgs save_strategies_args(std::string_view rest) {
  constexpr std::string_view FULL = " full";
  if (rest.size() >= FULL.size() && rest.ends_with(FULL))
    return SaveStrategiesArgs{std::string(trim_ws(rest.substr(0, rest.size() - FULL.size()))), true};
  return SaveStrategiesArgs{std::string(rest), false};
}

// subgame_spec <path>: the spec lines of a subgame re-solve.
KV_MW_VERB(verb_subgame_spec) { return not_available(verb); }

// calc_gains, calc_ev, show_children, show_strategy: results.
KV_MW_VERB(verb_calc_gains) { return not_available(verb); }
KV_MW_VERB(verb_calc_ev) { return not_available(verb); }
KV_MW_VERB(verb_show_children) { return not_available(verb); }
KV_MW_VERB(verb_show_strategy) { return not_available(verb); }

}  // namespace kv::mw

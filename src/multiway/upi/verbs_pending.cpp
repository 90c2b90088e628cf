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

}  // namespace kv::mw

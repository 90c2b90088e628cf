// build_tree: the session's settings become a tree and a solver.
#include <cmath>

#include "common/numtext.h"
#include "common/platform.h"
#include "multiway/tree/size_check.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

// The solver half of build_tree (verbs_solve.cpp).
Reply build_tree_solver(ThreeWaySession& session, const SessionSpot& spot);

// What build_tree checks before it builds anything, after it has dropped the old
// tree: the Spot (with its refusals), a starting pot above 0, isomorphism against
// k-means turn buckets, and the size check at TREE_NODE_LIMIT nodes.
std::expected<SessionSpot, std::string> prepare_build(ThreeWaySession& session) {
  session.solver.reset();
  session.strategies_only.reset();
  session.gains_cache = GainsCache{};
  session.committed.reset();
  session.last_checkpoint_time = platform::monotonic_seconds();
  auto spot = session_spot(session);
  if (!spot) return std::unexpected(std::move(spot.error()));
  // Every gain and EV is a share of the starting pot.
  if (!(spot->spot.pot > 0.0))
    return std::unexpected("the starting pot is " + fmt_f64(spot->spot.pot) +
                           ": gains are shares of the pot, so it must be above 0 (set_pot <chips>)");
  if (session.buckets.turn_mode != 0 && session.isomorphism)
    return std::unexpected(std::string(
        "set_isomorphism on with turn buckets: k-means turn buckets are not suit-equivariant (set_buckets turn "
        "exact, or set_isomorphism off)"));
  auto nodes = check_tree_size(spot->spot, TREE_NODE_LIMIT);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return spot;
}

// build_tree: drops the held tree, then builds the tree and solver of the settings.
KV_MW_VERB(verb_build_tree) {
  auto spot = prepare_build(session);
  if (!spot) return fail(spot.error());
  return build_tree_solver(session, *spot);
}

}  // namespace kv::mw

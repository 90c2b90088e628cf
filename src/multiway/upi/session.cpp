/*
 * Creates a session, puts its spot settings back to their start values, and hands verbs the held
 * solver.
 */
#include "multiway/upi/session.h"

namespace kv::mw {

ThreeWaySession new_three_way_session(const MultiwaySettings& settings) {
  ThreeWaySession s;
  s.isomorphism = settings.isomorphism;
  return s;
}

// Each spot field is copied from a default-constructed session, so the reset values are the member
// initializers, such as players 3 and pot 0. Isomorphism, limits, the solver and any save are left
// untouched.
void reset_spot_settings(ThreeWaySession& session) {
  const ThreeWaySession fresh;
  session.players = fresh.players;
  session.pot = fresh.pot;
  session.stacks = fresh.stacks;
  session.board = fresh.board;
  session.ranges = fresh.ranges;
  session.folded = fresh.folded;
  session.streets = fresh.streets;
  session.seat_sizes = fresh.seat_sizes;
  session.allin_gates = fresh.allin_gates;
  session.bb = fresh.bb;
  session.acc16 = fresh.acc16;
  session.buckets = fresh.buckets;
  session.positions = fresh.positions;
}

// Only the solver slot is checked.
std::expected<ThreeWaySolver*, std::string> require_tree(ThreeWaySession& session) {
  if (!session.solver) return std::unexpected(std::string(NO_TREE));
  return session.solver.get();
}

}  // namespace kv::mw

// The one place where the session's separately stored settings become a Spot and one
// Range per player, checked against each other in a fixed order; and the token
// readers for players and boards that the setting verbs share.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "multiway/tree/spot.h"
#include "multiway/upi/session.h"

namespace kv::mw {

struct SessionSpot {
  Spot spot;
  std::vector<Range> ranges;  // one per player, P0 first
};

// The Spot of the session's settings, or the first refusal of: "set_board first",
// "set_stacks needs {} values", "set_folded names a player beyond P{}",
// "{} live player(s): a tree needs at least two who have not folded",
// "set_street {} missing", "set_range P{} missing", "range P{} has no hand on this
// board". The Spot is not validated beyond these (validate_spot does that).
std::expected<SessionSpot, std::string> session_spot(const ThreeWaySession& session);

// "P0", "P1", "P2" (also "p", a '+' sign, leading zeros), after trimming;
// else "bad player {token}: expected P0, P1 or P2".
std::expected<uint64_t, std::string> parse_player(std::string_view token);

// Cards written two characters each, white space anywhere ignored; nothing on failure.
std::optional<std::vector<Card>> read_board_text(std::string_view text);

}  // namespace kv::mw

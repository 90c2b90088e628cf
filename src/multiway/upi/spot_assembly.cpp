/*
 * Turns the session's separately stored settings into a SessionSpot, and supplies the player and
 * board token readers the setting verbs use. session_spot checks the board, stacks, folded mask,
 * live count, streets and ranges in that order and returns the first refusal. It then copies the
 * per-street seat sizes and all-in gates, with trailing unset streets trimmed off.
 */
#include "multiway/upi/spot_assembly.h"

#include <bit>

#include "common/numtext.h"
#include "common/text.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {

namespace {

// True when some combo has positive weight and neither of its cards is on the board. A range whose
// weighted hands all collide with the board has nothing to play.
bool has_live_hand(const Range& range, CardMask board) {
  for (const ComboEntry& c : combo_table()) {
    if (range[c.index] > 0.0 && (board & (card_bit(c.lo) | card_bit(c.hi))) == 0) return true;
  }
  return false;
}

}  // namespace

std::expected<SessionSpot, std::string> session_spot(const ThreeWaySession& s) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (s.board.empty()) return fail("set_board first");
  if (s.stacks.size() != s.players) return fail("set_stacks needs " + fmt_u64(s.players) + " values");
  // With 3 players and folded = 0b1000, the shift leaves 1, so the mask names seat P3 and is
  // refused.
  if (s.players < 8 && (s.folded >> s.players) != 0)
    return fail("set_folded names a player beyond P" + fmt_u64(s.players - 1));
  // For example, 3 players with P1 folded leaves 2 live seats, which is enough. Two folded leaves
  // 1, which is refused.
  const uint64_t live = std::popcount(live_seats(s.players, s.folded));
  if (live < 2) return fail(fmt_u64(live) + " live player(s): a tree needs at least two who have not folded");
  auto streets = assemble_streets(s.board.size(), s.streets);
  if (!streets) return std::unexpected(std::move(streets.error()));
  const std::size_t n = streets->size();
  const CardMask board = card_mask(s.board);

  SessionSpot out;
  for (uint64_t k = 0; k < s.players; ++k) {
    // Ranges are checked in seat order, so the lowest missing or dead seat is the one reported.
    if (!s.ranges[k]) return fail("set_range P" + fmt_u64(k) + " missing");
    if (!has_live_hand(*s.ranges[k], board)) return fail("range P" + fmt_u64(k) + " has no hand on this board");
    out.ranges.push_back(*s.ranges[k]);
  }

  Spot& spot = out.spot;
  spot.stacks = s.stacks;
  spot.streets = std::move(*streets);
  spot.board = s.board;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::optional<SeatSizes>> seats;
    // A street with no stored seat sizes gets an empty list. A stored list is cut to the player
    // count, which drops entries for seats beyond it.
    if (i < s.seat_sizes.size()) {
      const auto& stored = s.seat_sizes[i];
      seats.assign(stored.begin(), stored.begin() + std::min<std::size_t>(stored.size(), s.players));
    }
    spot.seat_sizes.push_back(std::move(seats));
  }
  auto any_set = [](const std::vector<std::optional<SeatSizes>>& seats) {
    for (const auto& e : seats)
      if (e) return true;
    return false;
  };
  while (!spot.seat_sizes.empty() && !any_set(spot.seat_sizes.back())) spot.seat_sizes.pop_back();
  // One gate per assembled street, nullopt where none was set; trailing nullopts are then dropped
  // in the same way.
  for (std::size_t i = 0; i < n; ++i)
    spot.allin_below.push_back(i < s.allin_gates.size() ? s.allin_gates[i] : std::nullopt);
  while (!spot.allin_below.empty() && !spot.allin_below.back()) spot.allin_below.pop_back();
  spot.players = s.players;
  spot.pot = s.pot;
  spot.bb = s.bb;
  spot.folded = s.folded;
  return out;
}

std::expected<uint64_t, std::string> parse_player(std::string_view token) {
  const std::string_view t = trim_ws(token);
  auto bad = [&] { return std::unexpected("bad player " + std::string(t) + ": expected P0, P1 or P2"); };
  // The size test refuses "P" alone before parse_count sees an empty text.
  if (t.size() < 2 || (t.front() != 'P' && t.front() != 'p')) return bad();
  const auto k = parse_count(t.substr(1));
  if (!k || *k > 2) return bad();
  return *k;
}

std::optional<std::vector<Card>> read_board_text(std::string_view text) {
  // Characters rather than bytes: a stray multi-byte character forms a chunk of its own.
  std::vector<std::string_view> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // Length from the lead byte: 0xF0 and up gives 4, 0xE0 gives 3, 0xC0 gives 2, else 1. A lone
    // continuation byte counts as a one-byte character. The min keeps a sequence cut short at the
    // text's end within bounds.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size() - i);
    const std::string_view ch = text.substr(i, len);
    i += len;
    // White-space characters are dropped, so "As Kd" and "A sKd" pair up the same way.
    if (trim_ws(ch).empty()) continue;
    chars.push_back(ch);
  }
  std::vector<Card> cards;
  for (std::size_t j = 0; j < chars.size(); j += 2) {
    // An odd number of characters leaves a card half written, and the whole board fails.
    if (j + 1 >= chars.size()) return std::nullopt;
    std::string two(chars[j]);
    two += chars[j + 1];
    const auto c = parse_card(two);
    if (!c) return std::nullopt;
    cards.push_back(*c);
  }
  return cards;
}

}  // namespace kv::mw

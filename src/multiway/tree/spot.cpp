/*
 * Accessors and the validity check for a Spot. live_seats turns the folded mask into the mask of
 * seats still in the hand. seat_sizes_of and allin_gate_of read the short per-street tables and
 * treat a missing entry as absent. validate_spot returns the first broken rule as text without
 * changing the spot, and assemble_streets builds the street list for a board from separately
 * stored entries.
 */
#include "multiway/tree/spot.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/numtext.h"

namespace kv {

// The loop stops at the player count and at 8 because the result is an 8-bit mask; for example,
// players 3 with folded 0b010 gives 0b101.
uint8_t live_seats(uint64_t players, uint8_t folded) {
  uint8_t live = 0;
  for (uint64_t k = 0; k < players && k < 8; ++k) {
    if (!(folded & (1u << k))) live |= static_cast<uint8_t>(1u << k);
  }
  return live;
}

const SeatSizes* seat_sizes_of(const Spot& spot, uint64_t street, uint64_t seat) {
  // The tables may be shorter than the street and seat counts, so a street or seat past the end
  // reads as no record, the same as an empty entry.
  if (street >= spot.seat_sizes.size()) return nullptr;
  const auto& seats = spot.seat_sizes[street];
  if (seat >= seats.size() || !seats[seat]) return nullptr;
  return &*seats[seat];
}

std::optional<double> allin_gate_of(const Spot& spot, uint64_t street) {
  // A street past the end of the gate list reads as no gate, the same as a stored empty gate.
  if (street >= spot.allin_below.size()) return std::nullopt;
  return spot.allin_below[street];
}

std::expected<void, std::string> validate_spot(const Spot& spot) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (spot.players != 2 && spot.players != 3) {
    return fail(fmt_u64(spot.players) + " players; a tree has 2 or 3");
  }
  if (spot.stacks.size() != spot.players) {
    return fail(fmt_u64(spot.stacks.size()) + " stacks for " + fmt_u64(spot.players) + " players");
  }
  if (spot.streets.empty() || spot.streets.size() > MAX_STREETS) {
    return fail(fmt_u64(spot.streets.size()) + " streets; a tree has 1 to " + fmt_u64(MAX_STREETS));
  }
  // The first street is played on the given board and each later street deals one card, so a
  // 3-card board with 3 streets reaches 3 + 2 = 5 cards and the sum must be 6.
  if (spot.board.size() + spot.streets.size() != 6) {
    return fail("a " + fmt_u64(spot.board.size()) + "-card board and " + fmt_u64(spot.streets.size()) +
                " streets do not make 5 cards");
  }
  for (Card c : spot.board) {
    if (c > 51) return fail("the board has card index " + fmt_u64(c) + "; cards are 0..=51");
  }
  if (std::popcount(live_seats(spot.players, spot.folded)) < 2) {
    return fail("a tree needs at least two live players");
  }
  if (!(std::isfinite(spot.bb) && spot.bb > 0.0)) return fail("bb must be a positive chip amount");
  bool seat_sizes_ok = spot.seat_sizes.size() <= spot.streets.size();
  for (const auto& seats : spot.seat_sizes) seat_sizes_ok = seat_sizes_ok && seats.size() <= spot.players;
  if (!seat_sizes_ok) return fail("seat sizes for a street or a player the tree does not have");
  if (spot.allin_below.size() > spot.streets.size()) {
    return fail("an all-in gate for a street the tree does not have");
  }
  for (const auto& gate : spot.allin_below) {
    if (gate && !(std::isfinite(*gate) && *gate > 0.0)) {
      return fail("all-in gate " + fmt_f64(*gate) + ": a percentage of the pot above 0");
    }
  }
  for (uint64_t j = 0; j < spot.streets.size(); ++j) {
    const StreetSettings& st = spot.streets[j];
    if (st.cap > MAX_RAISE_CAP) {
      return fail("street " + fmt_u64(j) + " allows " + fmt_u64(st.cap) + " raises; no street allows more than " +
                  fmt_u64(MAX_RAISE_CAP));
    }
    // This is the longest list the street can use: its own bet and raise lists, plus any seat
    // replacement lists present on that street; an absent list does not count.
    std::size_t longest = std::max(st.bet.size(), st.raise.size());
    if (j < spot.seat_sizes.size()) {
      for (const auto& rec : spot.seat_sizes[j]) {
        if (!rec) continue;
        if (rec->bet) longest = std::max(longest, rec->bet->size());
        if (rec->raise) longest = std::max(longest, rec->raise->size());
      }
    }
    if (longest > MAX_SIZE_LIST) {
      return fail("street " + fmt_u64(j) + " lists " + fmt_u64(longest) + " sizes; no list has more than " +
                  fmt_u64(MAX_SIZE_LIST));
    }
  }
  return {};
}

std::expected<std::vector<StreetSettings>, std::string> assemble_streets(
    std::size_t board_size, std::span<const std::optional<StreetSettings>> stored) {
  std::vector<StreetSettings> streets;
  // A 3-card board gives 3 streets and a 5-card board gives 1; a board of 6 or more gives an empty
  // list.
  const std::size_t count = board_size < 6 ? 6 - board_size : 0;
  for (std::size_t j = 0; j < count; ++j) {
    // The error names the first index that is beyond the stored span or was never set.
    if (j >= stored.size() || !stored[j]) return std::unexpected("set_street " + fmt_u64(j) + " missing");
    streets.push_back(*stored[j]);
  }
  return streets;
}

}  // namespace kv

// The description of a postflop spot of two or three players from which the
// three-way betting tree is built, and the checks that make it buildable.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"

namespace kv {

// Seats are numbered 0..players-1; seat 0 acts first on every street.
inline constexpr uint64_t MAX_PLAYERS = 3;
inline constexpr uint64_t MAX_STREETS = 3;
inline constexpr uint64_t MAX_RAISE_CAP = 8;
inline constexpr uint64_t MAX_SIZE_LIST = 16;

// One betting street.
struct StreetSettings {
  std::vector<double> bet;    // bet sizes as fractions of the pot at the decision
  std::vector<double> raise;  // raise sizes as fractions of the pot after the call
  uint64_t cap = 0;           // raises allowed on the street (bets are not raises)
  bool allin = false;         // offer the all-in beside the sized bets and raises

  bool operator==(const StreetSettings&) const = default;
};

// One seat's replacement of a street's size lists. An absent list takes the
// street's list; a present empty list means "no bet (or raise) of that kind".
struct SeatSizes {
  std::optional<std::vector<double>> bet;
  std::optional<std::vector<double>> raise;

  bool operator==(const SeatSizes&) const = default;
};

struct Spot {
  std::vector<double> stacks;                                     // one per seat
  std::vector<StreetSettings> streets;                            // 1..3, first street first
  std::vector<Card> board;                                        // 3..5 cards
  std::vector<std::vector<std::optional<SeatSizes>>> seat_sizes;  // [street][seat], may be short
  std::vector<std::optional<double>> allin_below;                 // [street] gate, may be short
  uint64_t players = 0;                                           // 2 or 3
  double pot = 0.0;                                               // starting pot
  double bb = 0.0;                                                // smallest bet and raise increment
  uint8_t folded = 0;                                             // bit k: seat k folded before the spot

  bool operator==(const Spot&) const = default;
};

// The seats below the player count whose folded bit is clear.
uint8_t live_seats(uint64_t players, uint8_t folded);
// The replacement record of a seat on a street, or null when there is none.
const SeatSizes* seat_sizes_of(const Spot& spot, uint64_t street, uint64_t seat);
// The all-in gate of a street, when present.
std::optional<double> allin_gate_of(const Spot& spot, uint64_t street);

// The first broken rule of a spot as a user-facing text; changes nothing.
std::expected<void, std::string> validate_spot(const Spot& spot);

// The street list of a spot on a board of board_size cards: 6 - board_size entries,
// entry j copied from stored[j]; "set_street {j} missing" when it was never stored.
std::expected<std::vector<StreetSettings>, std::string> assemble_streets(
    std::size_t board_size, std::span<const std::optional<StreetSettings>> stored);

}  // namespace kv

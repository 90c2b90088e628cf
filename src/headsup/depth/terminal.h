// Terminal payoffs: the counterfactual value of every traverser hand at a fold or
// showdown node, in time linear in the two hand lists.
//
// Card removal is handled by per-card sums of the opponent's reach, with the one
// opponent hand that holds both of the traverser's cards added back through the
// same-index table; showdowns by one sweep over both players' hands in ascending
// strength. The eight-lane kernels evaluate up to eight terminals of one runout in
// a single pass, lanes adjacent in memory.
//
// All arithmetic follows a fixed order: products are rounded before they are added
// (the build never contracts to fused multiply-add) and sums run in the order the
// comments give, so every form is reproducible bit for bit.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/eval.h"
#include "common/range.h"
#include "headsup/depth/hand_tables.h"

namespace kv {

struct DepthSolver;

// Number of terminals a batched kernel evaluates per pass.
inline constexpr std::size_t TERMINAL_LANES = 8;
// LiveHands index entry of a hand that is not live.
inline constexpr uint16_t NOT_LIVE = 0xFFFF;

// The opponent's live hands on one runout for one reach vector: the hands not
// blocked by the runout whose reach is above 0, by ascending strength.
struct LiveHands {
  std::vector<uint16_t> hands;             // opponent hand numbers
  std::vector<uint32_t> strengths;         // HandRank, parallel to hands
  std::vector<std::array<Card, 2>> cards;  // (lower, higher), parallel to hands
  std::vector<uint16_t> index;             // per opponent hand: position above, or NOT_LIVE

  std::size_t size() const { return hands.size(); }
};

// Pot paid out and own contribution of one terminal for one traverser.
struct TerminalAmounts {
  double pot = 0.0;  // P: starting pot + both commitments - rake
  double own = 0.0;  // C: the traverser's commitment since the root
};

// The rake of a terminal: 0 unless the fraction is above 0; otherwise
// min(fraction x base, cap) with a NaN cap meaning no cap. The base is the starting
// pot plus twice the smaller commitment at a fold (only the matched part is raked)
// and the whole pot at a showdown.
double terminal_rake(double starting_pot, std::array<double, 2> committed, bool fold, double rake_fraction,
                     double rake_cap);
// P and C of a terminal for the traverser.
TerminalAmounts terminal_amounts(double starting_pot, std::array<double, 2> committed, bool fold, double rake_fraction,
                                 double rake_cap, uint8_t traverser);
// Per unit of opponent reach at a fold: -C when the traverser folded, P - C otherwise
// (computed in double).
double fold_payoff(const TerminalAmounts& a, uint8_t folder, uint8_t traverser);

// Values of a traverser at a terminal node of the solver's tree, one per own hand.
// With `live` (the opponent's LiveHands on this node's runout for exactly this
// reach vector, as a river walk keeps them) the live forms run; without it the full
// forms. A node that is no terminal stops the process.
void terminal_node_values(const DepthSolver& s, uint64_t node, uint8_t traverser, std::span<const float> opp_reach,
                          const LiveHands* live, std::span<float> out);

// Showdown sweep in double precision: per own hand not blocked by the runout, the
// sum over the opponent hands sharing no card with it of reach x (P - C when the
// opponent is weaker, P / 2 - C on a tie, -C when stronger); blocked own hands get 0.
void showdown_payoffs(const HandList& own, const RunoutRanking& own_rank, const HandList& opp,
                      const RunoutRanking& opp_rank, const SameIndexTable& own_same, std::span<const float> opp_reach,
                      double pot, double own_chips, std::span<float> out);

// Per own hand, the opponent reach of the opponent hands sharing no card with it
// (sums in double, opponent hands in list order, result rounded to single).
void unblocked_reach(const HandList& own, const HandList& opp, std::span<const float> opp_reach, std::span<float> out);
// The same quantity in double precision throughout.
std::vector<double> unblocked_reach_f64(const HandList& own, const HandList& opp, std::span<const double> opp_reach);

// Empties and refills `live` with the opponent's live hands on the runout.
void live_opponent_hands(LiveHands& live, const HandList& opp, const RunoutRanking& opp_rank,
                         std::span<const float> opp_reach);

// showdown_payoffs with the opponent side read from `live` (built from opp_reach).
void live_showdown_payoffs(const HandList& own, const RunoutRanking& own_rank, const LiveHands& live,
                           const SameIndexTable& own_same, std::span<const float> opp_reach, double pot,
                           double own_chips, std::span<float> out);
// unblocked_reach with the opponent side read from `live` (built from opp_reach);
// sums run in the live (strength) order.
void live_unblocked_reach(const HandList& own, const HandList& opp, const LiveHands& live,
                          std::span<const float> opp_reach, std::span<float> out);

// ---- eight terminals of one runout per pass ----
//
// lane_reach: 8 x live.size() singles, element j * 8 + k is lane k's reach at the
// j-th live hand. Lane k writes its H values to out[rows[k] * H .. rows[k] * H + H).
// All eight lanes are evaluated and written; a caller with fewer terminals points
// the spare lanes at a scratch row.

// Fold terminals: u = unblocked reach per own hand (double sums), value = (u rounded
// to single) x payoff[k] in single precision.
void batch_fold_values(std::span<const uint64_t> removal_keys, std::size_t H, const LiveHands& live,
                       std::span<const float> lane_reach, std::span<const float, TERMINAL_LANES> payoffs,
                       std::span<float> out, std::span<const uint32_t, TERMINAL_LANES> rows);
// The same with every sum in single precision.
void batch_fold_values_single(std::span<const uint64_t> removal_keys, std::size_t H, const LiveHands& live,
                              std::span<const float> lane_reach, std::span<const float, TERMINAL_LANES> payoffs,
                              std::span<float> out, std::span<const uint32_t, TERMINAL_LANES> rows);

// Showdown terminals: the sweep of showdown_payoffs on eight lanes, each with its
// own P and C; own side = the traverser's strength order of the runout. Double sums,
// each value rounded to single when stored.
void batch_showdown_values(std::span<const RankedHand> own_order, std::size_t H, const LiveHands& live,
                           std::span<const float> lane_reach, std::span<const double, TERMINAL_LANES> pots,
                           std::span<const double, TERMINAL_LANES> own_chips, std::span<float> out,
                           std::span<const uint32_t, TERMINAL_LANES> rows);
// The same with every sum and product in single precision, from single copies of
// P, P / 2 and C; the identical-combination factor P / 2 - C is formed in double
// and rounded.
void batch_showdown_values_single(std::span<const RankedHand> own_order, std::size_t H, const LiveHands& live,
                                  std::span<const float> lane_reach, std::span<const double, TERMINAL_LANES> pots,
                                  std::span<const double, TERMINAL_LANES> own_chips, std::span<float> out,
                                  std::span<const uint32_t, TERMINAL_LANES> rows);

}  // namespace kv

/*
 * Counts the nodes of a full tree without building it. Each distinct street line, keyed by street,
 * contributions so far and folded seats, is built once as a one-street betting tree. The counts of
 * the lines that its showdown terminals lead into are multiplied by the number of cards that can
 * be dealt. CountContext holds the spot, a board padded to five cards, the deck size and a memo of
 * counted keys, and make_count_context fills it first. check_tree_size turns failures into
 * messages, and build_tree_checked builds only after the count passes.
 */
#include "multiway/tree/size_check.h"

#include <bit>

#include "common/numtext.h"

namespace kv {

// Contributions compare by bit pattern, as the hash reads them, so equal keys always hash alike;
// +0.0 and -0.0 are different keys.
bool LineKey::operator==(const LineKey& o) const {
  return street == o.street && folded == o.folded &&
         std::bit_cast<uint64_t>(contrib[0]) == std::bit_cast<uint64_t>(o.contrib[0]) &&
         std::bit_cast<uint64_t>(contrib[1]) == std::bit_cast<uint64_t>(o.contrib[1]) &&
         std::bit_cast<uint64_t>(contrib[2]) == std::bit_cast<uint64_t>(o.contrib[2]);
}

std::size_t LineKeyHash::operator()(const LineKey& k) const {
  // Mixes the street and the folded mask, then folds in each contribution's bits with a shift-add
  // step and a multiply-xorshift step.
  uint64_t h = k.street * 0x9e3779b97f4a7c15ull ^ k.folded;
  for (double c : k.contrib) {
    h ^= std::bit_cast<uint64_t>(c) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
  }
  return h;
}

CountContext make_count_context(const Spot& spot) {
  CountContext ctx;
  ctx.spot = &spot;
  ctx.full_board = spot.board;
  CardMask used = 0;
  for (Card c : spot.board) used |= card_bit(c);
  // Pads the board up to five cards with the lowest-numbered cards not already on it, so each
  // one-street tree gets a complete board.
  for (unsigned c = 0; c < 52 && ctx.full_board.size() < 5; ++c) {
    if (!(used & card_bit(static_cast<Card>(c)))) ctx.full_board.push_back(static_cast<Card>(c));
  }
  // Cards not on the starting board, e.g. 49 for a three-card board.
  ctx.deck = 52 - spot.board.size();
  return ctx;
}

Spot line_spot(const CountContext& ctx, const LineKey& key) {
  const Spot& spot = *ctx.spot;
  Spot line;
  line.stacks.resize(spot.stacks.size());
  for (std::size_t k = 0; k < spot.stacks.size(); ++k) {
    // Chips put in on earlier streets come off each stack, floored at zero; only the first three
    // seats carry a contribution.
    const double left = spot.stacks[k] - (k < 3 ? key.contrib[k] : 0.0);
    line.stacks[k] = left > 0.0 ? left : 0.0;
  }
  line.streets = {spot.streets[key.street]};
  line.board = ctx.full_board;
  line.seat_sizes = {key.street < spot.seat_sizes.size() ? spot.seat_sizes[key.street]
                                                         : std::vector<std::optional<SeatSizes>>{}};
  line.allin_below = {allin_gate_of(spot, key.street)};
  line.players = spot.players;
  line.bb = spot.bb;
  // The line's pot is the starting pot plus everything contributed before this street.
  line.pot = ((key.contrib[0] + key.contrib[1]) + key.contrib[2]) + spot.pot;
  line.folded = key.folded;
  return line;
}

std::expected<uint64_t, CountFailure> count_tree_nodes(CountContext& ctx, const LineKey& key, uint64_t budget) {
  if (auto it = ctx.memo.find(key); it != ctx.memo.end()) {
    // A memoized count is reused under any budget, but fails when it exceeds the current one.
    if (it->second > budget) return std::unexpected(CountFailure::Tree);
    return it->second;
  }
  const Spot& spot = *ctx.spot;
  std::vector<LineKey> exits;
  uint64_t q = 0;
  {
    const ThreeWayTree line = build_betting_tree(line_spot(ctx, key), std::min(budget, LINE_NODE_LIMIT));
    if (line.truncated) {
      // When the budget reaches the line cap, the line itself is too large (Street); otherwise the
      // budget ran out (Tree).
      return std::unexpected(budget >= LINE_NODE_LIMIT ? CountFailure::Street : CountFailure::Tree);
    }
    q = line.nodes.size();
    if (key.street + 1 < spot.streets.size()) {
      for (std::size_t i = 0; i < line.nodes.size(); ++i) {
        if (line.nodes.kind(i) != ThreeWayNodeKind::Terminal || !line.nodes.showdown(i)) continue;
        const auto& c = line.nodes.contrib(i);
        exits.push_back({key.street + 1,
                         {key.contrib[0] + c[0], key.contrib[1] + c[1], key.contrib[2] + c[2]},
                         line.nodes.folded(i)});
      }
    }
  }
  // m cards can be dealt before the next street: 49 after street 0 of a flop spot, then 48. Each
  // exit is counted once and multiplied by m, with budget (budget - q) / m so that its m copies
  // fit in what is left.
  const uint64_t m = ctx.deck - key.street;
  for (const LineKey& exit : exits) {
    auto sub = count_tree_nodes(ctx, exit, (budget - q) / m);
    if (!sub) return sub;
    q += *sub * m;
  }
  // Only successful counts are memoized.
  ctx.memo[key] = q;
  return q;
}

std::expected<uint64_t, std::string> check_tree_size(const Spot& spot, uint64_t limit) {
  if (auto ok = validate_spot(spot); !ok) return std::unexpected(ok.error());
  CountContext ctx = make_count_context(spot);
  auto count = count_tree_nodes(ctx, LineKey{0, {0.0, 0.0, 0.0}, spot.folded}, limit);
  if (count) return *count;
  if (count.error() == CountFailure::Street) {
    return std::unexpected("the spec makes a street of more than " + fmt_u64(LINE_NODE_LIMIT) +
                           " nodes for one line; no street is that large");
  }
  return std::unexpected("the spec makes a tree of more than " + fmt_u64(limit) + " nodes; no tree is that large");
}

std::expected<ThreeWayTree, std::string> build_tree_checked(const Spot& spot) {
  auto count = check_tree_size(spot, TREE_NODE_LIMIT);
  if (!count) return std::unexpected(count.error());
  // Builds with no node limit and hands over the count that passed the check.
  return build_betting_tree(spot, NO_NODE_LIMIT, *count);
}

}  // namespace kv

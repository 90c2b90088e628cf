/*
 * Estimates the size and memory of a multiway solve without building its full tree. estimate_line
 * builds the betting tree of one street's line, counts its nodes, decision classes and heap bytes
 * per street, and recurses through each showdown that leads to a later street, memoizing each line
 * by its key. estimate_tree scales each street's counts by the number of ordered card deals that
 * reach it. It then sizes the accumulator rows, which are bucketed per runout or per turn when
 * asked, along with the ranking, player and bucket-map tables. allocation_size and grown_room
 * model allocator size classes and container growth, and every byte figure rests on them.
 */
#include "multiway/solver/estimate.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>

#include "common/fatal.h"
#include "common/pool.h"
#include "multiway/showdown/showdown.h"
#include "multiway/tree/abstraction.h"
#include "multiway/tree/pot.h"

namespace kv {

namespace {

constexpr uint64_t NODE_RECORD_BYTES = 160;
constexpr uint64_t NODE_STATE_BYTES = 144;
constexpr uint64_t DEFAULT_RANKING_BYTES = 16'976;
constexpr uint64_t RANKING_INDEX_BYTES = 34;
constexpr uint64_t PLAYER_TABLE_BYTES = 18'432;
constexpr uint64_t BUCKET_MAP_BYTES = 48;
constexpr uint64_t RANKING_RECORD_BYTES = 80;
constexpr uint64_t PROCESS_PER_STREET = 1'048'576;
constexpr uint64_t PROCESS_PER_THREAD = 524'288;
constexpr uint64_t PROCESS_FIXED = 6'291'456;
constexpr uint64_t CHANCE_EDGE_BYTES = 64;

// Line kind: heads-up once a seat has folded or in a two-player spot.
std::size_t line_kind(const Spot& spot, uint8_t folded) {
  // A spot that starts with a folded seat stays heads-up on every line, as does a two-player spot.
  return spot.players == 2 || folded != 0 || spot.folded != 0 ? KIND_HU : KIND_3WAY;
}

// A cut point made by a fold in a three-player spot that started with nobody folded.
bool headsup_cut(const Spot& spot, uint8_t folded) { return spot.players == 3 && folded != 0 && spot.folded == 0; }

// Only called here with a street index, at most 2, so the product stays small.
uint64_t factorial(uint64_t n) {
  uint64_t f = 1;
  for (uint64_t i = 2; i <= n; ++i) f *= i;
  return f;
}

}  // namespace

// Models allocator size classes. Up to 64 bytes the size rounds to 8. Up to 64 KiB it rounds to a
// quarter of the power of two above, in 8-byte words: n = 100 gives w = 13, step = 2 and 14 words,
// so 112. Beyond that it rounds to whole 4096-byte pages.
uint64_t allocation_size(uint64_t n) {
  if (n == 0) return 0;
  if (n <= 64) return (n + 7) / 8 * 8;
  if (n <= 65'536) {
    const uint64_t w = (n + 7) / 8;
    const uint64_t step = uint64_t{1} << (std::bit_width(w - 1) - 3);
    return (w + step - 1) / step * step * 8;
  }
  return (n + 4095) / 4096 * 4096;
}

// Capacity after appending one at a time into room that starts at 4 and doubles: 3 gives 4, 5
// gives 8, 0 gives 0.
uint64_t grown_room(uint64_t entries) { return entries == 0 ? 0 : std::max<uint64_t>(4, std::bit_ceil(entries)); }

uint64_t decision_heap_bytes(uint64_t actions) {
  // Actions (16 bytes) and child indices (8 bytes) are appended one per action; a
  // decision node has no edge cards and no layers.
  return allocation_size(16 * grown_room(actions)) + allocation_size(8 * grown_room(actions));
}

// Classes present in o but not here are inserted with o's count. The two-entry arrays are indexed
// by line kind, heads-up or three-way.
void StreetCounts::add(const StreetCounts& o) {
  for (const auto& [cls, q] : o.classes) classes[cls] += q;
  decisions += o.decisions;
  fold_terminals += o.fold_terminals;
  showdowns += o.showdowns;
  heap_bytes += o.heap_bytes;
  for (std::size_t i = 0; i < 2; ++i) {
    nodes[i] += o.nodes[i];
    cuts[i] += o.cuts[i];
  }
  ev_nodes += o.ev_nodes;
}

EstimateContext make_estimate_context(const Spot& spot) {
  EstimateContext ctx{make_count_context(spot), {}, {}};
  // The chance node that ends street s deals one of the deck - s cards: a child
  // index (8 bytes) each, and the edge-card list, one-byte cards collected one at a
  // time from room for 8, doubled when full: 64 bytes for any deck of 33 to 64 cards.
  for (uint64_t s = 0; s < spot.streets.size(); ++s)
    ctx.chance_heap.push_back(allocation_size(8 * (ctx.count.deck - s)) + CHANCE_EDGE_BYTES);
  return ctx;
}

LineResult estimate_line(EstimateContext& ctx, const EstimateKey& key) {
  // Lines that reach the same street with the same contributions, folds and mark share one result,
  // so a subtree repeated under many showdowns is built once.
  if (auto it = ctx.memo.find(key); it != ctx.memo.end()) return it->second;
  const Spot& spot = *ctx.count.spot;
  const uint64_t s = key.line.street;
  const auto& c0 = key.line.contrib;
  const bool one_street = spot.streets.size() == 1;
  const bool last_street = s + 1 >= spot.streets.size();
  const uint64_t board_size = spot.board.size();

  // One StreetCounts per street. This tree fills only street s, and later streets come from the
  // recursive calls.
  LineResult result(spot.streets.size());
  const ThreeWayTree line = build_betting_tree(line_spot(ctx.count, key.line), NO_NODE_LIMIT);
  const ThreeWayNodes& nodes = line.nodes;
  // Marks flow from parent to child in the loop below. This assumes each child's index exceeds its
  // parent's, so a node's mark is final before it is visited.
  std::vector<uint8_t> mark(nodes.size(), key.mark);

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    StreetCounts& rec = result[s];
    const uint8_t folded = nodes.folded(i);
    const std::size_t kind = line_kind(spot, folded);
    const uint8_t d = mark[i];
    const auto& nc = nodes.contrib(i);
    std::array<double, 3> totals = c0;
    // Contributions are cumulative: the line's starting chips plus what this node adds within the
    // street.
    for (uint64_t k = 0; k < spot.players && k < 3; ++k) totals[k] = c0[k] + nc[k];
    rec.nodes[kind] += 1;

    switch (nodes.kind(i)) {
      case ThreeWayNodeKind::Decision: {
        rec.decisions += 1;
        bool kept = true;
        bool cut = false;
        // A node under a cut is not kept and counts as no EV node. Under a side pot it is kept but
        // also counts as no EV node.
        if (d == MARK_IN_CUT) {
          kept = false;
        } else if (d == MARK_SIDE_POT) {
          kept = true;
        } else if (one_street) {
          rec.ev_nodes += 1;
        } else if (board_size + s == 5 || (headsup_cut(spot, folded) && (board_size != 3 || s != 0))) {
          // cuts[1] counts heads-up fold cuts and cuts[0] counts river cuts.
          rec.cuts[headsup_cut(spot, folded) ? 1 : 0] += 1;
          rec.ev_nodes += 1;
          kept = false;
          cut = true;
        } else {
          rec.ev_nodes += 1;
        }
        const auto actions = nodes.actions(i);
        rec.classes[DecisionClass{nodes.actor(i), actions.size(), static_cast<uint8_t>(kind),
                                  kept ? uint8_t{1} : uint8_t{0}}] += 1;
        rec.heap_bytes += decision_heap_bytes(actions.size());
        // Children of a cut node inherit MARK_IN_CUT, so nothing below a cut is kept. Other
        // children inherit this node's mark.
        for (uint32_t child : nodes.children(i)) mark[child] = cut ? MARK_IN_CUT : d;
        break;
      }
      case ThreeWayNodeKind::Terminal: {
        const bool showdown = nodes.showdown(i);
        // A showdown before the last street is a chance node that deals the next street, so it is
        // counted with the chance heap of street s.
        if (showdown && !last_street) {
          rec.showdowns += 1;
          rec.heap_bytes += ctx.chance_heap[s];
          uint8_t next_mark = d;
          // Only a line with no mark yet is classified. Once it is in a cut or a side pot, every
          // later street keeps that mark.
          if (d == MARK_NONE) {
            const uint8_t live = live_seats(spot.players, folded);
            double top = -std::numeric_limits<double>::infinity();
            for (uint64_t k = 0; k < spot.players; ++k)
              if (live & (1u << k)) top = std::max(top, totals[k]);
            bool side_pot = false;
            uint64_t can_act = 0;
            for (uint64_t k = 0; k < spot.players; ++k) {
              if (!(live & (1u << k))) continue;
              // Unequal totals among live seats mean a side pot. A seat whose stack exceeds its
              // total by more than CHIP_EPS can still act.
              if (top - totals[k] > CHIP_EPS) side_pot = true;
              if (spot.stacks[k] - CHIP_EPS > totals[k]) can_act += 1;
            }
            if (side_pot) {
              next_mark = MARK_SIDE_POT;
            } else if (can_act >= 2) {
              rec.ev_nodes += 1;
              if (board_size + s + 1 == 5 || headsup_cut(spot, folded)) {
                rec.cuts[headsup_cut(spot, folded) ? 1 : 0] += 1;
                next_mark = MARK_IN_CUT;
              }
            }
          }
          const EstimateKey next{LineKey{s + 1, totals, folded}, next_mark};
          const LineResult below = estimate_line(ctx, next);
          // Only streets after s are taken from below; the child line does not touch street s.
          for (std::size_t t = s + 1; t < below.size(); ++t) result[t].add(below[t]);
        } else {
          if (showdown)
            rec.showdowns += 1;
          else
            rec.fold_terminals += 1;
          const auto layers = pot_layers(spot.players, spot.pot, totals, folded);
          // Terminals hold their pot layers, 16 bytes each, grown one at a time.
          rec.heap_bytes += allocation_size(16 * grown_room(layers.size()));
        }
        break;
      }
      default:
        // The tree of a single street should end every line in a decision or a terminal.
        internal_error("internal error: entered unreachable code: a one-street tree has no chance node");
    }
  }
  ctx.memo.emplace(key, result);
  return result;
}

// Yields every k-card subset of cards as a mask, in index order, with no repeated orderings. k = 2
// from 49 cards gives 1176 masks, and k = 0 gives one empty mask.
std::vector<CardMask> runout_masks(std::span<const Card> cards, uint64_t k) {
  std::vector<CardMask> out;
  std::vector<std::size_t> pos(k);
  auto rec = [&](auto&& self, std::size_t depth, std::size_t from, CardMask mask) -> void {
    if (depth == k) {
      out.push_back(mask);
      return;
    }
    // The bound leaves enough cards after i to fill the remaining k - depth places.
    for (std::size_t i = from; i + (k - depth) <= cards.size(); ++i)
      self(self, depth + 1, i + 1, mask | card_bit(cards[i]));
  };
  rec(rec, 0, 0, 0);
  return out;
}

// For one full board, gives each player's river bucket count and the ranking's table bytes.
RunoutFigures runout_figures(const Spot& spot, std::span<const HandList> hands, uint64_t river_k, CardMask runout) {
  std::vector<Card> board = spot.board;
  for (Card c : mask_cards(runout)) board.push_back(c);
  const RiverRanking ranking = river_ranking(board);
  RunoutFigures out;
  for (const HandList& h : hands)
    out.buckets.push_back(static_cast<uint32_t>(river_buckets(ranking.group_of, h, river_k).count));
  // As the ranking builds them: group_of and order sized exactly, group_start grown
  // one entry at a time.
  out.table_bytes = allocation_size(4 * NUM_COMBOS) + allocation_size(2 * ranking.order.size()) +
                    allocation_size(4 * grown_room(ranking.group_start.size())) + RANKING_RECORD_BYTES;
  return out;
}

TreeEstimate estimate_tree(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets, bool acc16,
                           uint64_t thread_count) {
  if (ranges.size() != spot.players) internal_error("estimate_tree: one range per player");
  // Each street after the first deals one card, so a 3-card flop has 3 streets and a 4-card turn
  // has 2.
  if (spot.board.size() + spot.streets.size() != 6) internal_error("board plus deals must make 5 cards");
  const uint64_t board_size = spot.board.size();
  const uint64_t street_count = spot.streets.size();
  std::vector<Card> off_board;
  const CardMask on_board = card_mask(spot.board);
  for (unsigned c = 0; c < 52; ++c)
    if (!(on_board & card_bit(static_cast<Card>(c)))) off_board.push_back(static_cast<Card>(c));
  const uint64_t n_cards = off_board.size();

  EstimateContext ctx = make_estimate_context(spot);
  std::vector<HandList> hands;
  for (const Range& r : ranges) hands.push_back(build_hand_list(r, spot.board));

  // The root line starts on street 0 with no chips contributed and the spot's own folds.
  const LineResult lines = estimate_line(ctx, EstimateKey{LineKey{0, {0.0, 0.0, 0.0}, spot.folded}, MARK_NONE});

  // sequences[s] counts the ordered deals that reach street s. From a flop with 49 off-board cards
  // this gives 1, 49 and 49 x 48 = 2352.
  std::vector<uint64_t> sequences(street_count);
  for (uint64_t s = 0; s < street_count; ++s) {
    uint64_t u = 1;
    for (uint64_t i = 0; i < s; ++i) u *= n_cards - i;
    sequences[s] = u;
  }

  TreeEstimate e;
  for (uint64_t s = 0; s < street_count; ++s) {
    const StreetCounts& r = lines[s];
    const uint64_t u = sequences[s];
    // Street slots are absolute, 0 for flop, 1 for turn and 2 for river, whatever street the spot
    // starts on.
    const std::size_t name = board_size - 3 + s;
    for (std::size_t k = 0; k < 2; ++k) e.nodes_by_street[name][k] += u * r.nodes[k];
    e.trim_cut_river += u * r.cuts[0];
    e.trim_cut_headsup += u * r.cuts[1];
    e.trim_ev_nodes += u * r.ev_nodes;
    e.decisions += u * r.decisions;
    e.terminals += u * r.fold_terminals;
    (s + 1 == street_count ? e.terminals : e.chance) += u * r.showdowns;
    e.memory_node_heap_bytes += u * r.heap_bytes;
  }

  const bool turn_bucketed = buckets.turn_mode != 0;
  const bool river_bucketed = buckets.river_mode != 0;
  std::vector<CardMask> runouts;
  // Runouts are unordered sets of the cards still to come. They are listed only when some line
  // reaches a river showdown.
  if (lines[street_count - 1].showdowns > 0) runouts = runout_masks(off_board, 5 - board_size);
  std::vector<RunoutFigures> figures;
  if (river_bucketed && !runouts.empty()) {
    figures.resize(runouts.size());
    // Each index writes only its own figures entry, so the tasks share nothing but read-only
    // inputs.
    pool::parallel_for(0, runouts.size(),
                       [&](std::size_t i) { figures[i] = runout_figures(spot, hands, buckets.river_k, runouts[i]); });
  }

  // Bytes per accumulator value: 16-bit codes or f32.
  const uint64_t width = acc16 ? 2 : 4;
  uint64_t bucket_map_bytes = 0;
  // One class of Y nodes with E values per accumulator row set.
  auto add_rows = [&](std::size_t name, std::size_t kind, bool kept, uint64_t y, uint64_t values) {
    const uint64_t z = values * width;
    // The factor 2 covers the regret and sum matrices.
    e.accumulator_bytes_by_street[name][kind] += 2 * z * y;
    e.accumulator_bytes += 2 * z * y;
    e.memory_accumulators_bytes += 2 * allocation_size(z) * y;
    // Per node, the strategy takes 2 bytes per value plus 8 with acc16, or 4 plus 4 without. A
    // node that trimming drops keeps only 4 bytes.
    const uint64_t b = acc16 ? (2 * values + 8) * y : (4 * values + 4) * y;
    e.full_strategy_bytes += b;
    e.trim_strategy_bytes += kept ? b : 4 * y;
  };
  for (uint64_t s = 0; s < street_count; ++s) {
    const StreetCounts& r = lines[s];
    const uint64_t u = sequences[s];
    const std::size_t name = board_size - 3 + s;
    const uint64_t t = board_size + s;
    std::set<uint64_t> actors;
    for (const auto& [cls, q] : r.classes) actors.insert(cls.actor);
    if (t == 5 && river_bucketed) {
      // Runouts are unordered but u counts ordered deals. Each runout of s dealt cards stands for
      // s! deal orders: from a flop, 1176 x 2 = 2352.
      const uint64_t perms = factorial(s);
      // Per player: how many runouts give each bucket count.
      std::vector<std::map<uint64_t, uint64_t>> by_count(spot.players);
      for (const RunoutFigures& f : figures)
        for (uint64_t j = 0; j < spot.players; ++j) by_count[j][f.buckets[j]] += 1;
      for (const auto& [cls, q] : r.classes) {
        e.decisions_by_street[2][cls.kind] += q * u;
        if (cls.kept) e.trim_kept_decisions += q * u;
        for (const auto& [b, runs] : by_count[cls.actor])
          add_rows(2, cls.kind, cls.kept, runs * q * perms, cls.actions * b);
      }
      for (uint64_t j : actors)
        bucket_map_bytes += (allocation_size(4 * hands[j].size()) + BUCKET_MAP_BYTES) * runouts.size();
      continue;
    }
    for (const auto& [cls, q] : r.classes) {
      uint64_t rows = hands[cls.actor].size();
      // Turn buckets cap each node's rows at turn_k, with at least one row per action.
      if (t == 4 && turn_bucketed) rows = std::max<uint64_t>(1, std::min<uint64_t>(rows, buckets.turn_k));
      const uint64_t y = q * u;
      e.decisions_by_street[name][cls.kind] += y;
      if (cls.kept) e.trim_kept_decisions += y;
      add_rows(name, cls.kind, cls.kept, y, cls.actions * rows);
    }
    if (t == 4 && turn_bucketed) {
      // Distinct sets of dealt cards: u deal orders divided by s! orders per set.
      const uint64_t sets = u / factorial(s);
      for (uint64_t j : actors) bucket_map_bytes += sets * (allocation_size(4 * hands[j].size()) + BUCKET_MAP_BYTES);
    }
  }

  uint64_t rankings = 0;
  if (!figures.empty()) {
    for (const RunoutFigures& f : figures) rankings += f.table_bytes;
  } else {
    // Without river bucketing, each runout is charged a default ranking size.
    rankings = runouts.size() * DEFAULT_RANKING_BYTES;
  }
  // The ranking index grows to the next power of two of the runout count, with at least one entry.
  rankings += RANKING_INDEX_BYTES * std::bit_ceil<uint64_t>(std::max<uint64_t>(1, runouts.size()));
  uint64_t players = 0;
  for (const HandList& h : hands)
    players += 2 * allocation_size(8 * h.size()) + 2 * allocation_size(2 * h.size()) + PLAYER_TABLE_BYTES;
  e.memory_tables_bytes = rankings + players + bucket_map_bytes;

  e.memory_nodes_bytes = e.nodes() * NODE_RECORD_BYTES;
  e.memory_state_bytes = e.nodes() * NODE_STATE_BYTES;
  // Extra threads are charged only when chance nodes exist.
  const uint64_t threads = e.chance > 0 ? std::max<uint64_t>(1, thread_count) : 1;
  e.memory_process_bytes = (street_count * PROCESS_PER_STREET + PROCESS_PER_THREAD) * threads + PROCESS_FIXED;
  // A single-street tree has no later street whose value would be estimated, so it reports no EV
  // nodes to trim.
  if (street_count == 1) e.trim_ev_nodes = 0;
  return e;
}

}  // namespace kv

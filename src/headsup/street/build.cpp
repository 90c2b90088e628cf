// Construction of the street engine's solver, its memory estimate and the schedule
// installer.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_internal.h"
#include "headsup/street/street_solver.h"

namespace kv {

namespace {

// Marks the template nodes: from the root, a chance node follows only its first
// child, every other node all its children.
std::vector<uint8_t> mark_templates(const LineTree& tree) {
  // Explicit-stack walk: chance nodes contribute only their first deal, so each template node
  // stands for all its sibling deals.
  std::vector<uint8_t> flags(tree.node_count(), 0);
  std::vector<uint64_t> stack{tree.root()};
  while (!stack.empty()) {
    const uint64_t n = stack.back();
    stack.pop_back();
    flags[n] = 1;
    if (tree.is_chance(n)) {
      if (tree.num_children(n) > 0) stack.push_back(tree.child(n, 0));
    } else {
      for (const uint32_t c : tree.children(n)) stack.push_back(c);
    }
  }
  return flags;
}

// Cards dealt below the root board: 0 on a river, 1 on a turn, 2 on a flop.
uint64_t dealt_streets(const LineTree& tree) {
  // A tree with 0 or 1 streets deals nothing below the root. On a flop tree, 3 streets give 2
  // dealt cards and 3 + 2 = 5 board cards.
  const uint64_t dealt = tree.streets() == 0 ? 0 : tree.streets() - 1;
  if (dealt > 2) internal_error("street engine supports river, turn and flop spots");
  if (tree.board().size() + dealt != 5) internal_error("board plus dealt cards must complete a runout");
  return dealt;
}

uint32_t live_count_of(const LineTree& tree) {
  // The live cards are those not on the board, or none when the tree has a single street.
  return tree.streets() > 1 ? static_cast<uint32_t>(NUM_CARDS - tree.board().size()) : 0;
}

// u to the power k is the number of deal slots at a node that has dealt k cards. For example, u =
// 10 and k = 2 give 100.
uint32_t dimension(uint32_t u, uint32_t k) {
  uint32_t d = 1;
  for (uint32_t i = 0; i < k; ++i) d *= u;
  return d;
}

RankingPair rank_pair(const HandList& oop, const HandList& ip, std::span<const Card> runout) {
  return RankingPair{rank_hands_on_runout(oop, runout), rank_hands_on_runout(ip, runout)};
}

// Saturating arithmetic pins an oversized estimate at UINT64_MAX instead of wrapping it to a small
// number.
uint64_t add_sat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

}  // namespace

StreetMemory street_memory_estimate(const LineTree& tree, const HandList& oop, const HandList& ip) {
  StreetMemory m;
  const uint64_t dealt = dealt_streets(tree);
  const uint32_t u = live_count_of(tree);
  const uint64_t h[2] = {oop.size(), ip.size()};
  const uint64_t hmax = std::max(h[0], h[1]);
  const std::vector<uint8_t> flags = mark_templates(tree);
  // Flags, dimensions and ordinals per node.
  m.tree_bytes = add_sat(tree.memory_bytes(), mul_sat(tree.node_count(), 9));
  // A ranking holds two 32-bit numbers per hand of each player.
  const uint64_t rankings = dealt == 0 ? 1 : dealt == 1 ? u : uint64_t{u} * (u - 1) / 2;
  m.tree_bytes = add_sat(m.tree_bytes, mul_sat(rankings, 8 * (h[0] + h[1])));
  for (uint64_t n = 0; n < tree.node_count(); ++n) {
    if (flags[n] == 0) continue;
    const uint64_t dim = dimension(u, tree.dealt_count(n));
    // Both players' reach and the traverser's values.
    m.reach_bytes = add_sat(m.reach_bytes, mul_sat(dim, 4 * (h[0] + h[1] + hmax)));
    if (tree.is_decision(n)) {
      // Mirrors the rows that build_street_solver zeroes: 8 bytes per regret-and-sum entry of dim
      // × children × actor hands, plus 4 per slot for last_update.
      const uint64_t acc = mul_sat(mul_sat(dim, tree.num_children(n)), h[tree.player(n)]);
      m.accumulator_bytes = add_sat(m.accumulator_bytes, add_sat(mul_sat(acc, 8), mul_sat(dim, 4)));
    }
  }
  return m;
}

StreetSolver build_street_solver(LineTree tree, HandList oop, HandList ip, std::span<const Card> board,
                                 const DcfrSchedule& schedule) {
  StreetSolver s;
  s.tree = std::move(tree);
  s.hands = {std::move(oop), std::move(ip)};
  const LineTree& t = s.tree;
  const uint64_t dealt = dealt_streets(t);

  init_thread_pool();

  s.template_flags = mark_templates(t);

  // live_cards lists the non-board cards in ascending card order, and rankings and slots index
  // this list.
  if (t.streets() > 1) {
    for (unsigned c = 0; c < NUM_CARDS; ++c) {
      if (std::find(board.begin(), board.end(), static_cast<Card>(c)) == board.end())
        s.live_cards.push_back(static_cast<Card>(c));
    }
  }
  const uint32_t u = s.live_count();

  std::vector<Card> runout(board.begin(), board.end());
  if (dealt == 1) {
    runout.push_back(0);
    for (uint32_t c = 0; c < u; ++c) {
      runout.back() = s.live_cards[c];
      s.river_card_rankings.push_back(rank_pair(s.hands[0], s.hands[1], runout));
    }
  } else if (dealt == 2) {
    runout.push_back(0);
    runout.push_back(0);
    s.card_pair_rankings.reserve(std::size_t{u} * (u - 1) / 2);
    // Pairs are stored hi-major, so pair (lo, hi) sits at lo + hi(hi-1)/2. For example, (1, 3)
    // lands at 4, after (0,1), (0,2), (1,2) and (0,3).
    for (uint32_t hi = 1; hi < u; ++hi) {
      for (uint32_t lo = 0; lo < hi; ++lo) {
        runout[runout.size() - 2] = s.live_cards[lo];
        runout[runout.size() - 1] = s.live_cards[hi];
        s.card_pair_rankings.push_back(rank_pair(s.hands[0], s.hands[1], runout));
      }
    }
  } else {
    s.base_ranks = rank_pair(s.hands[0], s.hands[1], runout);
  }

  const uint64_t n_nodes = t.node_count();
  s.dims.assign(n_nodes, 0);
  s.ordinal.assign(n_nodes, NO_TEMPLATE);
  // Templates are numbered in node-id order. Non-template nodes keep dimension 0 and NO_TEMPLATE.
  for (uint64_t n = 0; n < n_nodes; ++n) {
    if (s.template_flags[n] == 0) continue;
    s.dims[n] = dimension(u, t.dealt_count(n));
    s.ordinal[n] = static_cast<uint32_t>(s.templates.size());
    s.templates.push_back(n);
  }

  const std::size_t n_templates = s.templates.size();
  s.regrets.resize(n_templates);
  s.strategy_sums.resize(n_templates);
  s.last_update.resize(n_templates);
  s.reach[0].resize(n_templates);
  s.reach[1].resize(n_templates);
  for (std::size_t i = 0; i < n_templates; ++i) {
    const uint64_t n = s.templates[i];
    const std::size_t dim = s.dims[n];
    zero_row(s.reach[0][i], dim * s.hands[0].size());
    zero_row(s.reach[1][i], dim * s.hands[1].size());
    if (t.is_decision(n)) {
      const std::size_t acc = dim * t.num_children(n) * s.hands[t.player(n)].size();
      zero_row(s.regrets[i], acc);
      zero_row(s.strategy_sums[i], acc);
      zero_row(s.last_update[i], dim);
    }
  }

  for (uint8_t p = 0; p < 2; ++p) {
    for (unsigned c = 0; c < NUM_CARDS; ++c) s.card_hands[p][c] = hands_holding_card(s.hands[p], static_cast<Card>(c));
  }
  s.same_index[0] = same_index_table(s.hands[0], s.hands[1]);
  s.same_index[1] = same_index_table(s.hands[1], s.hands[0]);

  s.tables = DiscountTables{};
  s.schedule = schedule;
  // The strategy discount starts from the first phase of the schedule, and the iteration count
  // restarts at 0.
  s.strategy_gamma = s.schedule.front().gamma;
  s.iteration = 0;
  return s;
}

void install_street_schedule(StreetSolver& s, const DcfrSchedule& schedule) {
  // An equal schedule returns early and keeps the tables and gamma. Any change resets the discount
  // tables.
  if (schedule == s.schedule) return;
  if (schedule.empty()) internal_error("install_street_schedule: empty schedule");
  s.schedule = schedule;
  s.strategy_gamma = schedule.front().gamma;
  s.tables = DiscountTables{};
}

const RankingPair& slot_rankings(const StreetSolver& s, uint32_t k, uint32_t slot) {
  switch (k) {
    case 0:
      if (!s.base_ranks) internal_error("dim-1 showdown needs base ranks");
      return *s.base_ranks;
    case 1:
      return s.river_card_rankings[slot];
    case 2: {
      const uint32_t u = s.live_count();
      // The slot encodes i × u + j, and the pair is looked up without regard to order. For
      // example, with u = 10, slot 31 gives i = 3 and j = 1, so index 1 + 3 = 4.
      const uint32_t i = slot / u;
      const uint32_t j = slot % u;
      const uint32_t lo = std::min(i, j);
      const uint32_t hi = std::max(i, j);
      return s.card_pair_rankings[lo + hi * (hi - 1) / 2];
    }
    default:
      internal_error("internal error: entered unreachable code");
  }
}

}  // namespace kv

#include "multiway/solver/two_player_terminal.h"

#include <string>

#include "common/fatal.h"
#include "multiway/showdown/showdown_checks.h"
#include "multiway/solver/walk_stack.h"

namespace kv {
namespace {

using showdown_detail::ComboCards;

// Per-card sums of the opponent's reach and their total. The loops that form them are
// in functions of their own so that the running totals stay in registers (inside the
// whole terminal the compiler kept them on the stack, and every add waited on a store
// and a load).
struct Sums {
  double card[NUM_CARDS];
  double total;
};

// In hand-list order (ascending ComboIndex): the entry of the higher card is held in a
// register while consecutive hands share it, so those adds do not wait on one another
// through memory. A hand's lower card is never the held card, so every entry gets the
// same adds in the same order. A reach that compares equal to 0 is skipped, as the
// one-opponent kernels skip it.
[[gnu::noinline]] double add_in_list_order(const ComboCards* cc, const uint16_t* combos, const double* r, std::size_t n,
                                           double* card) {
  double total = 0.0, held_sum = 0.0;
  unsigned held = NUM_CARDS;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = r[k];
    if (x == 0.0) continue;
    const ComboCards& c = showdown_detail::cards_at(cc, combos[k]);
    if (c[1] != held) {
      if (held != NUM_CARDS) card[held] = held_sum;
      held = c[1];
      held_sum = card[held];
    }
    card[c[0]] += x;
    held_sum += x;
    total += x;
  }
  if (held != NUM_CARDS) card[held] = held_sum;
  return total;
}

struct ShowdownWalk {
  const ComboCards* cc;
  const uint16_t* hero;
  const uint16_t* opp;
  const uint32_t* opp_pos;
  const double* r;
  const StrengthEntry* hs;
  std::size_t nh;
  const StrengthEntry* os;
  std::size_t ns;
  const Sums* all;
  double* unblocked;
  double* share;   // null when the share is not asked
  double* weaker;  // nh entries of scratch
};

// The showdown in strength order, tie group by tie group of the traverser's hands: the
// opponent's hands of weaker groups are added, the group's hands read what they beat,
// the opponent's hands of the same group are added, and the group's hands read what
// they beat or tie. A function of its own so that the running total stays in a register.
[[gnu::noinline]] void walk_showdown(const ShowdownWalk& w) {
  Sums seen;  // the opponent's hands of the tie groups walked so far
  std::fill(seen.card, seen.card + NUM_CARDS, 0.0);
  double seen_total = 0.0;
  const double all_total = w.all->total;
  const double* all_card = w.all->card;
  std::size_t j = 0;
  // Adds the opponent's hands while their group passes the test. Every hand is added:
  // a sum that starts at +0 is never -0, and x + (+-0) is x for every other x, so a
  // zero reach changes no bit and needs no branch on the pattern of zero reaches.
  auto add_while = [&](auto in_range) {
    for (; j < w.ns && in_range(w.os[j].group); ++j) {
      const std::size_t p = w.os[j].pos;
      const ComboCards& c = showdown_detail::cards_at(w.cc, w.opp[p]);
      const double x = w.r[p];
      seen.card[c[0]] += x;
      seen.card[c[1]] += x;
      seen_total += x;
    }
  };
  for (std::size_t i = 0; i < w.nh;) {
    const uint16_t g = w.hs[i].group;
    add_while([g](uint16_t x) { return x < g; });
    std::size_t end = i;
    if (w.share) {
      for (; end < w.nh && w.hs[end].group == g; ++end) {
        const ComboCards& c = showdown_detail::cards_at(w.cc, w.hero[w.hs[end].pos]);
        w.weaker[end] = (seen_total - seen.card[c[0]]) - seen.card[c[1]];
      }
    } else {
      while (end < w.nh && w.hs[end].group == g) ++end;
    }
    add_while([g](uint16_t x) { return x == g; });
    for (std::size_t k = i; k < end; ++k) {
      const std::size_t p = w.hs[k].pos;
      const uint16_t combo = w.hero[p];
      const ComboCards& c = showdown_detail::cards_at(w.cc, combo);
      const uint32_t q = w.opp_pos[combo];
      const double o = q == NO_COMBO_POSITION ? 0.0 : w.r[q];
      w.unblocked[p] = ((all_total - all_card[c[0]]) - all_card[c[1]]) + o;
      if (w.share) w.share[p] = (w.weaker[k] + (o + ((seen_total - seen.card[c[0]]) - seen.card[c[1]]))) * 0.5;
    }
    i = end;
  }
}

}  // namespace

TerminalParts two_player_terminal_parts(const ThreeWaySolver& solver, bool showdown, uint64_t ranking_node,
                                        CardMask dealt, uint64_t traverser, uint64_t opponent,
                                        const SeatReaches& reaches, bool vs_first) {
  const ComboCards* cc = COMBO_CARDS.data();
  const std::vector<uint16_t>& hero = solver.combo_lists[traverser];
  const std::vector<uint16_t>& opp = solver.combo_lists[opponent];
  const std::vector<uint32_t>& opp_pos = solver.combo_positions[opponent];
  const double* r = reaches.r[opponent];
  const std::size_t ht = hero.size(), no = opp.size();
  if (opp_pos.size() < NUM_COMBOS) internal_error("two-player parts: position map shorter than the combinations");
  auto own = [&](uint16_t combo) {
    const uint32_t q = opp_pos[combo];
    return q == NO_COMBO_POSITION ? 0.0 : r[q];
  };
  TerminalParts out;
  out.unblocked.assign(ht, 0.0);
  Sums all;
  std::fill(all.card, all.card + NUM_CARDS, 0.0);
  all.total = add_in_list_order(cc, opp.data(), r, no, all.card);
  if (!showdown) {
    const CardMask dead = solver.board_mask | dealt;
    for (std::size_t i = 0; i < ht; ++i) {
      const ComboCards& c = showdown_detail::cards_at(cc, hero[i]);
      if (dead & (card_bit(c[0]) | card_bit(c[1]))) continue;
      out.unblocked[i] = ((all.total - all.card[c[0]]) - all.card[c[1]]) + own(hero[i]);
    }
    return out;
  }
  if (vs_first) out.vs_first.assign(ht, 0.0);
  auto it = solver.ranking_index.find(solver.tree.nodes.dealt(ranking_node));
  if (it == solver.ranking_index.end())
    internal_error("no showdown ranking for the board of node " + std::to_string(ranking_node));
  const std::vector<StrengthEntry>& hs = solver.strength_orders[it->second][traverser];
  const std::vector<StrengthEntry>& os = solver.strength_orders[it->second][opponent];
  WalkFrame frame;
  const ShowdownWalk walk{cc,
                          hero.data(),
                          opp.data(),
                          opp_pos.data(),
                          r,
                          hs.data(),
                          hs.size(),
                          os.data(),
                          os.size(),
                          &all,
                          out.unblocked.data(),
                          vs_first ? out.vs_first.data() : nullptr,
                          frame.alloc<double>(hs.size())};
  walk_showdown(walk);
  return out;
}

}  // namespace kv

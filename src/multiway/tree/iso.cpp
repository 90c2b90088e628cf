/*
 * Finds the suit permutations that fix the board and map every player's weighted hand list onto
 * itself, and derives the tables the solver reads from them. build_game_symmetries keeps the
 * surviving permutations with each player's hand mapping and a composition table. It then classes
 * the cards dealt at chance nodes, caching the classes by dealt mask, marks every node under a
 * non-representative card, and gives tie classes to the remaining decision nodes. The value and
 * reach helpers move per-hand vectors along a symmetry's hand map, and the summary and
 * sampled-weight helpers read the deal classes.
 */
#include "multiway/tree/iso.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/text.h"

namespace kv {

namespace {

// Applies inner first, then outer, so the result is the table entry compose[i][j] for perms[i]
// after perms[j].
SuitPermutation compose_perms(const SuitPermutation& outer, const SuitPermutation& inner) {
  SuitPermutation r{};
  for (std::size_t x = 0; x < 4; ++x) r[x] = outer[inner[x]];
  return r;
}

// Set-wise test: single cards may move as long as the mask as a whole maps onto itself, e.g. a
// board holding the same rank in two suits under a swap of those suits.
bool fixes_set(const SuitPermutation& p, CardMask mask) { return permute_mask(p, mask) == mask; }

// Stricter than fixes_set: every card of the mask must stay where it is, so only suits absent from
// the mask may move.
bool fixes_each(const SuitPermutation& p, CardMask mask) {
  for (Card c : mask_cards(mask)) {
    if (permute_card(p, c) != c) return false;
  }
  return true;
}

// Bounds-checked lookup of one player's hand mapping under one symmetry; an index outside the
// tables is an internal error.
const std::vector<uint32_t>& hand_map(const GameSymmetries& sym, uint64_t s, uint64_t player) {
  if (s >= sym.hand_maps.size()) {
    internal_error("symmetry " + fmt_u64(s) + " outside " + fmt_u64(sym.hand_maps.size()) + " symmetries");
  }
  if (player >= sym.hand_maps[s].size()) {
    internal_error("player " + fmt_u64(player) + " outside " + fmt_u64(sym.hand_maps[s].size()) + " players");
  }
  return sym.hand_maps[s][player];
}

// Counts each class among the sampled slots in first-met order, then sorts by class. Each weight
// is count over class size, so a class of three cards sampled twice weighs 2/3.
template <class Slot>
std::vector<std::pair<uint64_t, double>> class_weights(const DealClasses& deal, std::span<const Slot> sampled) {
  std::vector<std::pair<uint64_t, uint64_t>> counts;  // (class, count), first-met order
  for (Slot pos : sampled) {
    if (pos >= deal.class_of.size()) {
      internal_error("child slot " + fmt_u64(pos) + " outside a deal of " + fmt_u64(deal.class_of.size()) + " cards");
    }
    const uint64_t cls = deal.class_of[pos];
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == cls; });
    if (it == counts.end()) {
      counts.emplace_back(cls, 1);
    } else {
      ++it->second;
    }
  }
  std::sort(counts.begin(), counts.end());
  std::vector<std::pair<uint64_t, double>> out;
  out.reserve(counts.size());
  for (const auto& [cls, n] : counts) {
    if (cls >= deal.class_size.size()) {
      internal_error("class " + fmt_u64(cls) + " outside a deal of " + fmt_u64(deal.class_size.size()) + " cards");
    }
    out.emplace_back(cls, static_cast<double>(n) / static_cast<double>(deal.class_size[cls]));
  }
  return out;
}

}  // namespace

const std::vector<SuitPermutation>& lexicographic_suit_permutations() {
  // Built once on first use. next_permutation returns false when it wraps back to ascending order,
  // which ends the loop.
  static const std::vector<SuitPermutation> perms = [] {
    std::vector<SuitPermutation> out;
    SuitPermutation p = IDENTITY_PERMUTATION;
    do {
      out.push_back(p);
    } while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return perms;
}

const DealClasses* GameSymmetries::deal_of(CardMask dealt) const {
  const auto it = deals.find(dealt);
  return it == deals.end() ? nullptr : &it->second;
}

DealClasses deal_classes(std::span<const SuitPermutation> perms, CardMask dealt, std::span<const Card> cards) {
  std::vector<SuitPermutation> kept;
  std::vector<uint32_t> kept_index;
  // Starts at 1, leaving out the identity. kept_index records each kept permutation's position in
  // perms.
  for (std::size_t j = 1; j < perms.size(); ++j) {
    if (fixes_set(perms[j], dealt)) {
      kept.push_back(perms[j]);
      kept_index.push_back(static_cast<uint32_t>(j));
    }
  }
  DealClasses d;
  d.classes = card_classes(cards, kept);
  const std::size_t n = cards.size();
  d.members.assign(n, {});
  d.class_of.resize(n);
  d.class_size.resize(n);
  // Every card starts as its own representative; members are redirected below.
  for (std::size_t i = 0; i < n; ++i) d.class_of[i] = static_cast<uint32_t>(i);
  for (std::size_t i = 0; i < n; ++i) {
    CardClass& c = d.classes[i];
    if (c.kind != CardClassKind::Member) continue;
    if (c.permutation >= kept_index.size() || c.representative >= n) {
      internal_error("card class outside its deal");
    }
    // card_classes numbers permutations within kept; this translates them back to positions in
    // perms, the numbering every other table uses.
    c.permutation = kept_index[c.permutation];
    d.members[c.representative].push_back(c.permutation);
    d.class_of[i] = c.representative;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A representative's class size is one plus its members; a member reads the same size through
    // class_of.
    d.class_size[i] = static_cast<uint32_t>(1 + d.members[d.class_of[i]].size());
  }
  return d;
}

std::optional<GameSymmetries> build_game_symmetries(const ThreeWayTree& tree, std::span<const HandList> hands,
                                                    uint64_t players) {
  if (players > hands.size()) {
    internal_error(fmt_u64(players) + " players but " + fmt_u64(hands.size()) + " hand lists");
  }
  GameSymmetries sym;
  CardMask board = 0;
  for (Card c : tree.spot.board) board |= card_bit(c);
  // Candidates that do not fix the board as a set are skipped. The rest must map each player's
  // hand list onto itself, hand by hand, with equal weights.
  for (const SuitPermutation& p : lexicographic_suit_permutations()) {
    if (!fixes_set(p, board)) continue;
    std::vector<std::vector<uint32_t>> maps;
    bool ok = true;
    for (uint64_t pl = 0; pl < players && ok; ++pl) {
      auto m = map_hands_under_permutation(p, hands[pl]);
      if (!m) {
        ok = false;
        break;
      }
      const HandList& hl = hands[pl];
      for (std::size_t h = 0; h < hl.size() && ok; ++h) {
        // An image outside the list or a weight mismatch rejects the permutation for every player.
        ok = (*m)[h] < hl.size() && hl.weights[h] == hl.weights[(*m)[h]];
      }
      maps.push_back(std::move(*m));
    }
    if (!ok) {
      // The identity maps each hand to itself, so it fails only when a weight compares unequal to
      // itself.
      if (is_identity(p)) return std::nullopt;  // only with NaN weights
      continue;
    }
    sym.perms.push_back(p);
    sym.hand_maps.push_back(std::move(maps));
  }
  // When only the identity survives, there is nothing to exploit and no tables are returned.
  if (sym.perms.size() < 2 || !is_identity(sym.perms[0])) return std::nullopt;

  const std::size_t np = sym.perms.size();
  // Entries fit in uint8_t because perms holds at most 24 permutations. Finding each product in
  // perms also checks closure; a miss is an internal error.
  sym.compose.assign(np, std::vector<uint8_t>(np, 0));
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j < np; ++j) {
      const SuitPermutation c = compose_perms(sym.perms[i], sym.perms[j]);
      const auto it = std::find(sym.perms.begin(), sym.perms.end(), c);
      if (it == sym.perms.end()) internal_error("game symmetries not closed under composition");
      sym.compose[i][j] = static_cast<uint8_t>(it - sym.perms.begin());
    }
  }

  const ThreeWayNodes& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  sym.member.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Nodes already marked lie inside a member's subtree and are skipped, so deals only holds
    // masks met at unmarked chance nodes.
    if (nodes.kind(i) != ThreeWayNodeKind::Chance || sym.member[i]) continue;
    const CardMask dealt = nodes.dealt(i);
    auto it = sym.deals.find(dealt);
    // Deal classes are computed once per dealt mask and shared by every chance node with that
    // mask.
    if (it == sym.deals.end()) it = sym.deals.emplace(dealt, deal_classes(sym.perms, dealt, nodes.edge_card(i))).first;
    const DealClasses& dc = it->second;
    const auto kids = nodes.children(i);
    if (dc.classes.size() < kids.size()) internal_error("deal classes shorter than the chance node's children");
    // Child k is read against classes[k], so the classes follow the edge_card order. A member
    // child's whole subtree is marked, from the child up to its subtree_end.
    for (std::size_t k = 0; k < kids.size(); ++k) {
      if (dc.classes[k].kind != CardClassKind::Member) continue;
      const uint64_t end = nodes.subtree_end(kids[k]);
      if (end > n) internal_error("subtree end outside the tree");
      std::fill(sym.member.begin() + kids[k], sym.member.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{1});
    }
  }

  sym.tie_class.assign(n, NO_TIE_CLASS);
  // All unmarked decision nodes with the same dealt mask and actor share one tie class.
  // NO_TIE_CLASS - 1 marks a class not yet worked out; NO_TIE_CLASS means none.
  std::unordered_map<CardMask, std::array<uint32_t, 3>> keys;  // dealt -> class per actor
  for (std::size_t i = 0; i < n; ++i) {
    if (nodes.kind(i) != ThreeWayNodeKind::Decision || sym.member[i]) continue;
    const CardMask dealt = nodes.dealt(i);
    const uint64_t actor = nodes.actor(i);
    auto [it, fresh] = keys.try_emplace(dealt, std::array<uint32_t, 3>{0, 0, 0});
    if (fresh) it->second = {NO_TIE_CLASS - 1, NO_TIE_CLASS - 1, NO_TIE_CLASS - 1};  // not yet met
    uint32_t& cls = it->second[actor];
    if (cls == NO_TIE_CLASS - 1) {
      std::vector<std::size_t> node_syms;
      // Only non-identity symmetries that leave each dealt card in place count here, a stricter
      // test than the set-wise one used for the board.
      for (std::size_t s = 1; s < np; ++s) {
        if (fixes_each(sym.perms[s], dealt)) node_syms.push_back(s);
      }
      if (node_syms.empty()) {
        cls = NO_TIE_CLASS;
      } else {
        const std::size_t nh = hand_map(sym, 0, actor).size();
        std::vector<uint32_t> canon(nh);
        // A hand's canonical position is the smallest of its own position and its images under
        // those symmetries. Example: a hand at 7 mapped to 3 and to 9 gets 3.
        for (std::size_t h = 0; h < nh; ++h) {
          uint32_t best = static_cast<uint32_t>(h);
          for (std::size_t s : node_syms) best = std::min(best, sym.hand_maps[s][actor][h]);
          canon[h] = best;
        }
        // A new class number is the next free index in tie_canon.
        cls = static_cast<uint32_t>(sym.tie_canon.size());
        sym.tie_canon.push_back(std::move(canon));
      }
    }
    sym.tie_class[i] = cls;
  }
  return sym;
}

// Gather: out has one entry per hand of the mapping. Symmetry 0 copies the values unchanged.
std::vector<double> values_under_symmetry(const GameSymmetries& sym, uint64_t s, uint64_t player,
                                          std::span<const double> values) {
  if (s == 0) return {values.begin(), values.end()};
  const auto& map = hand_map(sym, s, player);
  std::vector<double> out(map.size());
  for (std::size_t h = 0; h < map.size(); ++h) {
    if (map[h] >= values.size()) internal_error("image hand outside the value vector");
    out[h] = values[map[h]];
  }
  return out;
}

// Scatter: positions that no hand maps onto stay 0, and the loop stops at the shorter of the map
// and the values.
std::vector<double> values_onto_image(const GameSymmetries& sym, uint64_t s, uint64_t player,
                                      std::span<const double> values) {
  if (s == 0) return {values.begin(), values.end()};
  const auto& map = hand_map(sym, s, player);
  std::vector<double> out(values.size(), 0.0);
  for (std::size_t h = 0; h < map.size() && h < values.size(); ++h) {
    if (map[h] >= out.size()) internal_error("image hand outside the value vector");
    out[map[h]] = values[h];
  }
  return out;
}

// Visits unmarked chance nodes whose board before the deal holds size cards, and counts each dealt
// mask once. total adds every child. solved adds the class representatives when the mask has deal
// classes, and every child otherwise.
std::pair<uint64_t, uint64_t> iso_cards_solved(const GameSymmetries& sym, const ThreeWayTree& tree, uint64_t size) {
  const ThreeWayNodes& nodes = tree.nodes;
  std::vector<CardMask> seen;
  uint64_t solved = 0, total = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes.kind(i) != ThreeWayNodeKind::Chance) continue;
    if (i < sym.member.size() && sym.member[i]) continue;
    const CardMask dealt = nodes.dealt(i);
    if (tree.spot.board.size() + static_cast<uint64_t>(std::popcount(dealt)) != size) continue;
    if (std::find(seen.begin(), seen.end(), dealt) != seen.end()) continue;
    seen.push_back(dealt);
    const std::size_t kids = nodes.child_count(i);
    total += kids;
    if (const DealClasses* d = sym.deal_of(dealt)) {
      for (const CardClass& c : d->classes) solved += c.kind == CardClassKind::Representative ? 1 : 0;
    } else {
      solved += kids;
    }
  }
  return {solved, total};
}

std::string iso_summary(const GameSymmetries& sym, const ThreeWayTree& tree) {
  std::string parts;
  // Size 3 is a deal onto a three-card board, which is the turn; size 4 is the river.
  const std::pair<const char*, uint64_t> streets[] = {{"turn", 3}, {"river", 4}};
  for (const auto& [word, size] : streets) {
    const auto [solved, total] = iso_cards_solved(sym, tree, size);
    if (total == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += std::string(word) + " " + fmt_u64(solved) + " of " + fmt_u64(total);
  }
  // The symmetry count leaves out the identity. When no street is counted, nothing follows "cards
  // solved ".
  return "; isomorphism " + fmt_u64(sym.perms.size() - 1) + " symmetries, cards solved " + parts;
}

// One overload for each width of sampled slot list; both go through the same template.
std::vector<std::pair<uint64_t, double>> sampled_class_weights(const DealClasses& deal,
                                                               std::span<const uint64_t> sampled) {
  return class_weights(deal, sampled);
}
std::vector<std::pair<uint64_t, double>> sampled_class_weights(const DealClasses& deal,
                                                               std::span<const uint32_t> sampled) {
  return class_weights(deal, sampled);
}

// Null input and malformed UTF-8 both read as off. Surrounding whitespace is ignored, but case is
// not, so "On" is off.
bool iso_switch_value(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  if (!is_valid_utf8(v)) return false;
  const std::string_view t = trim_ws(v);
  return t == "1" || t == "on" || t == "true";
}

}  // namespace kv

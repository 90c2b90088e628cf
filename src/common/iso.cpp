/*
 * Works with permutations of the four suit labels. all_suit_permutations lists them once in a
 * fixed order, and the permute_ functions apply one to a card, a card set or a card list while
 * keeping ranks. board_symmetries keeps the non-identity permutations that carry the board onto
 * itself and, through hand_symmetry, carry both players' hand lists onto themselves with equal
 * weights. card_classes then groups cards that such permutations carry onto each other.
 */
#include "common/iso.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/fatal.h"

namespace kv {

namespace {

// Every byte 0..3 and no image repeated.
void check_permutation(const SuitPermutation& perm) {
  unsigned seen = 0;
  for (uint8_t b : perm) {
    if (b > 3) internal_error("suit permutation byte out of range");
    seen |= 1u << b;
  }
  // seen holds one bit per image; all four low bits must be set, so each suit 0..3 is the image of
  // some byte.
  if (seen != 0xFu) internal_error("suit permutation repeats an image");
}

}  // namespace

void suit_permutations(SuitPermutation& buffer, std::size_t k, std::vector<SuitPermutation>& out) {
  // k counts the leading entries of buffer still being permuted; each call emits every ordering of
  // them and leaves the rest in place.
  if (k == 0 || k > buffer.size()) internal_error("suit_permutations: bad length");
  if (k == 1) {
    out.push_back(buffer);
    return;
  }
  for (std::size_t i = 0; i < k; ++i) {
    suit_permutations(buffer, k - 1, out);
    // The swap follows every recursive call, the last one included.
    if (k % 2 == 1) {
      // Each pass puts a different entry at position k-1 before recursing. For k = 2 starting from
      // [0,1,...], the outputs are [0,1,...] and then, after swapping buffer[0] and buffer[1],
      // [1,0,...].
      std::swap(buffer[0], buffer[k - 1]);
    } else {
      std::swap(buffer[i], buffer[k - 1]);
    }
  }
}

const std::vector<SuitPermutation>& all_suit_permutations() {
  static const std::vector<SuitPermutation> perms = [] {
    std::vector<SuitPermutation> out;
    out.reserve(NUM_SUIT_PERMUTATIONS);
    // Starting from the identity makes it the first entry, and the fixed generation order gives
    // each permutation the position that permutation_position reports.
    SuitPermutation buffer = IDENTITY_PERMUTATION;
    suit_permutations(buffer, buffer.size(), out);
    return out;
  }();
  return perms;
}

bool is_identity(const SuitPermutation& perm) { return perm == IDENTITY_PERMUTATION; }

SuitPermutation inverse_permutation(const SuitPermutation& perm) {
  check_permutation(perm);
  SuitPermutation v = IDENTITY_PERMUTATION;
  // perm sends s to perm[s] and the inverse sends it back: {1,2,0,3} gives {2,0,1,3}.
  for (uint8_t s = 0; s < 4; ++s) v[perm[s]] = s;
  return v;
}

Card permute_card(const SuitPermutation& perm, Card c) {
  const uint8_t image = perm[c & 3u];
  if (image > 3) internal_error("suit permutation byte out of range");
  // The upper six bits hold the rank and stay; only the two suit bits change, so card 33 under
  // {1,2,0,3} becomes 32 + 2 = 34.
  return static_cast<Card>((c & 0xFCu) | image);
}

CardMask permute_mask(const SuitPermutation& perm, CardMask mask) {
  if ((mask >> NUM_CARDS) != 0) internal_error("card mask holds a card above 51");
  CardMask out = 0;
  while (mask != 0) {
    const Card c = static_cast<Card>(std::countr_zero(mask));
    mask &= mask - 1;
    out |= card_bit(permute_card(perm, c));
  }
  return out;
}

std::vector<Card> permute_cards(const SuitPermutation& perm, std::span<const Card> cards) {
  std::vector<Card> out;
  out.reserve(cards.size());
  for (Card c : cards) out.push_back(permute_card(perm, c));
  return out;
}

std::size_t permutation_position(const SuitPermutation& perm) {
  const auto& perms = all_suit_permutations();
  const auto it = std::find(perms.begin(), perms.end(), perm);
  if (it == perms.end()) internal_error("not a suit permutation");
  return static_cast<std::size_t>(it - perms.begin());
}

HandPairIndex index_hand_pairs(const HandList& hands) {
  HandPairIndex index;
  for (std::size_t k = 0; k < hands.cards.size(); ++k) {
    const auto [a, b] = hands.cards[k];
    if (!is_valid_card(a) || !is_valid_card(b) || a == b) internal_error("hand list holds an invalid card pair");
    // Lookup from combination index to hand number; when a pair appears twice, the later hand
    // wins.
    index.hand_of_combo[combo_index(a, b)] = static_cast<uint32_t>(k);
  }
  return index;
}

std::optional<uint32_t> map_pair_under_permutation(const SuitPermutation& perm, std::array<Card, 2> pair,
                                                   const HandPairIndex& index) {
  const Card a = permute_card(perm, pair[0]);
  const Card b = permute_card(perm, pair[1]);
  if (!is_valid_card(a) || !is_valid_card(b) || a == b) return std::nullopt;
  const uint32_t k = index.hand_of_combo[combo_index(a, b)];
  // NONE here means no hand of the list holds the permuted pair.
  if (k == HandPairIndex::NONE) return std::nullopt;
  return k;
}

std::optional<std::vector<uint32_t>> map_hands_under_permutation(const SuitPermutation& perm, const HandList& hands) {
  check_permutation(perm);
  const HandPairIndex index = index_hand_pairs(hands);
  std::vector<uint32_t> map;
  map.reserve(hands.cards.size());
  for (const auto& pair : hands.cards) {
    const auto k = map_pair_under_permutation(perm, pair, index);
    if (!k) return std::nullopt;
    map.push_back(*k);
  }
  return map;
}

std::optional<SuitSymmetry> hand_symmetry(const SuitPermutation& perm, const HandList& oop, const HandList& ip) {
  SuitSymmetry sym;
  sym.perm = perm;
  const HandList* lists[2] = {&oop, &ip};
  for (std::size_t player = 0; player < 2; ++player) {
    const HandList& hands = *lists[player];
    auto map = map_hands_under_permutation(perm, hands);
    if (!map) return std::nullopt;
    if (hands.weights.size() != map->size()) internal_error("hand list weights and cards differ in length");
    for (std::size_t k = 0; k < map->size(); ++k) {
      // Exact comparison: a symmetry must carry identical weights.
      if (!(hands.weights[k] == hands.weights[(*map)[k]])) return std::nullopt;
    }
    // hand_maps[player][k] is the number of the hand that hand k becomes under perm.
    sym.hand_maps[player] = std::move(*map);
  }
  return sym;
}

SymmetrySet board_symmetries(std::span<const Card> board, const HandList& oop, const HandList& ip) {
  for (Card c : board) {
    if (!is_valid_card(c)) internal_error("board holds a card above 51");
  }
  const CardMask board_mask = card_mask(board);
  SymmetrySet set;
  for (const SuitPermutation& perm : all_suit_permutations()) {
    if (is_identity(perm)) continue;
    bool maps_board = true;
    for (Card c : board) {
      // A permutation never sends two cards to one, so it is enough that every image lands on the
      // board. For As Ks 7d, swapping clubs and hearts passes, and swapping spades and hearts
      // fails at As.
      if ((board_mask & card_bit(permute_card(perm, c))) == 0) {
        maps_board = false;
        break;
      }
    }
    if (!maps_board) continue;
    if (auto sym = hand_symmetry(perm, oop, ip)) set.push_back(std::move(*sym));
  }
  return set;
}

std::vector<SuitPermutation> symmetry_permutations(const SymmetrySet& set) {
  std::vector<SuitPermutation> out;
  out.reserve(set.size());
  for (const SuitSymmetry& s : set) out.push_back(s.perm);
  return out;
}

std::vector<CardClass> card_classes(std::span<const Card> cards, std::span<const SuitPermutation> perms) {
  for (const SuitPermutation& p : perms) check_permutation(p);
  std::vector<CardClass> classes(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // A card already taken into an earlier class is skipped; otherwise it opens a new class as its
    // representative.
    if (classes[i].kind != CardClassKind::Unassigned) continue;
    classes[i].kind = CardClassKind::Representative;
    if (perms.empty()) continue;
    for (std::size_t j = 0; j < perms.size(); ++j) {
      const Card c = permute_card(perms[j], cards[i]);
      if (c == cards[i]) continue;
      const auto found = std::find(cards.begin(), cards.end(), c);
      if (found == cards.end()) continue;
      const std::size_t k = static_cast<std::size_t>(found - cards.begin());
      if (classes[k].kind != CardClassKind::Unassigned) continue;
      const SuitPermutation v = inverse_permutation(perms[j]);
      // The stored permutation must lead from the member back to card i, so the position of the
      // inverse is kept. Example: cards As, Ah with the single permutation {0,1,3,2} make Ah a
      // member with representative 0 and permutation 0.
      std::size_t back = j;
      if (v != perms[j]) {
        const auto pos = std::find(perms.begin(), perms.end(), v);
        if (pos == perms.end()) internal_error("symmetry set not closed under inversion");
        back = static_cast<std::size_t>(pos - perms.begin());
      }
      classes[k].kind = CardClassKind::Member;
      classes[k].representative = static_cast<uint32_t>(i);
      classes[k].permutation = static_cast<uint32_t>(back);
    }
  }
  return classes;
}

}  // namespace kv

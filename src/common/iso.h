// Suit symmetries: relabellings of the four suits that map a spot onto itself.
//
// A permutation that maps the board onto the board and each player's hand list onto
// itself with the same weights turns every subtree below a chance node into an
// equivalent one, so the engine solves one representative of each class of dealt
// cards and derives the others through the permutation and its hand maps.
// The order of the 24 permutations is fixed: saves store positions in it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/range.h"

namespace kv {

// Byte s is the image of suit s (0 clubs, 1 diamonds, 2 hearts, 3 spades).
using SuitPermutation = std::array<uint8_t, 4>;

inline constexpr SuitPermutation IDENTITY_PERMUTATION{0, 1, 2, 3};
inline constexpr std::size_t NUM_SUIT_PERMUTATIONS = 24;

// Heap's algorithm on buffer[0..k): appends buffer's arrangements to `out`. Called
// with the identity and k = 4 it appends the 24 permutations in the fixed order
// (0123, 1023, 2013, 0213, 1203, 2103, 3120, ...), leaving the buffer permuted.
void suit_permutations(SuitPermutation& buffer, std::size_t k, std::vector<SuitPermutation>& out);
// The 24 permutations in the fixed order, identity first (built once).
const std::vector<SuitPermutation>& all_suit_permutations();

bool is_identity(const SuitPermutation& perm);
// v with v[perm[s]] = s. A byte above 3 is a broken invariant.
SuitPermutation inverse_permutation(const SuitPermutation& perm);
// (c with its two low bits cleared) + perm[c mod 4]. A byte above 3 is a broken invariant.
Card permute_card(const SuitPermutation& perm, Card c);
// The image of every card of the set (cards 0..51 only).
CardMask permute_mask(const SuitPermutation& perm, CardMask mask);
// The images of the cards, in the order given.
std::vector<Card> permute_cards(const SuitPermutation& perm, std::span<const Card> cards);
// Position of a permutation in the fixed order (0..23); a byte above 3 or a repeated
// image is a broken invariant.
std::size_t permutation_position(const SuitPermutation& perm);

// Lookup from a card pair to its hand number in one hand list (the last hand with
// that pair wins; a list never repeats a pair). Built once per list.
struct HandPairIndex {
  static constexpr uint32_t NONE = ~uint32_t{0};
  std::vector<uint32_t> hand_of_combo = std::vector<uint32_t>(NUM_COMBOS, NONE);
};
// A hand with a card above 51 or two equal cards is a broken invariant.
HandPairIndex index_hand_pairs(const HandList& hands);

// The hand number of the image of the pair (lo, hi): both cards mapped, reordered
// low card first, and looked up; none when the image hand is not in the list.
std::optional<uint32_t> map_pair_under_permutation(const SuitPermutation& perm, std::array<Card, 2> pair,
                                                   const HandPairIndex& index);

// Entry k: the position in the same list of the image of hand k. None when the image
// of any hand is missing (the whole map fails, not one entry).
std::optional<std::vector<uint32_t>> map_hands_under_permutation(const SuitPermutation& perm, const HandList& hands);

// One symmetry of a spot: the permutation and, per player (0 = OOP, 1 = IP), the
// hand map from map_hands_under_permutation.
struct SuitSymmetry {
  SuitPermutation perm = IDENTITY_PERMUTATION;
  std::array<std::vector<uint32_t>, 2> hand_maps;
};
// In the fixed permutation order, identity never included; empty: no symmetry.
using SymmetrySet = std::vector<SuitSymmetry>;

// The symmetry of perm for both players, or none: each player's hand map must exist
// and carry every hand to a hand of exactly the same weight.
std::optional<SuitSymmetry> hand_symmetry(const SuitPermutation& perm, const HandList& oop, const HandList& ip);

// Every non-identity permutation, in the fixed order, that maps the set of board
// cards (possibly board plus a dealt card) onto itself and passes hand_symmetry.
SymmetrySet board_symmetries(std::span<const Card> board, const HandList& oop, const HandList& ip);

// The permutations of a symmetry set, in its order.
std::vector<SuitPermutation> symmetry_permutations(const SymmetrySet& set);

// Class record of one card of a dealt-card list.
enum class CardClassKind : uint32_t { Representative = 0, Member = 1, Unassigned = 2 };
struct CardClass {
  CardClassKind kind = CardClassKind::Unassigned;
  uint32_t representative = 0;  // members: position of the representative in the card list
  uint32_t permutation = 0;     // members: position in the permutation list of the
                                // permutation mapping the member onto its representative
};

// One record per card, in card order. Each card still unassigned becomes a
// representative and claims, for each permutation in order, the first unassigned card
// equal to its image as a member (recording the position of the inverse permutation:
// the permutation's own position when it is an involution). An empty list makes every
// card a representative. A list without the inverse of one of its permutations stops
// with the internal error "symmetry set not closed under inversion".
std::vector<CardClass> card_classes(std::span<const Card> cards, std::span<const SuitPermutation> perms);

}  // namespace kv

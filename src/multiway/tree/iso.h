// Suit symmetries of a three-way spot: the suit permutations that fix the board
// and map every player's range onto itself, the classes of the cards dealt at each
// chance node, and the per-node marks and tie tables the solver reads.
//
// Symmetry indices always mean positions in GameSymmetries::perms (identity 0).
// Candidates are tried in lexicographic order of their four bytes, identity first.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/iso.h"
#include "common/range.h"
#include "multiway/tree/tree.h"

namespace kv {

inline constexpr uint32_t NO_TIE_CLASS = 0xFFFFFFFFu;

// The 24 suit permutations in lexicographic order of (p[0], p[1], p[2], p[3]).
const std::vector<SuitPermutation>& lexicographic_suit_permutations();

// Classes of the cards dealt at one chance node; positions are positions in the
// node's edge_card list.
struct DealClasses {
  std::vector<CardClass> classes;              // member: representative position and symmetry index
  std::vector<std::vector<uint32_t>> members;  // at a representative: its members' symmetry indices
  std::vector<uint32_t> class_size;            // cards in the card's class
  std::vector<uint32_t> class_of;              // position of the card's representative
};

// The image of every node: the node a symmetry member is read from and the
// symmetry that maps it there (a node that is no member maps onto itself with 0).
struct NodeImages {
  std::vector<uint32_t> image;
  std::vector<uint8_t> symmetry;
};

// A slot that is filled once, safely when several threads ask at the same time.
class NodeImagesSlot {
 public:
  template <class Make>
  const NodeImages& get_or_fill(Make&& make) {
    std::call_once(once_, [&] { value_ = std::make_unique<const NodeImages>(make()); });
    return *value_;
  }
  // The images when filled, else null.
  const NodeImages* get() const { return filled() ? value_.get() : nullptr; }
  bool filled() const { return value_ != nullptr; }

 private:
  std::once_flag once_;
  std::unique_ptr<const NodeImages> value_;
};

struct GameSymmetries {
  std::vector<SuitPermutation> perms;                         // identity first, then table order
  std::vector<std::vector<std::vector<uint32_t>>> hand_maps;  // [symmetry][player][hand]
  std::vector<std::vector<uint8_t>> compose;                  // [i][j]: perms[i] after perms[j]
  std::vector<uint8_t> member;                                // per node
  std::vector<uint32_t> tie_class;                            // per node; NO_TIE_CLASS for none
  std::vector<std::vector<uint32_t>> tie_canon;               // per class: canonical hand position
  std::unordered_map<CardMask, DealClasses> deals;            // per dealt mask of unmarked chance nodes
  std::unique_ptr<NodeImagesSlot> node_images = std::make_unique<NodeImagesSlot>();

  // The classes of a dealt mask, or null.
  const DealClasses* deal_of(CardMask dealt) const;
};

// The symmetries of a built tree and the players' hand lists (seat order), or
// nothing when only the identity survives.
std::optional<GameSymmetries> build_game_symmetries(const ThreeWayTree& tree, std::span<const HandList> hands,
                                                    uint64_t players);

// Classes of the dealable cards of a chance node under the permutations (identity
// first) that map its dealt set onto itself.
DealClasses deal_classes(std::span<const SuitPermutation> perms, CardMask dealt, std::span<const Card> cards);

// Values of a member read from its representative: out[h] = values[map_s[player][h]].
std::vector<double> values_under_symmetry(const GameSymmetries& sym, uint64_t s, uint64_t player,
                                          std::span<const double> values);
// The inverse move: out[map_s[player][h]] = values[h], other entries 0.
std::vector<double> values_onto_image(const GameSymmetries& sym, uint64_t s, uint64_t player,
                                      std::span<const double> values);
// The same move under the name the solver uses for reach vectors.
inline std::vector<double> reach_to_image(const GameSymmetries& sym, uint64_t s, uint64_t player,
                                          std::span<const double> values) {
  return values_onto_image(sym, s, player, values);
}

// (cards dealt as class representatives, all cards dealt) over the distinct dealt
// masks of unmarked chance nodes whose board before the deal has `size` cards.
std::pair<uint64_t, uint64_t> iso_cards_solved(const GameSymmetries& sym, const ThreeWayTree& tree, uint64_t size);
// The build summary's part: "; isomorphism {} symmetries, cards solved {}" with
// "turn {} of {}" and "river {} of {}" joined by ", " (streets with no deals left out).
std::string iso_summary(const GameSymmetries& sym, const ThreeWayTree& tree);

// Per class met among the sampled child positions, ascending by class: the number
// of sampled positions in the class divided by the class size.
std::vector<std::pair<uint64_t, double>> sampled_class_weights(const DealClasses& deal,
                                                               std::span<const uint64_t> sampled);
std::vector<std::pair<uint64_t, double>> sampled_class_weights(const DealClasses& deal,
                                                               std::span<const uint32_t> sampled);

// The rule of KESTRIVANE_MW_ISO on its value (null: unset): valid UTF-8 and, trimmed,
// exactly "1", "on" or "true".
bool iso_switch_value(const char* value);

}  // namespace kv

/*
 * Builds a spot's betting tree depth-first into the flat column arrays of ThreeWayNodes, and reads
 * node views back out of them. A decision node first works out its legal actions and the LineState
 * each one leads to, then appends itself, then builds each child through next_to_act, which either
 * picks the next seat, closes the street into a chance node, or ends the hand at a terminal. Each
 * node is appended before its children, so every subtree fills one contiguous index range; a
 * chance node uses this to build its first card's subtree once and copy it for the other cards.
 * Lines, dealt-card sets and action lists are interned so that nodes share them. The build stops
 * and sets truncated once the node limit is reached.
 */
#include "multiway/tree/tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

namespace {

// Fold and call, then at most MAX_SIZE_LIST sized raises, then the all-in: 2 + 16 + 1 = 19
// entries. The check branch uses at most 18.
constexpr std::size_t MAX_ACTIONS = 2 + MAX_SIZE_LIST + 1;  // fold, call, sizes, all-in

// The interning tables compare amounts by their exact bit pattern rather than by numeric value.
uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// A hash combiner for the line and action tables: each step folds v into h, then scrambles the
// result with a multiply and a shift.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

// Writes the offered amounts into out (room for MAX_SIZE_LIST + 1) and returns
// their number.
std::size_t bet_amounts_into(std::span<const double> sizes, bool flag, double base, double maximum, double minimum,
                             double* out) {
  // Nothing is offered when the cap is not above CHIP_EPS, for example when the seat has no chips
  // behind.
  if (maximum <= CHIP_EPS) return 0;
  std::size_t n = 0;
  for (double s : sizes) {
    // The test !(s > 0.0) skips zero, negative and NaN sizes.
    if (!(s > 0.0)) continue;
    double amount = s * base;
    // The minimum is applied before the maximum, so the cap wins when the two conflict: size 0.05
    // on base 100 with min 10 and max 8 gives 5, then 10, then 8.
    if (amount < minimum) amount = minimum;
    if (amount > maximum) amount = maximum;
    if (amount > 0.0) out[n++] = amount;
  }
  // The cap itself is the all-in amount, which is why the output needs room for one more entry
  // than the size list.
  if (flag) out[n++] = maximum;
  // Sorting, then dropping any amount within CHIP_EPS of the last kept one: sizes {0.33, 0.75} on
  // base 100 with max 50, min 10 and the flag set give 33, 50, 50, which becomes 33, 50.
  std::sort(out, out + n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept > 0 && std::fabs(out[i] - out[kept - 1]) < CHIP_EPS) continue;
    out[kept++] = out[i];
  }
  return kept;
}

uint8_t seat_bit(uint64_t seat) { return static_cast<uint8_t>(1u << seat); }

}  // namespace

std::vector<double> bet_amounts(std::span<const double> sizes, bool flag, double base, double maximum, double minimum) {
  // The vector is sized for every listed size plus the all-in, then shrunk to the number of
  // amounts kept.
  std::vector<double> out(sizes.size() + 1);
  out.resize(bet_amounts_into(sizes, flag, base, maximum, minimum, out.data()));
  return out;
}

uint8_t players_to_act(const Spot& spot, const LineState& state) {
  uint8_t mask = 0;
  for (uint64_t k = 0; k < spot.players && k < 3; ++k) {
    if (state.folded & seat_bit(k)) continue;
    // A seat whose contribution is within CHIP_EPS of its stack is all-in and cannot act again.
    if (!(state.contrib[k] >= spot.stacks[k] - CHIP_EPS)) mask |= seat_bit(k);
  }
  return mask;
}

double node_pot(const ThreeWayTree& tree, uint64_t node) {
  if (node >= tree.nodes.size()) {
    internal_error("node index " + fmt_u64(node) + " outside a tree of " + fmt_u64(tree.nodes.size()) + " nodes");
  }
  const auto& c = tree.nodes.contrib(node);
  // Sums in the same order as add_decision_node's pot, so both give the same double.
  return ((c[0] + c[1]) + c[2]) + tree.spot.pot;
}

// ---- node views ---------------------------------------------------------------

std::span<const ThreeWayAction> ThreeWayNodes::actions(std::size_t i) const {
  if (kind(i) != ThreeWayNodeKind::Decision) return {};
  // A window into the shared action pool at the node's interned offset, as long as its child
  // count, so action k leads to child k.
  return {action_pool_.data() + action_id_[i], child_count(i)};
}

std::span<const Card> ThreeWayNodes::edge_card(std::size_t i) const {
  if (kind(i) != ThreeWayNodeKind::Chance) return {};
  const DealtInfo& d = dealts_[dealt_[i]];
  // The free cards of the node's dealt set in ascending order, capped at the child count.
  return {edge_pool_.data() + d.edge_off, std::min<std::size_t>(d.edge_count, child_count(i))};
}

std::span<const PotLayer> ThreeWayNodes::layers(std::size_t i) const {
  if (kind(i) != ThreeWayNodeKind::Terminal) return {};
  // Layers are stored once per line, so terminals with the same contributions and folds share one
  // slice.
  const LineInfo& l = lines_[line_[i]];
  return {layer_pool_.data() + l.layer_off, l.layer_count};
}

ThreeWayNode ThreeWayNodes::node(std::size_t i) const {
  if (i >= size()) internal_error("node index " + fmt_u64(i) + " outside a tree of " + fmt_u64(size()) + " nodes");
  ThreeWayNode n;
  n.kind = kind(i);
  // Only decision nodes report an actor; every other kind reads 0.
  n.actor = n.kind == ThreeWayNodeKind::Decision ? actor(i) : 0;
  n.actions = actions(i);
  n.children = children(i);
  n.edge_card = edge_card(i);
  n.layers = layers(i);
  n.contrib = contrib(i);
  n.dealt = dealt(i);
  n.subtree_end = subtree_end(i);
  n.showdown = showdown(i);
  n.folded = folded(i);
  return n;
}

std::size_t ThreeWayNodes::memory_bytes() const {
  // Counts capacity rather than size, so reserved but unfilled room is included.
  return tag_.capacity() * sizeof(uint8_t) + dealt_.capacity() * sizeof(uint16_t) +
         line_.capacity() * sizeof(uint32_t) + subtree_end_.capacity() * sizeof(uint32_t) +
         child_off_.capacity() * sizeof(uint32_t) + action_id_.capacity() * sizeof(uint32_t) +
         child_pool_.capacity() * sizeof(uint32_t) + lines_.capacity() * sizeof(LineInfo) +
         dealts_.capacity() * sizeof(DealtInfo) + edge_pool_.capacity() * sizeof(Card) +
         layer_pool_.capacity() * sizeof(PotLayer) + action_pool_.capacity() * sizeof(ThreeWayAction);
}

// ---- the builder ----------------------------------------------------------------

class ThreeWayTreeBuilder {
 public:
  explicit ThreeWayTreeBuilder(ThreeWayTree& tree) : tree_(tree), spot_(tree.spot), nodes_(tree.nodes) {
    // Chance nodes and edge lists leave out every card in this mask.
    for (Card c : spot_.board) board_mask_ |= card_bit(c);
  }

  void reserve(uint64_t expected) {
    // Clamped because node indices are 32-bit. child_off_ gets one extra slot because it holds an
    // opening offset and a closing offset for each node.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(expected, UINT32_MAX));
    nodes_.tag_.reserve(n);
    nodes_.dealt_.reserve(n);
    nodes_.line_.reserve(n);
    nodes_.subtree_end_.reserve(n);
    nodes_.child_off_.reserve(n + 1);
    nodes_.action_id_.reserve(n);
    nodes_.child_pool_.reserve(n);
  }

  void build() {
    LineState root;
    root.folded = spot_.folded;
    root.to_act = players_to_act(spot_, root);
    // With fewer than two seats able to act, for example when only one seat has chips behind,
    // there is no betting, and the board runs out from a chance node.
    if (std::popcount(root.to_act) >= 2) {
      tree_.root = add_decision_node(lowest_seat(root.to_act), root);
    } else {
      tree_.root = add_chance_node(root);
    }
  }

 private:
  static uint64_t lowest_seat(uint8_t mask) { return static_cast<uint64_t>(std::countr_zero(mask)); }

  uint8_t live(const LineState& s) const { return live_seats(spot_.players, s.folded); }

  bool at_limit() {
    // Callers return 0 as a placeholder after this, and every child loop stops once truncated is
    // set.
    if (nodes_.size() >= tree_.node_limit) {
      tree_.truncated = true;
      return true;
    }
    // A hard stop below UINT32_MAX, since indices and offsets are 32-bit and UINT32_MAX marks
    // empty slots.
    if (nodes_.size() >= UINT32_MAX - 1) internal_error("a three-way tree holds at most 4294967294 nodes");
    return false;
  }

  // Open-addressing table from (contributions, folded) to the line pool.
  uint32_t intern_line(const LineState& s) {
    const uint64_t b0 = bits_of(s.contrib[0]), b1 = bits_of(s.contrib[1]), b2 = bits_of(s.contrib[2]);
    // The table starts at 1024 slots and stays a power of two, so & mask replaces a modulo.
    // UINT32_MAX marks an empty slot.
    if (line_slots_.empty()) line_slots_.assign(1024, UINT32_MAX);
    const uint64_t h = mix(mix(mix(s.folded, b0), b1), b2);
    std::size_t mask = line_slots_.size() - 1;
    // Linear probing from the hash until it finds an empty slot or a line whose folded mask and
    // contribution bits match exactly.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t id = line_slots_[i];
      if (id == UINT32_MAX) break;
      const ThreeWayNodes::LineInfo& l = nodes_.lines_[id];
      if (l.folded == s.folded && bits_of(l.contrib[0]) == b0 && bits_of(l.contrib[1]) == b1 &&
          bits_of(l.contrib[2]) == b2) {
        return id;
      }
    }
    const auto id = static_cast<uint32_t>(nodes_.lines_.size());
    ThreeWayNodes::LineInfo info;
    info.contrib = s.contrib;
    info.folded = s.folded;
    nodes_.lines_.push_back(info);
    // The load is kept at or below one half: the 513th line in 1024 slots gives 1026 > 1024, so
    // the table doubles to 2048 and every line is reinserted, because slot positions depend on the
    // mask.
    if (nodes_.lines_.size() * 2 > line_slots_.size()) {
      line_slots_.assign(line_slots_.size() * 2, UINT32_MAX);
      mask = line_slots_.size() - 1;
      for (uint32_t j = 0; j < nodes_.lines_.size(); ++j) {
        const ThreeWayNodes::LineInfo& l = nodes_.lines_[j];
        std::size_t i =
            mix(mix(mix(l.folded, bits_of(l.contrib[0])), bits_of(l.contrib[1])), bits_of(l.contrib[2])) & mask;
        while (line_slots_[i] != UINT32_MAX) i = (i + 1) & mask;
        line_slots_[i] = j;
      }
    } else {
      // Otherwise the new id goes into the first empty slot from its hash.
      std::size_t i = h & mask;
      while (line_slots_[i] != UINT32_MAX) i = (i + 1) & mask;
      line_slots_[i] = id;
    }
    return id;
  }

  uint16_t intern_dealt(CardMask dealt) {
    // A one-entry cache for runs of nodes with the same dealt set; the have flag keeps it from
    // answering before any lookup has filled it.
    if (dealt == last_dealt_mask_ && have_last_dealt_) return last_dealt_id_;
    const uint16_t id = intern_dealt_slow(dealt);
    last_dealt_mask_ = dealt;
    last_dealt_id_ = id;
    have_last_dealt_ = true;
    return id;
  }

  uint16_t intern_dealt_slow(CardMask dealt) {
    // A new set gets the next id; try_emplace leaves an existing id unchanged.
    auto [it, fresh] = dealt_ids_.try_emplace(dealt, static_cast<uint16_t>(nodes_.dealts_.size()));
    if (fresh) {
      // Dealt ids are stored as uint16 in dealt_.
      if (nodes_.dealts_.size() >= UINT16_MAX) internal_error("too many distinct dealt-card sets");
      ThreeWayNodes::DealtInfo info;
      info.mask = dealt;
      info.edge_off = static_cast<uint32_t>(nodes_.edge_pool_.size());
      // The edge list walks cards in ascending order, matching the order in which add_chance_node
      // creates children, so child k is dealt edge card k.
      for (unsigned c = 0; c < 52; ++c) {
        if (!((board_mask_ | dealt) & card_bit(static_cast<Card>(c)))) {
          nodes_.edge_pool_.push_back(static_cast<Card>(c));
          ++info.edge_count;
        }
      }
      nodes_.dealts_.push_back(info);
    }
    return it->second;
  }

  uint32_t intern_actions(const ThreeWayAction* acts, std::size_t n) {
    uint64_t h = n;
    // The hash covers the count, each kind and each amount's bits. A bucket holds the pool offsets
    // of every list with that hash, and each one is compared exactly, since different lists can
    // share a hash.
    for (std::size_t i = 0; i < n; ++i) h = mix(mix(h, static_cast<uint64_t>(acts[i].kind)), bits_of(acts[i].amount));
    auto& bucket = action_ids_[h];
    for (uint32_t off : bucket) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) {
        const ThreeWayAction& a = nodes_.action_pool_[off + i];
        same = a.kind == acts[i].kind && bits_of(a.amount) == bits_of(acts[i].amount);
      }
      if (same) return off;
    }
    const auto off = static_cast<uint32_t>(nodes_.action_pool_.size());
    // Only unseen lists are appended, so decisions with identical action lists share one offset.
    nodes_.action_pool_.insert(nodes_.action_pool_.end(), acts, acts + n);
    bucket.push_back(off);
    return off;
  }

  // Appends a node with room for n children; returns its index.
  uint32_t append(ThreeWayNodeKind kind, uint64_t actor, bool showdown, const LineState& s, std::size_t n) {
    const auto idx = static_cast<uint32_t>(nodes_.size());
    // The tag packs the kind in the low bits, the actor shifted left by two, and 16 for a
    // showdown.
    nodes_.tag_.push_back(static_cast<uint8_t>(static_cast<unsigned>(kind) | (static_cast<unsigned>(actor) << 2) |
                                               (showdown ? 16u : 0u)));
    nodes_.dealt_.push_back(intern_dealt(s.dealt));
    nodes_.line_.push_back(intern_line(s));
    // Starts as a one-node range, as for a leaf; decision and chance nodes overwrite it after
    // their children are built.
    nodes_.subtree_end_.push_back(idx + 1);
    // Pushes the end of the new node's child slots, so child_off_[idx] opens them and
    // child_off_[idx + 1] closes them.
    nodes_.child_off_.push_back(static_cast<uint32_t>(nodes_.child_pool_.size() + n));
    nodes_.child_pool_.resize(nodes_.child_pool_.size() + n, 0);
    // Stays 0 unless add_decision_node stores an interned offset.
    nodes_.action_id_.push_back(0);
    return idx;
  }

  void set_child(uint32_t node, std::size_t k, uint32_t child) {
    nodes_.child_pool_[nodes_.child_off_[node] + k] = child;
  }

  uint32_t add_terminal_node(const LineState& s) {
    const uint8_t lv = live(s);
    // A showdown needs two or more live seats; otherwise every other seat has folded.
    const bool showdown = std::popcount(lv) >= 2;
    if (at_limit()) return 0;
    const uint32_t idx = append(ThreeWayNodeKind::Terminal, 0, showdown, s, 0);
    ThreeWayNodes::LineInfo& info = nodes_.lines_[nodes_.line_[idx]];
    // Layers are computed once per distinct line, and later terminals on the same line reuse them
    // through the shared LineInfo.
    if (!info.has_layers) {
      const std::vector<PotLayer> layers = pot_layers(spot_.players, spot_.pot, s.contrib, s.folded);
      info.has_layers = true;
      info.layer_off = static_cast<uint32_t>(nodes_.layer_pool_.size());
      info.layer_count = static_cast<uint8_t>(layers.size());
      nodes_.layer_pool_.insert(nodes_.layer_pool_.end(), layers.begin(), layers.end());
    }
    return idx;
  }

  uint32_t add_chance_node(const LineState& s) {
    // On the last street no card is dealt: with 3 streets, street index 2 goes to a terminal.
    if (s.street + 1 >= spot_.streets.size()) return add_terminal_node(s);
    if (at_limit()) return 0;
    const CardMask used = board_mask_ | s.dealt;
    // One child per free card: a 3-card board with nothing dealt gives 49 children, and one dealt
    // card gives 48.
    const std::size_t n = 52 - static_cast<std::size_t>(std::popcount(used));
    const uint32_t idx = append(ThreeWayNodeKind::Chance, 0, false, s, n);
    std::size_t k = 0;
    // The betting below a dealt card does not depend on the card, so every child's
    // subtree has the shape of the first one: the first is built, the others are
    // copies of it with their dealt cards renamed.
    uint32_t first = 0, first_end = 0;
    Card first_card = 0;
    for (unsigned c = 0; c < 52; ++c) {
      if (used & card_bit(static_cast<Card>(c))) continue;
      uint32_t ci = 0;
      // Copies only when a first subtree exists and a copy fits under the limits; otherwise the
      // child is built normally, and at_limit truncates if needed.
      if (k > 0 && can_copy(first, first_end)) {
        ci = copy_subtree(first, first_end, used, first_card, static_cast<Card>(c));
      } else {
        LineState child = s;
        // A new street resets the raise count, the largest increment and the acted set, and lets
        // every seat raise. to_act is recomputed so that all-in seats are skipped.
        child.street = s.street + 1;
        child.dealt = s.dealt | card_bit(static_cast<Card>(c));
        child.raises = 0;
        child.largest = 0.0;
        child.acted = 0;
        child.may_raise = ALL_SEATS;
        child.to_act = players_to_act(spot_, child);
        ci = std::popcount(child.to_act) >= 2 ? add_decision_node(lowest_seat(child.to_act), child)
                                              : add_chance_node(child);
      }
      // On truncation the node is returned with its remaining child slots left at 0.
      if (tree_.truncated) return idx;
      if (k == 0) {
        first = ci;
        // Nodes are appended before their children, so the first child's subtree is exactly
        // [first, size).
        first_end = static_cast<uint32_t>(nodes_.size());
        first_card = static_cast<Card>(c);
      }
      set_child(idx, k++, ci);
    }
    // The node's range now covers every child subtree.
    nodes_.subtree_end_[idx] = static_cast<uint32_t>(nodes_.size());
    return idx;
  }

  bool can_copy(uint32_t first, uint32_t first_end) const {
    const uint64_t len = first_end - first;
    // The length must be nonzero, and the copy must fit under node_limit and the 32-bit cap.
    return len > 0 && nodes_.size() + len <= tree_.node_limit && nodes_.size() + len < UINT32_MAX - 1;
  }

  // Appends a copy of the subtree [first, first_end), which lies below the card
  // `from` of a chance node whose used cards (board and dealt) are `used`, as the
  // subtree below the card `to`. Cards dealt deeper down are renamed by the
  // order-preserving map from the cards left after `from` to those left after `to`,
  // which keeps every nested chance node's k-th child at its k-th card.
  uint32_t copy_subtree(uint32_t first, uint32_t first_end, CardMask used, Card from, Card to) {
    const std::size_t len = first_end - first;
    const std::size_t base = nodes_.size();
    const auto offset = static_cast<uint32_t>(base - first);
    const uint32_t pool_first = nodes_.child_off_[first];
    const uint32_t pool_len = nodes_.child_off_[first_end] - pool_first;
    const auto pool_base = static_cast<uint32_t>(nodes_.child_pool_.size());

    // The iterators are taken after the resize, so they stay valid if the vector reallocates.
    auto grow = [&](auto& v, std::size_t from_i, std::size_t count) {
      const std::size_t at = v.size();
      v.resize(at + count);
      std::copy(v.begin() + static_cast<std::ptrdiff_t>(from_i),
                v.begin() + static_cast<std::ptrdiff_t>(from_i + count), v.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Tags, lines and action lists are copied unchanged, since the betting and the contributions
    // do not depend on which card was dealt.
    grow(nodes_.tag_, first, len);
    grow(nodes_.line_, first, len);
    grow(nodes_.action_id_, first, len);
    grow(nodes_.subtree_end_, first, len);
    // Every node index inside the range points inside the range, so adding the offset redirects
    // the copy to itself.
    for (std::size_t j = base; j < base + len; ++j) nodes_.subtree_end_[j] += offset;
    grow(nodes_.child_pool_, pool_first, pool_len);
    for (std::size_t j = pool_base; j < pool_base + pool_len; ++j) nodes_.child_pool_[j] += offset;
    const std::size_t off_at = nodes_.child_off_.size();
    nodes_.child_off_.resize(off_at + len);
    for (std::size_t j = 0; j < len; ++j) {
      // Entry first + 1 + j is the closing offset of node first + j; shifting it into the copied
      // pool section keeps the open/close layout.
      nodes_.child_off_[off_at + j] = nodes_.child_off_[first + 1 + j] - pool_first + pool_base;
    }

    // Both sets have the same number of cards, so mapping by rank pairs them one to one.
    const CardMask left_from = ~(used | card_bit(from)) & FULL_DECK;
    const CardMask left_to = ~(used | card_bit(to)) & FULL_DECK;
    // Indexed by old dealt id, so each distinct set is renamed once per copy.
    remap_.assign(nodes_.dealts_.size(), UINT32_MAX);
    const std::size_t dealt_at = nodes_.dealt_.size();
    nodes_.dealt_.resize(dealt_at + len);
    for (std::size_t j = 0; j < len; ++j) {
      const uint16_t old = nodes_.dealt_[first + j];
      if (remap_[old] == UINT32_MAX) {
        const CardMask mask = nodes_.dealts_[old].mask;
        // Keeps the board and the cards dealt earlier, and puts to in place of from.
        CardMask renamed = (mask & used) | card_bit(to);
        CardMask deeper = mask & left_from;
        // A deeper card of rank q in left_from becomes the rank-q card of left_to. With none of
        // cards 0..12 used, from 5 and to 9, card 7 has rank 6 (0,1,2,3,4,6 lie below it) and maps
        // to 6. Cards between from and to shift by one; the others stay the same.
        while (deeper) {
          const CardMask low = deeper & (~deeper + 1);
          renamed |= select_bit(left_to, std::popcount(left_from & (low - 1)));
          deeper &= deeper - 1;
        }
        remap_[old] = intern_dealt(renamed);
        // intern_dealt can add ids, so remap_ grows to keep every id indexable.
        if (remap_.size() < nodes_.dealts_.size()) remap_.resize(nodes_.dealts_.size(), UINT32_MAX);
      }
      nodes_.dealt_[dealt_at + j] = static_cast<uint16_t>(remap_[old]);
    }
    return static_cast<uint32_t>(base);
  }

  // The bit of the q-th (0-based) set bit of mask.
  static CardMask select_bit(CardMask mask, int q) {
    // Example: mask 0b10110 with q 1 clears bit 1 to leave 0b10100 and returns 0b00100.
    for (int i = 0; i < q; ++i) mask &= mask - 1;
    return mask & (~mask + 1);
  }

  uint32_t next_to_act(uint64_t a, const LineState& s) {
    // When only one seat is left live, the hand ends without a showdown.
    if (std::popcount(live(s)) == 1) return add_terminal_node(s);
    if (s.to_act != 0) {
      const uint64_t p = spot_.players;
      // Seats are scanned in order after a, wrapping round, with a itself last. If none is in
      // to_act, the street closes into a chance node.
      for (uint64_t step = 1; step <= p; ++step) {
        const uint64_t seat = (a + step) % p;
        if (s.to_act & seat_bit(seat)) return add_decision_node(seat, s);
      }
    }
    return add_chance_node(s);
  }

  uint32_t add_decision_node(uint64_t a, const LineState& s) {
    if (tree_.truncated) return 0;
    const StreetSettings& st = spot_.streets[s.street];
    const uint8_t lv = live(s);
    double t = 0.0;
    // t is the highest contribution among live seats, the amount the actor has to match.
    for (uint64_t k = 0; k < spot_.players; ++k) {
      if ((lv & seat_bit(k)) && s.contrib[k] > t) t = s.contrib[k];
    }
    const double u = s.contrib[a];
    const double behind = spot_.stacks[a] - u;
    const double pot = ((s.contrib[0] + s.contrib[1]) + s.contrib[2]) + spot_.pot;
    // others are the seats apart from the actor that are neither folded nor all-in.
    const uint8_t others = static_cast<uint8_t>(players_to_act(spot_, s) & ~seat_bit(a));
    double deepest = 0.0;
    bool have_deepest = false;
    for (uint64_t k = 0; k < spot_.players; ++k) {
      if (!(others & seat_bit(k))) continue;
      // Uses the largest starting stack among the others, which caps bets and raises at what some
      // opponent could match.
      if (!have_deepest || spot_.stacks[k] > deepest) deepest = spot_.stacks[k];
      have_deepest = true;
    }
    const std::optional<double> gate = allin_gate_of(spot_, s.street);
    const double to_call = t - u > 0.0 ? t - u : 0.0;

    const SeatSizes* rec = seat_sizes_of(spot_, s.street, a);
    const bool own_bet = rec != nullptr && rec->bet.has_value();
    const bool own_raise = rec != nullptr && rec->raise.has_value();
    const std::vector<double>& bet_list = own_bet ? *rec->bet : st.bet;
    const std::vector<double>& raise_list = own_raise ? *rec->raise : st.raise;
    // With the seat's own list, the all-in is offered only when that list is non-empty, so an own
    // empty list removes every bet including the all-in. The street's list keeps the street's
    // all-in flag even when it is empty.
    const bool bet_allin = own_bet ? (st.allin && !bet_list.empty()) : st.allin;
    const bool raise_allin = own_raise ? (st.allin && !raise_list.empty()) : st.allin;

    std::array<ThreeWayAction, MAX_ACTIONS> acts;
    std::array<LineState, MAX_ACTIONS> kids;
    std::size_t n = 0;
    std::array<double, MAX_SIZE_LIST + 1> amounts;

    if (to_call <= CHIP_EPS) {
      LineState check = s;
      check.to_act = static_cast<uint8_t>(check.to_act & ~seat_bit(a));
      check.acted = static_cast<uint8_t>(check.acted | seat_bit(a));
      acts[n] = {ActionKind::Check, 0.0};
      kids[n++] = check;
      // A bet is offered only when another seat can respond to it.
      if (others != 0) {
        const double allin_bet = std::min(behind, deepest - u);
        bool flag = bet_allin;
        // The all-in is kept only when it is below gate percent of the pot: pot 100 with an all-in
        // of 150 is 150 percent, so gate 200 keeps it and gate 120 drops it; a pot of 0 drops it.
        if (gate && flag) flag = pot > 0.0 && *gate > allin_bet * 100.0 / pot;
        const std::size_t m = bet_amounts_into(bet_list, flag, pot, allin_bet, spot_.bb, amounts.data());
        for (std::size_t i = 0; i < m; ++i) {
          const double o = amounts[i];
          LineState bet = s;
          bet.contrib[a] += o;
          // A bet reopens the action for every seat able to act except the bettor, resets acted to
          // the bettor alone, and lets every seat raise.
          bet.to_act = static_cast<uint8_t>(players_to_act(spot_, bet) & ~seat_bit(a));
          bet.largest = std::max(bet.largest, o);
          bet.acted = seat_bit(a);
          bet.may_raise = ALL_SEATS;
          acts[n] = {ActionKind::Bet, o};
          kids[n++] = bet;
        }
      }
    } else {
      LineState fold = s;
      fold.folded = static_cast<uint8_t>(fold.folded | seat_bit(a));
      fold.to_act = static_cast<uint8_t>(fold.to_act & ~seat_bit(a));
      acts[n] = {ActionKind::Fold, 0.0};
      kids[n++] = fold;

      // The call is capped at the chips behind, so a short stack calls all-in.
      const double call = std::min(to_call, behind);
      LineState called = s;
      called.contrib[a] += call;
      called.to_act = static_cast<uint8_t>(called.to_act & ~seat_bit(a));
      called.acted = static_cast<uint8_t>(called.acted | seat_bit(a));
      acts[n] = {ActionKind::Call, 0.0};
      kids[n++] = called;

      // A raise needs an opponent covering more than t, chips beyond the call, a raise count below
      // the cap, and the actor's right to raise.
      if (deepest > t + CHIP_EPS && behind > call + CHIP_EPS && s.raises < st.cap && (s.may_raise & seat_bit(a))) {
        const double largest_inc = std::min(behind - call, deepest - t);
        // The minimum increment is bb or the largest bet or raise increment so far on the street:
        // after a 50 bet it is at least 50.
        const double min_inc = std::max(spot_.bb, s.largest);
        // Sizes are fractions of the pot after the call: pot 150 with 50 to call gives 200, so
        // size 0.5 gives an increment of 100 and an action amount of 150.
        const double pot_after = pot + call;
        bool flag = raise_allin;
        if (gate && flag) flag = pot_after > 0.0 && *gate > largest_inc * 100.0 / pot_after;
        const std::size_t m = bet_amounts_into(raise_list, flag, pot_after, largest_inc, min_inc, amounts.data());
        for (std::size_t i = 0; i < m; ++i) {
          const double p = amounts[i];
          LineState raise = s;
          raise.contrib[a] += call + p;
          raise.raises = s.raises + 1;
          raise.to_act = static_cast<uint8_t>(players_to_act(spot_, raise) & ~seat_bit(a));
          // A full raise lets every seat raise again. A short all-in below min_inc only adds the
          // actor to acted and takes the right to raise from seats that had already acted.
          if (p >= min_inc - CHIP_EPS) {
            raise.largest = std::max(s.largest, p);
            raise.may_raise = ALL_SEATS;
            raise.acted = seat_bit(a);
          } else {
            raise.may_raise = static_cast<uint8_t>(s.may_raise & ~s.acted);
            raise.acted = static_cast<uint8_t>(s.acted | seat_bit(a));
          }
          acts[n] = {ActionKind::Raise, call + p};
          kids[n++] = raise;
        }
      }
    }

    // The limit is checked only after every action is known, because append needs the child count.
    if (at_limit()) return 0;
    const uint32_t idx = append(ThreeWayNodeKind::Decision, a, false, s, n);
    nodes_.action_id_[idx] = intern_actions(acts.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      // Children are built in action order, each through next_to_act from this actor.
      const uint32_t ci = next_to_act(a, kids[k]);
      if (tree_.truncated) return idx;
      set_child(idx, k, ci);
    }
    nodes_.subtree_end_[idx] = static_cast<uint32_t>(nodes_.size());
    return idx;
  }

  ThreeWayTree& tree_;
  const Spot& spot_;
  ThreeWayNodes& nodes_;
  // The low 52 bits, one per card.
  static constexpr CardMask FULL_DECK = (CardMask{1} << 52) - 1;
  CardMask board_mask_ = 0;
  // Scratch space for copy_subtree, reused across copies.
  std::vector<uint32_t> remap_;
  CardMask last_dealt_mask_ = 0;
  uint16_t last_dealt_id_ = 0;
  bool have_last_dealt_ = false;
  std::vector<uint32_t> line_slots_;
  std::unordered_map<CardMask, uint16_t> dealt_ids_;
  // Maps an action-list hash to the pool offsets of lists with that hash.
  std::unordered_map<uint64_t, std::vector<uint32_t>> action_ids_;
};

namespace {

// Aborts through internal_error instead of returning text; validate_spot is the check that reports
// to the user.
void check_build_invariants(const Spot& spot) {
  if (spot.players != 2 && spot.players != 3) internal_error("2 or 3 players");
  if (spot.stacks.size() != spot.players) {
    internal_error("assertion `left == right` failed\n  left: " + fmt_u64(spot.stacks.size()) +
                   "\n right: " + fmt_u64(spot.players));
  }
  if (spot.streets.empty()) internal_error("assertion failed: !config.streets.is_empty()");
  // streets.size() - 1 cannot wrap here, because an empty street list was rejected just above.
  if (spot.board.size() + spot.streets.size() - 1 != 5) internal_error("board plus deals must make 5 cards");
  if (std::popcount(live_seats(spot.players, spot.folded)) < 2) internal_error("need at least two live players");
  if (!(std::isfinite(spot.bb) && spot.bb > 0.0)) internal_error("bb must be a positive chip amount");
  if (spot.seat_sizes.size() > spot.streets.size()) internal_error("seat sizes for a street the tree does not have");
  for (const auto& seats : spot.seat_sizes) {
    if (seats.size() > spot.players) internal_error("seat sizes for a player the tree does not have");
  }
  // Not checked by the builder's own list but needed for memory safety: cards
  // outside the deck and raise caps or lists beyond the fixed action room.
  for (Card c : spot.board) {
    if (c > 51) internal_error("the board has card index " + fmt_u64(c) + "; cards are 0..=51");
  }
  for (const StreetSettings& st : spot.streets) {
    if (st.bet.size() > MAX_SIZE_LIST || st.raise.size() > MAX_SIZE_LIST) internal_error("a size list is too long");
  }
  for (const auto& seats : spot.seat_sizes) {
    for (const auto& rec : seats) {
      if (rec &&
          ((rec->bet && rec->bet->size() > MAX_SIZE_LIST) || (rec->raise && rec->raise->size() > MAX_SIZE_LIST))) {
        internal_error("a size list is too long");
      }
    }
  }
}

}  // namespace

ThreeWayTree build_betting_tree(const Spot& spot, uint64_t node_limit, uint64_t expected_nodes) {
  check_build_invariants(spot);
  ThreeWayTree tree;
  // Set before the builder is made, because the builder keeps a reference to tree.spot.
  tree.spot = spot;
  tree.root = 0;
  tree.node_limit = node_limit;
  tree.truncated = false;
  ThreeWayTreeBuilder builder(tree);
  // Reserves at most the node limit, so a large estimate does not over-allocate.
  if (expected_nodes > 0) builder.reserve(std::min(expected_nodes, node_limit));
  builder.build();
  return tree;
}

ThreeWayTree build_betting_tree(const Spot& spot, uint64_t node_limit) {
  // An expected count of 0 skips the reservation.
  return build_betting_tree(spot, node_limit, 0);
}

}  // namespace kv

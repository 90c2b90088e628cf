// Node counts of a line tree without building it, and the limits of a LineTreeSpec.
#include <bit>

#include "common/numtext.h"
#include "headsup/tree/tree_internal.h"

namespace kv {

using namespace tree_detail;

// Mixes both committed amounts, the trie node, the street and the player into one hash; the last
// shift folds high bits down into the low bits that pick a bucket.
size_t NodeCounter::KeyHash::operator()(const Key& k) const {
  uint64_t h = static_cast<uint64_t>(k.c0) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(k.c1) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
  h ^= (static_cast<uint64_t>(k.trie) << 16 | static_cast<uint64_t>(k.street) << 8 | k.player) * 0x165667B19E3779F9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// Keeps a pointer to sets, so the PrefixSets must outlive the counter; memo_ and max_actions_ grow
// across calls and nothing in this file clears them.
NodeCounter::NodeCounter(const PrefixSets& sets, int64_t cap, uint64_t streets, uint64_t board_size,
                         std::optional<uint64_t> truncate_at)
    : sets_(&sets), cap_(cap), streets_(streets), board_size_(board_size), truncate_at_(truncate_at) {}

// A line that isn't in the trie resolves to NONE, and the count then goes on with no raises below
// it.
uint64_t NodeCounter::count_decision_nodes(uint8_t player, std::array<int64_t, 2> committed, uint64_t street,
                                           std::span<const int64_t> line) {
  return decision(player, committed, street, sets_->find(line));
}

uint64_t NodeCounter::count_street_end_nodes(std::array<int64_t, 2> committed, uint64_t street,
                                             std::span<const int64_t> line) {
  return street_end(committed, street, sets_->find(line));
}

// Counts this node and every node below it, memoized by key; totals saturate at UINT64_MAX through
// sat_add instead of wrapping. Each node it counts also updates the most actions seen at any node.
uint64_t NodeCounter::decision(uint8_t p, std::array<int64_t, 2> c, uint64_t d, uint32_t t) {
  // A prefix that no line holds has no continuations and no removals below it,
  // so every such prefix shares the NONE key.
  const Key key{c[0], c[1], t, static_cast<uint8_t>(d), p};
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  const PrefixSets& ps = *sets_;
  const int64_t own = c[p], opp = c[1 - p];
  uint64_t n;
  uint64_t actions = 0;
  // Not facing a bet, a check is kept unless raises exist and the check amount is a removed line,
  // so a node with no raise keeps its one action; player 0's check passes to player 1, and player
  // 1's check ends the street.
  if (opp <= own) {  // not facing a bet
    n = 1;
    const uint32_t bets = count_raises(ps, t, own, cap_);
    const bool check = !(bets > 0 && ps.is_removed(t, own));
    if (check) {
      const uint32_t tc = ps.child(t, own);
      n = sat_add(n, p == 0 ? decision(1, c, d, tc) : street_end(c, d, tc));
      ++actions;
    }
    // Each raise to u hands the turn to the opponent, with this player's commitment set to u.
    for_each_raise(ps, t, own, cap_, [&](int64_t u, uint32_t tu) {
      std::array<int64_t, 2> cu = c;
      cu[p] = u;
      n = sat_add(n, decision(static_cast<uint8_t>(1 - p), cu, d, tu));
    });
    actions += bets;
  } else {  // facing a bet: fold, call, raises
    // Counts the node itself plus the fold leaf; fold is always one action and no removal line can
    // drop it.
    n = 2;
    actions = 1;
    // A call matches the bet but never passes the cap: with cap 1000, facing 1500 calls for 1000.
    const int64_t k = std::min(cap_, opp);
    if (!ps.is_removed(t, k)) {
      std::array<int64_t, 2> ck = c;
      ck[p] = k;
      n = sat_add(n, street_end(ck, d, ps.child(t, k)));
      ++actions;
    }
    uint32_t raises = 0;
    // Raises here must exceed opp, the bet faced, not the player's own commitment.
    for_each_raise(ps, t, opp, cap_, [&](int64_t u, uint32_t tu) {
      std::array<int64_t, 2> cu = c;
      cu[p] = u;
      n = sat_add(n, decision(static_cast<uint8_t>(1 - p), cu, d, tu));
      ++raises;
    });
    actions += raises;
  }
  if (actions > max_actions_) max_actions_ = actions;
  memo_.emplace(key, n);
  return n;
}

uint64_t NodeCounter::street_end(std::array<int64_t, 2> c, uint64_t d, uint32_t t) {
  // On the last street, or on the truncation street, the end of the street is a single leaf.
  if (d + 1 >= streets_) return 1;
  if (truncate_at_ && d + 1 == *truncate_at_) return 1;
  // Cards left after the board and the d cards already dealt: on a 3-card board, street 0 deals
  // one of 49 cards and street 1 one of 48.
  const uint64_t cards = 52 - board_size_ - d;
  // Every dealt card gives a subtree of the same shape, so it is counted once and multiplied. When
  // both players are at the cap nobody acts, and the next street's end follows directly. The trie
  // node t carries across streets unchanged.
  const uint64_t x = (c[0] < cap_ || c[1] < cap_) ? decision(0, c, d + 1, t) : street_end(c, d + 1, t);
  return sat_add(1, sat_mul(cards, x));
}

std::string too_many_lines_text(uint64_t count) {
  return fmt_u64(count) + " lines; no tree is built from more than " + fmt_u64(MAX_TREE_LINES);
}

std::expected<tree_detail::ValidatedSpec, std::string> tree_detail::validate_full(const LineTreeSpec& spec) {
  const size_t bs = spec.board.size();
  if (bs < 3 || bs > 5)
    return std::unexpected("the board has " + fmt_u64(bs) +
                           " cards; a tree starts on the flop, turn or river (3, 4 or 5)");
  for (Card c : spec.board)
    if (c > 51) return std::unexpected("the board has card index " + fmt_u64(c) + "; cards are 0..=51");
  // Two equal cards share one bit of the mask, so fewer set bits than cards means a card repeats.
  if (static_cast<size_t>(std::popcount(card_mask(spec.board))) < bs)
    return std::unexpected(std::string("the board repeats a card"));
  // The board size fixes the street count: 3 cards give 3 streets, 4 give 2 and 5 give 1.
  if (spec.streets != 6 - bs)
    return std::unexpected(fmt_u64(spec.streets) + " betting streets on a " + fmt_u64(bs) + "-card board");
  ValidatedSpec v;
  v.summary.lines = spec.lines.size();
  if (spec.lines.size() > MAX_TREE_LINES) return std::unexpected(too_many_lines_text(spec.lines.size()));
  for (const Line& l : spec.lines) {
    if (l.size() > MAX_LINE_AMOUNTS)
      return std::unexpected("a line of " + fmt_u64(l.size()) + " amounts; no line is longer than " +
                             fmt_u64(MAX_LINE_AMOUNTS));
    v.summary.longest_line = std::max<uint64_t>(v.summary.longest_line, l.size());
    // Adds up the amounts in all of a line's prefixes: a line of 3 amounts has prefixes of 1, 2
    // and 3 amounts, so it adds 6.
    v.summary.prefix_amounts += l.size() * (l.size() + 1) / 2;
  }
  if (v.summary.prefix_amounts > MAX_PREFIX_AMOUNTS)
    return std::unexpected("the lines' prefixes hold " + fmt_u64(v.summary.prefix_amounts) +
                           " amounts; no tree's lines hold more than " + fmt_u64(MAX_PREFIX_AMOUNTS));
  v.sets = std::make_unique<PrefixSets>(build_prefix_sets(spec.lines));
  v.counter = std::make_unique<NodeCounter>(*v.sets, cap_chips(spec.all_in_cap), spec.streets, bs);
  // Counts from the root, with player 0 to act, nothing committed, the first street and trie node
  // 0; this also fills the memo and max_actions.
  v.summary.nodes = v.counter->decision(0, {0, 0}, 0, 0);
  if (v.summary.nodes > MAX_TREE_NODES)
    return std::unexpected("the lines make a tree of " + fmt_u64(v.summary.nodes) + " nodes; no tree has more than " +
                           fmt_u64(MAX_TREE_NODES));
  if (v.counter->max_actions() > MAX_NODE_ACTIONS)
    return std::unexpected("the lines give a decision node " + fmt_u64(v.counter->max_actions()) +
                           " actions; no node has more than 16");
  return v;
}

std::expected<TreeSpecSummary, std::string> validate_tree_spec(const LineTreeSpec& spec) {
  auto v = tree_detail::validate_full(spec);
  // Only the summary is kept; the sets and counter built during validation are dropped.
  if (!v) return std::unexpected(std::move(v.error()));
  return v->summary;
}

}  // namespace kv

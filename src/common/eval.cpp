#include "common/eval.h"

#include <algorithm>
#include <bit>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

namespace {

constexpr uint32_t NO_STRAIGHT = 0xFFFFFFFFu;
constexpr uint32_t WHEEL_MASK = 0x100Fu;  // ace, deuce, three, four, five

inline uint32_t top_rank(uint32_t mask) { return static_cast<uint32_t>(std::bit_width(mask)) - 1; }

// Bit t of the result is set when ranks t-4..t are all present, so its highest
// bit is the top of the highest straight; the wheel is tested last.
inline uint32_t straight_top_or_none(uint32_t m) {
  const uint32_t runs = m & (m << 1) & (m << 2) & (m << 3) & (m << 4);
  if (runs != 0) return top_rank(runs);
  if ((m & WHEEL_MASK) == WHEEL_MASK) return 3;
  return NO_STRAIGHT;
}

// The n highest ranks of the mask packed as n nibbles, highest first. The mask must
// have at least n bits.
inline uint32_t top_ranks(uint32_t m, int n) {
  uint32_t out = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t r = top_rank(m);
    m ^= 1u << r;
    out = (out << 4) | r;
  }
  return out;
}

inline HandRank category_bits(uint32_t category) { return category << 20; }

}  // namespace

std::optional<uint32_t> straight_top(uint32_t rank_mask) {
  const uint32_t t = straight_top_or_none(rank_mask & 0x1FFFu);
  if (t == NO_STRAIGHT) return std::nullopt;
  return t;
}

HandRank evaluate_suit_masks(uint32_t c, uint32_t d, uint32_t h, uint32_t s) {
  // Rank sets by how many of the four suits hold the rank.
  const uint32_t any = c | d | h | s;
  const uint32_t ge2 = ((c | d) & (h | s)) | (c & d) | (h & s);
  const uint32_t ge3 = (c & d & (h | s)) | (h & s & (c | d));
  const uint32_t quads = c & d & h & s;

  // Flush suit: the first suit with five or more cards (at most one with seven cards).
  uint32_t flush = 0;
  if (std::popcount(c) >= 5) {
    flush = c;
  } else if (std::popcount(d) >= 5) {
    flush = d;
  } else if (std::popcount(h) >= 5) {
    flush = h;
  } else if (std::popcount(s) >= 5) {
    flush = s;
  }
  if (flush != 0) {
    const uint32_t sf = straight_top_or_none(flush);
    if (sf != NO_STRAIGHT) return category_bits(STRAIGHT_FLUSH) | (sf << 16);
  }

  if (quads != 0) {
    const uint32_t q = top_rank(quads);
    const uint32_t kicker = top_rank(any & ~quads);
    return category_bits(FOUR_OF_A_KIND) | (q << 16) | (kicker << 12);
  }

  if (ge3 != 0) {
    // With two trips the higher one is the trips and the lower one competes with
    // the pairs for the pair rank.
    const uint32_t t = top_rank(ge3);
    const uint32_t rest = ge2 & ~(1u << t);
    if (rest != 0) return category_bits(FULL_HOUSE) | (t << 16) | (top_rank(rest) << 12);
  }

  if (flush != 0) return category_bits(FLUSH) | top_ranks(flush, 5);

  const uint32_t st = straight_top_or_none(any);
  if (st != NO_STRAIGHT) return category_bits(STRAIGHT) | (st << 16);

  if (ge3 != 0) {
    const uint32_t t = top_rank(ge3);
    return category_bits(THREE_OF_A_KIND) | (t << 16) | (top_ranks(any & ~ge3, 2) << 8);
  }

  if (ge2 != 0) {
    const uint32_t p1 = top_rank(ge2);
    const uint32_t rest = ge2 & ~(1u << p1);
    if (rest != 0) {
      // The kicker is the highest rank left, whether a third pair or a single.
      const uint32_t p2 = top_rank(rest);
      const uint32_t kicker = top_rank(any & ~((1u << p1) | (1u << p2)));
      return category_bits(TWO_PAIR) | (p1 << 16) | (p2 << 12) | (kicker << 8);
    }
    return category_bits(ONE_PAIR) | (p1 << 16) | (top_ranks(any & ~ge2, 3) << 4);
  }

  return category_bits(HIGH_CARD) | top_ranks(any, 5);
}

namespace {

[[noreturn]] void bad_card(Card c) {
  internal_error("index out of range in eval: card " + fmt_u64(c) + " is above 51");
}

}  // namespace

HandRank evaluate_seven(std::span<const Card, 7> cards) {
  uint32_t m[4] = {0, 0, 0, 0};
  for (Card c : cards) {
    if (c >= NUM_CARDS) bad_card(c);
    m[c & 3] |= 1u << (c >> 2);
  }
  return evaluate_suit_masks(m[0], m[1], m[2], m[3]);
}

HandRank evaluate_seven(Card c0, Card c1, std::span<const Card, 5> board) {
  const std::array<Card, 7> all = {c0, c1, board[0], board[1], board[2], board[3], board[4]};
  return evaluate_seven(std::span<const Card, 7>(all));
}

RunoutRanking rank_hands_on_runout(const HandList& hands, std::span<const Card> runout) {
  if (runout.size() != 5) internal_error("hand strength needs a complete runout");
  // The runout's suit masks once; each hand adds its two cards.
  uint32_t m[4] = {0, 0, 0, 0};
  CardMask dead = 0;
  for (Card c : runout) {
    if (c >= NUM_CARDS) bad_card(c);
    m[c & 3] |= 1u << (c >> 2);
    dead |= card_bit(c);
  }
  const std::size_t n = hands.size();
  RunoutRanking out;
  out.strength.assign(n, 0);
  std::vector<uint64_t> keys;
  keys.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Card a = hands.cards[k][0];
    const Card b = hands.cards[k][1];
    if (a >= NUM_CARDS) bad_card(a);
    if (b >= NUM_CARDS) bad_card(b);
    if ((dead & (card_bit(a) | card_bit(b))) != 0) continue;
    uint32_t hm[4] = {m[0], m[1], m[2], m[3]};
    hm[a & 3] |= 1u << (a >> 2);
    hm[b & 3] |= 1u << (b >> 2);
    const HandRank r = evaluate_suit_masks(hm[0], hm[1], hm[2], hm[3]);
    out.strength[k] = r;
    keys.push_back((uint64_t{r} << 32) | k);
  }
  // Ascending strength; equal strengths by hand number.
  std::sort(keys.begin(), keys.end());
  out.order.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out.order[i] = static_cast<uint32_t>(keys[i]);
  return out;
}

}  // namespace kv

// Combination cards, river rankings, card sums and the showdown drivers (one
// opponent computed here, two opponents handed to the kernels in
// showdown_kernels.cpp). The precision fronts in front of them are in
// showdown_prec.cpp.
#include "multiway/showdown/showdown.h"

#include <algorithm>

#include "common/eval.h"
#include "common/fatal.h"
#include "common/numtext.h"
#include "multiway/showdown/showdown_checks.h"

namespace kv {

namespace showdown_detail {

// Each reporter below stops through internal_error with a message that names the offending index
// or position and, where one applies, the length it was checked against; none of them returns.
void combo_out_of_range(std::size_t index) { internal_error("combo index out of range: " + fmt_u64(index)); }

void beyond_reach(std::size_t index, std::size_t length) {
  internal_error("combo index " + fmt_u64(index) + " beyond reach of length " + fmt_u64(length));
}

void beyond_slot_map(std::size_t index, std::size_t length) {
  internal_error("combo index " + fmt_u64(index) + " beyond hero slot map of length " + fmt_u64(length));
}

void beyond_result(std::size_t position, std::size_t length) {
  internal_error("hero position " + fmt_u64(position) + " beyond result of length " + fmt_u64(length));
}

void bad_group_start(std::size_t group) {
  internal_error("tie group " + fmt_u64(group) + " runs backwards or past the end of the ranking order");
}

void beyond_group_map(std::size_t index, std::size_t length) {
  internal_error("combo index " + fmt_u64(index) + " beyond ranking group map of length " + fmt_u64(length));
}

}  // namespace showdown_detail

using namespace showdown_detail;

// ---------------------------------------------------------------------------
// Combination cards
// ---------------------------------------------------------------------------

namespace {

// Cards of combination i: high is the smallest e with e * (e + 1) / 2 > i.
std::array<Card, 2> cards_of_index(ComboIndex i) {
  // The range of valid indices is 0..1325; this test is the same as i >= NUM_COMBOS.
  if (i > NUM_COMBOS - 1) combo_out_of_range(i);
  // Linear search for the high card, at most 52 steps. Worked example, i = 4: the triangle numbers
  // 0, 1 and 3 are <= 4 but 6 is not, so high = 3 and low = 4 - 3 = 1, giving cards (1, 3). For i
  // = 1325, high = 51 and low = 1325 - 1275 = 50.
  ComboIndex high = 0;
  while (high * (high + 1) / 2 <= i) ++high;
  // high * (high - 1) / 2 is the first index whose high card is `high`, so the remainder is the
  // low card, which is always below high.
  const ComboIndex low = i - high * (high - 1) / 2;
  return {static_cast<Card>(low), static_cast<Card>(high)};
}

// The process-wide table; a function-local static is a one-time-initialisation
// guard: concurrent first users wait for the one build.
const std::vector<std::array<Card, 2>>& combo_cards_storage() {
  // Built from build_combo_cards, so the table's contents are exactly combo_cards(0, NUM_COMBOS).
  static const std::vector<std::array<Card, 2>> table = build_combo_cards();
  return table;
}

}  // namespace

std::vector<std::array<Card, 2>> combo_cards(ComboIndex first, ComboIndex end) {
  std::vector<std::array<Card, 2>> out;
  // This early return also keeps end - first below from wrapping when end < first.
  if (end <= first) return out;
  // The reservation is capped: any index past 1325 stops in cards_of_index, so the loop never
  // pushes more than 1326 entries.
  out.reserve(static_cast<std::size_t>(std::min<ComboIndex>(end - first, NUM_COMBOS + 1)));
  for (ComboIndex i = first; i < end; ++i) out.push_back(cards_of_index(i));
  return out;
}

std::vector<std::array<Card, 2>> build_combo_cards() { return combo_cards(0, NUM_COMBOS); }

// The first call builds the shared table. The lookup and its index check go through cards_at.
const std::array<Card, 2>& ComboCardsTable::operator[](std::size_t index) const {
  return cards_at(combo_cards_storage().data(), index);
}

const std::array<Card, 2>* ComboCardsTable::data() const { return combo_cards_storage().data(); }

// ---------------------------------------------------------------------------
// River ranking
// ---------------------------------------------------------------------------

RiverRanking river_ranking(std::span<const Card> board) {
  // The five-card check comes before the fixed-extent span below is formed over board.data().
  if (board.size() != 5) {
    internal_error("assertion failed: river ranking needs 5 board cards, got " + fmt_u64(board.size()));
  }
  const CardMask board_mask = card_mask(board);
  const std::span<const Card, 5> five(board.data(), 5);
  const ComboCards* cc = COMBO_CARDS.data();

  // (strength, ComboIndex) packed so that one integer sort orders by strength, then index.
  std::vector<std::uint64_t> records;
  records.reserve(NUM_COMBOS);
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    const auto [lo, hi] = cc[i];
    // Combinations that hold a board card are left out. On a river, 47 cards remain, so 1081
    // records survive.
    if (board_mask & (card_bit(lo) | card_bit(hi))) continue;
    const HandRank strength = evaluate_seven(lo, hi, five);
    // The strength goes in the high bits and the ComboIndex (below 1326, so it fits in 16 bits) in
    // the low bits. One integer sort then orders by strength, with ties broken by ascending
    // ComboIndex.
    records.push_back((std::uint64_t{strength} << 16) | i);
  }
  std::sort(records.begin(), records.end());

  RiverRanking r;
  // Blocked combinations keep NO_GROUP and NO_POSITION; only the live ones are overwritten in the
  // loop.
  r.group_of.assign(NUM_COMBOS, NO_GROUP);
  r.position_of.assign(NUM_COMBOS, NO_POSITION);
  r.order.reserve(records.size());
  auto append_start = [&](std::uint32_t v) {
    // Room grows 4, 8, 16, ... so that the allocation sizes are the same on every platform.
    if (r.group_start.size() == r.group_start.capacity()) {
      r.group_start.reserve(r.group_start.capacity() == 0 ? 4 : 2 * r.group_start.capacity());
    }
    r.group_start.push_back(v);
  };
  std::uint64_t prev_strength = 0;
  std::uint32_t groups = 0;
  for (std::size_t p = 0; p < records.size(); ++p) {
    const std::uint64_t strength = records[p] >> 16;
    const auto index = static_cast<std::uint16_t>(records[p] & 0xFFFF);
    // A new group opens at the first record and wherever the strength changes. For example,
    // strengths 5, 5, 7 give group_start {0, 2}, and the closing entry below adds 3. The initial
    // value of prev_strength is never compared, because p == 0 short-circuits.
    if (p == 0 || strength != prev_strength) {
      append_start(static_cast<std::uint32_t>(r.order.size()));
      ++groups;
    }
    prev_strength = strength;
    // groups has already been incremented for the group that is open, so groups - 1 is its number.
    r.group_of[index] = groups - 1;
    r.position_of[index] = static_cast<std::uint16_t>(r.order.size());
    r.order.push_back(index);
  }
  // This closing entry lets group g span group_start[g] to group_start[g + 1] and makes
  // group_count() equal to size - 1.
  append_start(static_cast<std::uint32_t>(r.order.size()));
  // One bit per position, rounded up to whole words; 1081 positions need 17 words.
  r.starts_mask.assign((r.order.size() + 63) / 64, 0);
  // The closing entry is skipped. It equals order.size(), which marks no group start and could
  // index one word past the mask.
  for (std::size_t g = 0; g + 1 < r.group_start.size(); ++g)
    r.starts_mask[r.group_start[g] >> 6] |= std::uint64_t{1} << (r.group_start[g] & 63);
  r.board = board_mask;
  return r;
}

// ---------------------------------------------------------------------------
// Card sums
// ---------------------------------------------------------------------------

namespace {

// A combination adds its weight to both of its cards and once to the total. So T - S[a] - S[b]
// removes the combination {a, b} twice, and callers add its own reach back once.
inline void add_to_sums(CardSums& s, const ComboCards& c, double w) {
  s.card[c[0]] += w;
  s.card[c[1]] += w;
  s.total += w;
}

}  // namespace

CardSums card_sums(std::span<const double> reach) {
  const ComboCards* cc = COMBO_CARDS.data();
  CardSums s;
  for (std::size_t h = 0; h < reach.size(); ++h) {
    const double w = reach[h];
    // Only an exact 0.0 is skipped; a NaN weight fails the comparison and is added.
    if (w == 0.0) continue;
    add_to_sums(s, cards_at(cc, h), w);
  }
  return s;
}

CardSums card_sums_listed(std::span<const double> reach, std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  CardSums s;
  for (const std::uint16_t h : list) {
    const double w = reach_at(reach, h);
    if (w == 0.0) continue;
    add_to_sums(s, cards_at(cc, h), w);
  }
  return s;
}

CardSums product_card_sums(std::span<const double> first, std::span<const double> second) {
  // The dense form reads indices 0..1325 of both spans, so a shorter span stops through
  // beyond_reach, which reports its size as both index and length.
  if (first.size() < NUM_COMBOS) beyond_reach(first.size(), first.size());
  if (second.size() < NUM_COMBOS) beyond_reach(second.size(), second.size());
  const ComboCards* cc = COMBO_CARDS.data();
  CardSums s;
  for (std::size_t h = 0; h < NUM_COMBOS; ++h) {
    // The product is the weight of both opponents holding the same combination h.
    const double w = first[h] * second[h];
    if (w == 0.0) continue;
    add_to_sums(s, cc[h], w);
  }
  return s;
}

CardSums product_card_sums_listed(std::span<const double> first, std::span<const double> second,
                                  std::span<const std::uint16_t> list) {
  const ComboCards* cc = COMBO_CARDS.data();
  CardSums s;
  for (const std::uint16_t h : list) {
    const double w = reach_at(first, h) * reach_at(second, h);
    if (w == 0.0) continue;
    add_to_sums(s, cards_at(cc, h), w);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

namespace {

// Picks the listed or the dense sum builder, matching the layout the caller uses for the reaches.
CardSums sums_of(std::span<const double> reach, bool listed, std::span<const std::uint16_t> live) {
  return listed ? card_sums_listed(reach, live) : card_sums(reach);
}

// One opponent: walk the tie groups weakest first with running sums of the reach.
void one_opponent_showdown(const RiverRanking& ranking, std::span<const double> first, const CardSums& all,
                           std::span<const std::uint32_t> slot, bool against_first, ShowdownShares& out) {
  const ComboCards* cc = COMBO_CARDS.data();
  const std::span<const std::uint32_t> starts(ranking.group_start);
  const std::size_t groups = ranking.group_count();
  // seen accumulates the first opponent's reach through the current group. weaker is a snapshot of
  // seen taken before the group is added, and it is taken only when the group holds a hero hand.
  CardSums seen;  // weaker and equal holdings: the groups walked so far
  CardSums weaker;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto [begin, end] = group_range(starts, ranking.order.size(), g);
    bool has_hero = false;
    // The scan stops at the first hero hand found in the group.
    for (std::size_t p = begin; p < end && !has_hero; ++p) has_hero = slot_at(slot, ranking.order[p]) != NO_SLOT;
    // Only groups with a hero hand need the sums from before the group.
    if (has_hero) weaker = seen;
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t h = ranking.order[p];
      const double x = reach_at(first, h);
      if (x == 0.0) continue;
      // The group is added after the snapshot, so seen now also holds the tied hands, including
      // the hero's own combination.
      add_to_sums(seen, cards_at(cc, h), x);
    }
    if (!has_hero) continue;
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint16_t h = ranking.order[p];
      const std::uint32_t i = slot_at(slot, h);
      if (i == NO_SLOT) continue;
      const auto [c1, c2] = cards_at(cc, h);
      const double own = reach_at(first, h);
      // Inclusion-exclusion over the whole reach: the hero's own combination was subtracted once
      // per card, so its reach is added back once.
      result_at(out.unblocked, i) = ((all.total - all.card[c1]) - all.card[c2]) + own;
      if (against_first) {
        // This is (W + E) / 2, where W is the compatible weaker weight and E is the compatible
        // weight through the tie group (own added back). That equals W plus half the compatible
        // ties. Example: W = 3 and ties = 2 give E = 5 and a share of 4.
        result_at(out.vs_first, i) = (((weaker.total - weaker.card[c1]) - weaker.card[c2]) +
                                      (own + ((seen.total - seen.card[c1]) - seen.card[c2]))) *
                                     0.5;
      }
    }
  }
}

}  // namespace

std::vector<double> three_way_unblocked_reach(std::span<const std::uint16_t> hero, CardMask dead,
                                              std::span<const double> first,
                                              std::optional<std::span<const double>> second, const ReachLists& lists) {
  // Entries start at 0.0, so hero hands skipped for dead cards keep 0.
  std::vector<double> result(hero.size(), 0.0);
  const bool listed = lists.listed();
  if (second) {
    // With two opponents, the joint kernel fills result itself.
    joint_unblocked_reach(lists, first, *second, hero, dead, result);
    return result;
  }
  const CardSums s1 = sums_of(first, listed, lists.first_live);
  const ComboCards* cc = COMBO_CARDS.data();
  for (std::size_t i = 0; i < hero.size(); ++i) {
    const std::uint16_t h = hero[i];
    const auto [c1, c2] = cards_at(cc, h);
    // A hero hand holding a dead card keeps its 0.
    if (dead & (card_bit(c1) | card_bit(c2))) continue;
    result[i] = ((s1.total - s1.card[c1]) - s1.card[c2]) + reach_at(first, h);
  }
  return result;
}

ShowdownShares three_way_showdown_reach(const RiverRanking& ranking, std::span<const std::uint16_t> hero,
                                        std::span<const double> first, std::optional<std::span<const double>> second,
                                        ShowdownParts parts, const ReachLists& lists) {
  const std::size_t n = hero.size();
  ShowdownShares out;
  // Only the asked shares get vectors. vs_second and vs_both also need a second opponent, so the
  // others stay empty.
  out.unblocked.assign(n, 0.0);
  if (parts.against_first) out.vs_first.assign(n, 0.0);
  if (second && parts.against_second) out.vs_second.assign(n, 0.0);
  if (second && parts.against_both) out.vs_both.assign(n, 0.0);

  // The hero slot map: given in the listed layout, built here (on the stack) in the dense one.
  const bool listed = lists.listed();
  // The array is filled only in the dense layout; in the listed layout it is never read.
  std::array<std::uint32_t, NUM_COMBOS> built;
  std::span<const std::uint32_t> slot;
  if (listed) {
    // In the listed layout the caller's map is used as given, so it must already mark every hero
    // hand.
    slot = *lists.hero_slot;
  } else {
    built.fill(NO_SLOT);
    const std::span<const std::uint32_t> group_of(ranking.group_of);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t h = hero[i];
      if (h >= NUM_COMBOS) combo_out_of_range(h);
      if (h >= group_of.size()) beyond_group_map(h, group_of.size());
      // Hero hands holding a board card get no slot, so the walks skip them and their entries keep
      // 0. If a ComboIndex appears twice in hero, its later position wins.
      if (group_of[h] != NO_GROUP) built[h] = static_cast<std::uint32_t>(i);
    }
    slot = built;
  }

  if (second) {
    // parts.any() tells the kernel whether any share beyond the unblocked weight is wanted.
    joint_showdown_reach(lists, listed, first, *second, ranking, slot, parts.any(), out, parts);
    return out;
  }
  const CardSums s1 = sums_of(first, listed, lists.first_live);
  // The sums over the whole reach give every hero hand's unblocked weight inside the group walk.
  one_opponent_showdown(ranking, first, s1, slot, parts.against_first, out);
  return out;
}

}  // namespace kv

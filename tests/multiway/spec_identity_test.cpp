// Spec identity: invariance under suit relabelling and typed size order, sensitivity
// to every weight and storage change, the byte layout of the suit-free part, and the
// suit map.
#include "multiway/save/spec_identity.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kv {
namespace {

Card card(const char* text) { return *parse_card(text); }

Spot river_spot() {
  Spot s;
  s.players = 3;
  s.stacks = {100, 80, 120};
  s.board = {card("Ac"), card("Kd"), card("7h"), card("2s"), card("2c")};
  s.streets = {StreetSettings{{0.5, 1}, {1}, 2, true}};
  s.pot = 30;
  s.bb = 2;
  return s;
}

// Distinct, suit-asymmetric weights.
std::vector<Range> ranges_for(uint64_t players) {
  std::vector<Range> out;
  for (uint64_t p = 0; p < players; ++p) {
    Range r{};
    for (std::size_t i = 0; i < NUM_COMBOS; ++i) r[i] = static_cast<double>((i * (p + 3) + 7) % 11) / 10.0;
    out.push_back(r);
  }
  return out;
}

Card relabel(Card c, const SuitPermutation& p) { return static_cast<Card>((c & 0xFC) + p[c & 3]); }

std::pair<Spot, std::vector<Range>> relabelled(const Spot& spot, const std::vector<Range>& ranges,
                                               const SuitPermutation& p) {
  Spot s = spot;
  for (Card& c : s.board) c = relabel(c, p);
  std::vector<Range> rs;
  for (const Range& r : ranges) {
    Range m{};
    for (const ComboEntry& e : combo_table()) m[combo_index(relabel(e.lo, p), relabel(e.hi, p))] = r[e.index];
    rs.push_back(m);
  }
  return {s, rs};
}

std::string hash_of(const Spot& s, const std::vector<Range>& r, bool acc16 = true,
                    const BucketSettings& b = BucketSettings{}) {
  return spec_identity(s, r, b, acc16).spec_hash;
}

TEST(SpecIdentity, PermutationsInByteOrder) {
  const auto& p = suit_permutations();
  EXPECT_EQ(p[0], (SuitPermutation{0, 1, 2, 3}));
  EXPECT_EQ(p[1], (SuitPermutation{0, 1, 3, 2}));
  EXPECT_EQ(p[6], (SuitPermutation{1, 0, 2, 3}));
  EXPECT_EQ(p[23], (SuitPermutation{3, 2, 1, 0}));
  EXPECT_EQ(suit_map_text(p[0]), "c>c d>d h>h s>s");
  EXPECT_EQ(suit_map_text(p[6]), "c>d d>c h>h s>s");
  EXPECT_EQ(suit_map_text(p[23]), "c>s d>h h>d s>c");
}

TEST(SpecIdentity, SameHashUnderEverySuitRelabelling) {
  const Spot spot = river_spot();
  const auto ranges = ranges_for(3);
  const SpecIdentity base = spec_identity(spot, ranges, BucketSettings{}, true);
  EXPECT_EQ(base.spec_hash.size(), 64u);
  EXPECT_EQ(base.spec_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const SuitPermutation& p : suit_permutations()) {
    auto [s, r] = relabelled(spot, ranges, p);
    const SpecIdentity id = spec_identity(s, r, BucketSettings{}, true);
    EXPECT_EQ(id.spec_hash, base.spec_hash);
    // The suit map takes each labelling to the same canonical image.
    EXPECT_EQ(suit_image(s, r, id.suit_map), suit_image(spot, ranges, base.suit_map));
  }
}

TEST(SpecIdentity, EveryWeightAndStorageChangeMatters) {
  const Spot spot = river_spot();
  const auto ranges = ranges_for(3);
  const std::string base = hash_of(spot, ranges);
  // A weight of a live combination.
  auto r2 = ranges;
  const ComboIndex live = combo_index(card("Qh"), card("Jh"));
  r2[1][live] += 0.25;
  EXPECT_NE(hash_of(spot, r2), base);
  // Storage, pot, stacks, bb, folded, caps, all-in switch, sizes, gate.
  EXPECT_NE(hash_of(spot, ranges, false), base);
  const auto changed = [&](auto edit) {
    Spot s = spot;
    edit(s);
    return hash_of(s, ranges);
  };
  EXPECT_NE(changed([](Spot& s) { s.pot = 31; }), base);
  EXPECT_NE(changed([](Spot& s) { s.stacks[2] = 121; }), base);
  EXPECT_NE(changed([](Spot& s) { s.bb = 1; }), base);
  EXPECT_NE(changed([](Spot& s) { s.folded = 4; }), base);
  EXPECT_NE(changed([](Spot& s) { s.streets[0].cap = 3; }), base);
  EXPECT_NE(changed([](Spot& s) { s.streets[0].allin = false; }), base);
  EXPECT_NE(changed([](Spot& s) { s.streets[0].raise = {1, 2}; }), base);
  EXPECT_NE(changed([](Spot& s) { s.allin_below = {150.0}; }), base);
  // Buckets: river strength against k-buckets, turn k-means.
  BucketSettings strength;
  strength.river_mode = 1;
  BucketSettings k5 = strength;
  k5.river_k = 5;
  EXPECT_NE(hash_of(spot, ranges, true, strength), base);
  EXPECT_NE(hash_of(spot, ranges, true, k5), hash_of(spot, ranges, true, strength));
}

TEST(SpecIdentity, WhatDoesNotMatter) {
  const Spot spot = river_spot();
  const auto ranges = ranges_for(3);
  const std::string base = hash_of(spot, ranges);
  // Sizes typed in another order or repeated.
  Spot s = spot;
  s.streets[0].bet = {1, 0.5, 1, 0.5};
  EXPECT_EQ(hash_of(s, ranges), base);
  // A seat's own list equal to the street's.
  s = spot;
  s.seat_sizes = {{std::nullopt, SeatSizes{std::vector<double>{1, 0.5}, std::nullopt}}};
  EXPECT_EQ(hash_of(s, ranges), base);
  // Negative zero and weights on combinations that touch the board.
  auto r2 = ranges;
  for (Range& r : r2) {
    for (std::size_t i = 0; i < NUM_COMBOS; ++i)
      if (r[i] == 0.0) r[i] = -0.0;
    r[combo_index(card("Ac"), card("Qs"))] = 5.0;
  }
  EXPECT_EQ(hash_of(spot, r2), base);
  // The board's card order.
  s = spot;
  std::reverse(s.board.begin(), s.board.end());
  EXPECT_EQ(hash_of(s, ranges), base);
}

TEST(SpecIdentity, EmptyOwnListDiffersWhenTheStreetOffersAllIn) {
  Spot spot = river_spot();
  spot.streets[0].bet = {};
  const auto ranges = ranges_for(3);
  Spot own = spot;
  own.seat_sizes = {{SeatSizes{std::vector<double>{}, std::nullopt}}};
  EXPECT_NE(hash_of(own, ranges), hash_of(spot, ranges));
  spot.streets[0].allin = false;
  own.streets[0].allin = false;
  EXPECT_EQ(hash_of(own, ranges), hash_of(spot, ranges));
}

TEST(SpecIdentity, SuitFreeBytesLayout) {
  Spot s;
  s.players = 2;
  s.stacks = {100, 50};
  s.board = {card("Ac"), card("Kd"), card("7h"), card("2s")};
  s.streets = {StreetSettings{{0.5}, {}, 1, true}, StreetSettings{{}, {}, 0, false}};
  s.pot = 10;
  s.bb = 2;
  std::vector<uint8_t> want;
  auto text = [&](const char* t) { want.insert(want.end(), t, t + std::strlen(t) + 1); };
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto f64 = [&](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    le(u, 8);
  };
  text("kestrivane-mw spec v1");
  le(2, 1);
  le(0, 1);
  f64(10);
  f64(100);
  f64(50);
  f64(2);
  le(2, 1);
  // Street 0: cap, then per seat the bet list [0.5] with all-in and the empty raise
  // list with all-in.
  le(1, 4);
  for (int seat = 0; seat < 2; ++seat) {
    le(1, 4);
    f64(0.5);
    le(1, 1);
    le(0, 4);
    le(1, 1);
  }
  le(0, 4);
  for (int seat = 0; seat < 2; ++seat) {
    le(0, 4);
    le(0, 1);
    le(0, 4);
    le(0, 1);
  }
  le(0, 1);
  le(0, 8);
  le(0, 1);
  le(0, 8);
  le(1, 1);
  EXPECT_EQ(canonical_spec_bytes(s, BucketSettings{}, true), want);

  // A gate on street 1 adds the block with an entry for every street; k-means turn
  // buckets write their bin count.
  s.allin_below = {std::nullopt, 40.0};
  BucketSettings b;
  b.turn_mode = 1;
  b.turn_k = 50;
  std::vector<uint8_t> tail;
  const auto bytes = canonical_spec_bytes(s, b, false);
  want.resize(want.size() - (1 + 8 + 1 + 8 + 1));
  text("allin_below");
  le(0, 1);
  le(1, 1);
  f64(40);
  le(1, 1);
  le(50, 8);
  le(0, 1);
  le(0, 8);
  le(20, 4);
  le(0, 1);
  EXPECT_EQ(bytes, want);
}

TEST(SpecIdentity, PairedBoardTieKeepsTheEarlierPermutation) {
  // 2c 2d 5h with ranges that treat clubs and diamonds alike: the identity and the
  // swap of c and d give equal images; the earlier one in byte order is kept.
  Spot s;
  s.players = 2;
  s.stacks = {100, 100};
  s.board = {card("2c"), card("2d"), card("5h")};
  s.streets = {StreetSettings{}, StreetSettings{}, StreetSettings{}};
  s.pot = 10;
  s.bb = 1;
  Range uniform{};
  uniform.fill(1.0);
  const std::vector<Range> ranges = {uniform, uniform};
  const SpecIdentity id = spec_identity(s, ranges, BucketSettings{}, true);
  // Uniform ranges look the same under every permutation, so the board bytes decide:
  // the winner is the first permutation, in byte order, with the smallest sorted board.
  std::vector<uint8_t> best;
  SuitPermutation want{};
  for (const SuitPermutation& p : suit_permutations()) {
    std::vector<uint8_t> b;
    for (Card c : s.board) b.push_back(static_cast<uint8_t>((c & 0xFC) + p[c & 3]));
    std::sort(b.begin(), b.end());
    if (best.empty() || b < best) {
      best = b;
      want = p;
    }
  }
  EXPECT_EQ(id.suit_map, want);
  // Clubs and diamonds hold the deuces in either order; the earlier mapping (c>c) wins.
  EXPECT_EQ(want[0], 0);
}

}  // namespace
}  // namespace kv

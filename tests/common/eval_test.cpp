#include "common/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>

#include "common/fatal.h"

namespace kv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Expected values are written out bit by bit here, not through make_hand_rank.
constexpr HandRank R(uint32_t cat, uint32_t s1 = 0, uint32_t s2 = 0, uint32_t s3 = 0, uint32_t s4 = 0,
                     uint32_t s5 = 0) {
  return cat * 0x100000u + s1 * 0x10000u + s2 * 0x1000u + s3 * 0x100u + s4 * 0x10u + s5;
}

std::array<Card, 7> seven(const char* text) {
  const auto cards = parse_board(text);
  EXPECT_TRUE(cards.has_value()) << text;
  EXPECT_EQ(cards->size(), 7u) << text;
  std::array<Card, 7> out{};
  std::copy_n(cards->begin(), 7, out.begin());
  return out;
}

// Independent oracle: the best of the 21 five-card subsets, each classified by
// sorting its ranks and grouping equal ranks.
HandRank oracle_five(const Card* c) {
  std::array<int, 5> ranks;
  bool flush = true;
  for (int i = 0; i < 5; ++i) {
    ranks[i] = c[i] / 4;
    if (c[i] % 4 != c[0] % 4) flush = false;
  }
  std::sort(ranks.begin(), ranks.end(), std::greater<>());
  std::map<int, int> count;
  for (int r : ranks) ++count[r];
  std::vector<std::pair<int, int>> groups;  // (count, rank), largest count then highest rank first
  for (auto [r, n] : count) groups.push_back({n, r});
  std::sort(groups.begin(), groups.end(), std::greater<>());
  int straight_top = -1;
  if (groups.size() == 5) {
    if (ranks[0] - ranks[4] == 4) straight_top = ranks[0];
    if (ranks == std::array<int, 5>{12, 3, 2, 1, 0}) straight_top = 3;
  }
  uint32_t cat;
  if (straight_top >= 0 && flush) {
    cat = 8;
  } else if (groups[0].first == 4) {
    cat = 7;
  } else if (groups[0].first == 3 && groups[1].first == 2) {
    cat = 6;
  } else if (flush) {
    cat = 5;
  } else if (straight_top >= 0) {
    cat = 4;
  } else if (groups[0].first == 3) {
    cat = 3;
  } else if (groups[0].first == 2 && groups[1].first == 2) {
    cat = 2;
  } else if (groups[0].first == 2) {
    cat = 1;
  } else {
    cat = 0;
  }
  std::vector<uint32_t> slots;
  if (cat == 8 || cat == 4) {
    slots.push_back(static_cast<uint32_t>(straight_top));
  } else {
    for (auto [n, r] : groups) slots.push_back(static_cast<uint32_t>(r));
  }
  slots.resize(5, 0);
  return R(cat, slots[0], slots[1], slots[2], slots[3], slots[4]);
}

HandRank oracle_seven(const std::array<Card, 7>& c) {
  HandRank best = 0;
  for (int i = 0; i < 7; ++i) {
    for (int j = i + 1; j < 7; ++j) {
      Card five[5];
      int n = 0;
      for (int k = 0; k < 7; ++k) {
        if (k != i && k != j) five[n++] = c[k];
      }
      best = std::max(best, oracle_five(five));
    }
  }
  return best;
}

TEST(Evaluator, HandWrittenLayouts) {
  struct Case {
    const char* cards;
    HandRank want;
  };
  const Case cases[] = {
      {"AsKsQsJsTs2c3d", R(8, 12)},      // royal flush
      {"5h4h3h2hAh9cKd", R(8, 3)},       // five-high straight flush
      {"6h5h4h3h2hAcAd", R(8, 4)},       // six-high straight flush over a wheel
      {"9h8h7h6h5h2hKc", R(8, 7)},       // straight flush, not the flush
      {"AcAdAhAsKc2d2h", R(7, 12, 11)},  // kicker the king, not the deuces
      {"AcAdAhAs3c3d2h", R(7, 12, 1)},   // paired kicker
      {"2c2d2h2sAcAdAh", R(7, 0, 12)},   // quads with trips beside them
      {"KcKdKh2c2d2hAs", R(6, 11, 0)},   // second trips supplies the pair
      {"5c5d5hKcKdQcQd", R(6, 3, 11)},   // highest pair above the trips
      {"KcKdKh5c5d5h9s", R(6, 11, 3)},
      {"AhKhQhJh9h3h2h", R(5, 12, 11, 10, 9, 7)},  // seven of a suit: top five
      {"AhKhQhJh9hTc2d", R(5, 12, 11, 10, 9, 7)},  // flush above an ace-high straight
      {"9h8h7h6h2hTcJd", R(5, 7, 6, 5, 4, 0)},     // flush above a jack-high straight
      {"Ac2d3h4s5c9dKh", R(4, 3)},                 // wheel
      {"6c5d4h3s2c9dKh", R(4, 4)},
      {"As2d3h4s5c6d9h", R(4, 4)},  // six-high, not the wheel
      {"5c5d5h6s7c8d9h", R(4, 7)},  // straight above trips
      {"9c8d7h6s5c5dKh", R(4, 7)},
      {"AcKdQhJsTc9d8h", R(4, 12)},
      {"7c7d7hAsKd2c3h", R(3, 5, 12, 11)},
      {"AcAdKcKdQcQdJh", R(2, 12, 11, 10)},  // three pairs: third pair is the kicker
      {"AcAdKcKd3c3dQh", R(2, 12, 11, 10)},  // single above the third pair
      {"AcAdKcKd3c3d2h", R(2, 12, 11, 1)},
      {"7c7dAsKdQh2c3h", R(1, 5, 12, 11, 10)},
      {"9c8d7h5s4c3d2h", R(0, 7, 6, 5, 3, 2)},  // the weakest hand
      {"AcKdQhJs9c8d7h", R(0, 12, 11, 10, 9, 7)},
  };
  for (const Case& c : cases) {
    auto cards = seven(c.cards);
    EXPECT_EQ(evaluate_seven(cards), c.want) << c.cards;
    EXPECT_EQ(oracle_seven(cards), c.want) << c.cards << " (oracle)";
    // Any order gives the same value.
    std::reverse(cards.begin(), cards.end());
    EXPECT_EQ(evaluate_seven(cards), c.want) << c.cards;
    std::rotate(cards.begin(), cards.begin() + 3, cards.end());
    EXPECT_EQ(evaluate_seven(cards), c.want) << c.cards;
    EXPECT_EQ(evaluate_seven(cards[0], cards[1], std::span<const Card, 5>(cards.data() + 2, 5)), c.want);
  }
  EXPECT_LT(R(4, 3), R(4, 4));
  EXPECT_EQ(make_hand_rank(6, 11, 3), R(6, 11, 3));
  EXPECT_EQ(hand_category(R(6, 11, 3)), 6u);
  EXPECT_EQ(hand_slot(R(2, 12, 11, 1), 3), 1u);
}

TEST(Evaluator, StraightTop) {
  auto m = [](std::initializer_list<int> ranks) {
    uint32_t x = 0;
    for (int r : ranks) x |= 1u << r;
    return x;
  };
  EXPECT_EQ(straight_top(m({12, 11, 10, 9, 8})), 12u);
  EXPECT_EQ(straight_top(m({12, 0, 1, 2, 3})), 3u);
  EXPECT_EQ(straight_top(m({12, 0, 1, 2, 3, 4})), 4u);
  EXPECT_EQ(straight_top(m({0, 1, 2, 3, 4, 5, 6})), 6u);
  EXPECT_EQ(straight_top(m({0, 1, 2, 3, 5, 6, 7})), std::nullopt);
  EXPECT_EQ(straight_top(m({12, 11, 10, 9, 0})), std::nullopt);  // no wrap-around
  EXPECT_EQ(straight_top(0x1FFF), 12u);
  EXPECT_EQ(straight_top(0), std::nullopt);
}

// Matches the oracle on random hands, with extra hands drawn from small card pools
// so that flushes, straights, full houses and straight flushes come up often.
TEST(Evaluator, AgreesWithBestOfTwentyOneOracle) {
  std::mt19937_64 rng(20261214);
  std::vector<Card> all(NUM_CARDS);
  for (unsigned c = 0; c < NUM_CARDS; ++c) all[c] = static_cast<Card>(c);
  std::vector<std::vector<Card>> pools = {all};
  std::vector<Card> two_suits_low, few_ranks, wheel_ranks;
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    const unsigned r = c / 4;
    const unsigned s = c % 4;
    if (s < 2 && r < 8) two_suits_low.push_back(static_cast<Card>(c));
    if (r >= 9 || r <= 1) few_ranks.push_back(static_cast<Card>(c));
    if (r == 12 || r <= 5) wheel_ranks.push_back(static_cast<Card>(c));
  }
  pools.push_back(two_suits_low);
  pools.push_back(few_ranks);
  pools.push_back(wheel_ranks);
  const int per_pool = kSanitized ? 5000 : 80000;
  std::array<int, 9> seen_cat{};
  for (const auto& pool0 : pools) {
    std::vector<Card> pool = pool0;
    for (int n = 0; n < per_pool; ++n) {
      std::array<Card, 7> hand;
      for (int i = 0; i < 7; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, pool.size() - 1);
        std::swap(pool[i], pool[pick(rng)]);
        hand[i] = pool[i];
      }
      const HandRank got = evaluate_seven(hand);
      const HandRank want = oracle_seven(hand);
      ASSERT_EQ(got, want) << format_cards(hand)[0] << format_cards(hand)[1] << format_cards(hand)[2]
                           << format_cards(hand)[3] << format_cards(hand)[4] << format_cards(hand)[5]
                           << format_cards(hand)[6];
      ++seen_cat[hand_category(got)];
    }
  }
  for (int c = 0; c < 9; ++c) EXPECT_GT(seen_cat[c], 20) << "category " << c << " barely exercised";
}

// Every seven-card hand, enumerated with incrementally built suit masks.
TEST(Evaluator, AllSevenCardHandsCategoryCounts) {
  auto bit = [](unsigned c) { return uint64_t{1} << (16 * (c % 4) + c / 4); };
  std::array<uint64_t, 9> counts{};
  std::vector<uint64_t> seen(uint64_t{1} << 18, 0);  // one bit per 24-bit HandRank
  HandRank lo = ~HandRank{0}, hi = 0;
  uint64_t total = 0;
  const unsigned a_end = kSanitized ? 1 : 46;
  const unsigned b_end = kSanitized ? 2 : 47;
  for (unsigned a = 0; a < a_end; ++a) {
    const uint64_t pa = bit(a);
    for (unsigned b = a + 1; b < b_end; ++b) {
      const uint64_t pb = pa | bit(b);
      for (unsigned c = b + 1; c < 48; ++c) {
        const uint64_t pc = pb | bit(c);
        for (unsigned d = c + 1; d < 49; ++d) {
          const uint64_t pd = pc | bit(d);
          for (unsigned e = d + 1; e < 50; ++e) {
            const uint64_t pe = pd | bit(e);
            for (unsigned f = e + 1; f < 51; ++f) {
              const uint64_t pf = pe | bit(f);
              for (unsigned g = f + 1; g < 52; ++g) {
                const uint64_t p = pf | bit(g);
                const HandRank r = evaluate_suit_masks(
                    static_cast<uint32_t>(p & 0x1FFF), static_cast<uint32_t>((p >> 16) & 0x1FFF),
                    static_cast<uint32_t>((p >> 32) & 0x1FFF), static_cast<uint32_t>((p >> 48) & 0x1FFF));
                ++counts[(r >> 20) & 0xF];
                seen[(r >> 6) & 0x3FFFF] |= uint64_t{1} << (r & 63);
                lo = std::min(lo, r);
                hi = std::max(hi, r);
                ++total;
              }
            }
          }
        }
      }
    }
  }
  if (kSanitized) {
    EXPECT_EQ(total, 2118760u);  // the hands holding 2c and 2d
    return;
  }
  EXPECT_EQ(total, 133784560u);
  const std::array<uint64_t, 9> want = {23294460, 58627800, 31433400, 6461620, 6180020,
                                        4047644,  3473184,  224848,   41584};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(counts[c], want[c]) << "category " << c;
  EXPECT_EQ(lo, R(0, 7, 6, 5, 3, 2));
  EXPECT_EQ(hi, R(8, 12));
  // Seven-card hands fall into 4824 classes of equal strength.
  uint64_t distinct = 0;
  for (uint64_t w : seen) distinct += static_cast<uint64_t>(std::popcount(w));
  EXPECT_EQ(distinct, 4824u);
}

TEST(Evaluator, CardAboveFiftyOneIsInternalError) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::array<Card, 7> bad = {0, 1, 2, 3, 4, 5, 52};
  EXPECT_THROW(evaluate_seven(bad), InternalError);
}

HandList full_hand_list(std::span<const Card> board) {
  Range r;
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) r[i] = (i % 5 == 0) ? 0.0 : 1.0;  // a thinned range
  return build_hand_list(r, board);
}

TEST(RunoutRanking, MatchesDirectEvaluation) {
  const Card flop[] = {51, 46, 22};  // As Kh 7h
  const HandList hl = full_hand_list(flop);
  const auto runout = parse_board("AsKh7h7d2s");
  ASSERT_TRUE(runout.has_value());
  const RunoutRanking rr = rank_hands_on_runout(hl, *runout);
  ASSERT_EQ(rr.strength.size(), hl.size());
  const CardMask dead = card_mask(*runout);
  std::vector<uint32_t> unblocked;
  for (std::size_t k = 0; k < hl.size(); ++k) {
    if (hl.hand_mask(k) & dead) {
      EXPECT_EQ(rr.strength[k], 0u);
      continue;
    }
    unblocked.push_back(static_cast<uint32_t>(k));
    const std::array<Card, 7> cards = {hl.cards[k][0], hl.cards[k][1], (*runout)[0], (*runout)[1],
                                       (*runout)[2],   (*runout)[3],   (*runout)[4]};
    EXPECT_EQ(rr.strength[k], oracle_seven(cards));
    EXPECT_GT(rr.strength[k], 0u);
  }
  // order: exactly the unblocked hands, ascending strength.
  std::vector<uint32_t> sorted_order = rr.order;
  std::sort(sorted_order.begin(), sorted_order.end());
  EXPECT_EQ(sorted_order, unblocked);
  for (std::size_t i = 1; i < rr.order.size(); ++i) {
    EXPECT_LE(rr.strength[rr.order[i - 1]], rr.strength[rr.order[i]]);
  }
  EXPECT_LT(rr.order.size(), hl.size());  // some hands hold a 2s or a 7d
}

TEST(RunoutRanking, SmallListWithTiesAndBlocks) {
  // Board Ac Kd 7h 4s 2c; hands: 3c3d (pair), 5c6c (high card), 2d2h (trips),
  // QhJh and QsJs (equal), Ac Ad (blocked by the board's ace).
  Range r;
  r.fill(0.0);
  const char* hands[] = {"3c3d", "5c6c", "2d2h", "QhJh", "QsJs", "AcAd"};
  for (const char* h : hands) {
    const auto c = parse_board(h);
    r[combo_index((*c)[0], (*c)[1])] = 1.0;
  }
  const HandList hl = build_hand_list(r, {});
  ASSERT_EQ(hl.size(), 6u);
  const auto runout = parse_board("AcKd7h4s2c");
  const RunoutRanking rr = rank_hands_on_runout(hl, *runout);
  auto hand = [&](const char* h) {
    const auto c = parse_board(h);
    return static_cast<uint32_t>(hl.hand_of(combo_index((*c)[0], (*c)[1])));
  };
  EXPECT_EQ(rr.strength[hand("AcAd")], 0u);
  EXPECT_EQ(rr.strength[hand("QhJh")], R(0, 12, 11, 10, 9, 5));
  EXPECT_EQ(rr.strength[hand("QhJh")], rr.strength[hand("QsJs")]);
  ASSERT_EQ(rr.order.size(), 5u);
  EXPECT_EQ(rr.order[0], hand("5c6c"));
  // The two equal hands follow, in hand order.
  EXPECT_EQ(rr.order[1], std::min(hand("QhJh"), hand("QsJs")));
  EXPECT_EQ(rr.order[2], std::max(hand("QhJh"), hand("QsJs")));
  EXPECT_EQ(rr.order[3], hand("3c3d"));
  EXPECT_EQ(rr.order[4], hand("2d2h"));
}

TEST(RunoutRanking, IncompleteRunoutIsInternalError) {
  set_internal_error_mode(InternalErrorMode::Throw);
  Range r;
  r.fill(1.0);
  const HandList hl = build_hand_list(r, {});
  for (std::size_t n : {0u, 3u, 4u, 6u}) {
    const std::vector<Card> runout = {0, 5, 10, 15, 20, 25};
    try {
      rank_hands_on_runout(hl, std::span<const Card>(runout.data(), n));
      ADD_FAILURE() << n;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "hand strength needs a complete runout");
    }
  }
}

}  // namespace
}  // namespace kv

#include "common/cards.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace kv {
namespace {

TEST(Cards, EncodingOfKnownCards) {
  EXPECT_EQ(make_card(0, 0), 0);    // 2c
  EXPECT_EQ(make_card(8, 1), 33);   // Td
  EXPECT_EQ(make_card(12, 3), 51);  // As
  EXPECT_EQ(card_rank(33), 8u);
  EXPECT_EQ(card_suit(33), 1u);
}

TEST(Cards, ParseCardTable) {
  struct Case {
    const char* text;
    std::optional<Card> want;
  };
  const Case cases[] = {
      {"As", 51},
      {"as", 51},
      {"AS", 51},
      {"aS", 51},
      {"2c", 0},
      {"2C", 0},
      {"Td", 33},
      {"td", 33},
      {"Kh", 46},
      {"9s", 31},
      {"jd", 37},
      {"qC", 40},
      {"10d", std::nullopt},
      {"A", std::nullopt},
      {"Ax", std::nullopt},
      {"1c", std::nullopt},
      {"Zs", std::nullopt},
      {"", std::nullopt},
      {"Asx", std::nullopt},
      {"sA", std::nullopt},
      {" A", std::nullopt},
      {"A ", std::nullopt},
      {"tt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_card(c.text), c.want) << c.text;
  // Embedded NUL is a byte like any other: never a card.
  EXPECT_EQ(parse_card(std::string_view("A\0", 2)), std::nullopt);
}

TEST(Cards, FormatAndParseRoundTripForEveryCard) {
  std::set<std::string> seen;
  for (unsigned c = 0; c < NUM_CARDS; ++c) {
    const std::string t = format_card(static_cast<Card>(c));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], RANK_CHARS[c / 4]);
    EXPECT_EQ(t[1], SUIT_CHARS[c % 4]);
    EXPECT_EQ(parse_card(t), static_cast<Card>(c));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), NUM_CARDS);
  EXPECT_EQ(format_card(0), "2c");
  EXPECT_EQ(format_card(33), "Td");
  EXPECT_EQ(format_card(51), "As");
  const Card board[] = {51, 33, 0};
  EXPECT_EQ(format_cards(board), (std::vector<std::string>{"As", "Td", "2c"}));
}

TEST(Cards, FormatAboveFiftyOneIsInternalError) {
  set_internal_error_mode(InternalErrorMode::Throw);
  for (unsigned c : {52u, 63u, 255u}) {
    try {
      format_card(static_cast<Card>(c));
      ADD_FAILURE() << "no error for " << c;
    } catch (const InternalError& e) {
      EXPECT_NE(std::string(e.what()).find("index out of range in cards"), std::string::npos) << e.what();
    }
  }
  const Card list[] = {0, 52};
  EXPECT_THROW(format_cards(list), InternalError);
}

TEST(Cards, ComboIndexNumbering) {
  EXPECT_EQ(combo_index(0, 1), 0u);  // 2c 2d
  EXPECT_EQ(combo_index(0, 2), 1u);  // 2c 2h
  EXPECT_EQ(combo_index(1, 2), 2u);  // 2d 2h
  EXPECT_EQ(combo_index(0, 3), 3u);  // 2c 2s
  EXPECT_EQ(combo_index(3, 4), 9u);  // 2s 3c
  EXPECT_EQ(combo_index(50, 51), 1325u);
  EXPECT_EQ(combo_index(51, 50), 1325u);  // order of arguments does not matter
}

TEST(Cards, AllCombosIsABijectionInIndexOrder) {
  const ComboTable t = all_combos();
  ASSERT_EQ(t.size(), NUM_COMBOS);
  EXPECT_EQ(t.front().lo, 0);
  EXPECT_EQ(t.front().hi, 1);
  EXPECT_EQ(t.back().lo, 50);
  EXPECT_EQ(t.back().hi, 51);
  // Independent enumeration of all pairs: each pair lands on its own slot.
  std::vector<int> hits(NUM_COMBOS, 0);
  for (unsigned a = 0; a < NUM_CARDS; ++a) {
    for (unsigned b = a + 1; b < NUM_CARDS; ++b) {
      const ComboIndex i = combo_index(static_cast<Card>(a), static_cast<Card>(b));
      ASSERT_LT(i, NUM_COMBOS);
      ++hits[i];
      EXPECT_EQ(t[i].lo, a);
      EXPECT_EQ(t[i].hi, b);
      EXPECT_EQ(combo_cards(i), (std::array<Card, 2>{static_cast<Card>(a), static_cast<Card>(b)}));
      EXPECT_EQ(combo_mask(i), (CardMask{1} << a) | (CardMask{1} << b));
    }
  }
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    EXPECT_EQ(hits[i], 1);
    EXPECT_EQ(t[i].index, i);
    EXPECT_LT(t[i].lo, t[i].hi);
  }
}

// The shared table holds the same entries as a fresh enumeration, and every thread
// gets that one table (first use from several threads at once builds it once).
TEST(Cards, SharedComboTableIsOneTableInIndexOrder) {
  constexpr int THREADS = 4;
  std::array<const ComboTable*, THREADS> seen{};
  std::vector<std::thread> threads;
  for (int k = 0; k < THREADS; ++k) threads.emplace_back([&seen, k] { seen[k] = &combo_table(); });
  for (std::thread& t : threads) t.join();
  const ComboTable& shared = combo_table();
  for (const ComboTable* p : seen) EXPECT_EQ(p, &shared);

  const ComboTable fresh = all_combos();
  ASSERT_EQ(shared.size(), NUM_COMBOS);
  ASSERT_EQ(fresh.size(), NUM_COMBOS);
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    EXPECT_EQ(shared[i].index, fresh[i].index) << i;
    EXPECT_EQ(shared[i].lo, fresh[i].lo) << i;
    EXPECT_EQ(shared[i].hi, fresh[i].hi) << i;
  }
  // Spot checks against the numbering by higher card, then lower card.
  EXPECT_EQ(shared[0].lo, 0);
  EXPECT_EQ(shared[0].hi, 1);
  EXPECT_EQ(shared[3].lo, 0);
  EXPECT_EQ(shared[3].hi, 3);
  EXPECT_EQ(shared[1325].lo, 50);
  EXPECT_EQ(shared[1325].hi, 51);
}

TEST(Cards, MasksAndBackToCards) {
  const Card cards[] = {51, 0, 33};
  const CardMask m = card_mask(cards);
  EXPECT_EQ(m, (CardMask{1} << 51) | 1u | (CardMask{1} << 33));
  EXPECT_EQ(mask_cards(m), (std::vector<Card>{0, 33, 51}));
  EXPECT_EQ(card_mask({}), 0u);
  EXPECT_TRUE(mask_cards(0).empty());
}

TEST(Cards, ParseBoardTable) {
  using Cards = std::vector<Card>;
  struct Case {
    std::string text;
    bool ok;
    Cards cards;
    std::string error;
  };
  const std::string nbsp = "\xC2\xA0";
  const Case cases[] = {
      {"AsKd7c", true, {51, 45, 20}, ""},
      {"As Kd 7c", true, {51, 45, 20}, ""},
      {"  as\tKD\n7C  ", true, {51, 45, 20}, ""},
      {"A s K d 7 c", true, {51, 45, 20}, ""},  // white space inside a card is removed too
      {"As" + nbsp +
           "Kd\xE2\x80\x83"
           "7c",
       true,
       {51, 45, 20},
       ""},                                // no-break and em space
      {"", true, {}, ""},                  // counts are the caller's rule
      {"AsAsAs", true, {51, 51, 51}, ""},  // so are repeats
      {"AsKd7c2h3h4h", true, {51, 45, 20, 2, 6, 10}, ""},
      {"AsKd7", false, {}, "board must be an even number of characters"},
      {"As Kd 7c 8", false, {}, "board must be an even number of characters"},
      {"AsXd7c", false, {}, "bad card: Xd"},
      {"As10d7", false, {}, "bad card: 10"},
      {"1cXd", false, {}, "bad card: 1c"},              // the first bad piece is reported
      {"As\xC3\xA9", false, {}, "bad card: \xC3\xA9"},  // a two-byte character is a whole piece
      {"A\xE2\x82\xAC"
       "Kd",
       false,
       {},
       "bad card: "},  // a piece cutting a character is shown empty
  };
  for (const Case& c : cases) {
    const auto got = parse_board(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.cards) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kv

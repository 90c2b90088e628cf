// Per-combination lines: both number forms against independent references (printf
// for the fixed form, strtod read-back for the exact form) and the spreading of a
// per-hand vector onto the 1326 combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/cards.h"
#include "common/range.h"
#include "headsup/upi/combo_lines.h"

namespace kv {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Splits at every single space, so two blanks in a row give an empty token and a trailing blank
// gives an empty last token. A line without blanks yields one token. Token counts therefore catch
// stray separators.
std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

TEST(ComboLines, FixedForm) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.25, "0.250000"},
      {-0.0, "-0.000000"},
      {0.0, "0.000000"},
      {NaN, "nan"},
      {-NaN, "nan"},
      {INF, "inf"},
      {-INF, "-inf"},
      {0.0078125, "0.007812"},  // tie to even
      {0.0234375, "0.023438"},
      {-1e-7, "-0.000000"},
      {1e-7, "0.000000"},
      {3.0, "3.000000"},
      {-12.3456789, "-12.345679"},
      {1e20, "100000000000000000000.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value_fixed(c.v), c.want) << c.v;
}

// The exact form has no plus sign and no padded exponent. Zero of either sign is a bare "0", and
// the smallest subnormal keeps a single digit.
TEST(ComboLines, ExactForm) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "5e-1"},        {1.0, "1e0"},
      {1234.5, "1.2345e3"}, {-0.001, "-1e-3"},
      {0.0, "0"},           {-0.0, "0"},
      {NaN, "nan"},         {0.25, "2.5e-1"},
      {3.0, "3e0"},         {INF, "inf"},
      {-INF, "-inf"},       {1e100, "1e100"},
      {5e-324, "5e-324"},   {1.0 / 3, "3.333333333333333e-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value_exact(c.v), c.want) << c.v;
}

// Random values over many magnitudes: the fixed form equals glibc's "%.6f", the
// exact form reads back as the same double and has no digit to spare.
TEST(ComboLines, FormsAgreeWithIndependentReferences) {
  // A fixed seed makes the 20000 values the same on every run. Scaling a mantissa in (-10, 10) by
  // 2^-30 to 2^30 spreads magnitudes over about nineteen decades.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> expo(-30, 30);
  char buf[512];
  for (int i = 0; i < 20000; ++i) {
    const double v = std::ldexp(mant(rng), expo(rng));
    std::snprintf(buf, sizeof buf, "%.6f", v);
    ASSERT_EQ(format_value_fixed(v), buf) << v;
    const std::string e = format_value_exact(v);
    // The exact text must read back as the very same double.
    ASSERT_EQ(std::strtod(e.c_str(), nullptr), v) << e;
    const size_t epos = e.find('e');
    ASSERT_NE(epos, std::string::npos) << e;
    const std::string mantissa = e.substr(0, epos);
    ASSERT_EQ(e.find('+'), std::string::npos) << e;
    // Shortest: the nearest text with one significant digit fewer no longer reads back.
    int digits = 0;
    for (char ch : mantissa) digits += (ch >= '0' && ch <= '9') ? 1 : 0;
    // With d significant digits, "%.*e" at precision d-2 prints the nearest text with d-1 digits.
    // If that still read back as v, the exact form would have carried a spare digit. For example,
    // "1.2345e3" has 5 digits, so it is checked against "%.3e".
    if (digits > 1) {
      std::snprintf(buf, sizeof buf, "%.*e", digits - 2, v);
      ASSERT_NE(std::strtod(buf, nullptr), v) << e << " vs " << buf;
    }
  }
}

// On board As Kd 7c only Kc Kh is live and unblocked, so the hand list holds one hand. Every other
// of the 1326 slots, blocked ones included, must show the fill in the same number form.
TEST(ComboLines, OneLiveHandFillsEveryOtherCombination) {
  Range range;
  range.fill(0.0);
  const ComboIndex kk = combo_index(*parse_card("Kc"), *parse_card("Kh"));
  range[kk] = 1.0;
  const std::vector<Card> board{*parse_card("As"), *parse_card("Kd"), *parse_card("7c")};
  const HandList hands = build_hand_list(range, board);
  ASSERT_EQ(hands.size(), 1u);
  const std::vector<double> values{-0.5};
  // Each tuple holds the fill value, the number form, the expected fill token and the expected
  // token for -0.5 in KK's slot.
  for (const auto& [fill, form, fill_text, value_text] :
       {std::tuple{0.0, NumberForm::Fixed, "0.000000", "-0.500000"},
        std::tuple{NaN, NumberForm::Fixed, "nan", "-0.500000"}, std::tuple{0.0, NumberForm::Exact, "0", "-5e-1"},
        std::tuple{NaN, NumberForm::Exact, "nan", "-5e-1"}}) {
    const std::string line = expand_to_combos(hands, values, fill, form);
    const std::vector<std::string> tokens = split_blanks(line);
    ASSERT_EQ(tokens.size(), NUM_COMBOS);
    for (size_t i = 0; i < NUM_COMBOS; ++i) ASSERT_EQ(tokens[i], i == kk ? value_text : fill_text) << i;
  }
}

TEST(ComboLines, ValuesLandInTheirCombinationsSlots) {
  const std::vector<Card> cards{*parse_card("2c"), *parse_card("3d"), *parse_card("4h"), *parse_card("5s"),
                                *parse_card("6c")};
  const CardMask board = card_mask(cards);
  // A full range on a five-card board leaves C(47,2) = 1081 unblocked combinations, and the other
  // 245 share a board card.
  const HandList hands = build_hand_list(
      [] {
        Range r;
        r.fill(1.0);
        return r;
      }(),
      cards);
  ASSERT_EQ(hands.size(), 1081u);
  std::vector<double> values(hands.size());
  // Each value is its own combination index plus 0.5, so any token shows which slot it landed in.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(hands.combos[i]) + 0.5;
  const std::vector<std::string> tokens = split_blanks(expand_to_combos(hands.combos, values, NaN, NumberForm::Exact));
  ASSERT_EQ(tokens.size(), NUM_COMBOS);
  size_t filled = 0;
  for (size_t c = 0; c < NUM_COMBOS; ++c) {
    if (tokens[c] == "nan") {
      ++filled;
      EXPECT_NE(combo_mask(c) & board, 0u) << c;  // only combinations blocked by the board
      continue;
    }
    EXPECT_EQ(std::strtod(tokens[c].c_str(), nullptr), static_cast<double>(c) + 0.5) << c;
  }
  // The NaN fill appears only in the 245 blocked slots.
  EXPECT_EQ(filled, NUM_COMBOS - 1081);
  // An empty vector gives an empty string, and the values are joined by single blanks.
  EXPECT_EQ(format_values_fixed(std::vector<double>{}), "");
  EXPECT_EQ(format_values_exact(std::vector<double>{1, -2}), "1e0 -2e0");
}

}  // namespace
}  // namespace kv

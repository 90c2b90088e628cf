/*
 * Turns range text into weights, and weights plus a board into a hand list. parse_range_weights
 * checks, in order, that every token is a number, that the count is right and that each weight is
 * in bounds. build_hand_list filters the full combination table through collect_live_combos and
 * numbers the survivors in table order.
 */
#include "common/range.h"

#include "common/numtext.h"
#include "common/parse.h"
#include "common/text.h"

namespace kv {

std::expected<Range, std::string> parse_range_weights(std::string_view text) {
  const std::vector<std::string_view> tokens = split_ws(text);
  // Every token must be a number, whatever the count.
  std::vector<double> values;
  values.reserve(tokens.size());
  for (std::string_view tok : tokens) {
    auto v = parse_f64(tok);
    if (!v) return std::unexpected("bad float in range: " + v.error());
    values.push_back(*v);
  }
  if (values.size() != NUM_COMBOS) {
    return std::unexpected("expected " + fmt_u64(NUM_COMBOS) + " weights, got " + fmt_u64(values.size()));
  }
  Range range;
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) {
    const double w = values[i];
    // NaN and negative weights pass here and are dropped later by collect_live_combos.
    if (!range_weight_in_bounds(w)) {
      return std::unexpected("range weight " + std::string(tokens[i]) +
                             " is too large: weights must be finite and at most " + fmt_f64(MAX_RANGE_WEIGHT));
    }
    range[i] = w;
  }
  return range;
}

std::vector<LiveCombo> collect_live_combos(const ComboTable& table, const Range& range, CardMask dead) {
  std::vector<LiveCombo> live;
  live.reserve(table.size());
  for (const ComboEntry& e : table) {
    // Skipping such entries keeps range[e.index] in bounds.
    if (e.index >= NUM_COMBOS) continue;
    const double w = range[e.index];
    // Negated so that NaN is excluded as well as zero and negatives.
    if (!(w > 0.0)) continue;
    if ((dead & (card_bit(e.lo) | card_bit(e.hi))) != 0) continue;
    live.push_back(LiveCombo{e.index, e.lo, e.hi, w});
  }
  return live;
}

HandList build_hand_list(const Range& range, std::span<const Card> board) {
  const CardMask dead = card_mask(board);
  const ComboTable table = all_combos();
  const std::vector<LiveCombo> live = collect_live_combos(table, range, dead);
  HandList hl;
  hl.combos.reserve(live.size());
  hl.cards.reserve(live.size());
  hl.weights.reserve(live.size());
  for (std::size_t k = 0; k < live.size(); ++k) {
    // Example: live indices 3 and 7 give position[3]=0 and position[7]=1; every other entry stays
    // NO_HAND.
    hl.position[live[k].index] = k;
    hl.combos.push_back(live[k].index);
    hl.cards.push_back({live[k].lo, live[k].hi});
    hl.weights.push_back(live[k].weight);
  }
  return hl;
}

}  // namespace kv

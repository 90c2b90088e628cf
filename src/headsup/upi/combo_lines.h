// Per-combination lines: one number for each of the 1326 two-card combinations, in
// ComboIndex order, separated by single spaces. Every per-hand result of the query
// verbs reaches the client this way, so a client needs no knowledge of hand lists.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "common/cards.h"
#include "common/range.h"

namespace kv {

enum class NumberForm : uint8_t {
  Fixed,  // six decimals: 0.250000, -0.000000, nan, inf, -inf
  Exact,  // shortest scientific: 2.5e-1, 3e0, 0 (also for -0), nan, inf, -inf
};

// One value in either form.
std::string format_value_fixed(double v);
std::string format_value_exact(double v);

// The values in slot order, joined by single spaces.
std::string format_values_fixed(std::span<const double> values);
std::string format_values_exact(std::span<const double> values);
std::string format_values(std::span<const double> values, NumberForm form);

// The per-combination line of a per-hand vector: 1326 slots holding `fill`, value i
// written into the slot of combination combos[i], then formatted in `form`. The two
// spans must have the same length and every index must be below 1326.
std::string expand_to_combos(std::span<const ComboIndex> combos, std::span<const double> values, double fill,
                             NumberForm form);
// The same with the combinations of a hand list.
std::string expand_to_combos(const HandList& hands, std::span<const double> values, double fill, NumberForm form);

}  // namespace kv

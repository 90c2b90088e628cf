// Per-combination lines.
#include "headsup/upi/combo_lines.h"

#include <array>
#include <cmath>

#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

std::string format_value_fixed(double v) {
  // The shared fixed form writes NaN as "NaN"; these lines use "nan".
  if (std::isnan(v)) return "nan";
  // Values other than NaN, including inf, come from the shared form with six decimals.
  return fmt_fixed(v, 6);
}

std::string format_value_exact(double v) {
  // Zero of either sign is "0" here (the shared exact form keeps "-0").
  if (v == 0.0) return "0";
  return fmt_exact(v);
}

namespace {

template <class F>
std::string join_values(std::span<const double> values, std::size_t bytes_per_value, F&& format_one) {
  std::string out;
  // The reserve is only a capacity estimate per value; longer values still append correctly.
  out.reserve(values.size() * bytes_per_value);
  bool first = true;
  for (double v : values) {
    if (!first) out += ' ';
    first = false;
    out += format_one(v);
  }
  return out;
}

}  // namespace

std::string format_values_fixed(std::span<const double> values) { return join_values(values, 9, format_value_fixed); }

std::string format_values_exact(std::span<const double> values) { return join_values(values, 12, format_value_exact); }

std::string format_values(std::span<const double> values, NumberForm form) {
  return form == NumberForm::Fixed ? format_values_fixed(values) : format_values_exact(values);
}

std::string expand_to_combos(std::span<const ComboIndex> combos, std::span<const double> values, double fill,
                             NumberForm form) {
  if (combos.size() != values.size()) {
    // A length mismatch is a caller bug, reported as an internal error rather than returned to the
    // client.
    internal_error("expand_to_combos: " + fmt_u64(values.size()) + " values for " + fmt_u64(combos.size()) + " hands");
  }
  std::array<double, NUM_COMBOS> slots;
  // Slots of combinations not in the list keep `fill`: a list of 3 hands gives 1323 fill values.
  slots.fill(fill);
  for (std::size_t i = 0; i < combos.size(); ++i) {
    if (combos[i] >= NUM_COMBOS) internal_error("expand_to_combos: combination index " + fmt_u64(combos[i]));
    // If a combination appears twice, its later value wins.
    slots[combos[i]] = values[i];
  }
  return format_values(slots, form);
}

std::string expand_to_combos(const HandList& hands, std::span<const double> values, double fill, NumberForm form) {
  return expand_to_combos(hands.combos, values, fill, form);
}

}  // namespace kv

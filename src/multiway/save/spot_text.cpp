/*
 * Turns a spot and its settings into text. Numbers go through format_number, a thin wrapper over
 * fmt_f64, and the list helpers join them with single blanks. spot_spec_lines assembles the set_
 * command lines in a fixed order, using street_lines for street and per-seat sizes and
 * player_labels for folded seats. push_sanitized copies user text for display with control
 * characters replaced, counting characters rather than bytes.
 */
#include "multiway/save/spot_text.h"

#include "common/numtext.h"

namespace kv::mw {

namespace {

// Each value is preceded by a blank, so the caller's key needs no trailing blank. An empty list
// adds nothing, leaving for example "bet" followed directly by " raise".
void append_list(std::string& out, std::span<const double> values) {
  for (double v : values) {
    out.push_back(' ');
    out += format_number(v);
  }
}

}  // namespace

std::string format_number(double v) { return fmt_f64(v); }

std::string format_numbers(std::span<const double> values) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out.push_back(' ');
    out += format_number(v);
  }
  return out;
}

std::string card_list_text(std::span<const Card> cards) {
  std::string out;
  for (Card c : cards) out += format_card(c);
  return out;
}

std::string buckets_text(const BucketSettings& b) {
  std::string out;
  if (b.turn_mode != 0) out = "turn k" + fmt_u64(b.turn_k);
  // A river_k of 0 means strength grouping. With turn k 8 and river k 0, the text is "turn k8
  // river strength".
  if (b.river_mode != 0) {
    if (!out.empty()) out.push_back(' ');
    out += b.river_k == 0 ? std::string("river strength") : "river k" + fmt_u64(b.river_k);
  }
  return out.empty() ? std::string("exact") : out;
}

std::string count_text(std::optional<uint64_t> count) { return count ? fmt_u64(*count) : std::string("all"); }

std::string sampling_text(std::optional<uint64_t> turn, std::optional<uint64_t> river, uint64_t seed) {
  if (!turn && !river) return "off";
  return "turn " + count_text(turn) + " river " + count_text(river) + " seed " + fmt_u64(seed);
}

void push_sanitized(std::string_view text, std::size_t n, std::string& out) {
  // Characters, not bytes: a multi-byte UTF-8 sequence counts once.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // The length comes from the lead byte alone: 0xF0 and up gives 4, 0xE0 and up gives 3, 0xC0
    // and up gives 2. Any other byte counts as a one-byte character.
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    // A sequence cut off by the end of the text is shortened to the bytes that are left, so the
    // substring never reads past the end.
    if (i + len > text.size()) len = text.size() - i;
    if (len == 1) {
      // Single bytes below 32 and the byte 127 become '?'. Example: "a\tb" with n = 2 appends
      // "a?".
      out.push_back(b < 32 || b == 127 ? '?' : static_cast<char>(b));
    } else if (len == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('?');  // U+0080..U+009F
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    ++count;
  }
}

std::vector<std::string> player_labels(uint8_t mask, uint64_t players) {
  std::vector<std::string> out;
  // Only the first eight players can be named, since the mask has eight bits. With mask 0b101 and
  // 3 players, the result is P0 and P2.
  for (uint64_t k = 0; k < players && k < 8; ++k)
    if (mask & (1u << k)) out.push_back("P" + fmt_u64(k));
  return out;
}

std::vector<std::string> street_lines(const Spot& spot) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < spot.streets.size(); ++i) {
    const StreetSettings& st = spot.streets[i];
    std::string line = "set_street " + fmt_u64(i) + " bet";
    append_list(line, st.bet);
    line += " raise";
    append_list(line, st.raise);
    line += " cap " + fmt_u64(st.cap) + " allin " + (st.allin ? "1" : "0");
    // allin_below is printed only for streets that the optional list covers and that hold a value.
    if (i < spot.allin_below.size() && spot.allin_below[i])
      line += " allin_below " + format_number(*spot.allin_below[i]);
    out.push_back(std::move(line));
    // Streets beyond the end of seat_sizes get no seat lines, and seats without their own sizes
    // are skipped.
    if (i >= spot.seat_sizes.size()) continue;
    const auto& seats = spot.seat_sizes[i];
    for (std::size_t k = 0; k < seats.size(); ++k) {
      if (!seats[k]) continue;
      std::string seat = "set_street " + fmt_u64(i) + " P" + fmt_u64(k);
      // An absent list writes nothing, while a present empty list writes its key and "none".
      // Example: an empty bet list and a raise list {0.5} give "set_street 1 P2 bet none raise
      // 0.5".
      auto add = [&](const char* key, const std::optional<std::vector<double>>& list) {
        if (!list) return;
        seat += ' ';
        seat += key;
        if (list->empty()) seat += " none";
        append_list(seat, *list);
      };
      add("bet", seats[k]->bet);
      add("raise", seats[k]->raise);
      out.push_back(std::move(seat));
    }
  }
  return out;
}

std::vector<std::string> spot_spec_lines(const Spot& spot, std::span<const Range> ranges, const BucketSettings& b,
                                         bool acc16) {
  std::vector<std::string> out;
  out.push_back("set_players " + fmt_u64(spot.players));
  out.push_back("set_pot " + format_number(spot.pot));
  out.push_back("set_stacks " + format_numbers(spot.stacks));
  out.push_back("set_board " + card_list_text(spot.board));
  for (std::size_t k = 0; k < ranges.size(); ++k)
    out.push_back("set_range P" + fmt_u64(k) + " " + format_numbers(ranges[k]));
  // set_folded is written only when some player's bit is set.
  if (spot.folded != 0) {
    std::string line = "set_folded";
    for (const std::string& label : player_labels(spot.folded, spot.players)) line += " " + label;
    out.push_back(std::move(line));
  }
  for (std::string& line : street_lines(spot)) out.push_back(std::move(line));
  out.push_back("set_bb " + format_number(spot.bb));
  // "set_buckets exact" always comes first. After it comes one more line for turn and one for
  // river, each only when that street is not exact.
  out.push_back("set_buckets exact");
  if (b.turn_mode != 0) out.push_back("set_buckets turn k" + fmt_u64(b.turn_k));
  if (b.river_mode != 0)
    out.push_back(b.river_k == 0 ? std::string("set_buckets river strength")
                                 : "set_buckets river k" + fmt_u64(b.river_k));
  out.push_back(acc16 ? "set_accumulators 16" : "set_accumulators f32");
  return out;
}

}  // namespace kv::mw

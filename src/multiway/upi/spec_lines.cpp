#include "multiway/upi/spec_lines.h"

#include "common/numtext.h"
#include "common/text.h"
#include "multiway/spec_identity.h"
#include "multiway/upi/dispatch.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {

namespace {

// The verbs a save's spec may hold.
constexpr std::string_view SPEC_VERBS[] = {"set_players", "set_pot",       "set_stacks",      "set_board",
                                           "set_range",   "set_folded",    "set_bb",          "set_street",
                                           "set_buckets", "set_positions", "set_accumulators"};

void append_list(std::string& out, std::span<const double> values) {
  for (double v : values) {
    out.push_back(' ');
    out += format_number(v);
  }
}

// The first n characters (not bytes) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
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

std::vector<std::string> street_lines(const Spot& spot) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < spot.streets.size(); ++i) {
    const StreetSettings& st = spot.streets[i];
    std::string line = "set_street " + fmt_u64(i) + " bet";
    append_list(line, st.bet);
    line += " raise";
    append_list(line, st.raise);
    line += " cap " + fmt_u64(st.cap) + " allin " + (st.allin ? "1" : "0");
    if (i < spot.allin_below.size() && spot.allin_below[i])
      line += " allin_below " + format_number(*spot.allin_below[i]);
    out.push_back(std::move(line));
    if (i >= spot.seat_sizes.size()) continue;
    const auto& seats = spot.seat_sizes[i];
    for (std::size_t k = 0; k < seats.size(); ++k) {
      if (!seats[k]) continue;
      std::string seat = "set_street " + fmt_u64(i) + " P" + fmt_u64(k);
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

std::expected<std::vector<std::string>, std::string> spec_lines(const ThreeWaySession& session) {
  auto assembled = session_spot(session);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  const Spot& spot = assembled->spot;
  std::vector<std::string> out;
  out.push_back("set_players " + fmt_u64(spot.players));
  out.push_back("set_pot " + format_number(spot.pot));
  out.push_back("set_stacks " + format_numbers(spot.stacks));
  out.push_back("set_board " + card_list_text(spot.board));
  for (std::size_t k = 0; k < assembled->ranges.size(); ++k)
    out.push_back("set_range P" + fmt_u64(k) + " " + format_numbers(assembled->ranges[k]));
  if (spot.folded != 0) {
    std::string line = "set_folded";
    for (const std::string& label : player_labels(spot.folded, spot.players)) line += " " + label;
    out.push_back(std::move(line));
  }
  for (std::string& line : street_lines(spot)) out.push_back(std::move(line));
  out.push_back("set_bb " + format_number(spot.bb));
  out.push_back("set_buckets exact");
  const BucketSettings& b = session.buckets;
  if (b.turn_mode != 0) out.push_back("set_buckets turn k" + fmt_u64(b.turn_k));
  if (b.river_mode != 0)
    out.push_back(b.river_k == 0 ? std::string("set_buckets river strength")
                                 : "set_buckets river k" + fmt_u64(b.river_k));
  out.push_back(session.acc16 ? "set_accumulators 16" : "set_accumulators f32");
  return out;
}

std::expected<void, std::string> commit_spec(ThreeWaySession& session) {
  auto spot = session_spot(session);
  if (!spot) return std::unexpected(std::move(spot.error()));
  const SpecIdentity id = spec_identity(spot->spot, spot->ranges, session.buckets, session.acc16);
  return commit_spec(session, id.spec_hash, id.suit_map);
}

std::expected<void, std::string> commit_spec(ThreeWaySession& session, std::string spec_hash,
                                             std::array<uint8_t, 4> suit_map) {
  auto lines = spec_lines(session);
  if (!lines) return std::unexpected(std::move(lines.error()));
  session.committed = CommittedSpec{std::move(*lines), std::move(spec_hash), suit_map, session.acc16};
  return {};
}

std::expected<void, std::string> replay_spec(ThreeWaySession& session, std::span<const std::string> header) {
  reset_spot_settings(session);
  for (const std::string& line : header) {
    if (line.size() <= 3 || !line.starts_with("set_")) continue;
    const std::size_t blank = line.find(' ');
    const std::string_view verb = std::string_view(line).substr(0, blank);
    const std::string_view rest =
        blank == std::string::npos ? std::string_view{} : trim_ws(std::string_view(line).substr(blank + 1));
    bool known = false;
    for (std::string_view v : SPEC_VERBS) known = known || v == verb;
    if (!known) return std::unexpected("the save's header has " + std::string(verb) + ", which is not a spec command");
    auto reply = dispatch_three_way_verb(session, verb, rest);
    if (!reply)
      return std::unexpected("the save's spec does not replay: " + std::string(first_chars(line, 60)) + ": " +
                             reply.error());
  }
  return {};
}

}  // namespace kv::mw

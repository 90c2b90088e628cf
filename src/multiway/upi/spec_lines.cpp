/*
 * Builds the spec lines that describe the session's spot, records them as the committed spec, and
 * reads them back from a save header. spec_lines and both commit_spec overloads depend on
 * session_spot, so a spot it refuses yields its error and leaves session.committed untouched. The
 * one-argument commit_spec computes the hash and suit map with spec_identity, then hands them to
 * the second overload, which builds the lines itself. replay_spec works the other way: it clears
 * the spot settings, then feeds each allowed header line to the verb dispatcher the protocol uses,
 * stopping at the first refusal.
 */
#include "multiway/upi/spec_lines.h"

#include "common/text.h"
#include "multiway/save/spec_identity.h"
#include "multiway/upi/dispatch.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"

namespace kv::mw {

namespace {

// The verbs a save's spec may hold.
constexpr std::string_view SPEC_VERBS[] = {"set_players", "set_pot",       "set_stacks",      "set_board",
                                           "set_range",   "set_folded",    "set_bb",          "set_street",
                                           "set_buckets", "set_positions", "set_accumulators"};

// The first n characters (not bytes) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each pass takes one lead byte, then any continuation bytes (top bits 10), so a two-byte "é"
  // counts as one character. A text shorter than n characters comes back whole.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> spec_lines(const ThreeWaySession& session) {
  auto assembled = session_spot(session);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  return spot_spec_lines(assembled->spot, assembled->ranges, session.buckets, session.acc16);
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
  // Nothing is assigned until spec_lines has succeeded. The lines and acc16 are both read from the
  // session as it is now.
  session.committed = CommittedSpec{std::move(*lines), std::move(spec_hash), suit_map, session.acc16};
  return {};
}

std::expected<void, std::string> replay_spec(ThreeWaySession& session, std::span<const std::string> header) {
  // Cleared first so that settings the header does not name do not carry over from the session's
  // earlier state. A refusal midway leaves the lines before it applied.
  reset_spot_settings(session);
  for (const std::string& line : header) {
    // Only lines beginning with set_ are replayed; any other header line is passed over.
    if (line.size() <= 3 || !line.starts_with("set_")) continue;
    const std::size_t blank = line.find(' ');
    const std::string_view verb = std::string_view(line).substr(0, blank);
    const std::string_view rest =
        blank == std::string::npos ? std::string_view{} : trim_ws(std::string_view(line).substr(blank + 1));
    bool known = false;
    // The prefix test alone would let, say, set_threads through. Checking against SPEC_VERBS
    // refuses it, so replaying a header changes only spot settings.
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

// Spec lines: the set_ command lines that describe a spot completely. They are
// printed from the session in one canonical order and form, written into save
// headers, and read back by replaying them through the verb table, so the printer
// and the setting verbs are inverse to each other.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cards.h"
#include "multiway/spot.h"
#include "multiway/upi/session.h"

namespace kv::mw {

// The shortest decimal that reads back as the same f64, positional, no ".0".
std::string format_number(double v);
// Number texts joined by single blanks.
std::string format_numbers(std::span<const double> values);
// Each card's two characters, no separators.
std::string card_list_text(std::span<const Card> cards);
// "turn k{}" and "river k{}" / "river strength" joined by a blank; "exact" when none.
std::string buckets_text(const BucketSettings& buckets);
// "all" when absent, else the count.
std::string count_text(std::optional<uint64_t> count);
// "off" when both counts are absent, else "turn {} river {} seed {}".
std::string sampling_text(std::optional<uint64_t> turn, std::optional<uint64_t> river, uint64_t seed);

// The set_street lines of a Spot: the street form of each street, then the seat form
// of each seat with its own sizes.
std::vector<std::string> street_lines(const Spot& spot);
// The spec lines of the session's settings, or session_spot's refusal.
std::expected<std::vector<std::string>, std::string> spec_lines(const ThreeWaySession& session);

// Records the session's CommittedSpec: its spec lines and the spec identity of its
// spot (spec_identity.h), with the accumulator storage. Refusals are session_spot's.
// Nothing is stored on failure.
std::expected<void, std::string> commit_spec(ThreeWaySession& session);
// The same with an identity the caller computed from the same settings.
std::expected<void, std::string> commit_spec(ThreeWaySession& session, std::string spec_hash,
                                             std::array<uint8_t, 4> suit_map);

// Resets the spot settings and replays the set_ lines of a save header through the
// verb table; other lines are skipped. Refusals: "the save's header has {verb}, which
// is not a spec command" and "the save's spec does not replay: {line:.60}: {error}".
std::expected<void, std::string> replay_spec(ThreeWaySession& session, std::span<const std::string> header);

}  // namespace kv::mw

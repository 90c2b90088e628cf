// Spec lines of the session: the set_ command lines that describe its spot
// completely (printed by spot_text.h), recorded when a tree is built or loaded, and
// read back from a save header by replaying them through the verb table.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "multiway/save/spot_text.h"
#include "multiway/upi/session.h"

namespace kv::mw {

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

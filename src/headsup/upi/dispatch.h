// The verb table of the heads-up line protocol.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "headsup/upi/verb.h"

namespace kv {

using VerbEntry = VerbTableEntry<HeadsUpSession>;

// The entry flag of the verbs that neither read the kept solve report nor change the
// solver: a report still waiting for its measurement stays waiting through them (go
// decides for itself). Every other verb, an unknown one too, settles it first.
inline constexpr uint32_t KEEPS_PENDING_REPORT = 1;

// Every verb of the protocol with its handler (56 entries).
std::span<const VerbEntry> verb_table();
// The handler of a verb, exact and case-sensitive; nullptr for an unknown verb.
VerbHandler find_verb(std::string_view verb);

// Runs a handler so that running out of memory never ends the program: a
// std::bad_alloc (or a std::length_error of a container asked to grow past its
// limit) becomes the error "{verb}: out of memory ({what}); {tree}", where {tree} is
// "the tree is unchanged" when the solver in the slot is the one the verb started
// with and its change counter and iteration count have not moved, "there is no tree"
// when the slot is empty, and otherwise "the tree was freed, since it may be half
// changed (build_tree again)" after the slot has been emptied.
Reply run_verb_guarded(HeadsUpSession& session, std::string_view verb, std::string_view args, VerbHandler handler);

// Runs the guards for partly loaded trees, then the verb's handler (run_verb_guarded).
// A verb that is not in the table answers "{} ok!" with the verb as typed and does
// nothing else.
Reply dispatch_verb(HeadsUpSession& session, std::string_view verb, std::string_view args);

}  // namespace kv

// The verb table of a line protocol: each verb name maps to one handler, with the
// flags its program attaches to it, and the answer to a verb that is not in it.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using Lines = std::vector<std::string>;
// Reply lines, or one error text; only the line handler writes "ERROR: {}".
using Reply = std::expected<Lines, std::string>;

// One verb of a program whose session type is Session. The handler is called with the
// session, the verb as typed and the argument text, trimmed, possibly empty.
template <class Session>
struct VerbTableEntry {
  using Handler = Reply (*)(Session& session, std::string_view verb, std::string_view args);
  std::string_view name;
  Handler handler;
  uint32_t flags = 0;  // the program's own per-verb marks
};

// What a verb that is not in the table answers: the heads-up form "{verb} ok!" (it
// does nothing else), or the three-way error "unknown command {verb}".
enum class UnknownVerb { AnswerOk, Refuse };
Reply unknown_verb_reply(UnknownVerb rule, std::string_view verb);

// The entry named exactly `verb` (byte for byte, no prefixes, no other letter case);
// nullptr when there is none.
template <class Session>
const VerbTableEntry<Session>* find_verb_entry(std::span<const VerbTableEntry<Session>> table, std::string_view verb) {
  for (const VerbTableEntry<Session>& e : table)
    if (e.name == verb) return &e;
  return nullptr;
}

// Runs the verb's handler, or answers as `unknown` says.
template <class Session>
Reply run_table_verb(std::span<const VerbTableEntry<Session>> table, UnknownVerb unknown, Session& session,
                     std::string_view verb, std::string_view args) {
  if (const VerbTableEntry<Session>* e = find_verb_entry(table, verb)) return e->handler(session, verb, args);
  return unknown_verb_reply(unknown, verb);
}

}  // namespace kv

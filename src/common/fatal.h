// The stop for a broken internal invariant.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

// What internal_error does: the heads-up program ends the process, the three-way
// program throws InternalError for its line handler to catch. A program chooses it
// once, through its line protocol (start_line_program in common/line_loop.h); the
// setter is otherwise only for unit tests that check the throwing form.
enum class InternalErrorMode { ExitProcess, Throw };
void set_internal_error_mode(InternalErrorMode mode);

struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ExitProcess: writes "internal error: <msg>" to standard error and ends the
// process with status 101 (std::_Exit). Throw: throws InternalError(msg).
[[noreturn]] void internal_error(std::string_view msg);

}  // namespace kv

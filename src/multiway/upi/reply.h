// What a verb of the three-way line protocol returns.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv::mw {

using Lines = std::vector<std::string>;
// Reply lines, or one error text; only the line handler adds "{} ok!" or "ERROR: ".
using Reply = std::expected<Lines, std::string>;

// The reply of a verb that succeeded with no lines of its own.
inline Reply ok() { return Lines{}; }
inline Reply fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kv::mw

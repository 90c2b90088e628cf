// The two grouping files of dump_aggregates.
//
// Class map ("classmap 1"): per dealt-cards key ("-" on the root's street, else the
// dealt cards' texts joined by "|", e.g. Kh|7c), a hand class for each of the 1326
// combinations (255: no class). Rows: "M <key> <1326 ids>"; "C ..." rows are skipped.
//
// Line map ("linemap 1"): per line name (r, r:c, r:c:b450), the line class of each
// action of the line's decision node. Rows: "K <name> <classes>".
//
// Both files are read whole as UTF-8; lines end at "\n" (a "\r" before it is dropped),
// rows split at Unicode White_Space, blank rows are skipped and a later row with the
// same key replaces an earlier one. The first failing line gives the error.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cards.h"

namespace kv {

// The hand class that belongs to no class.
inline constexpr uint8_t NO_HAND_CLASS = 255;
// The largest line class a line map may use. Sums are kept per line class and hand
// class, so one row naming a huge class would otherwise make the export allocate a
// table of that many classes times 256.
inline constexpr uint32_t MAX_LINE_CLASS = 65535;

using HandClasses = std::array<uint8_t, NUM_COMBOS>;

struct ClassMap {
  std::unordered_map<std::string, HandClasses> keys;
};

struct LineMap {
  std::unordered_map<std::string, std::vector<uint32_t>> lines;
  // 1 + the largest class named in any row (replaced rows included); 0 when none.
  uint64_t class_count = 0;
};

// Both readers fill the map given (empty at the call) or return the error.
// Errors, each prefixed "classmap: ": the system's description when the file cannot
// be read or is not UTF-8; "bad header None" / "bad header Some(\"...\")"; "M row
// without key"; a number's parse error; "key {} has {} ids, want 1326"; "unknown row {}".
std::expected<void, std::string> read_class_map(const std::string& path, ClassMap& map);

// The same with the prefix "linemap: ", "K row without a path", and "line class {}
// is above the largest allowed, 65535" for a class beyond MAX_LINE_CLASS.
std::expected<void, std::string> read_line_map(const std::string& path, LineMap& map);

}  // namespace kv

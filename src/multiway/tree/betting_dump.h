// The betting structure of a three-way spot as JSON lines, one per betting node.
// The full tree repeats one street's betting under every dealt card; the dump builds
// each distinct street line once, as a one-street tree, and links the lines: a
// terminal that ends a street names the line that continues from it ("next").
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "multiway/tree/spot.h"

namespace kv {

// Chip figures of the dump: rounded to six decimals, halves away from zero.
double round_chips(double x);

// The JSON lines (without line feeds), line 0's nodes first, or the refusal of
// validate_spot, or "street {s}: more than 1000000 nodes for one line".
std::expected<std::vector<std::string>, std::string> dump_betting_lines(const Spot& spot);

}  // namespace kv

// Helpers of the save tests and the save fuzzer: ranges as set_range text and lines
// run through the three-way line handler.
#pragma once
#include <string>
#include <vector>

#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"

namespace kv::mw::test {

// Weight 1 on every k-th combination (shifted by offset), 0 elsewhere.
inline std::string every(int k, int offset = 0) {
  std::string s;
  for (int i = 0; i < 1326; ++i) s += std::string(i ? " " : "") + ((i + offset) % k == 0 ? "1" : "0");
  return s;
}

// Every reply line of the lines, in order.
inline Lines run(ThreeWaySession& s, const std::vector<std::string>& lines) {
  Lines out;
  for (const std::string& l : lines) {
    Lines r = handle_three_way_line(s, l);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace kv::mw::test

// Running lines through the three-way line handler in the verb tests.
#pragma once
#include <string>
#include <vector>

#include "multiway/upi/loop.h"
#include "multiway/upi/session.h"

namespace kv::mw::test {

// Every line's framed reply, concatenated.
inline Lines run(ThreeWaySession& s, const std::vector<std::string>& lines) {
  Lines out;
  for (const std::string& l : lines) {
    Lines r = handle_three_way_line(s, l);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace kv::mw::test

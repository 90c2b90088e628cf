// Driving the heads-up line handler from a test: one line at a time, a line that must
// answer its ok line, a set_range line for a handful of hands, and a solve report's
// fields and the report without its time lines.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cards.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"

namespace kv {

inline Lines run(HeadsUpSession& s, const std::string& line) { return handle_line(s, line); }

inline void run_ok(HeadsUpSession& s, const std::string& line) {
  const Lines reply = run(s, line);
  ASSERT_EQ(reply.size(), 1u) << line;
  ASSERT_TRUE(reply[0].ends_with(" ok!")) << line << ": " << reply[0];
}

// Lines that must each answer their ok line.
inline void run_all(HeadsUpSession& s, std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) run_ok(s, line);
}

// "set_range <pos> ..." giving weight 1 to the listed combinations (such as "AhKd")
// only.
inline std::string range_line(const std::string& pos, const std::vector<std::string>& hands) {
  std::vector<int> weights(NUM_COMBOS, 0);
  for (const std::string& h : hands) weights[combo_index(*parse_card(h.substr(0, 2)), *parse_card(h.substr(2, 2)))] = 1;
  std::string out = "set_range " + pos;
  for (int w : weights) out += w != 0 ? " 1" : " 0";
  return out;
}

// The report line that starts with `prefix`, without the prefix; "" when missing.
inline std::string report_field(const Lines& report, const std::string& prefix) {
  for (const std::string& line : report)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return "";
}

// A solve report with its three time lines cut out (they are not reproducible).
inline Lines without_times(Lines report) {
  std::erase_if(report, [](const std::string& l) {
    return l.starts_with("running time: ") || l.starts_with("solve time: ") || l.starts_with("convergence checks: ");
  });
  return report;
}

}  // namespace kv

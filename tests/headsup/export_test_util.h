// Helpers of the export tests: driving a session through the line handler, ranges
// of a few hands, and reading and writing small text files.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/text.h"
#include "headsup/upi/loop.h"
#include "headsup/upi/session.h"
#include "headsup/upi_lines.h"

namespace kv {

// Every combination of the given rank pairs ("AK", "QQ") that holds no card twice.
inline std::vector<std::string> rank_hands(const std::vector<std::string>& pairs) {
  const std::string suits = "cdhs";
  std::vector<std::string> out;
  for (const std::string& p : pairs) {
    for (char s1 : suits) {
      for (char s2 : suits) {
        if (p[0] == p[1] && s1 >= s2) continue;
        out.push_back(std::string{p[0], s1, p[1], s2});
      }
    }
  }
  return out;
}

inline std::size_t combo_of(const std::string& hand) {
  return combo_index(*parse_card(hand.substr(0, 2)), *parse_card(hand.substr(2, 2)));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The river Kh Qd 7c 3s 2h, pot 10: OOP holds KcJc and AcAs, IP AhAd and 5d4d; OOP bets
// 10 or checks, IP bets 10 after a check, a bet is called or folded. Built, not solved:
// every strategy is uniform.
inline HeadsUpSession river_with_bets() {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qd 7c 3s 2h", "set_pot 10", "set_eff_stack 100", "add_line 0 0", "add_line 0 10 10",
              "add_line 10 10"});
  run_ok(s, range_line("OOP", {"KcJc", "AcAs"}));
  run_ok(s, range_line("IP", {"AhAd", "5d4d"}));
  run_ok(s, "build_tree");
  return s;
}

// The flop Kh Qd 7c, pot 10: OOP bets 20 (called or folded) or checks, then every
// street is checked down. OOP holds JsTs, IP 3d2c.
inline HeadsUpSession flop_bet_or_check_down() {
  HeadsUpSession s = new_session();
  run_all(s, {"set_board Kh Qd 7c", "set_pot 10", "set_eff_stack 100", "add_line 0 0 0 0 0 0",
              "add_line 20 20 20 20 20 20"});
  run_ok(s, range_line("OOP", {"JsTs"}));
  run_ok(s, range_line("IP", {"3d2c"}));
  run_ok(s, "build_tree");
  return s;
}

}  // namespace kv

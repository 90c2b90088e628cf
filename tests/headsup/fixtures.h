// Builders shared by the heads-up engine tests: cards and ranges from text, and a
// fully built tree or depth solver for a board and a list of lines.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/platform.h"
#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/settings.h"

namespace kv {

// The cards of a text such as "As 7h 2c" or "AhAd" (a test with a bad text fails
// with the parser's message).
inline std::vector<Card> board_of(std::string_view text) {
  auto cards = parse_board(text);
  if (!cards) throw std::runtime_error(cards.error());
  return std::move(*cards);
}

// About `count` random combinations off the board with weights in [0.2, 1].
inline Range random_range(std::mt19937_64& rng, std::span<const Card> board, std::size_t count) {
  Range r;
  r.fill(0.0);
  const CardMask dead = card_mask(board);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(NUM_COMBOS) - 1);
  std::uniform_real_distribution<double> weight(0.2, 1.0);
  std::size_t placed = 0;
  while (placed < count) {
    const auto idx = static_cast<ComboIndex>(pick(rng));
    if ((combo_mask(idx) & dead) != 0 || r[idx] > 0) continue;
    r[idx] = weight(rng);
    ++placed;
  }
  return r;
}

// Weight 1 on every combination.
inline Range full_range() {
  Range r;
  r.fill(1.0);
  return r;
}

// A range holding the given hands (weight 1) and nothing else.
inline Range range_of(std::initializer_list<const char*> hands) {
  Range r;
  r.fill(0.0);
  for (const char* h : hands) {
    const auto c = board_of(h);
    r[combo_index(c[0], c[1])] = 1.0;
  }
  return r;
}

// A range holding the given hands with the given weights and nothing else; `hands`
// is any list of (hand text, weight) pairs.
template <class Hands>
Range weighted_range_from(const Hands& hands) {
  Range r;
  r.fill(0.0);
  for (const auto& [h, w] : hands) {
    const auto c = board_of(h);
    r[combo_index(c[0], c[1])] = w;
  }
  return r;
}

inline Range weighted_range(std::initializer_list<std::pair<const char*, double>> hands) {
  return weighted_range_from(hands);
}

// How make_tree and make_solver build a spot besides its board and lines.
struct SpotOptions {
  bool iso = false;                                    // suit isomorphism
  bool rbp = false;                                    // regret-based pruning
  double pot = 100;                                    // starting pot
  double cap = 1000;                                   // all-in cap
  std::optional<uint64_t> truncate_at = std::nullopt;  // build the tree truncated at this node count
};

// A tree description betting every street of the board along the given lines.
inline LineTreeSpec spec_of(std::vector<Card> board, std::vector<Line> lines, double cap = 1000, double pot = 100) {
  LineTreeSpec s;
  s.streets = 6 - board.size();
  s.board = std::move(board);
  s.lines = std::move(lines);
  s.starting_pot = pot;
  s.all_in_cap = cap;
  return s;
}

// The full (or truncated) tree of spec_of.
inline LineTree make_tree(std::string_view board, std::vector<Line> lines, const SpotOptions& o = {}) {
  LineTreeSpec spec = spec_of(board_of(board), std::move(lines), o.cap, o.pot);
  auto tree = o.truncate_at ? build_tree_truncated(std::move(spec), *o.truncate_at) : build_tree_full(std::move(spec));
  if (!tree) throw std::runtime_error(tree.error());
  return std::move(*tree);
}

// What a build takes from the settings the program would read from the environment
// now (so tests vary the engine through the variables).
inline DepthSettings depth_settings_from_environment() {
  auto read = read_heads_up_settings(platform::environment_value);
  if (!read) throw std::runtime_error(read.error());
  DepthSettings d;
  d.engine = read->engine;
  d.schedule = read->schedule;
  d.timing = timing_setting(platform::environment_value);
  return d;
}

// The depth solver of make_tree's tree with both ranges narrowed to the board.
inline DepthSolver make_solver(std::string_view board, std::vector<Line> lines, const Range& oop, const Range& ip,
                               const SpotOptions& o = {}) {
  const auto b = board_of(board);
  auto s = build_depth_solver(make_tree(board, std::move(lines), o), build_hand_list(oop, b), build_hand_list(ip, b),
                              o.iso, o.rbp, depth_settings_from_environment());
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

}  // namespace kv

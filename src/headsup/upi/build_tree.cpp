// The build routine that the verb build_tree and the loaders share.
#include "headsup/upi/build_tree.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/range.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/tree/line_tree.h"

namespace kv {

namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Whether the variable holds exactly `value`.
bool env_equals(const char* name, std::string_view value) {
  const char* raw = std::getenv(name);
  return raw != nullptr && std::string_view(raw) == value;
}

// Writes "[timing] {label}: {seconds:.3}s" to standard error.
void write_timing(std::string_view label, double seconds) {
  std::string line = "[timing] ";
  line += label;
  line += ": ";
  line += fmt_fixed(seconds, 3);
  line += "s\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string join_totals(std::span<const int64_t> line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt_i64(line[i]);
  }
  return out;
}

}  // namespace

bool has_submin_option(std::string_view args) {
  for (std::string_view word : split_ws(args)) {
    if (word == "allow_submin_raise") return true;
  }
  return false;
}

std::optional<std::string> submin_raise_error(const HeadsUpSession& session) {
  const std::optional<SubminRaise> raise = find_submin_raise(session.lines, cap_chips(session.eff_stack));
  if (!raise) return std::nullopt;
  return "build_tree: illegal raise to " + fmt_i64(raise->amount) + " facing " + fmt_i64(raise->faced) +
         " (the min-raise is to " + fmt_i64(raise->minimum) + ") in line `" + join_totals(raise->line) + "`," +
         std::string(30, ' ') + "amount " + fmt_u64(raise->action_index + 1) +
         "; say `build_tree allow_submin_raise` to build a pre-rule tree as solved";
}

std::expected<void, std::string> build_tree(HeadsUpSession& session, std::optional<uint64_t> truncate_at) {
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  session.lazy_turns.reset();

  if (session.board.empty()) return fail("set_board first");
  if (session.board.size() >= 6) return fail("the board has " + fmt_u64(session.board.size()) + " cards; at most 5");
  if (session.lines.empty()) return fail("no lines: call add_line before build_tree");

  const bool timing = env_set("KESTRIVANE_TIMING");
  LineTreeSpec spec;
  spec.board = session.board;
  spec.lines = session.lines;
  spec.starting_pot = session.pot;
  spec.all_in_cap = session.eff_stack;
  spec.streets = 6 - session.board.size();
  double start = timing ? platform::monotonic_seconds() : 0.0;

  std::expected<LineTree, std::string> tree =
      truncate_at ? build_tree_truncated(std::move(spec), *truncate_at) : build_tree_full(std::move(spec));
  if (!tree) return fail(std::move(tree.error()));
  if (timing) write_timing("build: line tree", platform::monotonic_seconds() - start);

  if (timing) start = platform::monotonic_seconds();
  HandList oop = build_hand_list(range_or_uniform(session, 0), session.board);
  HandList ip = build_hand_list(range_or_uniform(session, 1), session.board);
  if (timing) write_timing("build: hand lists", platform::monotonic_seconds() - start);

  if (env_equals("KESTRIVANE_ENGINE", "street")) {
    if (session.isomorphism) return fail("the street engine does not support isomorphism");
    if (session.rake_on) return fail("the street engine does not support rake");
    return fail("the street engine is not available yet");
  }

  // A player without a live hand is refused before any solver state is made.
  if (std::optional<std::string> dead = check_live_hands(oop, ip)) return fail(std::move(*dead));
  const bool rbp = session.rbp || env_equals("KESTRIVANE_RBP", "1");
  std::expected<DepthSolver, std::string> solver =
      build_depth_solver(std::move(*tree), std::move(oop), std::move(ip), session.isomorphism, rbp);
  if (!solver) return fail(std::move(solver.error()));
  if (session.rake_on) {
    solver->rake_fraction = session.rake_fraction;
    // fmax gives 0 for a cap that is not a number.
    solver->rake_cap = std::fmax(session.rake_cap, 0.0);
  }
  auto held = std::make_shared<DepthSolver>(std::move(*solver));
  // The old tree goes only now, once the new one exists: a failed build keeps it.
  session.tree.set_depth(std::move(held));
  return {};
}

}  // namespace kv

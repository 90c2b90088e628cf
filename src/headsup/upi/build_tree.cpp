// The build routine that the verb build_tree and the loaders share.
#include "headsup/upi/build_tree.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/range.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_solver.h"
#include "headsup/tree/line_tree.h"

namespace kv {

namespace {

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

constexpr uint64_t MIB = uint64_t{1} << 20;

// Bytes the line tree takes per node (node arrays and the child link leading to it)
// and the solver's per-node state (10 bytes, 14 with pruning).
constexpr uint64_t TREE_BYTES_PER_NODE = 21;
constexpr uint64_t STATE_BYTES_PER_NODE = 10;
constexpr uint64_t PRUNE_BYTES_PER_NODE = 4;

uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t mul_saturating(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
std::string mib_text(uint64_t bytes) { return fmt_u64(bytes / MIB + (bytes % MIB != 0 ? 1 : 0)); }

// What the slot's solver holds now: it is released when a new tree replaces it.
uint64_t held_bytes(const TreeSlot& slot) {
  if (const StreetSolver* street = slot.street()) {
    return street_memory_estimate(street->tree, street->hands[0], street->hands[1]).total();
  }
  const DepthSolver* s = slot.depth();
  if (s == nullptr) return 0;
  return add_saturating(s->tree().memory_bytes() + s->per_node_state_bytes(), s->rows()->bytes_reserved());
}

}  // namespace

SpotMemory tree_memory_before_build(uint64_t nodes, bool rbp) {
  SpotMemory m;
  m.nodes = nodes;
  m.tree_bytes = mul_saturating(nodes, TREE_BYTES_PER_NODE + STATE_BYTES_PER_NODE + (rbp ? PRUNE_BYTES_PER_NODE : 0));
  return m;
}

SpotMemory solver_memory(const DepthSolver& solver) {
  SpotMemory m;
  m.nodes = solver.node_count();
  m.tree_bytes = solver.tree().memory_bytes() + solver.per_node_state_bytes();
  // Every decision node with a choice that is no isomorphism member gets a slot and
  // two rows of 16-bit codes, one code per action and hand of the acting player.
  const LineTree& tree = solver.tree();
  for (uint64_t n = 0; n < tree.node_count(); ++n) {
    if (!tree.is_decision(n) || tree.num_actions(n) < 2) continue;
    if (n < solver.iso_member().size() && solver.iso_member()[n] == 1) continue;
    const uint64_t codes = uint64_t{tree.num_actions(n)} * solver.hand_count(tree.player(n));
    m.row_bytes = add_saturating(m.row_bytes, codes * 4 + sizeof(RowSlot));
  }
  return m;
}

std::optional<std::string> memory_refusal(const SpotMemory& need, uint64_t available_bytes) {
  if (need.total() <= available_bytes) return std::nullopt;
  return "build_tree: the spot needs about " + mib_text(need.total()) + " MiB (" + fmt_u64(need.nodes) + " nodes, " +
         mib_text(need.row_bytes) + " MiB of them accumulator rows) but " + mib_text(available_bytes) +
         " MiB are available; use fewer betting lines or smaller ranges";
}

bool ranges_have_a_deal(const HandList& oop, const HandList& ip) {
  for (std::size_t i = 0; i < oop.size(); ++i) {
    const CardMask mine = oop.hand_mask(i);
    for (std::size_t j = 0; j < ip.size(); ++j)
      if ((ip.hand_mask(j) & mine) == 0) return true;
  }
  return false;
}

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

  // The settings a build reads afresh.
  const SettingLookup environment = platform::environment_value;
  const bool timing = timing_setting(environment);
  // The street engine always solves a whole tree: it has no unbuilt streets.
  const bool street = street_engine_setting(environment);
  if (street) truncate_at.reset();
  const bool rbp = session.rbp || rbp_setting(environment);
  // The memory the new tree may take: what the machine has free now plus what the
  // tree it replaces holds. Unknown on a platform that does not tell.
  const std::optional<uint64_t> free_now = platform::available_memory_bytes();
  const uint64_t available = free_now ? add_saturating(*free_now, held_bytes(session.tree)) : UINT64_MAX;
  // What the saves of this tree will record, whatever the session's settings become.
  TreeInputs inputs = current_tree_inputs(session);
  LineTreeSpec spec;
  spec.board = session.board;
  spec.lines = session.lines;
  spec.starting_pot = session.pot;
  spec.all_in_cap = session.eff_stack;
  spec.streets = 6 - session.board.size();
  double start = timing ? platform::monotonic_seconds() : 0.0;

  // A tree too large for the machine is refused from its node count before a byte of
  // it is allocated (the builder's own limits come first).
  if (available != UINT64_MAX && !truncate_at) {
    if (auto summary = validate_tree_spec(spec)) {
      if (auto refused = memory_refusal(tree_memory_before_build(summary->nodes, rbp), available))
        return fail(std::move(*refused));
    }
  }

  std::expected<LineTree, std::string> tree =
      truncate_at ? build_tree_truncated(std::move(spec), *truncate_at) : build_tree_full(std::move(spec));
  if (!tree) return fail(std::move(tree.error()));
  if (timing) write_timing("build: line tree", platform::monotonic_seconds() - start);

  if (timing) start = platform::monotonic_seconds();
  HandList oop = build_hand_list(range_or_uniform(session, 0), session.board);
  HandList ip = build_hand_list(range_or_uniform(session, 1), session.board);
  if (timing) write_timing("build: hand lists", platform::monotonic_seconds() - start);

  if (street) {
    if (session.isomorphism) return fail("the street engine does not support isomorphism");
    if (session.rake_on) return fail("the street engine does not support rake");
    if (std::optional<std::string> dead = check_live_hands(oop, ip)) return fail(std::move(*dead));
    // Every row is allocated at construction: refuse a spot that cannot fit first.
    const StreetMemory need = street_memory_estimate(*tree, oop, ip);
    const SpotMemory spot{tree->node_count(), add_saturating(need.tree_bytes, need.reach_bytes),
                          need.accumulator_bytes};
    if (auto refused = memory_refusal(spot, available)) return fail(std::move(*refused));
    auto held = std::make_shared<StreetSolver>(
        build_street_solver(std::move(*tree), std::move(oop), std::move(ip), session.board, default_schedule(session)));
    session.tree.set_street(std::move(held));
    return {};
  }

  // A player without a live hand is refused before any solver state is made.
  if (std::optional<std::string> dead = check_live_hands(oop, ip)) return fail(std::move(*dead));
  // Without a single deal every value of the solve would be 0 / 0.
  if (!ranges_have_a_deal(oop, ip)) return fail("the ranges have no deal in common (every combination shares a card)");
  DepthSettings settings;
  settings.engine = session.settings.engine;
  settings.schedule = default_schedule(session);
  settings.timing = timing;
  std::expected<DepthSolver, std::string> solver =
      build_depth_solver(std::move(*tree), std::move(oop), std::move(ip), session.isomorphism, rbp, settings);
  if (!solver) return fail(std::move(solver.error()));
  // The rows come at the first go, one node at a time: refuse now a spot whose rows
  // cannot fit, rather than let the solve grow until the machine kills it.
  if (auto refused = memory_refusal(solver_memory(*solver), available)) return fail(std::move(*refused));
  if (session.rake_on) set_rake(*solver, session.rake_fraction, session.rake_cap);
  auto held = std::make_shared<DepthSolver>(std::move(*solver));
  // The old tree goes only now, once the new one exists: a failed build keeps it.
  session.tree.set_depth(std::move(held));
  session.tree.set_inputs(std::make_shared<const TreeInputs>(std::move(inputs)));
  return {};
}

}  // namespace kv

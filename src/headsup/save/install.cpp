// Installing a loaded save, and transplanting one onto another board.
#include "headsup/save/install.h"

#include <algorithm>
#include <utility>

#include "common/numtext.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/solver_state.h"

namespace kv {

namespace {

// Values a node's strategy entry must hold: actions x hands of its player, 0 for an
// isomorphism member.
uint64_t expected_length(const DepthSolver& s, uint64_t n) {
  // An isomorphism member keeps no row of its own, so its entry must be empty. Otherwise the
  // length is actions x hands of the acting player; for example, 3 actions and 200 hands give 600
  // values.
  if (s.iso_member()[n] != 0) return 0;
  return uint64_t{s.tree().num_children(n)} * s.hand_count(s.tree().player(n));
}

std::string nodes_text(const DepthSolver& s) { return fmt_u64(s.node_count()); }

// A lazily built tree numbers its nodes differently from the full tree the file was
// written from: map every id of the file into this tree's numbering.
std::optional<std::string> map_lazy_ids(const DepthSolver& s, LoadedSave& save) {
  // Without a lazy build the file's ids already match this tree, and nullopt reports no problem.
  const LazyBuild* lazy = s.tree().lazy();
  if (lazy == nullptr) return std::nullopt;
  std::optional<std::string> missing;
  // Rewrites one id in place. After the first id the trunk lacks, later calls return at once, so
  // the message names the first missing node.
  auto map = [&](const char* section, uint32_t& id) {
    if (missing) return;
    if (auto t = lazy->full_to_trunk(id)) {
      id = *t;
    } else {
      missing = "save has " + std::string(section) + " for node " + fmt_u64(id) +
                ", which a lazy load of this tree did not build";
    }
  };
  // Every section that carries node ids goes through the same mapping, in this order. The order
  // decides which missing node gets reported.
  for (LoadedRow& r : save.strategies) map("a strategy", r.node);
  for (LoadedRow& r : save.regrets) map("regrets", r.node);
  for (uint32_t& id : save.locked) map("a lock", id);
  for (SavedBoundary& b : save.boundary) map("boundary values", b.node);
  for (OffTreeBr& r : save.off_tree) map("an off-tree best response", r.node);
  for (SavedBoundary& b : save.cut_values) map("cut values", b.node);
  return missing;
}

std::string locks_past_text(uint64_t id, const DepthSolver& s) {
  return "save locks node " + fmt_u64(id) + " but the rebuilt tree has " + nodes_text(s) +
         " nodes -- the setup in the file does not produce this tree";
}

std::string past_tree_text(uint64_t id, const DepthSolver& s) {
  return "save references node " + fmt_u64(id) + " but the rebuilt tree has " + nodes_text(s) +
         " nodes -- the setup in the file does not produce this tree";
}

// Saturating arithmetic: a sum or product that would pass UINT64_MAX stops at UINT64_MAX. A huge
// tree therefore gives a bound that only grows and never wraps to a small one. mul_sat with b == 0
// returns 0.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The board size at which a trimmed save's boundary lies.
uint64_t cut_board_size(const DepthSolver& s, uint32_t flags) {
  // A root of five cards, or a save flagged with no turns, keeps the boundary at the root's own
  // board size. Otherwise the cut lies at the turn: a flop root (3 cards) gives 4 without
  // FLAG_NO_TURNS and 3 with it.
  const uint64_t root = s.tree().board().size();
  return root > 4 || (flags & FLAG_NO_TURNS) != 0 ? root : 4;
}

}  // namespace

SaveBounds save_bounds(const DepthSolver& s, uint32_t flags) {
  SaveBounds b;
  const LazyBuild* lazy = s.tree().lazy();
  const uint64_t built = s.node_count();
  // File ids number the full tree, so for a lazy tree the count adds the unbuilt nodes to the
  // built ones.
  b.nodes = lazy == nullptr ? built : add_sat(built, lazy->unbuilt_nodes);
  const DepthSolver* solver = &s;
  // The lambda holds raw pointers to the solver and its lazy build, so the returned bounds are
  // only usable while s is alive.
  b.row = [solver, lazy, built](uint32_t id, uint64_t values, bool regrets) -> std::optional<std::string> {
    uint64_t n = id;
    if (lazy != nullptr) {
      auto t = lazy->full_to_trunk(id);
      if (!t)
        return "save has " + std::string(regrets ? "regrets" : "a strategy") + " for node " + fmt_u64(id) +
               ", which a lazy load of this tree did not build";
      n = *t;
    }
    // A mapped id past the built nodes is refused. Regrets get their own message so the caller's
    // text names the section.
    if (n >= built) {
      if (regrets) return "regrets section does not fit node " + fmt_u64(id) + " of the rebuilt tree";
      return past_tree_text(id, *solver);
    }
    const bool decision = solver->tree().is_decision(n);
    // Only an entry longer than the node takes is refused here; a shorter one passes, and
    // apply_loaded_save later demands the exact length. A non-decision has want 0, so any value at
    // all is refused.
    const uint64_t want = decision ? expected_length(*solver, n) : 0;
    if (values <= want) return std::nullopt;
    if (regrets) return "regrets section does not fit node " + fmt_u64(id) + " of the rebuilt tree";
    if (!decision) return "save has a strategy for node " + fmt_u64(id) + ", which is not a decision";
    return "node " + fmt_u64(id) + ": save has " + fmt_u64(values) + " strategy values, rebuilt tree wants " +
           fmt_u64(want);
  };
  // The most every section can take: an entry of full width for every decision, an
  // off-tree record of every hand for every action, a lock on every node, a boundary
  // record of f32 values for every cut node.
  uint64_t rows = 4;
  uint64_t off_tree = 4;
  for (uint64_t n = 0; n < built; ++n) {
    if (!s.tree().is_decision(n)) continue;
    // Each decision adds 8 bytes plus 4 per value. For example, 3 actions x 200 hands give 8 +
    // 2400 = 2408 bytes.
    rows = add_sat(rows, add_sat(8, mul_sat(expected_length(s, n), 4)));
    const uint64_t hands = s.hand_count(s.tree().player(n));
    // Each action adds 12 bytes plus 6 per hand. For example, 3 actions and 200 hands give 3 x
    // 1212 = 3636 bytes.
    off_tree = add_sat(off_tree, mul_sat(s.tree().num_children(n), 12 + 6 * hands));
  }
  // Regret entries have the same widths as strategy entries, so carrying both doubles the row
  // total.
  uint64_t total = (flags & FLAG_WITH_REGRETS) != 0 ? mul_sat(rows, 2) : rows;
  // Locks take 4 bytes plus 4 per node of b.nodes, which is the full-tree count for a lazy tree.
  total = add_sat(total, add_sat(4, mul_sat(b.nodes, 4)));
  if ((flags & (FLAG_BOUNDARY_EV | FLAG_BOUNDARY_PLAYER_SCALES)) != 0) {
    const uint64_t cut = cut_nodes(s.tree(), s.iso_member(), cut_board_size(s, flags)).size();
    // A cut record is 12 bytes plus 4 per hand of both players. For example, 100 and 120 hands
    // give 12 + 880 = 892 bytes.
    const uint64_t record = 12 + 4 * (uint64_t{s.hand_count(0)} + s.hand_count(1));
    total = add_sat(total, add_sat(12, mul_sat(cut, record)));
  }
  if ((flags & FLAG_OFF_TREE_BR) != 0) total = add_sat(total, off_tree);
  b.content_bytes = total;
  return b;
}

SaveBounds transplant_bounds(const DepthSolver& s, uint32_t flags) {
  SaveBounds b;
  // With any isomorphism member, or with a lazily built tree, the SaveBounds goes back as
  // default-constructed. No node count, row check or byte total is set here.
  if (std::any_of(s.iso_member().begin(), s.iso_member().end(), [](uint8_t m) { return m != 0; })) return b;
  if (s.tree().lazy() != nullptr) return b;
  const uint64_t nodes = s.node_count();
  b.nodes = nodes;
  const DepthSolver* solver = &s;
  b.row = [solver, nodes](uint32_t id, uint64_t values, bool regrets) -> std::optional<std::string> {
    if (id >= nodes) {
      if (regrets) return "regrets reference node " + fmt_u64(id) + " beyond the rebuilt tree";
      return "save references node " + fmt_u64(id) + " but the rebuilt tree has " + fmt_u64(nodes) + " nodes";
    }
    const uint64_t actions = solver->tree().is_decision(id) ? solver->tree().num_children(id) : 0;
    // Donor rows follow the donor's hand list, whose size is unknown here, so every hand of the
    // deck is allowed. For example, 2 actions permit up to 2 x NUM_COMBOS values.
    if (values <= actions * NUM_COMBOS) return std::nullopt;
    return "transplant: node " + fmt_u64(id) + " has " + fmt_u64(values) + " donor values, more than its " +
           fmt_u64(actions) + " actions x " + fmt_u64(NUM_COMBOS) + " hands";
  };
  uint64_t rows = 4;
  uint64_t off_tree = 4;
  for (uint64_t n = 0; n < nodes; ++n) {
    if (!s.tree().is_decision(n)) continue;
    rows = add_sat(rows, add_sat(8, mul_sat(s.tree().num_children(n), 4 * NUM_COMBOS)));
    off_tree = add_sat(off_tree, mul_sat(s.tree().num_children(n), 12 + 6 * NUM_COMBOS));
  }
  uint64_t total = (flags & FLAG_WITH_REGRETS) != 0 ? mul_sat(rows, 2) : rows;
  total = add_sat(total, add_sat(4, mul_sat(nodes, 4)));
  if ((flags & (FLAG_BOUNDARY_EV | FLAG_BOUNDARY_PLAYER_SCALES)) != 0)
    total = add_sat(total, add_sat(12, mul_sat(nodes, 12 + 8 * NUM_COMBOS)));
  if ((flags & FLAG_OFF_TREE_BR) != 0) total = add_sat(total, off_tree);
  b.content_bytes = total;
  return b;
}

std::optional<std::string> apply_loaded_save(DepthSolver& s, LoadedSave save) {
  // Ids are mapped first, so every check below works in this tree's numbering.
  if (auto err = map_lazy_ids(s, save)) return err;
  const uint32_t flags = save.header.flags;
  const uint64_t nodes = s.node_count();
  // For a trimmed save, all solved marks are cleared first. Only nodes that get a strategy entry
  // below are then marked solved.
  if (is_trimmed(flags)) mark_all_solved(s, false);

  // Per node, 1 once an entry has been seen; a second entry for the same node is refused as
  // damage.
  std::vector<uint8_t> has_entry(nodes, 0);
  for (const LoadedRow& e : save.strategies) {
    if (e.node >= nodes) return past_tree_text(e.node, s);
    if (!s.tree().is_decision(e.node))
      return "save has a strategy for node " + fmt_u64(e.node) + ", which is not a decision";
    const uint64_t want = expected_length(s, e.node);
    if (e.values.size() != want)
      return "node " + fmt_u64(e.node) + ": save has " + fmt_u64(e.values.size()) +
             " strategy values, rebuilt tree wants " + fmt_u64(want);
    if (has_entry[e.node] != 0)
      return "save has a second strategy for node " + fmt_u64(e.node) + " -- the file is damaged";
    has_entry[e.node] = 1;
    mark_solved(s, e.node);
  }
  // A full save holds the strategy of every decision its writer solved, and the
  // writer saves only a tree solved everywhere: a decision without one means a damaged
  // file, or a setup (the isomorphism flag) that does not rebuild the writer's tree.
  if (!is_trimmed(flags)) {
    // Decisions with fewer than two actions and isomorphism members may lack an entry; every other
    // decision of a full save must have one.
    for (uint64_t n = 0; n < nodes; ++n)
      if (s.tree().is_decision(n) && s.tree().num_children(n) >= 2 && s.iso_member()[n] == 0 && has_entry[n] == 0)
        return "save has no strategy for node " + fmt_u64(n) +
               ", a decision of the rebuilt tree -- the file is damaged, or its setup does not produce this tree";
  }
  // Regret entries must match the exact length of their node, like strategies.
  for (const LoadedRow& e : save.regrets) {
    if (e.node >= nodes || !s.tree().is_decision(e.node) || e.values.size() != expected_length(s, e.node))
      return "regrets section does not fit node " + fmt_u64(e.node) + " of the rebuilt tree";
  }

  // Node ids are recorded before empty entries are erased, so members also get their rows ensured
  // below.
  std::vector<uint32_t> strategy_nodes;
  strategy_nodes.reserve(save.strategies.size());
  for (const LoadedRow& e : save.strategies) strategy_nodes.push_back(e.node);
  // A member's entry holds no values and gives it no row.
  std::erase_if(save.strategies, [](const LoadedRow& e) { return e.values.empty(); });
  std::erase_if(save.regrets, [](const LoadedRow& e) { return e.values.empty(); });
  store_loaded_rows(s, std::move(save.strategies), std::move(save.regrets));
  // Runs for every node with a strategy entry, including the members whose empty entries were
  // dropped above.
  for (uint32_t n : strategy_nodes) ensure_node_rows(s, n);

  // Locks are applied after the rows are stored.
  for (uint32_t id : save.locked) {
    if (id >= nodes) return locks_past_text(id, s);
    if (auto locked = lock_node(s, id); !locked) return locked.error();
  }

  const bool boundary_flagged = (flags & (FLAG_BOUNDARY_EV | FLAG_BOUNDARY_PLAYER_SCALES)) != 0;
  // The block also runs for a trimmed, boundary-flagged save with no records, so the completeness
  // check below refuses it.
  if (!save.boundary.empty() || (boundary_flagged && is_trimmed(flags))) {
    const std::vector<uint64_t> cut = cut_nodes(s.tree(), s.iso_member(), cut_board_size(s, flags));
    // The writer records every cut node once.
    std::vector<uint8_t> seen(cut.size(), 0);
    for (const SavedBoundary& b : save.boundary) {
      // cut must be in ascending order for lower_bound and binary_search. A node outside cut is
      // not marked here and is refused just below.
      const auto at = std::lower_bound(cut.begin(), cut.end(), uint64_t{b.node});
      if (at != cut.end() && *at == b.node) {
        uint8_t& mark = seen[static_cast<std::size_t>(at - cut.begin())];
        if (mark != 0) return "save has boundary values for node " + fmt_u64(b.node) + " twice -- the file is damaged";
        mark = 1;
      }
      if (!std::binary_search(cut.begin(), cut.end(), uint64_t{b.node}))
        return "save has boundary values for node " + fmt_u64(b.node) + ", which is not a cut boundary of the" +
               std::string(18, ' ') + "rebuilt tree -- the setup in the file does not produce this tree";
      // Each record needs one value per hand of each player, out-of-position first.
      if (b.oop.size() != s.hand_count(0) || b.ip.size() != s.hand_count(1))
        return "node " + fmt_u64(b.node) + ": boundary values are " + fmt_u64(b.oop.size()) + " / " +
               fmt_u64(b.ip.size()) + " long, rebuilt tree wants " + fmt_u64(s.hand_count(0)) + " / " +
               fmt_u64(s.hand_count(1));
    }
    // Only a save whose flags promise boundary values must cover every cut node.
    if (boundary_flagged) {
      for (std::size_t i = 0; i < cut.size(); ++i)
        if (seen[i] == 0)
          return "save has no boundary values for cut node " + fmt_u64(cut[i]) +
                 " although its flags promise them -- the file is damaged";
    }
    // Storing starts only after every record has passed its checks, so a bad record leaves no
    // boundary values installed.
    for (SavedBoundary& b : save.boundary)
      store_boundary_values(s, b.node, BoundaryValues{{std::move(b.oop), std::move(b.ip)}});
  }

  if ((flags & FLAG_OFF_TREE_BR) != 0) {
    // Off-tree best responses are refused unless the save also declares boundary values.
    if ((flags & (FLAG_BOUNDARY_EV | FLAG_BOUNDARY_PLAYER_SCALES)) == 0)
      return std::string("the save declares off-tree best responses (FLAG_OFF_TREE_BR) without boundary values");
    for (const OffTreeBr& r : save.off_tree) {
      if (r.node >= nodes)
        return "save has off-tree best responses for node " + fmt_u64(r.node) + ", past the rebuilt tree";
      if (!s.tree().is_decision(r.node))
        return "save has off-tree best responses for node " + fmt_u64(r.node) + ", which is not a decision";
      if (r.action >= s.tree().num_children(r.node))
        return "node " + fmt_u64(r.node) + ": off-tree best responses for action " + fmt_u64(r.action) +
               ", which it does not have";
      const uint64_t hands = s.hand_count(s.tree().player(r.node));
      // Values come as (hand, value) pairs. Each hand index must fall below the acting player's
      // hand count.
      for (const auto& [hand, value] : r.values)
        if (hand >= hands)
          return "node " + fmt_u64(r.node) + ": an off-tree best response for hand " + fmt_u64(hand) + " of " +
                 fmt_u64(hands);
    }
    install_off_tree(s, std::move(save.off_tree));
  }

  // This check comes last, so when it refuses, the solver already holds everything installed
  // above.
  if (!save.cut_values.empty()) return std::string("this build cannot attach the cut values of a flop file");
  return std::nullopt;
}

std::array<HandList, 2> donor_hand_lists(const std::array<Range, 2>& ranges, std::span<const Card> board) {
  return {build_hand_list(ranges[0], board), build_hand_list(ranges[1], board)};
}

namespace {

// Marks a combination that the donor's hand list lacks.
constexpr uint64_t NO_DONOR_HAND = UINT64_MAX;

// Per player: for every combination its position in the donor hand list, or none.
using DonorTable = std::vector<uint64_t>;

// Moves a donor row of K actions x D donor hands into the target's action-major layout of K x H.
// Each target hand takes the donor value of the same combination, and hands the donor lacks stay
// 0. For example, with H = 3, D = 2 and R = 6 we get K = 2 and v of 4 values; a target hand 1
// whose combination is donor index 0 gets row[1] = v[0] and row[4] = v[2].
std::expected<std::vector<float>, std::string> transplant_row(const DepthSolver& s, uint64_t n,
                                                              const std::array<HandList, 2>& donor,
                                                              const std::array<DonorTable, 2>& tables,
                                                              std::span<const float> v, std::size_t R) {
  const uint8_t p = s.tree().player(n);
  const std::size_t H = s.hand_count(p);
  const std::size_t D = donor[p].size();
  // With no hands, K is 0 instead of a division by zero, and v must then be empty.
  const std::size_t K = H == 0 ? 0 : R / H;
  if (v.size() != K * D)
    return std::unexpected("transplant: node " + fmt_u64(n) + " has " + fmt_u64(v.size()) + " donor values, wanted " +
                           fmt_u64(K) + " actions x " + fmt_u64(D) +
                           " donor hands -- the file's setup does not produce this tree");
  std::vector<float> row(R, 0.0f);
  const HandList& hands = s.hands()[p];
  for (std::size_t h = 0; h < H; ++h) {
    const uint64_t j = tables[p][hands.combos[h]];
    if (j == NO_DONOR_HAND) continue;
    for (std::size_t a = 0; a < K; ++a) row[a * H + h] = v[a * D + j];
  }
  return row;
}

}  // namespace

std::optional<std::string> transplant(DepthSolver& s, const LoadedSave& donor, bool set_clock, uint64_t clock) {
  // Trimmed donors are refused before anything on the solver changes.
  if (is_trimmed(donor.header.flags)) return std::string(TRANSPLANT_NEEDS_FULL_SAVE);
  if (set_clock && clock > MAX_SAVED_ITERATIONS)
    return "transplant: clock of " + fmt_u64(clock) + " iterations; no solve runs more than " +
           fmt_u64(MAX_SAVED_ITERATIONS) + ", so the file is corrupt";
  const uint64_t nodes = s.node_count();
  // Rows of every node are ensured first, so the row sizes read below are the target's.
  for (uint64_t n = 0; n < nodes; ++n) ensure_node_rows(s, n);
  const std::array<HandList, 2> lists = donor_hand_lists(donor.ranges, donor.header.board);
  std::array<DonorTable, 2> tables;
  // Each player's table maps every combination to its donor index. Combinations the donor's list
  // lacks keep NO_DONOR_HAND.
  for (int p = 0; p < 2; ++p) {
    tables[p].assign(NUM_COMBOS, NO_DONOR_HAND);
    for (std::size_t j = 0; j < lists[p].size(); ++j) tables[p][lists[p].combos[j]] = j;
  }
  for (const LoadedRow& e : donor.strategies) {
    if (e.node >= nodes)
      return "save references node " + fmt_u64(e.node) + " but the rebuilt tree has " + fmt_u64(nodes) + " nodes";
    // An entry whose node has an empty row in the target is skipped, and its values are not
    // checked.
    const std::size_t R = strategy_row_f32(s, e.node).size();
    if (R == 0) continue;
    auto row = transplant_row(s, e.node, lists, tables, e.values, R);
    if (!row) return row.error();
    store_strategy_row(s, e.node, *row);
  }
  for (const LoadedRow& e : donor.regrets) {
    if (e.node >= nodes) return "regrets reference node " + fmt_u64(e.node) + " beyond the rebuilt tree";
    const std::size_t R = regret_row_f32(s, e.node).size();
    if (R == 0) continue;
    auto row = transplant_row(s, e.node, lists, tables, e.values, R);
    if (!row) return row.error();
    store_regret_row(s, e.node, *row);
  }
  // Locks follow the rows and refuse ids past the tree, as in a normal load.
  for (uint32_t id : donor.locked) {
    if (id >= nodes) return locks_past_text(id, s);
    if (auto locked = lock_node(s, id); !locked) return locked.error();
  }
  // The clock is set last, so it changes only after every row and lock has been accepted.
  if (set_clock) restore_clock(s, clock);
  return std::nullopt;
}

}  // namespace kv

// Installing version-5 contents on a rebuilt tree.
#include "headsup/save/v5_install.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/numtext.h"
#include "headsup/depth/locks.h"
#include "headsup/depth/solver_state.h"
#include "headsup/save/v5_cuts.h"

namespace kv {

namespace {

// The tree's own index of a full-tree node id: the id itself for a tree built whole,
// the trunk index for a lazily built one; nothing when the lazy build made no such node.
std::optional<uint32_t> own_node(const DepthSolver& s, uint32_t id) {
  // A null lazy pointer means the tree was built whole, so full-tree ids are already this tree's
  // indices and pass through unchanged.
  const LazyBuild* lazy = s.tree().lazy();
  if (lazy == nullptr) return id;
  return lazy->full_to_trunk(id);
}

// Rewrites `id` in place to this tree's numbering; `section` only names the kind of entry in the
// refusal text.
std::expected<void, std::string> translate(const DepthSolver& s, uint32_t& id, const char* section) {
  const std::optional<uint32_t> own = own_node(s, id);
  if (!own)
    return std::unexpected("save has " + std::string(section) + " for node " + fmt_u64(id) +
                           ", which a lazy load of this tree did not build");
  id = *own;
  return {};
}

// Strategy values a node takes: 0 for an isomorphism member, actions x hands otherwise.
uint64_t expected_strategy_length(const DepthSolver& s, uint64_t n) {
  // For example, a node with 3 children whose actor has 1000 hands takes 3 x 1000 = 3000 values,
  // while an isomorphism member takes none.
  if (s.iso_member()[n]) return 0;
  return uint64_t{s.tree().num_children(n)} * s.hands()[s.tree().player(n)].size();
}

// Every record's node is marked solved, including empty records of isomorphism members, but only
// records with weights become rows to store.
void store_strategies(DepthSolver& s, std::vector<StrategyRecord> records) {
  std::vector<uint32_t> nodes;
  std::vector<LoadedRow> rows;
  nodes.reserve(records.size());
  rows.reserve(records.size());
  for (StrategyRecord& r : records) {
    mark_solved(s, r.node);
    nodes.push_back(r.node);
    if (!r.weights.empty()) rows.push_back(LoadedRow{r.node, std::move(r.weights)});
  }
  store_loaded_rows(s, std::move(rows), {});
  // Runs only after the batch store, so each node gets its rows whether or not its record carried
  // weights.
  for (uint32_t n : nodes) ensure_node_rows(s, n);
}

}  // namespace

std::expected<void, std::string> install_v5_contents(DepthSolver& s, V5Contents c) {
  // All ids are translated first, so every range check below compares trunk indices against this
  // tree's node count. `c` is taken by value, so rewriting its ids leaves the caller's contents as
  // they were.
  if (s.tree().lazy() != nullptr) {
    for (StrategyRecord& r : c.strategies)
      if (auto t = translate(s, r.node, "a strategy"); !t) return t;
    for (uint32_t& id : c.locked)
      if (auto t = translate(s, id, "a lock"); !t) return t;
    for (OffTreeBr& r : c.off_tree)
      if (auto t = translate(s, r.node, "an off-tree best response"); !t) return t;
    for (CutRecord& r : c.cuts)
      if (auto t = translate(s, r.node, "cut values"); !t) return t;
  }
  // This and the three loops after it check every entry against the tree, and nothing is changed
  // until all of them pass.
  const uint64_t nodes = s.node_count();
  for (const StrategyRecord& r : c.strategies) {
    if (r.node >= nodes)
      return std::unexpected("save references node " + fmt_u64(r.node) + " but the rebuilt tree has " + fmt_u64(nodes) +
                             " nodes -- the setup in the file does not produce this tree");
    if (!s.tree().is_decision(r.node))
      return std::unexpected("save has a strategy for node " + fmt_u64(r.node) + ", which is not a decision");
    const uint64_t want = expected_strategy_length(s, r.node);
    if (r.weights.size() != want)
      return std::unexpected("node " + fmt_u64(r.node) + ": save has " + fmt_u64(r.weights.size()) +
                             " strategy values, rebuilt tree wants " + fmt_u64(want));
  }
  // Locks are checked only for range, since lock_node takes any node id below the count.
  for (uint32_t id : c.locked)
    if (id >= nodes)
      return std::unexpected("save locks node " + fmt_u64(id) + " but the rebuilt tree has " + fmt_u64(nodes) +
                             " nodes -- the setup in the file does not produce this tree");
  for (const OffTreeBr& r : c.off_tree) {
    if (r.node >= nodes)
      return std::unexpected("save has off-tree best responses for node " + fmt_u64(r.node) +
                             ", past the rebuilt tree");
    if (!s.tree().is_decision(r.node))
      return std::unexpected("save has off-tree best responses for node " + fmt_u64(r.node) +
                             ", which is not a decision");
    // `action` indexes a child of the node, so it must be below the node's child count.
    if (r.action >= s.tree().num_children(r.node))
      return std::unexpected("node " + fmt_u64(r.node) + ": off-tree best responses for action " + fmt_u64(r.action) +
                             ", which it does not have");
    const uint64_t hands = s.hands()[s.tree().player(r.node)].size();
    // Each stored value is keyed by a hand index of the node's actor, which must be below that
    // actor's hand count.
    for (const auto& [h, v] : r.values)
      if (h >= hands)
        return std::unexpected("node " + fmt_u64(r.node) + ": an off-tree best response for hand " + fmt_u64(h) +
                               " of " + fmt_u64(hands));
  }

  // A v5 file is a trim: exactly its strategy nodes are solved.
  mark_all_solved(s, false);
  store_strategies(s, std::move(c.strategies));
  // Locks go on after the strategies are stored, and the first lock that lock_node refuses ends
  // the install with its error.
  for (uint32_t id : c.locked)
    if (auto r = lock_node(s, id); !r) return r;
  install_off_tree(s, std::move(c.off_tree));
  // Cut values are attached last, and their result is the function's result.
  return attach_cut_values(s, std::move(c.cuts));
}

// Unlike install_v5_contents, this neither translates ids nor clears solved marks, so marks set by
// the flop block and by earlier turn blocks stay in place.
std::expected<void, std::string> apply_turn_block_strategies(DepthSolver& s, std::vector<StrategyRecord> records) {
  const uint64_t nodes = s.node_count();
  for (const StrategyRecord& r : records) {
    if (r.node >= nodes || !s.tree().is_decision(r.node))
      return std::unexpected("save has a strategy for node " + fmt_u64(r.node) +
                             ", which is not a decision of this tree");
    const uint64_t want = expected_strategy_length(s, r.node);
    if (r.weights.size() != want)
      return std::unexpected("node " + fmt_u64(r.node) + ": save has " + fmt_u64(r.weights.size()) +
                             " strategy values, rebuilt tree wants " + fmt_u64(want));
  }
  store_strategies(s, std::move(records));
  return {};
}

// Works from the state kept by open_v5_lazy: it bounds `index`, requires a turn block (kind 1),
// reads that block's stored bytes from the parts and gets the raw block from fetch_v5_block before
// decoding.
std::expected<uint32_t, std::string> load_turn_block(DepthSolver& s, const LazyTurnState& state, uint32_t index) {
  if (index >= state.entries.size()) return std::unexpected("no such block");
  const V5BlockEntry& e = state.entries[index];
  if (e.kind != 1) return std::unexpected("block " + fmt_u64(index) + " is not a turn block");
  // This can fail when the block's bytes are not yet present in any part of a partial download.
  auto stored = read_part_range(state.parts, e.offset, e.stored);
  if (!stored) return std::unexpected(stored.error().text);
  auto raw = fetch_v5_block(e, *stored);
  if (!raw) return std::unexpected(raw.error().text);
  std::vector<StrategyRecord> strategies;
  std::vector<CutRecord> cuts;
  // The block's own card is passed together with the flop and hand lists that the lazy open saved.
  if (auto r = decode_turn_block(*raw, e.card, state.flop, state.hands, strategies, cuts); !r)
    return std::unexpected(r.error().text);
  // Ids are translated only for a lazily built tree, and a refusal names the turn card and the
  // full-tree id.
  if (const LazyBuild* lazy = s.tree().lazy(); lazy != nullptr) {
    for (StrategyRecord& r : strategies) {
      const std::optional<uint32_t> own = lazy->full_to_trunk(r.node);
      if (!own)
        return std::unexpected("turn block " + fmt_u64(e.card) + ": node " + fmt_u64(r.node) + " is not in this tree");
      r.node = *own;
    }
    for (CutRecord& r : cuts) {
      const std::optional<uint32_t> own = lazy->full_to_trunk(r.node);
      if (!own)
        return std::unexpected("turn block " + fmt_u64(e.card) + ": cut " + fmt_u64(r.node) + " is not in this tree");
      r.node = *own;
    }
  }
  // The count is taken before `strategies` is moved away.
  const uint32_t count = static_cast<uint32_t>(strategies.size());
  // Strategies are installed before cuts, so if a strategy is refused, this block's cuts are never
  // attached.
  if (auto r = apply_turn_block_strategies(s, std::move(strategies)); !r) return std::unexpected(r.error());
  if (auto r = attach_cut_values(s, std::move(cuts)); !r) return std::unexpected(r.error());
  return count;
}

}  // namespace kv

// Putting a loaded save on the tree rebuilt from its setup, and carrying a save over
// to the same lines on another board.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "headsup/depth/depth_solver.h"
#include "headsup/save/save_reader.h"

namespace kv {

// Installs strategies, regrets, locks, boundary values and off-tree best responses on
// the solver, checking every node id against it. The save is consumed. Leaves the
// iteration count and the discount tables alone. On failure the solver holds what the
// steps before the failure installed: callers install into a solver no one else sees
// yet and drop it on failure.
std::optional<std::string> apply_loaded_save(DepthSolver& s, LoadedSave save);

// The refusal of a transplant whose donor is trimmed (a no_rivers or no_turns save, and
// every flop file): only a full save holds the rows of every node.
inline constexpr const char* TRANSPLANT_NEEDS_FULL_SAVE =
    "transplant needs a full save (dump_tree with_regrets), not a trimmed one";

// What the solver's tree can take from a save with these flags: its node count (that
// of the full tree for a lazily built one), each strategy and regret entry checked
// against the node's actions x hands, and the most bytes the contents can fill.
SaveBounds save_bounds(const DepthSolver& s, uint32_t flags);

// What a donor save for load_tree onto can hold, from the tree built with its lines on
// the target board: without isomorphism that tree has the donor's shape, so its node
// count bounds the donor's ids and every row holds at most actions x 1326 values.
// With isomorphism the shapes may differ and only the setup's own bounds apply.
SaveBounds transplant_bounds(const DepthSolver& s, uint32_t flags);

// Copies the donor's strategy sums, regrets and locks onto a solver built with the
// donor's lines on another board, every hand taking the row of the same two cards in
// the donor; with set_clock the DCFR clock becomes `clock`.
std::optional<std::string> transplant(DepthSolver& s, const LoadedSave& donor, bool set_clock, uint64_t clock);

// The donor's two hand lists: its ranges on its board.
std::array<HandList, 2> donor_hand_lists(const std::array<Range, 2>& ranges, std::span<const Card> board);

}  // namespace kv

// Guards for partly loaded trees: a flop file opened with lazily loaded turn blocks
// (a node path through a turn block not loaded yet is refused), and a tree built with
// subtrees left unbuilt (verbs that walk every street are refused; node paths build
// the subtrees they pass through).
#include "headsup/upi/guards.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/depth/growth.h"
#include "headsup/depth/rank_tables.h"
#include "headsup/save/v5_parts.h"
#include "headsup/upi/node_path.h"
#include "headsup/upi/path_arg.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool one_of(std::string_view verb, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), verb) != names.end();
}

// Node paths through a turn whose block is not loaded yet.
std::expected<void, std::string> turn_block_guard(const LazyTurns& lazy, std::string_view verb, std::string_view args) {
  if (one_of(verb, {"show_turn_block", "show_children", "show_node", "load_turn", "load_tree", "free_tree"})) return {};
  for (std::string_view token : split_ws(args)) {
    while (!token.empty() && token.front() == '"') token.remove_prefix(1);
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
    if (!token.starts_with("r:0")) continue;
    for (std::string_view piece : split_path_pieces(token)) {
      const std::optional<Card> card = parse_card(piece);
      if (!card) continue;
      const uint8_t block = lazy.state->card_table[*card];
      if (block != V5_NO_CARD && !lazy.loaded_blocks.contains(block)) {
        const std::string p(piece);
        return fail("turn block " + p + " not loaded (load_turn " + p + ")");
      }
      break;  // only the first card of a token is examined
    }
  }
  return {};
}

bool names_v5_dump(std::string_view args) {
  auto path = split_path_argument(args);
  if (!path) return false;
  const std::vector<std::string_view> words = split_ws(path->rest);
  return std::find(words.begin(), words.end(), "v5") != words.end();
}

// Verbs that walk every street are refused; node paths build what they pass through.
std::expected<void, std::string> unbuilt_subtree_guard(DepthSolver& s, std::string_view verb, std::string_view args) {
  const bool walks_everything =
      one_of(verb, {"go", "calc_br", "dump_lines", "calc_results", "visits_report", "set_checkpoint", "dump_aggregates",
                    "set_isomorphism", "sparsity_report"}) ||
      (verb == "dump_tree" && !names_v5_dump(args));
  if (walks_everything)
    return fail(std::string(verb) +
                " is not available on a lazily loaded tree (KESTRIVANE_LAZY_RIVERS): its unbuilt streets have no state "
                "to walk -- reload without the flag");
  if (verb == "load_tree" && args.find(" onto ") != std::string_view::npos)
    return fail("transplant is not available while a lazily loaded tree is present");
  if (verb == "calc_equity") ensure_all_runout_tables(s);
  for (std::string_view token : split_ws(args)) {
    if (!token.starts_with("r:0")) continue;
    const std::vector<std::string_view> pieces = split_path_pieces(token);
    if (pieces.size() < 2 || pieces[0] != "r" || pieces[1] != "0") continue;
    uint64_t node = s.tree().root();
    for (std::size_t i = 2; i < pieces.size(); ++i) {
      if (s.tree().is_unbuilt(node))
        if (auto built = build_unbuilt_subtree(s, node); !built) return fail(built.error());
      const std::optional<uint64_t> next = match_path_step(s.tree(), node, pieces[i]);
      if (!next) break;
      node = *next;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run_tree_guards(HeadsUpSession& session, std::string_view verb,
                                                 std::string_view args) {
  if (session.lazy_turns)
    if (auto r = turn_block_guard(*session.lazy_turns, verb, args); !r) return r;
  if (DepthSolver* s = session.tree.depth(); s != nullptr && s->tree().lazy() != nullptr)
    if (auto r = unbuilt_subtree_guard(*s, verb, args); !r) return r;
  return {};
}

}  // namespace kv

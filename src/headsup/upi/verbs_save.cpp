// Saving and loading trees, lazily loaded turn blocks. Each handler already makes the
// checks it can make without the save format, in the order its finished form makes
// them; what needs the save format answers "<verb> is not available yet".
#include "headsup/upi/verbs_save.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/upi/path_arg.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// dump_tree <path> [<option>...]: writes the depth-engine tree to a save file.
KV_VERB(verb_dump_tree) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::vector<std::string_view> words = split_ws(path->rest);
  const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("v5") && !has("no_rivers")) return fail("dump_tree v5 writes a no_rivers trim: say no_rivers");
  if (session.tree.holds_street()) return fail("dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)");
  if (session.tree.empty()) return fail("no tree to dump: call build_tree first");
  return verb_not_available(verb);
}

// load_tree <path> [onto <board> [keep_clock | clock <n>] | lazy_turns]: loads a save.
KV_VERB(verb_load_tree) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::string_view rest = path->rest;
  if (rest.starts_with("onto")) {
    const std::vector<std::string_view> words = split_ws(rest.substr(4));
    if (words.empty()) return fail("load_tree onto: missing board");
    if (words.size() == 2 && words[1] != "keep_clock")
      return fail("load_tree onto: unknown option '" + std::string(words[1]) + "'");
    if (words.size() >= 3) {
      if (words[1] != "clock") return fail("load_tree onto: unknown option '" + std::string(words[1]) + "'");
      if (!parse_u32(words[2])) return fail("load_tree onto: bad clock '" + std::string(words[2]) + "'");
    }
    return verb_not_available(verb);
  }
  if (rest == "lazy_turns") return verb_not_available(verb);
  if (!rest.empty()) return fail("load_tree: unknown option '" + std::string(rest) + "'");
  return verb_not_available(verb);
}

// load_turn <card> [<path>]: loads one turn block of a lazily opened flop file.
KV_VERB(verb_load_turn) {
  std::string_view card_text = args;
  const FirstSplit split = split_first_ws(args);
  if (split.has_rest) {
    card_text = split.head;
    if (auto path = split_path_argument(split.rest); !path) return fail(path.error());
  }
  if (!parse_card(card_text)) return fail("load_turn: '" + std::string(card_text) + "' is not a card");
  if (!session.lazy_turns)
    return fail("load_turn: no v5 tree loaded with lazy_turns (load_tree \"<path>\" lazy_turns)");
  return verb_not_available(verb);
}

// show_turn_block <card>: where a turn block lies in the flop file and whether it is loaded.
KV_VERB(verb_show_turn_block) {
  if (!parse_card(args)) return fail("show_turn_block: '" + std::string(args) + "' is not a card");
  if (!session.lazy_turns) return fail("show_turn_block: no v5 tree loaded with lazy_turns");
  return verb_not_available(verb);
}

}  // namespace kv

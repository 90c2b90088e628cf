// Handlers whose work lands with later modules (solving, building, saves, tree
// editing, queries, text exports). Each already makes the checks it can make without
// a tree, in the order its finished form makes them, and then answers as its finished
// form does when the slot holds no tree (the session cannot hold one yet); anything
// that would need the missing work answers "<verb> is not available yet".
//
// Wiring a group: define its handlers (same names, declared in the group's header)
// in a file of its own and delete their bodies here; the verb table stays as it is.
#include <algorithm>
#include <cstdlib>

#include "common/cards.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/upi/path_arg.h"
#include "headsup/upi/verbs_dump.h"
#include "headsup/upi/verbs_input.h"
#include "headsup/upi/verbs_query.h"
#include "headsup/upi/verbs_save.h"
#include "headsup/upi/verbs_solve.h"
#include "headsup/upi/verbs_tree_edit.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> not_available(std::string_view verb) {
  return fail(std::string(verb) + " is not available yet");
}

// The reply of a verb that needs a node of the tree: "no tree" for an empty slot.
Reply needs_tree(const HeadsUpSession& session, std::string_view verb) {
  if (session.tree.empty()) return fail("no tree");
  return not_available(verb);
}

}  // namespace

// dump_tree <path> [<option>...]: writes the depth-engine tree to a save file.
KV_VERB(verb_dump_tree) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::vector<std::string_view> words = split_ws(path->rest);
  const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("v5") && !has("no_rivers")) return fail("dump_tree v5 writes a no_rivers trim: say no_rivers");
  if (session.tree.empty()) return fail("no tree to dump: call build_tree first");
  return not_available(verb);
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
    return not_available(verb);
  }
  if (rest == "lazy_turns") return not_available(verb);
  if (!rest.empty()) return fail("load_tree: unknown option '" + std::string(rest) + "'");
  return not_available(verb);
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
  if (!session.lazy_turns) return fail("load_turn: no v5 tree loaded with lazy_turns (load_tree \"<path>\" lazy_turns)");
  return not_available(verb);
}

// show_turn_block <card>: where a turn block lies in the flop file and whether it is loaded.
KV_VERB(verb_show_turn_block) {
  if (!parse_card(args)) return fail("show_turn_block: '" + std::string(args) + "' is not a card");
  if (!session.lazy_turns) return fail("show_turn_block: no v5 tree loaded with lazy_turns");
  return not_available(verb);
}

// set_strategy <node> pure <action> | <node> <values>: locks a node's strategy.
KV_VERB(verb_set_strategy) {
  const std::vector<std::string_view> tokens = split_ws(args);
  if (tokens.empty()) return fail("set_strategy <node> pure <action>");
  const bool pure_form = tokens.size() >= 3 && tokens[1] == "pure";
  const bool values_form = tokens.size() >= 2 && parse_f32(tokens[1]).has_value();
  if (!pure_form && !values_form) return fail("set_strategy <node> pure <action> | <n_actions x 1326 values>");
  return needs_tree(session, verb);
}

// lock_node <node>: locks a node at its current average strategy.
KV_VERB(verb_lock_node) {
  return needs_tree(session, verb);
}

// unlock_node <node>: releases a locked node.
KV_VERB(verb_unlock_node) {
  return needs_tree(session, verb);
}

// disable_action <node> <action_index>: switches one action of a node off.
KV_VERB(verb_disable_action) {
  if (!split_first_ws(args).has_rest) return fail("disable_action <node> <action_index>");
  return needs_tree(session, verb);
}

// enable_actions <node>: switches every disabled action of a node on again.
KV_VERB(verb_enable_actions) {
  return needs_tree(session, verb);
}

// set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>: stores values at a cut.
KV_VERB(verb_set_boundary_ev) {
  if (split_ws(args).empty()) return fail("set_boundary_ev <node> <1326 OOP EVs> <1326 IP EVs>");
  return needs_tree(session, verb);
}

// resolve_subtree <node> <steps>: re-solves the subtree below a node.
KV_VERB(verb_resolve_subtree) {
  if (!split_first_ws(args).has_rest) return fail("resolve_subtree <node> <steps>");
  return needs_tree(session, verb);
}

// dump_lines <path> [<depth>]: writes one row per distinct betting line.
KV_VERB(verb_dump_lines) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  if (!path->rest.empty()) {
    if (auto depth = parse_u32(path->rest); !depth) return fail("dump_lines depth: " + depth.error());
  }
  return needs_tree(session, verb);
}

// dump_aggregates <path> [<depth>] ["<class map>" [<line map>]]: per-line aggregates.
KV_VERB(verb_dump_aggregates) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::string_view rest = path->rest;
  std::string_view depth_text = rest;
  if (const std::size_t quote = rest.find('"'); quote != std::string_view::npos) {
    depth_text = trim_ws(rest.substr(0, quote));
    auto class_map = split_path_argument(rest.substr(quote));
    if (!class_map) return fail(class_map.error());
    if (!class_map->rest.empty()) {
      if (auto line_map = split_path_argument(class_map->rest); !line_map) return fail(line_map.error());
    }
  }
  if (!depth_text.empty()) {
    if (auto depth = parse_u32(depth_text); !depth) return fail("dump_aggregates depth: " + depth.error());
  }
  return needs_tree(session, verb);
}

}  // namespace kv

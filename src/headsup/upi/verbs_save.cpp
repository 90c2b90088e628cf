// Saving and loading trees. Each handler already makes the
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
#include "headsup/upi/verbs_v5.h"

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
  if (has("v5")) {
    if (auto r = write_v5_tree_file(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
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
  if (rest == "lazy_turns") {
    if (auto r = load_tree_lazy_turns(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
  if (!rest.empty()) return fail("load_tree: unknown option '" + std::string(rest) + "'");
  if (is_v5_file(std::string(path->path))) {
    if (auto r = load_v5_tree_file(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
  return verb_not_available(verb);
}

}  // namespace kv

// The text exports of the tree's lines and aggregates. Both check their arguments
// and the slot; the export itself answers "<verb> is not available yet".
#include "headsup/upi/verbs_dump.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/parse.h"
#include "common/text.h"
#include "headsup/upi/path_arg.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// dump_lines <path> [<depth>]: writes one row per distinct betting line.
KV_VERB(verb_dump_lines) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  if (!path->rest.empty()) {
    if (auto depth = parse_u32(path->rest); !depth) return fail("dump_lines depth: " + depth.error());
  }
  return verb_needs_tree(session, verb);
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
  return verb_needs_tree(session, verb);
}

}  // namespace kv

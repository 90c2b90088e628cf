// The text exports of the tree's lines and aggregates. Both check their arguments,
// the slot and (for dump_aggregates) the map files before the output file is touched,
// and write it through "<path>.part", so a refusal or a failed export leaves any
// previous file at the path as it was.
#include "headsup/upi/verbs_dump.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/text.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/upi/aggregates.h"
#include "headsup/upi/class_maps.h"
#include "headsup/upi/line_ids.h"
#include "headsup/upi/path_arg.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The depth engine's solver, or "no tree" / "this verb needs the depth engine".
std::expected<const DepthSolver*, std::string> export_solver(const HeadsUpSession& session) {
  if (session.tree.empty()) return fail("no tree");
  const DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail("this verb needs the depth engine");
  return s;
}

// An empty text is no limit; otherwise the whole text is one unsigned 32-bit number.
std::expected<std::optional<uint32_t>, std::string> parse_depth_limit(std::string_view verb, std::string_view text) {
  if (text.empty()) return std::optional<uint32_t>{};
  auto depth = parse_u32(text);
  if (!depth) return fail(std::string(verb) + " depth: " + depth.error());
  return std::optional<uint32_t>{*depth};
}

// Reads the map files that are given, class map first; the first error.
std::optional<std::string> read_maps(const std::optional<std::string>& class_map_path,
                                     const std::optional<std::string>& line_map_path,
                                     std::optional<ClassMap>& class_map, std::optional<LineMap>& line_map) {
  if (class_map_path) {
    if (auto read = read_class_map(*class_map_path, class_map.emplace()); !read) return read.error();
  }
  if (line_map_path) {
    if (auto read = read_line_map(*line_map_path, line_map.emplace()); !read) return read.error();
  }
  return std::nullopt;
}

}  // namespace

// dump_lines <path> [<depth>]: writes one row per distinct betting line.
KV_VERB(verb_dump_lines) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  auto depth = parse_depth_limit(verb, path->rest);
  if (!depth) return fail(std::move(depth.error()));
  auto s = export_solver(session);
  if (!s) return fail(std::move(s.error()));
  auto lines = dump_lines(**s, path->path, *depth);
  if (!lines) return fail(std::move(lines.error()));
  return Lines{std::string(verb) + " ok! " + fmt_u64(*lines) + " lines"};
}

// dump_aggregates <path> [<depth>] ["<class map>" [<line map>]]: per-node aggregates,
// broken down by hand class and gathered by line class when the maps are given.
KV_VERB(verb_dump_aggregates) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::string_view rest = path->rest;
  std::string_view depth_text = rest;
  std::optional<std::string> class_map_path;
  std::optional<std::string> line_map_path;
  if (const std::size_t quote = rest.find('"'); quote != std::string_view::npos) {
    depth_text = trim_ws(rest.substr(0, quote));
    auto class_map = split_path_argument(rest.substr(quote));
    if (!class_map) return fail(class_map.error());
    class_map_path = class_map->path;
    if (!class_map->rest.empty()) {
      auto line_map = split_path_argument(class_map->rest);
      if (!line_map) return fail(line_map.error());
      line_map_path = line_map->path;
    }
  }
  auto depth = parse_depth_limit(verb, depth_text);
  if (!depth) return fail(std::move(depth.error()));
  auto s = export_solver(session);
  if (!s) return fail(std::move(s.error()));
  std::optional<ClassMap> class_map;
  std::optional<LineMap> line_map;
  if (auto error = read_maps(class_map_path, line_map_path, class_map, line_map)) return fail(std::move(*error));
  AggregateOptions options;
  options.depth_limit = *depth;
  options.class_map = class_map ? &*class_map : nullptr;
  options.line_map = line_map ? &*line_map : nullptr;
  options.combo_ev = session.dump_ev_combo;
  auto counts = dump_aggregates(**s, path->path, options);
  if (!counts) return fail(std::move(counts.error()));
  std::string reply = std::string(verb) + " ok! " + fmt_u64(counts->nodes) + " nodes";
  if (line_map) reply += " " + fmt_u64(counts->class_sums) + " class sums";
  return Lines{std::move(reply)};
}

}  // namespace kv

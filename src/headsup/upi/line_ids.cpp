/*
 * Assigns dense ids to betting lines and writes the line export. intern_line_id finds or appends a
 * (parent, label) pair in LineIds. dump_lines walks the depth solver's tree depth-first with an
 * explicit stack, interns each decision node's line, and writes one "L" row the first time that
 * line is seen. Chance nodes pass their parent line and label through unchanged, so every runout
 * of a line reaches the same id. The file is committed only after the whole walk, so a failed
 * write leaves the earlier export in place.
 */
#include "headsup/upi/line_ids.h"

#include <memory>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/upi/export_file.h"
#include "headsup/upi/node_path.h"

namespace kv {

std::pair<uint32_t, bool> intern_line_id(LineIds& ids, int64_t parent, const std::string& label) {
  // The parent must already be interned; because ids are dense, any valid parent is below
  // names.size().
  if (parent >= static_cast<int64_t>(ids.names.size())) internal_error("intern_line_id: parent line unknown");
  // Slots are shifted by one so the root's parent -1 can be stored: parent -1 uses slot 0 and
  // parent 3 uses slot 4.
  const std::size_t slot = parent < 0 ? 0 : static_cast<std::size_t>(parent) + 1;
  if (ids.children.size() < slot + 1) ids.children.resize(slot + 1);
  for (const auto& [known, id] : ids.children[slot]) {
    if (known == label) return {id, false};
  }
  // Ids are uint32_t, so a table already holding more lines than that type can count is an
  // internal error rather than a silently wrapped id.
  if (ids.names.size() > 0xFFFFFFFFu) internal_error("intern_line_id: more than 2^32 lines");
  const auto id = static_cast<uint32_t>(ids.names.size());
  ids.names.push_back(parent < 0 ? std::string("r") : ids.names[static_cast<std::size_t>(parent)] + ":" + label);
  ids.children[slot].emplace_back(label, id);
  return {id, true};
}

namespace {

// A node waiting to be visited. Children of a chance node share their parent's label.
struct LineEntry {
  uint64_t node = 0;
  int64_t parent = -1;
  uint32_t depth = 0;
  std::shared_ptr<const std::string> label;
};

std::string player_word(uint8_t player) { return player == 0 ? "OOP_DEC" : "IP_DEC"; }

}  // namespace

std::expected<uint64_t, std::string> dump_lines(const DepthSolver& s, const std::string& path,
                                                std::optional<uint32_t> depth_limit) {
  auto file = ExportFile::create(path);
  if (!file) return std::unexpected("dump_lines: " + file.error());
  const auto write = [&](const std::string& row) -> std::expected<void, std::string> {
    if (auto ok = file->write_row(row); !ok) return std::unexpected("dump_lines write: " + ok.error());
    return {};
  };
  if (auto ok = write("line v1"); !ok) return std::unexpected(ok.error());
  const LineTree& t = s.tree();
  LineIds ids;
  std::vector<LineEntry> stack;
  // The root's label "-" only appears in its row's label column; its name is "r" because its
  // parent is -1.
  stack.push_back({t.root(), -1, 0, std::make_shared<const std::string>("-")});
  std::vector<std::string> labels;
  while (!stack.empty()) {
    LineEntry e = std::move(stack.back());
    stack.pop_back();
    const uint64_t n = e.node;
    if (t.is_decision(n)) {
      // When a decision node is reached through another runout of the same line, it gets the
      // existing id with is_new false, so no second row is written.
      const auto [id, is_new] = intern_line_id(ids, e.parent, *e.label);
      const uint8_t p = t.player(n);
      const uint32_t k = t.num_children(n);
      labels.clear();
      for (uint32_t a = 0; a < k; ++a) labels.push_back(action_token(t, n, p, a));
      if (is_new) {
        const auto committed = t.committed(n);
        std::string row = "L " + fmt_u64(id) + " " + fmt_i64(e.parent) + " " + *e.label + " " + player_word(p) + " " +
                          fmt_f64(committed[0]) + " " + fmt_f64(committed[1]) + " " + ids.names[id] + " " + fmt_u64(k);
        for (const std::string& l : labels) row += " " + l;
        if (auto ok = write(row); !ok) return std::unexpected(ok.error());
      }
      // Children are pushed in reverse so they pop in action order; terminal children are skipped
      // because they have no line.
      for (uint32_t a = k; a-- > 0;) {
        const uint64_t child = t.child(n, a);
        if (t.is_terminal(child)) continue;
        // The depth is passed on unchanged here, because only chance nodes count deals.
        stack.push_back({child, static_cast<int64_t>(id), e.depth, std::make_shared<const std::string>(labels[a])});
      }
    } else if (t.is_chance(n)) {
      // With a limit of 0 the first chance node is not entered, so only the root street's lines
      // are written; a limit of 1 enters one deal.
      if (depth_limit && e.depth >= *depth_limit) continue;
      for (uint32_t i = t.num_children(n); i-- > 0;) stack.push_back({t.child(n, i), e.parent, e.depth + 1, e.label});
    }
  }
  if (auto ok = file->commit(); !ok) return std::unexpected("dump_lines flush: " + ok.error());
  // The result is the number of distinct lines interned, which equals the number of "L" rows
  // written.
  return ids.names.size();
}

}  // namespace kv

// The heads-up save writer.
#include "headsup/save/save_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "common/numtext.h"
#include "headsup/analysis/boundary_values.h"
#include "headsup/analysis/off_tree.h"
#include "headsup/depth/solver_state.h"
#include "headsup/save/atomic_file.h"
#include "headsup/save/save_io.h"

namespace kv {

// Starting at 0 gives an empty span, or one holding only NaN, a scale of 0, and encode_i16 then
// writes code 0 for every value under that scale.
float max_abs(std::span<const float> values) {
  float m = 0.0f;
  for (float v : values)
    if (!std::isnan(v)) m = std::max(m, std::fabs(v));
  return m;
}

// Maps v onto the codes -32767..32767 in proportion to s. The test is written as !(s > 0) so that
// a NaN scale also yields 0.
int16_t encode_i16(float v, float s) {
  if (!(s > 0.0f)) return 0;
  const float x = v / s * 32767.0f;
  if (std::isnan(x)) return 0;
  // Adding just under one half with x's sign, then truncating toward zero, rounds to the nearest
  // code. For example, s = 4 and v = 1 give x = 8191.75, then about 8192.25 after the add, so the
  // code is 8192; v = -1 gives -8192.
  const float r = std::trunc(x + std::copysign(0.49999997f, x));
  // A value whose magnitude exceeds s saturates here. -32768 is never produced, so the code range
  // stays symmetric around zero.
  if (r >= 32767.0f) return 32767;
  if (r <= -32767.0f) return -32767;
  return static_cast<int16_t>(r);
}

// Inverse of encode_i16 up to rounding: code 8192 at s = 4 decodes to about 1.00012, not exactly
// 1.
float decode_i16(int16_t code, float s) { return (s / 32767.0f) * static_cast<float>(code); }

// Keeps the sign, exponent and top 7 mantissa bits and drops the rest without rounding, so a
// finite value can only lose magnitude.
uint16_t to_bf16(float v) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(v) >> 16); }
// The low 16 bits come back as zero, so a round trip through to_bf16 returns v exactly only when
// those bits were already zero, as for 1.0f.
float from_bf16(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

namespace {

// The node id a file records for a node of this tree: lazily built trees translate
// their trunk ids into those of the fully built tree.
uint32_t file_node_id(const DepthSolver& s, uint64_t n) {
  // Ids at or beyond the size of trunk_to_full, and every id of a tree that is not lazily built,
  // pass through narrowed to 32 bits.
  if (const LazyBuild* lazy = s.tree().lazy(); lazy != nullptr && n < lazy->trunk_to_full.size())
    return lazy->trunk_to_full[n];
  return static_cast<uint32_t>(n);
}

// A flop-rooted tree has 3 here at the root and 4 below a turn deal.
uint64_t board_at(const DepthSolver& s, uint64_t n) { return s.tree().board().size() + s.tree().dealt_count(n); }

// Everything of a dump decided before the file is created.
struct DumpPlan {
  uint32_t flags = 0;
  // Overwritten by save_version_for once the flags are known.
  uint32_t version = 3;
  // Ascending because plan_dump fills it in a single increasing pass over node ids.
  std::vector<uint64_t> stored;  // strategy nodes, ascending
  bool boundary = false;
  // Board size at which boundary values are cut; meaningful only when boundary is set.
  uint64_t cut_board = 0;
  std::optional<std::vector<OffTreeBr>> off_tree;  // with FLAG_OFF_TREE_BR
  CutMasks masks;
};

SaveResult<DumpPlan> plan_dump(const DepthSolver& s, const SaveSetup& setup, uint64_t iterations,
                               const DumpOptions& o) {
  // Every refusal here happens before write_save creates any file, so a refused dump leaves
  // nothing on disk.
  DumpPlan plan;
  if (!s.action_masks().empty()) return invalid_save(DISABLED_ACTIONS_TEXT);
  const bool trimmed = o.no_rivers || o.no_turns;
  const LineTree& t = s.tree();
  // Only an untrimmed dump must have a strategy at every non-isomorphic decision node with a
  // choice. A trimmed dump leaves out the streets that could be unsolved.
  if (!trimmed) {
    for (uint64_t n = 0; n < s.node_count(); ++n)
      if (t.is_decision(n) && t.num_children(n) >= 2 && s.iso_member()[n] == 0 && strategy_codes(s, n).empty())
        return invalid_save(UNSOLVED_STREETS_TEXT);
  }
  // The header stores iterations as u32; write_save narrows the count after this check has passed.
  if (iterations > MAX_SAVED_ITERATIONS)
    return invalid_save("this solve has run " + fmt_u64(iterations) + " iterations; a save holds at most " +
                        fmt_u64(MAX_SAVED_ITERATIONS));
  if (o.no_rivers) plan.flags |= FLAG_NO_RIVERS;
  if (o.with_regrets) plan.flags |= FLAG_WITH_REGRETS;
  if (setup.isomorphism) plan.flags |= FLAG_ISOMORPHISM;
  if (o.no_turns) plan.flags |= FLAG_NO_TURNS;
  if (o.bf16) plan.flags |= FLAG_BF16;
  if (o.zstd) plan.flags |= FLAG_ZSTD;
  // Boundary values are written only for a trimmed dump, where they stand in for the dropped
  // streets.
  if (o.write_boundary && trimmed) {
    plan.boundary = true;
    const uint64_t root = t.board().size();
    // no_turns cuts at the root board. no_rivers cuts at the turn: a flop root of 3 cards gives 4,
    // a turn root stays 4, and a river root stays 5.
    plan.cut_board = o.no_turns ? root : std::max<uint64_t>(root, 4);
    plan.flags |= o.bf16 && o.player_scales ? FLAG_BOUNDARY_PLAYER_SCALES : FLAG_BOUNDARY_EV;
    // Off-tree best responses are written whenever the solver already holds them, even if
    // o.off_tree_br is false.
    if (o.off_tree_br || s.has_off_tree()) {
      // Boundary values held without off-tree records can only come from a file, and computing a
      // best response would need the rivers that file lacks.
      if (!s.boundary_values().empty() && !s.has_off_tree()) return invalid_save(COPIED_BOUNDARY_TEXT);
      plan.masks = cut_reach_masks(s, plan.cut_board);
      if (s.has_off_tree()) {
        plan.off_tree = off_tree_entries(s);
      } else {
        auto records = compute_off_tree_brs(s);
        if (!records) return invalid_save("off_tree_br flop store: " + records.error());
        plan.off_tree = std::move(*records);
      }
      plan.flags |= FLAG_OFF_TREE_BR;
    }
  }
  // The version follows from the lines and flags, not from the default of 3.
  plan.version = save_version_for(setup.lines, plan.flags);
  for (uint64_t n = 0; n < s.node_count(); ++n) {
    if (!t.is_decision(n) || strategy_codes(s, n).empty()) continue;
    // no_rivers drops every node on a board of 5 or more cards; no_turns drops every node below
    // any dealt card.
    if (o.no_rivers && board_at(s, n) >= 5) continue;
    if (o.no_turns && t.dealt_count(n) > 0) continue;
    plan.stored.push_back(n);
  }
  return plan;
}

// f32 values are copied as their in-memory bytes in one block; bf16 values go one at a time
// through put_le.
void put_values(std::vector<uint8_t>& out, std::span<const float> values, bool bf16) {
  if (bf16) {
    for (float v : values) put_le<uint16_t>(out, to_bf16(v));
  } else {
    const std::size_t at = out.size();
    out.resize(at + values.size() * 4);
    if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * 4);
  }
}

// One strategy or regret entry.
SaveResult<void> write_entry(ByteSink& sink, std::vector<uint8_t>& buf, uint32_t id, std::span<const float> values,
                             bool bf16) {
  // The buffer is reused for every entry. It is cleared first so each write sends exactly one
  // entry: id, value count, then the values.
  buf.clear();
  put_le<uint32_t>(buf, id);
  put_le<uint32_t>(buf, static_cast<uint32_t>(values.size()));
  put_values(buf, values, bf16);
  return sink.write(buf);
}

// Sections are written in the order of the layout in save_writer.h, and a reader depends on that
// order.
SaveResult<void> write_body(ByteSink& sink, const DepthSolver& s, const SaveSetup& setup, const DumpPlan& plan,
                            const DumpOptions& o) {
  std::vector<uint8_t> buf;
  // Betting lines.
  put_le<uint32_t>(buf, static_cast<uint32_t>(setup.lines.size()));
  for (const auto& line : setup.lines) {
    put_le<uint32_t>(buf, static_cast<uint32_t>(line.size()));
    for (int64_t a : line) put_le<int64_t>(buf, a);
  }
  // Ranges.
  for (const Range& r : setup.ranges)
    for (double w : r) put_le<float>(buf, static_cast<float>(w));
  // Strategies, then regrets.
  put_le<uint32_t>(buf, static_cast<uint32_t>(plan.stored.size()));
  // Lines, ranges and the entry count go out in one write before any entry.
  if (auto r = sink.write(buf); !r) return r;
  for (uint64_t n : plan.stored) {
    const std::vector<float> row = strategy_row_f32(s, n);
    if (auto r = write_entry(sink, buf, file_node_id(s, n), row, o.bf16); !r) return r;
  }
  if (o.with_regrets) {
    // Regret entries repeat the node order of the strategy entries, so the n regret rows follow
    // the single count already written.
    for (uint64_t n : plan.stored) {
      const std::vector<float> row = regret_row_f32(s, n);
      if (auto r = write_entry(sink, buf, file_node_id(s, n), row, o.bf16); !r) return r;
    }
  }
  // Locked nodes.
  buf.clear();
  // Sorted by this tree's node id, then translated, so the file ids are not sorted when a lazy
  // tree remaps them.
  const std::vector<uint32_t> locked = locked_node_ids(s);
  put_le<uint32_t>(buf, static_cast<uint32_t>(locked.size()));
  for (uint32_t id : locked) put_le<uint32_t>(buf, file_node_id(s, id));
  if (auto r = sink.write(buf); !r) return r;
  // Boundary values at the cut.
  if (plan.boundary) {
    const std::vector<uint64_t> cut = cut_nodes(s.tree(), s.iso_member(), plan.cut_board);
    buf.clear();
    put_le<uint32_t>(buf, static_cast<uint32_t>(cut.size()));
    // S and U are the per-player hand counts. Each cut record then holds S OOP values followed by
    // U IP values.
    put_le<uint32_t>(buf, static_cast<uint32_t>(s.hand_count(0)));
    put_le<uint32_t>(buf, static_cast<uint32_t>(s.hand_count(1)));
    if (auto r = sink.write(buf); !r) return r;
    for (uint64_t n : cut) {
      std::expected<BoundaryValues, std::string> v;
      // With off-tree records, a cut node that has no mask entry gets nullptr and therefore plain
      // EV values.
      if (plan.off_tree) {
        auto it = plan.masks.find(n);
        v = node_boundary_values(s, n, it == plan.masks.end() ? nullptr : &it->second);
      } else {
        v = boundary_values_for_cut(s, n);
      }
      if (!v) return invalid_save("boundary values: " + v.error());
      const std::vector<float>& oop = v->values[0];
      const std::vector<float>& ip = v->values[1];
      buf.clear();
      put_le<uint32_t>(buf, file_node_id(s, n));
      if (!o.bf16) {
        put_values(buf, oop, false);
        put_values(buf, ip, false);
      } else if (o.player_scales) {
        // Separate scales keep resolution for the smaller side: with an OOP maximum of 10 and an
        // IP maximum of 2, IP codes step by about 0.00006 rather than 0.0003.
        const float so = max_abs(oop);
        const float si = max_abs(ip);
        put_le<float>(buf, so);
        put_le<float>(buf, si);
        for (float x : oop) put_le<int16_t>(buf, encode_i16(x, so));
        for (float x : ip) put_le<int16_t>(buf, encode_i16(x, si));
      } else {
        const float sc = std::max(max_abs(oop), max_abs(ip));
        put_le<float>(buf, sc);
        for (float x : oop) put_le<int16_t>(buf, encode_i16(x, sc));
        for (float x : ip) put_le<int16_t>(buf, encode_i16(x, sc));
      }
      if (auto r = sink.write(buf); !r) return r;
    }
  }
  // Off-tree best responses.
  if (plan.off_tree) {
    buf.clear();
    put_le<uint32_t>(buf, static_cast<uint32_t>(plan.off_tree->size()));
    for (const OffTreeBr& rec : *plan.off_tree) {
      put_le<uint32_t>(buf, file_node_id(s, rec.node));
      put_le<uint32_t>(buf, rec.action);
      put_le<uint32_t>(buf, static_cast<uint32_t>(rec.values.size()));
      // All hand indices of a record are written first, then its values, both in the record's
      // order.
      for (const auto& [hand, value] : rec.values) put_le<uint16_t>(buf, hand);
      for (const auto& [hand, value] : rec.values) put_le<float>(buf, value);
    }
    if (auto r = sink.write(buf); !r) return r;
  }
  return {};
}

}  // namespace

SaveResult<void> write_save(const std::string& path, const DepthSolver& s, const SaveSetup& setup, uint64_t iterations,
                            const DumpOptions& o) {
  auto plan = plan_dump(s, setup, iterations, o);
  if (!plan) return std::unexpected(std::move(plan.error()));
  SaveHeader header;
  header.version = plan->version;
  header.flags = plan->flags;
  // Narrowing fits because plan_dump refused any count above MAX_SAVED_ITERATIONS.
  header.iterations = static_cast<uint32_t>(iterations);
  header.pot = setup.pot;
  header.eff_stack = setup.eff_stack;
  header.rake_fraction = s.rake_fraction();
  header.rake_cap = s.rake_cap();
  header.board.assign(s.tree().board().begin(), s.tree().board().end());

  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The header is always written uncompressed; only the body passes through the zstd stream.
  if (auto r = (*file)->write(encode_save_header(header)); !r) return r;
  if (o.zstd) {
    auto z = ZstdSink::open(**file);
    if (!z) return std::unexpected(std::move(z.error()));
    if (auto r = write_body(**z, s, setup, *plan, o); !r) return r;
    // The zstd stream is finished before commit, so the committed file ends with a complete frame.
    if (auto r = (*z)->finish(); !r) return r;
  } else {
    if (auto r = write_body(**file, s, setup, *plan, o); !r) return r;
  }
  // An early return above skips commit, so path is replaced only after a complete write.
  return (*file)->commit();
}

}  // namespace kv

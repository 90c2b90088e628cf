/*
 * Writes and reads strategies-only three-way saves. write_strategies_save chooses a trimmed layout
 * (trim classes and the nodes trim_ev_nodes selects) or a full one (nodes chosen by subtree span),
 * gathers EV rows, builds the header lines and passes write_strategies_body to write_3way_file.
 * The body has the sections STRT (strategy sums per decision node), CUTS (trimmed only), EVQ or
 * EVS, and END. read_strategies_save checks the spec hash, rebuilds the tree and a solver, and
 * read_strategies_body fills the accumulator rows and EV map while checking every count, class and
 * value against that tree.
 */
#include "multiway/save/strategies.h"

#include <cmath>
#include <cstring>

#include "common/parse.h"
#include "common/text.h"
#include "multiway/save/container.h"
#include "multiway/save/spec_identity.h"
#include "multiway/solver/values.h"
#include "multiway/tree/size_check.h"

namespace kv::mw {
namespace {

// Upper bound for the header's iteration count; any larger value is refused as corrupt.
constexpr uint64_t MAX_ITERATIONS = 10'000'000;
// How far below zero a measured gain (percent of the pot) may round.
constexpr double MAX_GAIN_ROUNDING = 1e-6;

std::string too_many_iterations(uint64_t n) {
  return "the save declares " + std::to_string(n) + " iterations; no solve runs more than " +
         std::to_string(MAX_ITERATIONS) + ", so the file is corrupt";
}

// An empty list prints "-", and each non-finite value prints "-" in its place, so {1.5, NaN} gives
// "1.5 -".
std::string values_text(std::span<const double> v) {
  if (v.empty()) return "-";
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += std::isfinite(v[i]) ? format_number(v[i]) : "-";
  }
  return s;
}

// The strategy sums a save writes for a node: a member's come from its image with
// the hands permuted into its own order (rows of a bucketed node are copied as they are).
struct SaveRow {
  // bits16 selects which of codes or values holds the row; scale belongs with the 16-bit codes.
  bool bits16 = false;
  float scale = 0.0f;
  std::vector<int16_t> codes;
  std::vector<float> values;
};

IoResult<SaveRow> member_row(const ThreeWaySolver& solver, uint64_t node, uint64_t n) {
  const NodeImage img = node_image(solver, node);
  const SolverAccumulators& acc = solver.acc;
  // Sums come from the node's image, whose row must exist and hold exactly n entries.
  if (!acc.has_rows(img.node) || acc.row_len(img.node) != n)
    return io_error(IoErrorKind::Other, "node " + std::to_string(node) + ": its image " + std::to_string(img.node) +
                                            " has no strategy sums");
  const uint64_t a = solver.tree.nodes.actor(node);
  const uint64_t width = node_row_width(solver, node, a);
  // Hands are permuted only when the image has a hand map and the node has no bucket map.
  const bool permute = !img.hand_map.empty() && solver.bucket_map(node) == nullptr;
  // Rows are laid out action by action, width entries each. With width 3, entry k = 4 is action 1,
  // hand 1, and is read from 1*3 + hand_map[a][1].
  auto src = [&](uint64_t k) {
    if (!permute) return k;
    const uint64_t act = k / width, h = k % width;
    return act * width + img.hand_map[a][h];
  };
  SaveRow row;
  const uint64_t off = acc.row_offset[img.node];
  if (acc.bits16()) {
    row.bits16 = true;
    row.scale = acc.sum_scale[img.node];
    row.codes.resize(n);
    for (uint64_t k = 0; k < n; ++k) row.codes[k] = acc.sums_i16[off + src(k)];
  } else {
    row.values.resize(n);
    for (uint64_t k = 0; k < n; ++k) row.values[k] = acc.sums_f32[off + src(k)];
  }
  return row;
}

struct StrategiesBody {
  const ThreeWaySolver& solver;
  const std::vector<TrimClass>* classes;
  const std::vector<std::pair<uint64_t, EvRows>>& rows;
};

IoResult<void> write_strategies_body(ByteSink& sink, const StrategiesBody& b) {
  const ThreeWaySolver& solver = b.solver;
  const SolverAccumulators& acc = solver.acc;
  const uint64_t nodes = solver.tree.nodes.size();
  std::vector<uint8_t> scratch;
  // STRT holds the tree's node count, then one entry per decision node with a non-zero value
  // count, in node order. The reader expects entries exactly where node_value_count is non-zero.
  if (auto r = sink.write_tag("STRT"); !r) return r;
  if (auto r = sink.write_u64(nodes); !r) return r;
  for (uint64_t j = 0; j < nodes; ++j) {
    if (solver.tree.nodes.kind(j) != ThreeWayNodeKind::Decision) continue;
    const uint64_t n = node_value_count(solver, j);
    if (n == 0) continue;
    // A trimmed-away node writes count 0 and no data, which the reader records as stored empty.
    if (b.classes && (*b.classes)[j] != TRIM_KEPT) {
      if (auto r = sink.write_u32(0); !r) return r;
      continue;
    }
    if (auto r = sink.write_u32(static_cast<uint32_t>(n)); !r) return r;
    // A locked node ends the write with an error.
    if (acc.fixed_of(j))
      return io_error(IoErrorKind::Other, "a locked node: strategies-only saves hold solved nodes only");
    // Member nodes take their sums from their image through member_row, permuted into their own
    // hand order.
    if (solver.is_member(j)) {
      auto row = member_row(solver, j, n);
      if (!row) return std::unexpected(row.error());
      if (row->bits16) {
        if (auto r = sink.write_f32(row->scale); !r) return r;
        if (auto r = write_i16_array(sink, row->codes, scratch); !r) return r;
      } else if (auto r = write_f32_array(sink, row->values, scratch); !r) {
        return r;
      }
      continue;
    }
    if (!acc.has_rows(j) || acc.row_len(j) != n)
      return io_error(IoErrorKind::Other, "node " + std::to_string(j) + " has no strategy to save");
    const uint64_t off = acc.row_offset[j];
    if (acc.bits16()) {
      if (auto r = sink.write_f32(acc.sum_scale[j]); !r) return r;
      if (auto r = write_i16_array(sink, std::span<const int16_t>(acc.sums_i16.data() + off, n), scratch); !r) return r;
    } else if (auto r = write_f32_array(sink, std::span<const float>(acc.sums_f32.data() + off, n), scratch); !r) {
      return r;
    }
  }
  const bool trimmed = b.classes != nullptr;
  if (trimmed) {
    // Only the roots of cut subtrees are listed, as (node, kind) pairs. The reader rebuilds the
    // classes of the nodes inside them.
    std::vector<std::pair<uint32_t, uint8_t>> cuts;
    for (uint64_t j = 0; j < nodes; ++j)
      if ((*b.classes)[j] == TRIM_RIVER || (*b.classes)[j] == TRIM_HEADSUP)
        cuts.emplace_back(static_cast<uint32_t>(j), (*b.classes)[j]);
    if (auto r = sink.write_tag("CUTS"); !r) return r;
    if (auto r = sink.write_u32(static_cast<uint32_t>(cuts.size())); !r) return r;
    for (auto [node, kind] : cuts) {
      if (auto r = sink.write_u32(node); !r) return r;
      if (auto r = sink.write_u8(kind); !r) return r;
    }
  }
  // Trimmed saves store EV columns as f32 under EVQ, and full saves store them as f64 under EVS.
  // Missing values become NaN in both.
  if (auto r = sink.write_tag(trimmed ? std::string_view("EVQ\0", 4) : std::string_view("EVS\0", 4)); !r) return r;
  if (auto r = sink.write_u32(static_cast<uint32_t>(b.rows.size())); !r) return r;
  for (const auto& [node, ev] : b.rows) {
    if (auto r = sink.write_u32(static_cast<uint32_t>(node)); !r) return r;
    for (uint64_t p = 0; p < solver.players(); ++p) {
      const std::size_t h = solver.hands[p].size();
      if (trimmed) {
        std::vector<float> col(h, std::nanf(""));
        // The bounds keep a short or missing EV row from being read past its end; such hands stay
        // NaN.
        for (std::size_t k = 0; k < h && p < ev.size() && k < ev[p].size(); ++k)
          if (ev[p][k]) col[k] = static_cast<float>(*ev[p][k]);
        if (auto r = write_f32_array(sink, col, scratch); !r) return r;
      } else {
        std::vector<double> col(h, std::nan(""));
        for (std::size_t k = 0; k < h && p < ev.size() && k < ev[p].size(); ++k)
          if (ev[p][k]) col[k] = *ev[p][k];
        if (auto r = write_f64_array(sink, col, scratch); !r) return r;
      }
    }
  }
  return sink.write_tag(std::string_view("END\0", 4));
}

// Finds the first line that starts with the key followed by a blank. Each word after it is parsed,
// and an unparsable word becomes NaN so the result still has one entry per word. Returns nullopt
// when no line has the key.
std::optional<std::vector<double>> header_words(std::span<const std::string> lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (!(line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')) continue;
    std::vector<double> out;
    for (std::string_view w : split_ws(std::string_view(line).substr(key.size() + 1))) {
      auto v = parse_f64(w);
      out.push_back(v ? *v : std::nan(""));
    }
    return out;
  }
  return std::nullopt;
}

// Turns each non-finite value back into an absent EV, undoing the NaN the writer stores for
// missing hands.
std::vector<std::optional<double>> decode_column(std::span<const double> values) {
  std::vector<std::optional<double>> out(values.size());
  for (std::size_t h = 0; h < values.size(); ++h)
    if (std::isfinite(values[h])) out[h] = values[h];
  return out;
}

}  // namespace

// Accepts an optional '+' and then decimal digits only. "", "+", "-1" and "1e3" all give nullopt.
std::optional<uint64_t> parse_iterations_word(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: v*10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d)/10. A
    // 21-digit count therefore gives nullopt instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

IoResult<StrategiesSaveSummary> write_strategies_save(const std::string& path, const StrategiesSaveInput& in) {
  const ThreeWaySolver& solver = in.solver;
  const StrategiesOnlySave* held = in.held;
  const std::vector<double>& gains = in.gains;
  std::optional<std::vector<TrimClass>> classes;
  // Trimming applies only when the save is not full and the spot has more than one street. Trim
  // classes held from a loaded save are reused; otherwise they are computed from the tree.
  if (!in.full && solver.tree.spot.streets.size() > 1)
    classes = held && held->trim_classes ? *held->trim_classes : trim_classes(solver.tree);
  const uint64_t nodes = solver.tree.nodes.size();
  std::vector<uint8_t> marks(nodes, 0);
  // marks selects the nodes whose EVs are saved. Trimmed, these are the nodes trim_ev_nodes picks;
  // untrimmed, each node whose subtree spans at least subtree_threshold indices.
  if (classes) {
    const std::vector<bool> m = trim_ev_nodes(solver.tree, *classes);
    for (uint64_t j = 0; j < nodes && j < m.size(); ++j) marks[j] = m[j];
  } else {
    for (uint64_t j = 0; j < nodes; ++j) marks[j] = solver.tree.nodes.subtree_end(j) - j >= in.subtree_threshold;
  }
  std::vector<std::pair<uint64_t, EvRows>> rows;
  std::vector<double> root_evs;
  // Held EVs are reused unless this save is trimmed and the held save had no trim classes.
  // Otherwise EVs are computed, and the root values are divided by the compatible deal weight.
  if (held && (!classes || held->trim_classes)) {
    for (const auto& [node, ev] : held->ev_map)
      if (node < nodes && marks[node]) rows.emplace_back(node, ev);
    root_evs = held->root_evs;
  } else {
    EvNodeValues v = ev_node_values(solver, marks);
    const double w = compatible_deal_weight(solver);
    for (double x : v.root_values) root_evs.push_back(x / w);
    rows = std::move(v.rows);
  }
  std::vector<std::string> lines = in.header;
  // The iteration count comes from the held save when there is one, otherwise from the solver.
  lines.push_back("iterations " + std::to_string(held ? held->iterations : solver.iteration()));
  lines.push_back("gains " + values_text(gains));
  lines.push_back("ev " + values_text(root_evs));
  lines.push_back("ev_nodes " + std::to_string(rows.size()));
  uint64_t cuts_river = 0, cuts_headsup = 0;
  // kept counts decision nodes with values that keep their strategy. The two cut counts count
  // roots of cut subtrees of each kind, matching the CUTS list.
  if (classes) {
    uint64_t kept = 0;
    for (uint64_t j = 0; j < nodes; ++j) {
      const TrimClass c = (*classes)[j];
      if (c == TRIM_KEPT && solver.tree.nodes.kind(j) == ThreeWayNodeKind::Decision && node_value_count(solver, j) > 0)
        ++kept;
      cuts_river += c == TRIM_RIVER;
      cuts_headsup += c == TRIM_HEADSUP;
    }
    lines.push_back("trim 3way");
    lines.push_back("kept_decisions " + std::to_string(kept));
    lines.push_back("cuts river " + std::to_string(cuts_river) + " headsup " + std::to_string(cuts_headsup));
  } else {
    lines.push_back("trim full");
  }
  const StrategiesBody body{solver, classes ? &*classes : nullptr, rows};
  auto size = write_3way_file(path, classes ? 2 : 1, ThreeWaySaveKind::Strategies, lines,
                              [&](ByteSink& sink) { return write_strategies_body(sink, body); });
  if (!size) return std::unexpected(size.error());
  return StrategiesSaveSummary{*size, classes.has_value(), cuts_river + cuts_headsup, rows.size()};
}

namespace {

// The body of a strategies save into a solver of the rebuilt tree.
SaveResult<void> read_strategies_body(BodyReader& body, ThreeWaySolver& solver, bool bits16, bool trimmed,
                                      StrategiesOnlySave& save) {
  // Any failed read is reported as a corrupt body. Disagreements with the rebuilt tree are
  // refusals with their own message.
  auto corrupt = [](const IoError& e) { return corrupt_body(e); };
  const ThreeWayNodes& nodes = solver.tree.nodes;
  const uint64_t n_nodes = nodes.size();
  std::vector<uint8_t> scratch;
  if (auto r = expect_section(body, "STRT"); !r) return corrupt(r.error());
  auto count = body.read_u64();
  if (!count) return corrupt(count.error());
  // The node count must match the tree rebuilt from the header, so a body is never loaded into a
  // tree of another shape.
  if (*count != n_nodes) return refused("the body is for a different tree than its header builds");
  // Rows are allocated in the storage the header names before any of them is filled.
  allocate_accumulator_rows(solver, bits16 ? AccumulatorStorage::Bits16 : AccumulatorStorage::F32);
  SolverAccumulators& acc = solver.acc;
  std::vector<uint8_t> stored_empty(n_nodes, 0);
  for (uint64_t j = 0; j < n_nodes; ++j) {
    const uint64_t n = node_value_count(solver, j);
    if (n == 0) continue;
    auto c = body.read_u32();
    if (!c) return corrupt(c.error());
    // In a trimmed save, a count of 0 marks a node that was trimmed away. stored_empty remembers
    // it for the later check against the cut points.
    if (trimmed && *c == 0) {
      stored_empty[j] = 1;
      continue;
    }
    if (*c != n || !acc.has_rows(j) || acc.row_len(j) != n)
      return refused("node " + std::to_string(j) + " holds " + std::to_string(*c) + " values, the rebuilt tree has " +
                     std::to_string(n));
    const uint64_t off = acc.row_offset[j];
    if (bits16) {
      auto scale = body.read_f32();
      if (!scale) return corrupt(scale.error());
      // A non-finite scale is refused, and so is any non-finite f32 sum.
      if (!std::isfinite(*scale))
        return refused("node " + std::to_string(j) + " has a scale that is not finite -- corrupt");
      acc.sum_scale[j] = *scale;
      if (auto r = read_i16_into(body, std::span<int16_t>(acc.sums_i16.data() + off, n), scratch); !r)
        return corrupt(r.error());
    } else {
      std::span<float> row(acc.sums_f32.data() + off, n);
      if (auto r = read_f32_into(body, row, scratch); !r) return corrupt(r.error());
      for (float v : row)
        if (!std::isfinite(v))
          return refused("node " + std::to_string(j) + " holds a value that is not finite -- corrupt");
    }
  }
  std::vector<TrimClass> classes;
  if (trimmed) {
    if (auto r = expect_section(body, "CUTS"); !r) return corrupt(r.error());
    auto c = body.read_u32();
    if (!c) return corrupt(c.error());
    // There cannot be more cut points than nodes.
    if (*c > n_nodes) return refused(std::to_string(*c) + " cut points in a tree of " + std::to_string(n_nodes));
    std::vector<uint8_t> cut_kind(n_nodes, 0);
    for (uint32_t k = 0; k < *c; ++k) {
      auto node = body.read_u32();
      if (!node) return corrupt(node.error());
      auto kind = body.read_u8();
      if (!kind) return corrupt(kind.error());
      // Only kinds 1 and 2 are accepted. Kind 1 gives its children TRIM_IN_RIVER and kind 2 gives
      // them TRIM_IN_HEADSUP.
      if (*node >= n_nodes || (*kind != 1 && *kind != 2))
        return refused("cut point " + std::to_string(*node) + " kind " + std::to_string(*kind) + " is not one");
      cut_kind[*node] = *kind;
    }
    classes.assign(n_nodes, TRIM_KEPT);
    // A single pass in index order, where each node hands its class to its children when it is
    // reached. The pass therefore relies on every child coming after its parent. Nodes inside a
    // river cut pass on TRIM_IN_RIVER, and those inside a heads-up cut pass on TRIM_IN_HEADSUP.
    for (uint64_t j = 0; j < n_nodes; ++j) {
      if (classes[j] != TRIM_KEPT) {
        const TrimClass inner =
            classes[j] == TRIM_RIVER || classes[j] == TRIM_IN_RIVER ? TRIM_IN_RIVER : TRIM_IN_HEADSUP;
        for (uint32_t ch : nodes.children(j)) classes[ch] = inner;
      }
      if (cut_kind[j]) {
        // A cut point found inside another cut's subtree is refused.
        if (classes[j] != TRIM_KEPT) return refused("cut point " + std::to_string(j) + " lies past another cut");
        classes[j] = cut_kind[j];
        for (uint32_t ch : nodes.children(j)) classes[ch] = cut_kind[j] == 1 ? TRIM_IN_RIVER : TRIM_IN_HEADSUP;
      }
      // A node with values must be stored empty exactly when it is trimmed. A kept node stored
      // empty, or a trimmed node with a stored row, is refused.
      if ((classes[j] != TRIM_KEPT) != (stored_empty[j] != 0) && node_value_count(solver, j) > 0)
        return refused("node " + std::to_string(j) + "'s strategy and the cut points disagree -- corrupt");
    }
  }
  if (auto r = expect_section(body, trimmed ? std::string_view("EVQ\0", 4) : std::string_view("EVS\0", 4)); !r)
    return corrupt(r.error());
  auto e = body.read_u32();
  if (!e) return corrupt(e.error());
  if (*e > n_nodes) return refused(std::to_string(*e) + " EV nodes in a tree of " + std::to_string(n_nodes));
  // EV entries belong only at the nodes this kind of save answers from.
  std::vector<uint8_t> marks(n_nodes, 0);
  // Nodes are marked the same way the writer marks them: by trim_ev_nodes for trimmed saves, and
  // by a subtree span of at least SAVE_SUBTREE_THRESHOLD for full ones.
  if (trimmed) {
    const std::vector<bool> m = trim_ev_nodes(solver.tree, classes);
    for (uint64_t j = 0; j < n_nodes && j < m.size(); ++j) marks[j] = m[j];
  } else {
    for (uint64_t j = 0; j < n_nodes; ++j) marks[j] = nodes.subtree_end(j) - j >= SAVE_SUBTREE_THRESHOLD;
  }
  for (uint32_t k = 0; k < *e; ++k) {
    auto node = body.read_u32();
    if (!node) return corrupt(node.error());
    if (*node >= n_nodes) return refused("EV node " + std::to_string(*node) + " is not in the tree");
    // marks is 0 for nodes without EVs, 1 for nodes that may have them and 2 once read, which is
    // how duplicates are caught.
    if (marks[*node] == 2) return refused("EV node " + std::to_string(*node) + " comes twice -- corrupt");
    if (!marks[*node])
      return refused("EV node " + std::to_string(*node) + " is not a node this save answers -- corrupt");
    marks[*node] = 2;
    EvRows rows;
    for (uint64_t p = 0; p < solver.players(); ++p) {
      const std::size_t h = solver.hands[p].size();
      std::vector<double> col(h);
      if (trimmed) {
        std::vector<float> f(h);
        if (auto r = read_f32_into(body, f, scratch); !r) return corrupt(r.error());
        // f32 values are widened to double, and a NaN stays NaN, so decode_column still sees the
        // hand as missing.
        for (std::size_t i = 0; i < h; ++i) col[i] = f[i];
      } else if (auto r = read_f64_into(body, col, scratch); !r) {
        return corrupt(r.error());
      }
      rows.push_back(decode_column(col));
    }
    save.ev_map[*node] = std::move(rows);
  }
  // Trimmed saves must answer every marked node, while full saves may list any subset of the
  // marked nodes.
  if (trimmed) {
    for (uint64_t j = 0; j < n_nodes; ++j)
      if (marks[j] && !save.ev_map.contains(j))
        return refused("no EVs for node " + std::to_string(j) + ", which a trimmed save must answer -- corrupt");
    save.trim_classes = std::move(classes);
  }
  if (auto r = expect_section(body, std::string_view("END\0", 4)); !r) return corrupt(r.error());
  // Bytes left over after END in the frame also count as corrupt.
  if (auto r = body.check_frame_end(); !r) return corrupt(r.error());
  return {};
}

}  // namespace

// The first line starting with "iterations " decides; with no such line the count is 0. A bad word
// is echoed in the refusal, sanitized and cut to 32 characters.
SaveResult<uint64_t> strategies_header_iterations(std::span<const std::string> lines) {
  for (const std::string& line : lines) {
    if (!line.starts_with("iterations ")) continue;
    const std::string_view rest = std::string_view(line).substr(11);
    auto v = parse_iterations_word(trim_ws(rest));
    if (!v) {
      std::string shown;
      push_sanitized(rest, 32, shown);
      return refused("the header's iteration count '" + shown + "' is not a number -- corrupt");
    }
    if (*v > MAX_ITERATIONS) return refused(too_many_iterations(*v));
    return *v;
  }
  return 0;
}

SaveResult<LoadedStrategies> read_strategies_save(std::span<const std::string> lines, BodyReader& body,
                                                  const Spot& spot, const std::vector<Range>& ranges,
                                                  const BucketSettings& buckets, bool acc16, uint64_t iterations,
                                                  const ThreeWaySolverSettings& settings) {
  const SpecIdentity id = spec_identity(spot, ranges, buckets, acc16);
  // The hash is checked before the tree is built, so a save for another spot is refused early, and
  // the error carries the expected hash.
  if (header_value(lines, "spec_hash") != id.spec_hash) return save_error(SaveErrorCode::SpecHash, id.spec_hash);
  auto tree = build_tree_checked(spot);
  if (!tree) return refused(std::move(tree.error()));
  auto solver = std::make_shared<ThreeWaySolver>(
      build_solver_for_strategies(std::move(*tree), ranges, ranges.size(), buckets, settings));
  // A trim value of "3way" selects the trimmed layout; any other or missing value is read as full.
  const bool trimmed = header_value(lines, "trim") == "3way";
  auto save = std::make_shared<StrategiesOnlySave>();
  if (auto r = read_strategies_body(body, *solver, acc16, trimmed, *save); !r) return std::unexpected(r.error());
  const uint64_t players = solver->players();
  // Gains are kept only when there is exactly one per player and all are finite. Otherwise they
  // are left out without an error.
  if (auto g = header_words(lines, "gains"); g && g->size() == players) {
    bool finite = true;
    for (double x : *g) finite = finite && std::isfinite(x);
    if (finite) {
      // A best response never gains less than the strategy it answers: a gain below
      // zero (past the rounding of the measure) is no value the solver computes.
      for (double x : *g)
        if (x < -MAX_GAIN_ROUNDING)
          return refused("the header's gain of " + format_number(x) + " is negative -- corrupt");
      save->gains = *g;
    }
  }
  auto evs = header_words(lines, "ev");
  // Root EVs are required, one per player.
  if (!evs || evs->size() != players) return refused("no root EVs in the header");
  save->root_evs = *evs;
  save->iterations = iterations;
  // The solver's iteration counter is set to the loaded count before extend_log_discounts is
  // called with it.
  solver->dcfr.iteration = iterations;
  extend_log_discounts(*solver, iterations);
  return LoadedStrategies{std::move(solver), std::move(save), id};
}

}  // namespace kv::mw

// The verbs that describe the tree of the current settings without building it:
// count_tree, dump_betting and spec_hash. They read the settings, not a held tree.
#include <cmath>
#include <limits>

#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/text.h"
#include "multiway/save/spec_identity.h"
#include "multiway/solver/estimate.h"
#include "multiway/tree/betting_dump.h"
#include "multiway/tree/size_check.h"
#include "multiway/upi/spot_assembly.h"
#include "multiway/upi/tokens.h"
#include "multiway/upi/verbs.h"

namespace kv::mw {

namespace {

// The memory figure count_tree promises not to exceed: the estimated bytes, 1.5 %
// for what the estimate leaves out, and the process's own share.
uint64_t memory_at_most(const TreeEstimate& e) {
  const uint64_t s = e.memory_nodes_bytes + e.memory_node_heap_bytes + e.memory_state_bytes +
                     e.memory_accumulators_bytes + e.memory_tables_bytes;
  const double slack = static_cast<double>(s) * 0.015;
  const uint64_t t =
      slack >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(slack);
  return s + t + e.memory_process_bytes;
}

void add_line(Lines& out, std::string_view key, uint64_t v) { out.push_back(std::string(key) + " " + fmt_u64(v)); }

}  // namespace

// count_tree [threads N] [detail]: node counts and the memory estimate of the
// current settings, without building.
KV_MW_VERB(verb_count_tree) {
  const std::vector<std::string_view> words = split_ws(rest);
  bool detail = false;
  uint64_t threads = session.pool ? session.pool->threads() : pool::default_thread_count();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "detail") {
      detail = true;
    } else if (words[i] == "threads") {
      const auto n = i + 1 < words.size() ? parse_count(words[i + 1]) : std::nullopt;
      if (!n || *n == 0) return fail("count_tree threads <n>");
      threads = *n;
      ++i;
    } else {
      return fail("count_tree [threads N] [detail]: unknown " + std::string(words[i]));
    }
  }
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  auto nodes = check_tree_size(spot->spot, NO_NODE_LIMIT);
  if (!nodes) return fail(nodes.error());
  const TreeEstimate e = estimate_tree(spot->spot, spot->ranges, session.buckets, session.acc16, threads);

  Lines out;
  add_line(out, "nodes", e.nodes());
  add_line(out, "decisions", e.decisions);
  add_line(out, "chance", e.chance);
  add_line(out, "terminals", e.terminals);
  add_line(out, "memory_at_most_bytes", memory_at_most(e));
  if (!detail) return out;
  add_line(out, "accumulator_bytes", e.accumulator_bytes);
  add_line(out, "memory_nodes_bytes", e.memory_nodes_bytes);
  add_line(out, "memory_node_heap_bytes", e.memory_node_heap_bytes);
  add_line(out, "memory_state_bytes", e.memory_state_bytes);
  add_line(out, "memory_accumulators_bytes", e.memory_accumulators_bytes);
  add_line(out, "memory_tables_bytes", e.memory_tables_bytes);
  add_line(out, "memory_process_bytes", e.memory_process_bytes);
  add_line(out, "threads", threads);
  static constexpr const char* STREETS[] = {"flop", "turn", "river"};
  static constexpr const char* KINDS[] = {"3way", "hu"};
  for (std::size_t st = 0; st < 3; ++st) {
    for (std::size_t k = 0; k < 2; ++k) {
      if (e.nodes_by_street[st][k] == 0) continue;
      const std::string tail = std::string("_") + STREETS[st] + "_" + KINDS[k];
      add_line(out, "nodes" + tail, e.nodes_by_street[st][k]);
      add_line(out, "decisions" + tail, e.decisions_by_street[st][k]);
      add_line(out, "accumulator_bytes" + tail, e.accumulator_bytes_by_street[st][k]);
    }
  }
  add_line(out, "trim_kept_decisions", e.trim_kept_decisions);
  add_line(out, "trim_cut_river", e.trim_cut_river);
  add_line(out, "trim_cut_headsup", e.trim_cut_headsup);
  add_line(out, "trim_ev_nodes", e.trim_ev_nodes);
  add_line(out, "trim_strategy_bytes", e.trim_strategy_bytes);
  add_line(out, "full_strategy_bytes", e.full_strategy_bytes);
  return out;
}

// dump_betting <path>: the betting tree of the current settings as JSON lines. The
// file is written under "<path>.part" and moved over the path once it is complete,
// so a failed dump never leaves a half-written file at the path.
KV_MW_VERB(verb_dump_betting) {
  const std::string path(trim_ws(rest));
  if (path.empty()) return fail("dump_betting <path>");
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  auto lines = dump_betting_lines(spot->spot);
  if (!lines) return fail(lines.error());
  std::string text;
  for (const std::string& line : *lines) {
    text += line;
    text += '\n';
  }
  if (auto err = platform::write_file_replacing(path, text)) return fail("dump_betting " + path + ": " + *err);
  return Lines{"dumped " + fmt_u64(lines->size()) + " betting nodes"};
}

// spec_hash: the identity digest of the current settings and its suit map.
KV_MW_VERB(verb_spec_hash) {
  auto spot = session_spot(session);
  if (!spot) return fail(spot.error());
  const SpecIdentity id = spec_identity(spot->spot, spot->ranges, session.buckets, session.acc16);
  return Lines{"spec_hash " + id.spec_hash, "suit_map " + suit_map_text(id.suit_map)};
}

}  // namespace kv::mw

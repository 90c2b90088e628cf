/*
 * Builds and maintains a DepthSolver's per-node state. Construction marks isomorphic member
 * subtrees, allocates pruning entries, maps showdown nodes to shared rank tables, builds
 * card-blocking, same-index and strength-order tables, then marks every node solved and installs
 * the schedule. Accumulator rows live in a RowStore reached through a per-node slot index, where
 * NO_ROW_SLOT means no row yet. Slots are created on first write, with last_update taken from the
 * solver's default or from a view's fresh value. RowView exposes a contiguous node range of that
 * index and the pruning offsets so subtrees can be split apart, while several command-thread
 * setters call note_change.
 */
#include "headsup/depth/depth_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "common/settings.h"
#include "headsup/depth/solver_access.h"

namespace kv {

namespace {

// One timed construction step: writes "[timing] {}: {:.3}s" on finish when timing is on.
class StepTimer {
 public:
  // The clock is read only when timing is on; otherwise start_ stays 0 and is never read.
  explicit StepTimer(bool on) : on_(on), start_(on ? platform::monotonic_seconds() : 0.0) {}
  void finish(const std::string& label) const {
    if (!on_) return;
    const double secs = platform::monotonic_seconds() - start_;
    const std::string line = "[timing] " + label + ": " + fmt_fixed(secs, 3) + "s\n";
    // The line is written in one call and flushed at once, so each step's time appears while
    // construction continues.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool on_;
  double start_;
};

// row_slot is assigned one entry per tree node at construction, so this bounds node by the tree's
// size.
void check_node(const DepthSolver& s, uint64_t node) {
  if (node >= s.row_slot().size()) {
    internal_error("node " + fmt_u64(node) + " outside the solver's " + fmt_u64(s.row_slot().size()) + " nodes");
  }
}

// The slot is claimed on first write. A new slot's last_update starts at default_last_update, so
// the first update's discount factors span from that iteration.
RowSlot& slot_for_write(DepthSolver& s, uint64_t node) {
  check_node(s, node);
  uint32_t& idx = edit(s).row_slot[node];
  if (idx == NO_ROW_SLOT) {
    idx = edit(s).rows->new_slot();
    edit(s).rows->slot(idx).last_update = edit(s).default_last_update;
  }
  return edit(s).rows->slot(idx);
}

// A zeroed row of n codes in the store.
int16_t* zero_codes(RowStore& store, std::size_t n) {
  int16_t* p = store.allocate_codes(n);
  if (n != 0) std::memset(p, 0, n * sizeof(int16_t));
  return p;
}

// Deterministic encoding into one row of a slot; the row takes the values' length.
float store_nearest(RowStore& store, int16_t*& codes, uint32_t& len, std::span<const float> values) {
  // A new code row is allocated only when the values are longer than the current row. A shorter or
  // equal input reuses the old codes and shrinks len: with a 12-code row, 8 values reuse it with
  // len 8, while 16 values allocate fresh. The returned scale comes from encode_row_nearest.
  if (values.size() > 0xFFFFFFFFu) internal_error("accumulator row too long");
  if (values.size() > len) codes = store.allocate_codes(values.size());
  len = static_cast<uint32_t>(values.size());
  return encode_row_nearest(values, std::span<int16_t>(codes, len));
}

std::size_t node_row_length(const DepthSolver& s, uint64_t node) {
  // The row length is the node's action count times the acting player's hand count, multiplied in
  // size_t.
  return std::size_t{s.tree().num_actions(node)} * s.hands()[s.tree().player(node)].size();
}

}  // namespace

// Only the per-node arrays are counted, not the rows held in the store or the tables. iso_member
// and solved hold one byte per entry.
uint64_t DepthSolver::per_node_state_bytes() const {
  return st_.row_slot.size() * sizeof(uint32_t) + st_.iso_member.size() + st_.solved.size() +
         st_.showdown_rows.size() * sizeof(uint32_t) + st_.prune_offset.size() * sizeof(uint32_t);
}

void DepthSolver::install_schedule(const DcfrSchedule& schedule) { kv::install_schedule(st_.dcfr, schedule); }

void DepthSolver::extend_discounts(uint64_t t) { extend_discount_tables(st_.dcfr.schedule, st_.dcfr.discount, t); }

// rbp is kept from the current options because pruning entries are allocated only at construction,
// and only when rbp was set.
void DepthSolver::set_engine_options(EngineOptions options) {
  options.rbp = st_.options.rbp;
  st_.options = options;
}

void init_thread_pool() {
  // call_once makes repeated or concurrent builds initialise the default pool a single time.
  static std::once_flag once;
  std::call_once(once, [] { pool::init_default_pool(); });
}

std::optional<std::string> check_live_hands(const HandList& oop, const HandList& ip) {
  // OOP is checked first, so when both sides are empty only OOP's message is returned.
  if (oop.empty()) return std::string("OOP has no live hand on this board");
  if (ip.empty()) return std::string("IP has no live hand on this board");
  return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Isomorphism marks

ChanceClasses compute_chance_classes(const SymmetrySet& set, CardMask dealt_mask, std::span<const Card> dealt_cards) {
  // The stabiliser is the set of symmetries that map every dealt card back into the dealt mask.
  // The class permutations that card_classes returns index this stabiliser and are rewritten below
  // as indices into the full set; with stabiliser_index {0, 3}, a member's permutation 1 becomes
  // 3. represented[r] then lists the full-set permutations of each member whose representative is
  // r.
  const std::vector<Card> key_cards = mask_cards(dealt_mask);
  std::vector<SuitPermutation> stabiliser;
  std::vector<uint32_t> stabiliser_index;
  for (std::size_t j = 0; j < set.size(); ++j) {
    bool keeps = true;
    for (const Card c : key_cards) {
      if ((dealt_mask & card_bit(permute_card(set[j].perm, c))) == 0) {
        keeps = false;
        break;
      }
    }
    if (keeps) {
      stabiliser.push_back(set[j].perm);
      stabiliser_index.push_back(static_cast<uint32_t>(j));
    }
  }
  ChanceClasses out;
  out.classes = card_classes(dealt_cards, stabiliser);
  out.represented.resize(out.classes.size());
  for (CardClass& cc : out.classes) {
    if (cc.kind == CardClassKind::Representative) continue;
    // Any class that is neither a representative nor a member, or whose permutation or
    // representative index is out of range, stops the process before it is remapped.
    if (cc.kind != CardClassKind::Member || cc.permutation >= stabiliser_index.size() ||
        cc.representative >= out.classes.size()) {
      internal_error("card class outside its chance node");
    }
    cc.permutation = stabiliser_index[cc.permutation];
  }
  for (const CardClass& cc : out.classes) {
    if (cc.kind == CardClassKind::Member) out.represented[cc.representative].push_back(cc.permutation);
  }
  return out;
}

// Children are paired with classes by position, and min guards against a length mismatch. A member
// child's whole subtree [c, subtree_end(c)) is marked, relying on subtrees being contiguous node
// ranges.
void mark_member_children(DepthSolver& s, uint64_t n, const ChanceClasses& classes) {
  const std::span<const uint32_t> children = s.tree().children(n);
  const std::size_t k = std::min<std::size_t>(children.size(), classes.classes.size());
  for (std::size_t i = 0; i < k; ++i) {
    if (classes.classes[i].kind == CardClassKind::Representative) continue;
    const uint64_t c = children[i];
    const uint64_t end = s.tree().subtree_end(c);
    if (end > s.iso_member().size() || c >= end) internal_error("member subtree outside the tree");
    std::fill(edit(s).iso_member.begin() + static_cast<std::ptrdiff_t>(c),
              edit(s).iso_member.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{1});
  }
}

// The permutations and hand maps are stored for later use. Nodes are then scanned in order, and
// each chance node's classes are cached in iso_classes under its dealt mask, so chance nodes with
// equal masks compute them once.
void mark_isomorphism_members(DepthSolver& s) {
  const SymmetrySet set = board_symmetries(s.tree().board(), s.hands()[0], s.hands()[1]);
  edit(s).symmetry_perms = symmetry_permutations(set);
  edit(s).symmetry_hand_maps.clear();
  for (const SuitSymmetry& sym : set) edit(s).symmetry_hand_maps.push_back(sym.hand_maps);

  const uint64_t n_nodes = s.tree().node_count();
  uint64_t n = 0;
  while (n < n_nodes) {
    if (s.iso_member()[n] != 0) {
      // A member subtree is marked whole: skip it.
      n = std::max<uint64_t>(s.tree().subtree_end(n), n + 1);
      continue;
    }
    if (s.tree().is_chance(n)) {
      const CardMask key = s.tree().dealt_mask(n);
      auto it = s.iso_classes().find(key);
      if (it == s.iso_classes().end()) {
        const DealtCards dealt = s.tree().dealt_cards(n);
        it = edit(s).iso_classes.emplace(key, compute_chance_classes(set, key, dealt.span())).first;
      }
      mark_member_children(s, n, it->second);
    }
    ++n;
  }
}

// ---------------------------------------------------------------------------------
// Pruning entries

void allocate_prune_rows(DepthSolver& s, uint64_t begin, uint64_t end) {
  // Nodes up to end without entries read NO_PRUNE_ROW. Each non-member decision node with at least
  // two children gets a run of one entry per child in prune_until and prune_skip, starting at its
  // offset. For example, nodes with 3 and then 2 children get offsets 0 and 3, for 5 entries.
  if (edit(s).prune_offset.size() < end) edit(s).prune_offset.resize(end, NO_PRUNE_ROW);
  for (uint64_t n = begin; n < end; ++n) {
    if (s.iso_member()[n] != 0 || !s.tree().is_decision(n)) continue;
    const uint32_t a = s.tree().num_children(n);
    if (a < 2) continue;
    // Every node has at most one parent, so the entries never outnumber the nodes.
    if (s.prune_until().size() + a >= NO_PRUNE_ROW) internal_error("pruning state outgrows 32-bit offsets");
    edit(s).prune_offset[n] = static_cast<uint32_t>(edit(s).prune_until.size());
    edit(s).prune_until.resize(edit(s).prune_until.size() + a, 0u);
    edit(s).prune_skip.resize(edit(s).prune_skip.size() + a, uint8_t{0});
  }
}

// ---------------------------------------------------------------------------------
// Construction

std::expected<DepthSolver, std::string> build_depth_solver(LineTree tree, HandList oop, HandList ip, bool isomorphism,
                                                           bool rbp, const DepthSettings& settings) {
  if (auto err = check_live_hands(oop, ip)) return std::unexpected(std::move(*err));
  init_thread_pool();
  const bool timing = settings.timing;

  const uint64_t n_nodes = tree.node_count();
  // Node indices must stay below the NO_ROW_SLOT sentinel so that every 32-bit per-node entry can
  // be told apart from it.
  if (n_nodes >= NO_ROW_SLOT) internal_error("tree too large for 32-bit node state");

  DepthSolver s;
  edit(s).tree = std::move(tree);
  edit(s).hands[0] = std::move(oop);
  edit(s).hands[1] = std::move(ip);

  {
    StepTimer t(timing);
    // Member marks are set first because the pruning allocation and the showdown mapping below
    // both skip member nodes.
    edit(s).iso_member.assign(n_nodes, uint8_t{0});
    if (isomorphism) mark_isomorphism_members(s);
    t.finish("solver: iso + dead marks");
  }
  {
    StepTimer t(timing);
    edit(s).options.rbp = rbp;
    if (rbp) allocate_prune_rows(s, 0, n_nodes);
    // No accumulator row exists yet; rows are claimed on first write.
    edit(s).row_slot.assign(n_nodes, NO_ROW_SLOT);
    t.finish("solver: accumulator allocs");
  }
  {
    StepTimer t(timing);
    // Each distinct dealt mask among non-member showdown nodes gets one rank-table index, and
    // nodes with the same mask share it. For example, masks X, Y, X map to 0, 1, 0 and build two
    // tables.
    edit(s).showdown_rows.assign(n_nodes, NO_SHOWDOWN_ROW);
    std::vector<CardMask> runouts;
    for (uint64_t n = 0; n < n_nodes; ++n) {
      if (s.tree().kind(n) != NodeKind::Showdown || s.iso_member()[n] != 0) continue;
      const CardMask m = s.tree().dealt_mask(n);
      auto [it, inserted] = edit(s).rank_tables.try_emplace(m, static_cast<uint32_t>(runouts.size()));
      if (inserted) runouts.push_back(m);
      edit(s).showdown_rows[n] = it->second;
    }
    edit(s).rank_rows.resize(runouts.size());
    // rank_rows is sized beforehand and each task writes only its own entry, so the tasks do not
    // contend.
    pool::parallel_for(0, runouts.size(), [&](std::size_t i) {
      edit(s).rank_rows[i] = rank_table_row(edit(s).tree.board(), edit(s).hands[0], edit(s).hands[1], runouts[i]);
    });
    t.finish("solver: rank tables (" + fmt_u64(runouts.size()) + " runouts)");
  }
  {
    StepTimer t(timing);
    for (int p = 0; p < 2; ++p) {
      // blocked[p][c] lists player p's hands that hold card c.
      for (unsigned c = 0; c < NUM_CARDS; ++c)
        edit(s).blocked[p][c] = hands_holding_card(edit(s).hands[p], static_cast<Card>(c));
    }
    edit(s).same_index[0] = same_index_table(edit(s).hands[0], edit(s).hands[1]);
    edit(s).same_index[1] = same_index_table(edit(s).hands[1], edit(s).hands[0]);
    edit(s).strength_orders.resize(edit(s).rank_rows.size());
    // There is one strength order per rank row, at the same index, built from the finished rank
    // rows and same-index tables.
    pool::parallel_for(0, s.rank_rows().size(), [&](std::size_t i) {
      edit(s).strength_orders[i] =
          strength_order_row(s.rank_rows()[i], s.hands()[0], s.hands()[1], s.same_index()[0], s.same_index()[1]);
    });
    for (int p = 0; p < 2; ++p) edit(s).removal_keys[p] = build_removal_keys(edit(s).hands[p], edit(s).same_index[p]);
    t.finish("solver: blocked + same_index");
  }

  // Every node starts marked solved.
  edit(s).solved.assign(n_nodes, uint8_t{1});
  install_schedule(edit(s).dcfr, settings.schedule);

  // This replaces the partial options set above with the full set, built with the same rbp.
  edit(s).options = engine_options_from_settings(settings.engine, rbp, edit(s).tree.streets());
  return s;
}

EngineOptions engine_options_from_settings(const EngineSettings& settings, bool rbp, uint64_t streets) {
  EngineOptions o;
  o.rbp = rbp;
  o.rbp_no_river = setting_on(settings.rbp_no_river);
  o.rbp_threshold = static_cast<float>(settings.rbp_thr);
  const double d = settings.avg_delay;
  // Values that are not above 0, NaN included, give 0, and values at or above 2^32 - 1 saturate.
  // Anything else is truncated, so 2.7 gives 2.
  o.avg_delay = !(d > 0.0) ? 0u : d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
  // Flop parallelism is enabled only when the tree has more than one street.
  o.par_flop = setting_on(settings.par_flop) && streets > 1;
  o.river_batch = setting_on(settings.river_batch);
  o.river_engine = setting_on(settings.river_engine);
  o.f32_lanes = setting_on(settings.f32_lanes);
  return o;
}

// ---------------------------------------------------------------------------------
// Per-node row access

RowSlot* node_slot(DepthSolver& s, uint64_t node) {
  check_node(s, node);
  const uint32_t idx = s.row_slot()[node];
  // A node with no row yet yields nullptr, and the accessors below give empty or default results
  // for it.
  return idx == NO_ROW_SLOT ? nullptr : &edit(s).rows->slot(idx);
}

const RowSlot* node_slot(const DepthSolver& s, uint64_t node) {
  check_node(s, node);
  const uint32_t idx = s.row_slot()[node];
  return idx == NO_ROW_SLOT ? nullptr : &std::as_const(*s.rows()).slot(idx);
}

std::span<const int16_t> regret_codes(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  return sl ? std::span<const int16_t>(sl->regret_row()) : std::span<const int16_t>{};
}

std::span<const int16_t> strategy_codes(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  return sl ? std::span<const int16_t>(sl->strategy_row()) : std::span<const int16_t>{};
}

std::array<float, 2> node_row_scales(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  // A node without a row reports scales of 0 for both rows.
  return sl ? sl->scales : std::array<float, 2>{0.0f, 0.0f};
}

uint32_t node_last_update(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  // A node without a slot reports the default that its slot would get when claimed.
  return sl ? sl->last_update : s.default_last_update();
}

// This sets the default for slots claimed later and overwrites every existing slot, so each node's
// next discount factors start from t.
void set_all_last_update(DepthSolver& s, uint32_t t) {
  edit(s).default_last_update = t;
  const uint64_t slots = s.rows()->slot_count();
  for (uint64_t i = 0; i < slots; ++i) edit(s).rows->slot(static_cast<uint32_t>(i)).last_update = t;
}

// ---------------------------------------------------------------------------------
// RowView

RowView whole_row_view(DepthSolver& s) {
  // The view covers every node from 0 and shares the solver's store and pruning arrays.
  // fresh_last_update is copied now, so a later set_all_last_update does not reach this view.
  RowView v;
  v.first = 0;
  v.row_slot = edit(s).row_slot;
  v.prune_offset = edit(s).prune_offset;
  v.store = edit(s).rows.get();
  v.prune_until = edit(s).prune_until.data();
  v.prune_skip = edit(s).prune_skip.data();
  v.tree = &s.tree();
  v.fresh_last_update = s.default_last_update();
  return v;
}

PruneRows prune_rows(const RowView& view, uint64_t node) {
  if (!view.contains(node)) internal_error("node " + fmt_u64(node) + " outside its row view");
  // An empty prune_offset means rbp was off, and the node then has no entries.
  if (view.prune_offset.empty()) return {};
  const uint32_t off = view.prune_offset[node - view.first];
  if (off == NO_PRUNE_ROW) return {};
  const uint32_t a = view.tree->num_children(node);
  return {std::span<uint32_t>(view.prune_until + off, a), std::span<uint8_t>(view.prune_skip + off, a)};
}

uint16_t pruned_mask(const RowView& view, uint64_t node, uint32_t t) {
  const PruneRows pr = prune_rows(view, node);
  uint16_t mask = 0;
  // Action a counts as pruned while its until value is above t, and it sets bit a % 16. For
  // example, until {0, 5, 9} at t = 5 gives mask 0b100, and action 17 would set bit 1.
  for (std::size_t a = 0; a < pr.until.size(); ++a) {
    if (pr.until[a] > t) mask = static_cast<uint16_t>(mask | (1u << (a % 16)));
  }
  return mask;
}

std::vector<RowView> split_row_view(RowView view, const LineTree& tree, std::span<const uint64_t> children) {
  // For unsorted children, the indices are stably sorted by node, the sorted list is split, and
  // each sub-view is put back at its child's original position.
  if (!std::is_sorted(children.begin(), children.end())) {
    std::vector<std::size_t> order(children.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return children[a] < children[b]; });
    std::vector<uint64_t> sorted(children.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = children[order[i]];
    std::vector<RowView> parts = split_row_view(view, tree, sorted);
    std::vector<RowView> out(children.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[order[i]] = parts[i];
    return out;
  }
  // Each child's subtree becomes a sub-view with the same store and pruning arrays. Nodes between
  // children belong to no sub-view. With first 10 and children 12 (end 20) and 20 (end 25), the
  // sub-views cover 12..20 and 20..25.
  std::vector<RowView> out;
  out.reserve(children.size());
  uint64_t pos = view.first;
  for (const uint64_t c : children) {
    const uint64_t end = tree.subtree_end(c);
    // Here c < pos rejects a child overlapping the previous subtree or lying before the view, and
    // the last test rejects a subtree running past the view's end.
    if (c < pos || end <= c || end - view.first > view.size()) internal_error("row view too short to split");
    RowView sub = view;
    sub.first = c;
    sub.row_slot = view.row_slot.subspan(c - view.first, end - c);
    if (!view.prune_offset.empty()) sub.prune_offset = view.prune_offset.subspan(c - view.first, end - c);
    out.push_back(sub);
    pos = end;
  }
  return out;
}

RowSlot* view_slot(const RowView& view, uint64_t node) {
  if (!view.contains(node)) internal_error("node " + fmt_u64(node) + " outside its row view");
  const uint32_t idx = view.row_slot[node - view.first];
  return idx == NO_ROW_SLOT ? nullptr : &view.store->slot(idx);
}

// This works like slot_for_write, but through the view, and a new slot takes the view's
// fresh_last_update.
RowSlot& claim_view_slot(const RowView& view, uint64_t node) {
  if (!view.contains(node)) internal_error("node " + fmt_u64(node) + " outside its row view");
  uint32_t& idx = view.row_slot[node - view.first];
  if (idx == NO_ROW_SLOT) {
    idx = view.store->new_slot();
    view.store->slot(idx).last_update = view.fresh_last_update;
  }
  return view.store->slot(idx);
}

// Zeroed codes are allocated only for a row of length 0. An existing row is left as it is, even if
// it is shorter than n; begin_row_update rejects that case.
RowSlot& ensure_view_rows(const RowView& view, uint64_t node, std::size_t n) {
  if (n > 0xFFFFFFFFu) internal_error("accumulator row too long");
  RowSlot& sl = claim_view_slot(view, node);
  if (sl.regret_len == 0 && n != 0) {
    sl.regret = zero_codes(*view.store, n);
    sl.regret_len = static_cast<uint32_t>(n);
  }
  if (sl.strategy_len == 0 && n != 0) {
    sl.strategy = zero_codes(*view.store, n);
    sl.strategy_len = static_cast<uint32_t>(n);
  }
  return sl;
}

// ---------------------------------------------------------------------------------
// Row operations from the command thread

bool ensure_node_rows(DepthSolver& s, uint64_t node) {
  check_node(s, node);
  if (s.iso_member()[node] != 0) return false;
  if (!s.tree().is_decision(node)) return false;
  const std::size_t n = node_row_length(s, node);
  if (n == 0) return false;
  if (n > 0xFFFFFFFFu) internal_error("accumulator row too long");
  RowSlot& sl = slot_for_write(s, node);
  if (sl.regret_len == 0) {
    sl.regret = zero_codes(*edit(s).rows, n);
    sl.regret_len = static_cast<uint32_t>(n);
  }
  if (sl.strategy_len == 0) {
    sl.strategy = zero_codes(*edit(s).rows, n);
    sl.strategy_len = static_cast<uint32_t>(n);
  }
  return true;
}

std::vector<float> regret_row_f32(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  // Codes are decoded with scales[0] for regrets and scales[1] for strategy sums; a node without a
  // row gives an empty vector.
  return sl ? decode_row(sl->regret_row(), sl->scales[0]) : std::vector<float>{};
}

std::vector<float> strategy_row_f32(const DepthSolver& s, uint64_t node) {
  const RowSlot* sl = node_slot(s, node);
  return sl ? decode_row(sl->strategy_row(), sl->scales[1]) : std::vector<float>{};
}

namespace {
// The regret scale goes in scales[0] and the strategy scale in scales[1], matching the decoders
// above.
void encode_regret(DepthSolver& s, uint64_t node, std::span<const float> values) {
  RowSlot& sl = slot_for_write(s, node);
  sl.scales[0] = store_nearest(*edit(s).rows, sl.regret, sl.regret_len, values);
}
void encode_strategy(DepthSolver& s, uint64_t node, std::span<const float> values) {
  RowSlot& sl = slot_for_write(s, node);
  sl.scales[1] = store_nearest(*edit(s).rows, sl.strategy, sl.strategy_len, values);
}
}  // namespace

void store_regret_row(DepthSolver& s, uint64_t node, std::span<const float> values) {
  check_node(s, node);
  note_change(s);
  encode_regret(s, node, values);
}

void store_strategy_row(DepthSolver& s, uint64_t node, std::span<const float> values) {
  check_node(s, node);
  note_change(s);
  encode_strategy(s, node, values);
}

// All strategy rows are encoded before the regret rows, and each entry's values are cleared once
// encoded.
void store_loaded_rows(DepthSolver& s, std::vector<LoadedRow> strategies, std::vector<LoadedRow> regrets) {
  note_change(s);
  for (LoadedRow& e : strategies) {
    encode_strategy(s, e.node, e.values);
    e.values = {};
  }
  for (LoadedRow& e : regrets) {
    encode_regret(s, e.node, e.values);
    e.values = {};
  }
}

namespace {
// Zeroes the node's pruning entries, when it has any.
void clear_prune_entries(DepthSolver& s, uint64_t node) {
  // Nodes without pruning entries, including every node when rbp is off, are left untouched.
  if (s.prune_offset().empty() || s.prune_offset()[node] == NO_PRUNE_ROW) return;
  const uint32_t off = s.prune_offset()[node];
  const uint32_t a = s.tree().num_children(node);
  std::fill_n(edit(s).prune_until.begin() + off, a, 0u);
  std::fill_n(edit(s).prune_skip.begin() + off, a, uint8_t{0});
}

void check_range(const DepthSolver& s, uint64_t begin, uint64_t end) {
  // The range is half-open, [begin, end), and may be empty.
  if (begin > end || end > s.node_count()) {
    internal_error("node range " + fmt_u64(begin) + ".." + fmt_u64(end) + " outside the tree's " +
                   fmt_u64(s.node_count()) + " nodes");
  }
}
}  // namespace

void note_change(DepthSolver& s) { edit(s).change_counter += 1; }

void set_locked_strategy(DepthSolver& s, uint64_t node, std::vector<float> values) {
  check_node(s, node);
  note_change(s);
  encode_strategy(s, node, values);
  clear_prune_entries(s, node);
  // The float values are kept in locked alongside the encoded strategy row, and the node is marked
  // solved.
  edit(s).locked[node] = std::move(values);
  edit(s).solved[node] = 1;
}

bool clear_lock(DepthSolver& s, uint64_t node) {
  // A change is counted even when nothing was locked; the return tells whether a lock existed. The
  // encoded strategy row stays as it was.
  note_change(s);
  return edit(s).locked.erase(node) != 0;
}

// For each node with a slot, regrets are zeroed, the strategy is zeroed unless the node is locked,
// and last_update goes to 0. Scales are kept, but zero codes decode to zero under any scale.
// Pruning entries are cleared for every node in the range.
void reset_accumulators(DepthSolver& s, uint64_t begin, uint64_t end) {
  check_range(s, begin, end);
  for (uint64_t n = begin; n < end; ++n) {
    if (RowSlot* sl = node_slot(s, n)) {
      std::fill_n(sl->regret, sl->regret_len, int16_t{0});
      if (!s.locked().contains(n)) std::fill_n(sl->strategy, sl->strategy_len, int16_t{0});
      sl->last_update = 0;
    }
    clear_prune_entries(s, n);
  }
}

void mark_solved(DepthSolver& s, uint64_t node) {
  check_node(s, node);
  edit(s).solved[node] = 1;
}

void mark_solved(DepthSolver& s, uint64_t begin, uint64_t end) {
  check_range(s, begin, end);
  std::fill(edit(s).solved.begin() + static_cast<std::ptrdiff_t>(begin),
            edit(s).solved.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{1});
}

void mark_all_solved(DepthSolver& s, bool solved) {
  std::fill(edit(s).solved.begin(), edit(s).solved.end(), static_cast<uint8_t>(solved ? 1 : 0));
}

void set_rake(DepthSolver& s, double fraction, double cap) {
  edit(s).rake_fraction = fraction;
  // The cap is clamped to at least 0, and std::fmax also turns a NaN cap into 0.
  edit(s).rake_cap = std::fmax(cap, 0.0);
  note_change(s);
}

void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values) {
  note_change(s);
  // Any 16-bit codes for the node are dropped so they cannot outlive the new values; the overload
  // below stores fresh codes afterwards.
  edit(s).boundary_values_16.erase(node);
  edit(s).boundary_values[node] = std::move(values);
}

void store_boundary_values(DepthSolver& s, uint32_t node, BoundaryValues values, BoundaryValues16 codes) {
  store_boundary_values(s, node, std::move(values));
  edit(s).boundary_values_16[node] = std::move(codes);
}

void discard_derived_values(DepthSolver& s) {
  // A change is counted only when float boundary values existed. The 16-bit codes and off-tree
  // data are cleared either way.
  if (!s.boundary_values().empty()) {
    note_change(s);
    edit(s).boundary_values.clear();
  }
  edit(s).boundary_values_16.clear();
  edit(s).has_off_tree = false;
  edit(s).off_tree.clear();
}

}  // namespace kv

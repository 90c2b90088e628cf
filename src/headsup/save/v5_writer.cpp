// The version-5 flop-file writer.
#include "headsup/save/v5_writer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "common/fatal.h"
#include "common/iso.h"
#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "headsup/analysis/off_tree.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/depth/node_paths.h"
#include "headsup/depth/solver_state.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_cuts.h"
#include "headsup/save/v5_quantise.h"
#include "headsup/tree/line_tree.h"

namespace kv {

// Without a lazy build the tree's own id is the file id, narrowed to 32 bits. With one, the id
// comes from the trunk_to_full table, and a node beyond that table is an internal error.
uint32_t full_tree_id(const DepthSolver& s, uint64_t node) {
  const LazyBuild* lazy = s.tree().lazy();
  if (lazy == nullptr) return static_cast<uint32_t>(node);
  if (node >= lazy->trunk_to_full.size()) internal_error("trunk node");
  return lazy->trunk_to_full[node];
}

std::pair<float, std::vector<int16_t>> quantise_cut_values(std::span<const double> values, std::span<const float> u,
                                                           std::span<const uint8_t> dead) {
  // Only the first n hands are read, n being the length of the shortest of the three lists, so a
  // short list silently drops the hands past its end.
  const std::size_t n = std::min({dead.size(), u.size(), values.size()});
  std::vector<double> v(n, 0.0);
  double m = 0.0;
  for (std::size_t h = 0; h < n; ++h) {
    // The check !(u > 0) also skips a NaN weight. Skipped hands keep v = 0 and add nothing to the
    // scale.
    if (dead[h] || !(u[h] > 0.0f) || !std::isfinite(values[h])) continue;
    const double x = values[h] / static_cast<double>(u[h]);
    // A quotient too large for a finite scale is stored as 0 like a non-finite value,
    // so the file never carries a scale its reader refuses.
    if (!(std::fabs(x) <= static_cast<double>(FLT_MAX))) continue;
    v[h] = x;
    m = std::max(m, std::fabs(x));
  }
  // m never exceeds FLT_MAX, so the narrowed scale is finite. For example, values {3, -6} with u
  // {1, 2} give v {3, -3}, scale 3 and codes {32767, -32767}.
  const float scale = static_cast<float>(m);
  std::vector<int16_t> codes(n, 0);
  if (scale > 0.0f) {
    const double sd = static_cast<double>(scale);
    for (std::size_t h = 0; h < n; ++h)
      codes[h] = static_cast<int16_t>(std::clamp(std::round(v[h] / sd * 32767.0), -32767.0, 32767.0));
  }
  return {scale, std::move(codes)};
}

std::expected<CutRecord, std::string> cut_record_for_site(const DepthSolver& s, const CutMasks& masks,
                                                          const CutSite& site) {
  CutRecord rec;
  rec.node = site.file_node;
  // Values attached from a file pass on unchanged, so a rewrite keeps them bit for bit.
  if (auto it = s.boundary_values_16().find(static_cast<uint32_t>(site.node)); it != s.boundary_values_16().end()) {
    rec.scales = it->second.scales;
    rec.codes = it->second.codes;
    return rec;
  }
  std::array<std::vector<double>, 2> values;
  // A river deal takes both players' values from node_boundary_values, passing the node's reach
  // mask or null when masks has none. A turn deal takes each player's EV from node_values against
  // the opponent's reach range: player 0 against player 1's reach, and player 1 against player
  // 0's.
  if (site.turn_card != V5_NO_CARD) {
    const auto m = masks.find(site.node);
    auto bv = node_boundary_values(s, site.node, m == masks.end() ? nullptr : &m->second);
    if (!bv) return std::unexpected(bv.error());
    for (int p = 0; p < 2; ++p) values[p].assign(bv->values[p].begin(), bv->values[p].end());
  } else {
    auto ip_reach = reach_range(s, site.node, 1);
    if (!ip_reach) return std::unexpected(ip_reach.error());
    values[0] = node_values(s, site.node, 0, *ip_reach, ValueMode::ev);
    auto oop_reach = reach_range(s, site.node, 0);
    if (!oop_reach) return std::unexpected(oop_reach.error());
    values[1] = node_values(s, site.node, 1, *oop_reach, ValueMode::ev);
  }
  for (uint8_t k = 0; k < 2; ++k) {
    // Player k's values are divided by the unblocked weight of the opponent's reach at the site,
    // and player k's dead flags zero the codes of dead hands.
    const std::vector<float> u = unblocked_opponent_weight(s, k, site.reach[1 - k]);
    auto [scale, codes] = quantise_cut_values(values[k], u, site.dead[k]);
    rec.scales[k] = scale;
    rec.codes[k] = std::move(codes);
  }
  return rec;
}

namespace {

// One pending node of the depth-first walk. reach holds each player's per-hand reach, and dead
// marks hands blocked by the turn card or given a zero share above. dead_at_turn is the dead
// vector as it stood at the turn deal, before the turn card's blockers, and river-deal sites are
// given it in place of dead.
struct WalkFrame {
  uint64_t node = 0;
  uint8_t turn = V5_NO_CARD;
  std::array<std::vector<double>, 2> reach;
  std::array<std::vector<uint8_t>, 2> dead;
  std::array<std::vector<uint8_t>, 2> dead_at_turn;
};

// A block's uncompressed bytes before compression. kind 0 is the single flop block and kind 1 a
// turn-card block.
struct PendingBlock {
  uint8_t kind = 0;
  uint8_t card = V5_NO_CARD;
  uint32_t record_count = 0;
  std::vector<uint8_t> raw;
  uint64_t decoded_bytes = 0;  // what the reader's strategy decoder will allocate
};

std::unexpected<V5Error> refuse(std::string text) { return v5_invalid(std::move(text)); }

struct WalkResult {
  std::vector<DecisionShares> decisions;
  std::vector<uint32_t> action_counts;  // per decision, its number of children
  std::vector<CutSite> sites;
};

// Walks depth first with an explicit stack and skips isomorphic members and terminals. A turn deal
// records a flop cut site, then pushes each non-member turn child with the turn card's hands
// zeroed and marked dead. A river deal records a site and pushes nothing, so the walk ends at the
// cut. A decision records its quantised shares and pushes every child with the actor's reach
// scaled by the action's probability.
V5Result<WalkResult> walk_tree(const DepthSolver& s) {
  const LineTree& t = s.tree();
  WalkResult out;
  std::vector<WalkFrame> stack;
  {
    WalkFrame root;
    for (int p = 0; p < 2; ++p) {
      root.reach[p] = s.hands()[p].weights;
      root.dead[p].assign(s.hands()[p].size(), 0);
      root.dead_at_turn[p].assign(s.hands()[p].size(), 0);
    }
    stack.push_back(std::move(root));
  }
  std::vector<float> sums;
  std::vector<double> probs;
  std::vector<uint16_t> hand_shares;
  while (!stack.empty()) {
    WalkFrame f = std::move(stack.back());
    stack.pop_back();
    const uint64_t n = f.node;
    if (s.iso_member()[n]) continue;
    if (t.is_terminal(n)) continue;
    if (t.is_chance(n)) {
      // d counts the board cards above the chance node: 3 means it deals the turn and 4 the river.
      // Any other count is refused and reported as dealing card d + 1.
      const uint64_t d = t.board().size() + t.dealt_count(n);
      if (d == 3) {
        out.sites.push_back(CutSite{n, full_tree_id(s, n), V5_NO_CARD, f.reach, f.dead});
        const uint32_t k = t.num_children(n);
        for (uint32_t c = 0; c < k; ++c) {
          const uint64_t child = t.child(n, c);
          if (s.iso_member()[child]) continue;
          const Card card = t.dealt_card(n, c);
          WalkFrame g;
          g.node = child;
          g.turn = card;
          for (int p = 0; p < 2; ++p) {
            g.reach[p] = f.reach[p];
            g.dead[p] = f.dead[p];
            g.dead_at_turn[p] = f.dead[p];
            for (std::size_t h = 0; h < s.hands()[p].size(); ++h)
              if (s.hands()[p].hand_mask(h) & card_bit(card)) {
                g.reach[p][h] = 0.0;
                g.dead[p][h] = 1;
              }
          }
          stack.push_back(std::move(g));
        }
      } else if (d == 4) {
        out.sites.push_back(CutSite{n, full_tree_id(s, n), f.turn, f.reach, f.dead_at_turn});
      } else {
        return refuse("node " + fmt_u64(n) + ": a chance node dealing card " + fmt_u64(d + 1) + " of 5 above the cut");
      }
      continue;
    }
    // A decision.
    const uint32_t K = t.num_children(n);
    // A decision with no strategy is passed through only when it has no child or a single one. For
    // a single child the same frame moves to that child and no record is made. Two or more
    // children are refused.
    if (strategy_codes(s, n).empty()) {
      if (K == 0) continue;
      if (K == 1) {
        f.node = t.child(n, 0);
        stack.push_back(std::move(f));
        continue;
      }
      return refuse("node " + fmt_u64(n) +
                    " has no strategy (an unloaded turn block, or an unsolved street): a v5 file needs every flop "
                    "and turn decision");
    }
    const uint8_t p = t.player(n);
    const std::size_t H = s.hands()[p].size();
    // sums is action-major (sums[a * H + h]) while probs and rec.shares are hand-major (h * K +
    // a).
    sums = strategy_row_f32(s, n);
    DecisionShares rec;
    rec.node = full_tree_id(s, n);
    rec.actor = p;
    // The count is clipped to 255 to fit the field. The true count goes to action_counts, and step
    // F checks it against V5_MAX_ACTIONS.
    rec.actions = static_cast<uint8_t>(std::min<uint32_t>(K, 255));
    rec.turn_card = f.turn;
    rec.shares.assign(H * K, 0);
    // leave_out starts as the actor's dead flags. A hand with no strategy weight is added to it
    // below.
    rec.leave_out = f.dead[p];
    probs.assign(H * K, 0.0);  // hand-major
    hand_shares.resize(K);
    for (std::size_t h = 0; h < H; ++h) {
      double total = 0.0;
      for (uint32_t a = 0; a < K; ++a) total += static_cast<double>(sums[a * H + h]);
      // For example, sums {3, 1} give probs {0.75, 0.25}. These floor to shares {49151, 16383},
      // totalling 65534, and the missing unit goes to action 1, the larger remainder, giving
      // {49151, 16384}.
      if (total > 0.0) {
        for (uint32_t a = 0; a < K; ++a) probs[h * K + a] = static_cast<double>(sums[a * H + h]) / total;
        quantise_shares(std::span<const double>(probs).subspan(h * K, K), hand_shares);
        std::copy(hand_shares.begin(), hand_shares.end(), rec.shares.begin() + h * K);
      } else {
        rec.leave_out[h] = 1;
        // Such a hand keeps shares of 0, but its reach is split evenly over the K children, for
        // example by 1/3 each at a three-action node.
        for (uint32_t a = 0; a < K; ++a) probs[h * K + a] = 1.0 / K;
      }
    }
    for (uint32_t a = 0; a < K; ++a) {
      WalkFrame g;
      g.node = t.child(n, a);
      g.turn = f.turn;
      g.reach = f.reach;
      g.dead = f.dead;
      g.dead_at_turn = f.dead_at_turn;
      for (std::size_t h = 0; h < H; ++h) {
        // Reach follows the unquantised probability, while death follows the quantised share. The
        // K >= 2 guard keeps a single-action node from killing hands whose share of 0 only means
        // they were left out.
        g.reach[p][h] *= probs[h * K + a];
        if (K >= 2 && rec.shares[h * K + a] == 0) g.dead[p][h] = 1;
      }
      stack.push_back(std::move(g));
    }
    // Records go out in walk order, which is the stack's pop order. Step F reports the first
    // oversize node in that order.
    out.decisions.push_back(std::move(rec));
    out.action_counts.push_back(K);
  }
  return out;
}

// Bytes the reader's strategy decoder allocates for these records.
uint64_t decoded_size(std::span<const DecisionShares> records, const std::array<HandList, 2>& hands) {
  // Each record decodes to 4 bytes per action per hand of its actor. For example, 3 actions over
  // 1000 hands give 12000 bytes.
  uint64_t total = 0;
  for (const DecisionShares& r : records) total += uint64_t{r.actions} * hands[r.actor].size() * 4;
  return total;
}

}  // namespace

// Refuses unsupported solves first, then walks the tree, builds cut values, the flop store and the
// locks, checks action counts, and assembles the blocks. It compresses them in parallel, then
// writes the card table, the header and the index with per-block digests, and joins it all.
V5Result<std::vector<uint8_t>> build_v5_file(const DepthSolver& s, const V5WriteInput& in) {
  const LineTree& t = s.tree();
  // A. Refusals, before anything is computed.
  if (t.board().size() != 3) return refuse("v5 is for flop-rooted trims only");
  if (!s.action_masks().empty())
    return refuse("this solve has disabled actions (street-rule pricing); the format does not carry them");
  for (const auto& line : in.lines)
    if (!line.empty() && line[0] == -1)
      return refuse("this tree has remove_line records (a forced bet); v5 does not carry them -- dump it plain");
  if (!s.boundary_values().empty() && !s.has_off_tree())
    return refuse(
        "v5 needs off-own-tree best responses at the cuts (FLAG_OFF_TREE_BR), and this tree's values were copied "
        "from a file written without them: its rivers, which a best response needs, are gone");
  if (in.iterations > V5_MAX_ITERATIONS)
    return refuse("the save declares " + fmt_u64(in.iterations) + " iterations; no solve runs more than " +
                  fmt_u64(V5_MAX_ITERATIONS) + ", so the file is corrupt");

  // B. The walk.
  auto walk = walk_tree(s);
  if (!walk) return std::unexpected(walk.error());
  std::vector<DecisionShares>& decisions = walk->decisions;

  // C. Cut values.
  const CutMasks masks = s.boundary_values().empty() ? cut_reach_masks(s, 4) : CutMasks{};
  std::vector<CutRecord> flop_cuts;
  std::map<uint8_t, std::vector<CutRecord>> river_cuts;
  for (const CutSite& site : walk->sites) {
    auto rec = cut_record_for_site(s, masks, site);
    if (!rec) return refuse("cut values: " + rec.error());
    // Turn-deal sites go to the flop block, and river-deal sites are grouped under their turn
    // card.
    if (site.turn_card == V5_NO_CARD)
      flop_cuts.push_back(std::move(*rec));
    else
      river_cuts[site.turn_card].push_back(std::move(*rec));
  }

  // D. Flop store.
  std::vector<OffTreeBr> store;
  if (s.has_off_tree()) {
    store = off_tree_entries(s);
  } else {
    auto computed = compute_off_tree_brs(s);
    if (!computed) return refuse("flop store: " + computed.error());
    store = std::move(*computed);
  }

  // E. Locked nodes the file stores a strategy for.
  std::set<uint32_t> stored_nodes;
  for (const DecisionShares& d : decisions) stored_nodes.insert(d.node);
  std::vector<uint32_t> locks;
  for (uint32_t id : locked_node_ids(s)) {
    const uint32_t full = full_tree_id(s, id);
    if (stored_nodes.contains(full)) locks.push_back(full);
  }

  // F. Action limit, in walk order.
  for (std::size_t i = 0; i < decisions.size(); ++i)
    if (walk->action_counts[i] > V5_MAX_ACTIONS)
      return refuse("node " + fmt_u64(decisions[i].node) + " has " + fmt_u64(walk->action_counts[i]) +
                    " actions; v5 stores at most " + fmt_u64(V5_MAX_ACTIONS));

  // G. Blocks: records and cuts ascending by file node id.
  const auto by_node = [](const auto& a, const auto& b) { return a.node < b.node; };
  // Sorting happens before the split, and each push keeps that order, so every per-card list stays
  // ascending. The stable sort keeps walk order among equal ids.
  std::stable_sort(decisions.begin(), decisions.end(), by_node);
  std::stable_sort(flop_cuts.begin(), flop_cuts.end(), by_node);
  for (auto& [card, cuts] : river_cuts) std::stable_sort(cuts.begin(), cuts.end(), by_node);
  std::map<uint8_t, std::vector<DecisionShares>> by_turn;
  std::vector<DecisionShares> flop_decisions;
  for (DecisionShares& d : decisions) {
    if (d.turn_card == V5_NO_CARD)
      flop_decisions.push_back(std::move(d));
    else
      by_turn[d.turn_card].push_back(std::move(d));
  }
  // A card gets a block if it has decision records or river cuts. The ascending set puts turn
  // blocks after the flop block in card order.
  std::set<uint8_t> turn_cards;
  for (const auto& [card, recs] : by_turn) turn_cards.insert(card);
  for (const auto& [card, cuts] : river_cuts) turn_cards.insert(card);
  const std::array<uint64_t, 2> hand_counts{s.hands()[0].size(), s.hands()[1].size()};
  const std::array<HandList, 2>& hands = s.hands();

  std::vector<PendingBlock> blocks;
  {
    // The flop block holds the lines as a count, each line's length and its values as u64, then
    // both ranges as f32 and the lock ids. After those come the strategy records, the cut values,
    // and the store entries, each with its node, action, count, u16 hand indices and then f32
    // values.
    PendingBlock b;
    b.kind = 0;
    b.card = V5_NO_CARD;
    b.record_count = static_cast<uint32_t>(flop_decisions.size());
    std::vector<uint8_t>& raw = b.raw;
    put_u32(raw, static_cast<uint32_t>(in.lines.size()));
    for (const auto& line : in.lines) {
      put_u32(raw, static_cast<uint32_t>(line.size()));
      for (int64_t v : line) put_u64(raw, static_cast<uint64_t>(v));
    }
    for (int p = 0; p < 2; ++p)
      for (double w : in.ranges[p]) put_f32(raw, static_cast<float>(w));
    put_u32(raw, static_cast<uint32_t>(locks.size()));
    for (uint32_t id : locks) put_u32(raw, id);
    const std::vector<uint8_t> strat = encode_strategy_records(flop_decisions, hands, t.board());
    raw.insert(raw.end(), strat.begin(), strat.end());
    const std::vector<uint8_t> cuts = encode_cut_values(flop_cuts, hand_counts);
    raw.insert(raw.end(), cuts.begin(), cuts.end());
    put_u32(raw, static_cast<uint32_t>(store.size()));
    for (const OffTreeBr& r : store) {
      put_u32(raw, full_tree_id(s, r.node));
      put_u32(raw, r.action);
      put_u32(raw, static_cast<uint32_t>(r.values.size()));
      for (const auto& [h, v] : r.values) put_u16(raw, h);
      for (const auto& [h, v] : r.values) put_f32(raw, v);
    }
    b.decoded_bytes = decoded_size(flop_decisions, hands);
    blocks.push_back(std::move(b));
  }
  for (uint8_t card : turn_cards) {
    PendingBlock b;
    b.kind = 1;
    b.card = card;
    // operator[] inserts an empty list for a card that has river cuts but no records, giving a
    // block with zero records.
    const std::vector<DecisionShares>& recs = by_turn[card];
    b.record_count = static_cast<uint32_t>(recs.size());
    b.raw = encode_strategy_records(recs, hands, t.board());
    const std::vector<uint8_t> cuts = encode_cut_values(river_cuts[card], hand_counts);
    b.raw.insert(b.raw.end(), cuts.begin(), cuts.end());
    b.decoded_bytes = decoded_size(recs, hands);
    blocks.push_back(std::move(b));
  }
  if (blocks.size() > V5_MAX_BLOCKS) internal_error("more v5 blocks than turn cards");

  // The reader refuses a block whose weights decode to more than 32 times its raw size;
  // such a block is refused here, before the file is created.
  for (const PendingBlock& b : blocks)
    if (auto r = check_v5_decoded_size("block (card " + fmt_u64(b.card) + ")", b.record_count, b.decoded_bytes,
                                       b.raw.size());
        !r)
      return std::unexpected(r.error());

  // H. Compression, one frame per block, in parallel.
  std::vector<V5Result<std::vector<uint8_t>>> stored(blocks.size(), v5_invalid(""));
  pool::parallel_for(0, blocks.size(), [&](std::size_t i) { stored[i] = compress_v5_block(blocks[i].raw); });

  // I. Card table.
  std::array<uint8_t, NUM_CARDS> table;
  table.fill(V5_NO_CARD);
  for (uint64_t n = 0; n < s.node_count(); ++n) {
    if (!t.is_chance(n) || t.board().size() + t.dealt_count(n) != 3) continue;
    const DealtCards dealt = t.dealt_cards(n);
    std::vector<CardClass> classes;
    if (in.isomorphism) {
      const SymmetrySet syms = board_symmetries(t.board(), hands[0], hands[1]);
      classes = card_classes(dealt.span(), symmetry_permutations(syms));
    }
    for (std::size_t i = 0; i < dealt.size(); ++i) {
      Card r = dealt[i];
      if (in.isomorphism && classes[i].kind == CardClassKind::Member) r = dealt[classes[i].representative];
      for (std::size_t b = 1; b < blocks.size(); ++b)
        if (blocks[b].card == r) table[dealt[i]] = static_cast<uint8_t>(b);
    }
    break;
  }

  // J. Header and index.
  const uint32_t flags = V5_BASE_FLAGS | (in.isomorphism ? V5_FLAG_ISOMORPHISM : 0u);
  const std::vector<uint8_t> header = v5_header_bytes(V5_VERSION, flags, in.iterations, in.pot, in.eff_stack,
                                                      s.rake_fraction(), s.rake_cap(), t.board());
  const uint32_t B = static_cast<uint32_t>(blocks.size());
  // The index length covers a fixed part plus one entry per block.
  const uint32_t L = V5_MIN_INDEX_BYTES + V5_ENTRY_BYTES * B;
  std::vector<uint8_t> index;
  put_u32(index, L);
  put_u32(index, static_cast<uint32_t>(hand_counts[0]));
  put_u32(index, static_cast<uint32_t>(hand_counts[1]));
  put_u32(index, B);
  // Blocks are laid back to back after the header and index, so each offset is the previous one
  // plus that block's stored size.
  uint64_t offset = header.size() + L;
  uint64_t raw_total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!stored[i]) return std::unexpected(stored[i].error());
    const std::vector<uint8_t>& st = *stored[i];
    if (auto r = check_v5_block_size("block (card " + fmt_u64(blocks[i].card) + ")", st.size(), blocks[i].raw.size());
        !r)
      return std::unexpected(r.error());
    raw_total += blocks[i].raw.size();
    put_u8(index, blocks[i].kind);
    put_u8(index, blocks[i].card);
    // A two-byte zero pads the entry between the card and the record count.
    put_u16(index, 0);
    put_u32(index, blocks[i].record_count);
    put_u64(index, offset);
    put_u32(index, static_cast<uint32_t>(st.size()));
    put_u32(index, static_cast<uint32_t>(blocks[i].raw.size()));
    const V5Digest d = v5_digest(st);
    index.insert(index.end(), d.begin(), d.end());
    offset += st.size();
  }
  if (raw_total > V5_MAX_RAW_TOTAL)
    return refuse("the blocks expand to " + fmt_u64(raw_total) + " bytes; v5 files expand to at most " +
                  fmt_u64(V5_MAX_RAW_TOTAL));
  index.insert(index.end(), table.begin(), table.end());
  // The identity digest covers the header and the index so far, card table included, and is
  // appended as the index's last bytes.
  const V5Digest id = v5_digest(header, index);
  index.insert(index.end(), id.begin(), id.end());

  std::vector<uint8_t> file;
  // offset now equals the header size plus L plus every stored size.
  file.reserve(offset);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), index.begin(), index.end());
  // Every slot holds a value here, since the index loop returned on the first failed one.
  for (const auto& st : stored) file.insert(file.end(), st->begin(), st->end());
  return file;
}

V5Result<void> write_v5(const std::string& path, const DepthSolver& s, const V5WriteInput& in) {
  auto bytes = build_v5_file(s, in);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The folder must exist (a missing one is the system's error, as for the other
  // save formats); a special file at the path or under the temporary's name is
  // refused in the words of the other save formats.
  auto written = platform::write_replacing(path, view, platform::ParentFolders::MustExist);
  if (!written) {
    using Kind = platform::WriteFailure::Kind;
    const platform::WriteFailure& f = written.error();
    // Non-regular targets get the shared wording, busy or shared-link failures their own text, and
    // plain system failures fall through.
    switch (f.kind) {
      case Kind::NotRegular:
      case Kind::PartNotRegular:
        return std::unexpected(V5Error{V5ErrorKind::Other, f.path + " exists and is not a regular file"});
      case Kind::Busy:
      case Kind::SharedLink:
        return std::unexpected(V5Error{V5ErrorKind::Other, f.text()});
      case Kind::System:
        break;
    }
    // A failed rename or folder sync is reported with its step's text. Any other system failure
    // gives only the OS error text.
    const bool own_line = f.step == platform::FileCall::Rename || f.step == platform::FileCall::SyncFolder;
    return std::unexpected(V5Error{V5ErrorKind::Other, own_line ? f.text() : platform::os_error_text(f.error)});
  }
  return {};
}

}  // namespace kv

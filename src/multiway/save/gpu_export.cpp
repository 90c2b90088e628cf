/*
 * Serializes a solver's tree, ranges, showdown rankings, optional bucket maps and optional
 * symmetry tables into one flat binary blob. The blob is an 8-byte tag followed by named arrays.
 * Each array is a 16-byte space-padded name, a one-character type, an 8-byte element count and the
 * raw element bytes in host byte order. build_gpu_export assembles everything in memory, and
 * write_gpu_export hands the bytes to the platform's replacing writer. Per-node arrays are indexed
 * by node number. Variable-length per-node data is flattened, with offset arrays of N+1 entries.
 * The bucket and symmetry arrays appear only when those features are on.
 */
#include "multiway/save/gpu_export.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/fatal.h"
#include "common/platform.h"
#include "common/pool.h"
#include "multiway/save/strategies.h"
#include "multiway/showdown/showdown.h"
#include "multiway/tree/abstraction.h"

namespace kv::mw {
namespace {

// The count is the number of elements, and the bytes are T's in-memory representation.
template <class T>
void put_typed(std::vector<uint8_t>& out, std::string_view name, char type, const std::vector<T>& v) {
  put_gpu_array(out, name, type, v.size(),
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)));
}

// Scans bits 0 to 51 upwards, so the cards come out in increasing index order.
std::vector<Card> sorted_cards(CardMask mask) {
  std::vector<Card> c;
  for (int k = 0; k < 52; ++k)
    if (mask >> k & 1) c.push_back(static_cast<Card>(k));
  return c;
}

// The symmetry index whose hand maps equal the given per-player maps (0 for none).
uint8_t symmetry_of_maps(const GameSymmetries& sym, const std::vector<std::vector<uint32_t>>& maps) {
  if (maps.empty()) return 0;
  for (std::size_t s = 0; s < sym.hand_maps.size(); ++s) {
    bool same = true;
    // Every player's map must be equal. The first symmetry that matches wins.
    for (std::size_t p = 0; same && p < maps.size(); ++p) same = sym.hand_maps[s][p] == maps[p];
    if (same) return static_cast<uint8_t>(s);
  }
  internal_error("iso: a node image's hand maps match no symmetry");
}

}  // namespace

void put_gpu_array(std::vector<uint8_t>& out, std::string_view name, char type, uint64_t count,
                   std::span<const uint8_t> bytes) {
  // Names longer than 16 bytes stop the process. Shorter names are padded with spaces to 16.
  if (name.size() > 16) internal_error("GPU array name longer than 16 bytes: " + std::string(name));
  std::string padded(name);
  padded.resize(16, ' ');
  out.insert(out.end(), padded.begin(), padded.end());
  out.push_back(static_cast<uint8_t>(type));
  uint8_t n[8];
  // The count is copied in host byte order.
  std::memcpy(n, &count, 8);
  out.insert(out.end(), n, n + 8);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> build_gpu_export(const ThreeWaySolver& solver, const BucketSettings& buckets) {
  // The per-player loops below always cover players 0 to 2.
  if (solver.hands.size() < 3) internal_error("the GPU export needs three hand lists");
  const ThreeWayTree& tree = solver.tree;
  const ThreeWayNodes& nodes = tree.nodes;
  const uint64_t N = nodes.size();
  std::vector<uint8_t> out{'M', 'W', 'G', 'P', 'U', 'X', '0', '1'};
  // Players, pot, big blind and root index, all stored as doubles.
  put_typed(out, "meta", 'd',
            std::vector<double>{static_cast<double>(tree.spot.players), tree.spot.pot, tree.spot.bb,
                                static_cast<double>(tree.root)});
  put_typed(out, "board", 'u', std::vector<uint8_t>(tree.spot.board.begin(), tree.spot.board.end()));
  for (int p = 0; p < 3; ++p) {
    put_typed(out, "combo" + std::to_string(p), 'h', solver.combo_lists[p]);
    put_typed(out, "weight" + std::to_string(p), 'd', solver.hands[p].weights);
  }
  std::vector<uint8_t> kind(N), actor(N), showdown(N), edge_card, layer_elig;
  // Both offset arrays start with 0, so node j's children are children[child_off[j]] up to
  // children[child_off[j+1]]. The pot layers use layer_off the same way.
  std::vector<uint32_t> child_off{0}, children, layer_off{0};
  std::vector<double> layer_amt, contrib, divisor(N, 0.0);
  std::vector<uint64_t> dealt(N), runouts;
  std::unordered_map<CardMask, bool> seen;
  const double board_size = static_cast<double>(tree.spot.board.size());
  for (uint64_t j = 0; j < N; ++j) {
    const ThreeWayNodeKind k = nodes.kind(j);
    kind[j] = static_cast<uint8_t>(k);
    // 255 marks "no actor". edge_card uses 255 for edges that are not chance edges.
    actor[j] = k == ThreeWayNodeKind::Decision ? static_cast<uint8_t>(nodes.actor(j)) : 255;
    showdown[j] = nodes.showdown(j);
    const auto ch = nodes.children(j);
    if (k == ThreeWayNodeKind::Chance && nodes.edge_card(j).size() < ch.size())
      internal_error("node " + std::to_string(j) + ": more children than edge cards");
    for (std::size_t c = 0; c < ch.size(); ++c) {
      children.push_back(ch[c]);
      edge_card.push_back(k == ThreeWayNodeKind::Chance ? nodes.edge_card(j)[c] : 255);
    }
    child_off.push_back(static_cast<uint32_t>(children.size()));
    if (k == ThreeWayNodeKind::Terminal)
      for (const PotLayer& l : nodes.layers(j)) {
        layer_amt.push_back(l.amount);
        layer_elig.push_back(l.eligible);
      }
    layer_off.push_back(static_cast<uint32_t>(layer_amt.size()));
    // contrib is appended with no offset array, so a reader must know each node's entry count.
    for (double c : nodes.contrib(j)) contrib.push_back(c);
    dealt[j] = nodes.dealt(j);
    if (k == ThreeWayNodeKind::Chance)
      divisor[j] = 52.0 - board_size - static_cast<double>(std::popcount(nodes.dealt(j))) -
                   2.0 * static_cast<double>(tree.spot.players);
    // Each distinct dealt mask of a showdown terminal is kept once, in first-seen order.
    if (k == ThreeWayNodeKind::Terminal && nodes.showdown(j) && seen.emplace(nodes.dealt(j), true).second)
      runouts.push_back(nodes.dealt(j));
  }
  put_typed(out, "kind", 'u', kind);
  put_typed(out, "actor", 'u', actor);
  put_typed(out, "showdown", 'u', showdown);
  put_typed(out, "child_off", 'i', child_off);
  put_typed(out, "children", 'i', children);
  put_typed(out, "edge_card", 'u', edge_card);
  put_typed(out, "layer_off", 'i', layer_off);
  put_typed(out, "layer_amt", 'd', layer_amt);
  put_typed(out, "layer_elig", 'u', layer_elig);
  put_typed(out, "contrib", 'd', contrib);
  put_typed(out, "dealt", 'q', dealt);
  put_typed(out, "divisor", 'd', divisor);
  put_typed(out, "runouts", 'q', runouts);
  std::vector<uint32_t> group_of;
  // group_of concatenates each runout's ranking group_of in runouts order. The reserve assumes
  // NUM_COMBOS entries per runout.
  group_of.reserve(runouts.size() * NUM_COMBOS);
  for (uint64_t mask : runouts) {
    // The runout board is the spot's board followed by the dealt cards in increasing order.
    std::vector<Card> board(tree.spot.board.begin(), tree.spot.board.end());
    for (Card c : sorted_cards(mask)) board.push_back(c);
    const RiverRanking r = river_ranking(board);
    group_of.insert(group_of.end(), r.group_of.begin(), r.group_of.end());
  }
  put_typed(out, "group_of", 'i', group_of);
  std::vector<uint32_t> subtree_end(N);
  // The ends are narrowed to 32 bits, like the other index arrays.
  for (uint64_t j = 0; j < N; ++j) subtree_end[j] = static_cast<uint32_t>(nodes.subtree_end(j));
  put_typed(out, "subtree_end", 'i', subtree_end);

  const bool turn_kmeans = buckets.turn_mode != 0;
  const bool river_bucketed = buckets.river_mode != 0;
  if (turn_kmeans || river_bucketed) {
    // For each node, the index of its bucket map in pairs, or 0xFFFFFFFF when the node has none.
    std::vector<uint32_t> bmap(N, 0xFFFFFFFFu);
    struct Pair {
      uint64_t actor;
      CardMask dealt;
      uint64_t k;
      bool river;
    };
    std::vector<Pair> pairs;
    std::unordered_map<uint64_t, uint32_t> index;  // (dealt mask << 2 | actor)
    for (uint64_t j = 0; j < N; ++j) {
      if (nodes.kind(j) != ThreeWayNodeKind::Decision) continue;
      // Four board cards at the node mean a turn decision, and five mean a river decision.
      const std::size_t cards = tree.spot.board.size() + std::popcount(nodes.dealt(j));
      const bool turn = cards == 4 && turn_kmeans, river = cards == 5 && river_bucketed;
      if (!turn && !river) continue;
      // The actor goes in the low two bits, so decision nodes with the same deal and actor share
      // one map. For example, dealt mask 0b1000 with actor 2 gives key 0b100010.
      const uint64_t key = nodes.dealt(j) << 2 | nodes.actor(j);
      auto [it, fresh] = index.emplace(key, static_cast<uint32_t>(pairs.size()));
      if (fresh) pairs.push_back(Pair{nodes.actor(j), nodes.dealt(j), turn ? buckets.turn_k : buckets.river_k, river});
      bmap[j] = it->second;
    }
    std::vector<BucketMap> maps(pairs.size());
    // Each pair writes only its own slot, so the maps are built in parallel without locking.
    pool::parallel_for(0, pairs.size(), [&](std::size_t i) {
      const Pair& pr = pairs[i];
      std::vector<Card> board(tree.spot.board.begin(), tree.spot.board.end());
      for (Card c : sorted_cards(pr.dealt)) board.push_back(c);
      if (pr.river)
        maps[i] = river_buckets(river_ranking(board).group_of, solver.hands[pr.actor], pr.k);
      else
        maps[i] = turn_bucket_map(solver.hands[pr.actor], board, pr.k, buckets.turn_histogram_bins);
    });
    // Each exported map must have as many buckets as the solver's own map for that node, or as the
    // actor's hand count when the solver holds no map.
    for (uint64_t j = 0; j < N; ++j) {
      if (bmap[j] == 0xFFFFFFFFu) continue;
      const BucketMap* held = solver.bucket_map(j);
      const uint64_t want = held ? held->count : solver.hands[nodes.actor(j)].size();
      if (maps[bmap[j]].count != want)
        internal_error("node " + std::to_string(j) + ": bucket count differs from the solver's (" +
                       std::to_string(maps[bmap[j]].count) + " against " + std::to_string(want) + ")");
    }
    std::vector<uint8_t> bk_player;
    std::vector<uint32_t> bk_n, bk_of;
    // The three arrays follow pairs order. bk_of concatenates each map's ids.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      bk_player.push_back(static_cast<uint8_t>(pairs[i].actor));
      bk_n.push_back(static_cast<uint32_t>(maps[i].count));
      bk_of.insert(bk_of.end(), maps[i].ids.begin(), maps[i].ids.end());
    }
    put_typed(out, "bmap", 'i', bmap);
    put_typed(out, "bk_player", 'u', bk_player);
    put_typed(out, "bk_n", 'i', bk_n);
    put_typed(out, "bk_of", 'i', bk_of);
  }

  if (solver.symmetries) {
    const GameSymmetries& sym = *solver.symmetries;
    std::vector<uint8_t> perms;
    for (const SuitPermutation& p : sym.perms) perms.insert(perms.end(), p.begin(), p.end());
    put_typed(out, "iso_perms", 'u', perms);
    for (int p = 0; p < 3; ++p) {
      std::vector<uint32_t> m;
      // For each symmetry in turn, player p's hand map, concatenated.
      for (std::size_t s = 0; s < sym.perms.size(); ++s)
        m.insert(m.end(), sym.hand_maps[s][p].begin(), sym.hand_maps[s][p].end());
      put_typed(out, "iso_map" + std::to_string(p), 'i', m);
    }
    std::vector<uint32_t> rrep;
    std::vector<uint8_t> rperm, csize;
    // deal_classes is computed once per dealt mask and reused by every chance node with that deal.
    std::unordered_map<CardMask, DealClasses> deals;
    for (uint64_t j = 0; j < N; ++j) {
      const auto ch = nodes.children(j);
      if (nodes.kind(j) == ThreeWayNodeKind::Chance) {
        auto it = deals.find(nodes.dealt(j));
        if (it == deals.end())
          it = deals.emplace(nodes.dealt(j), deal_classes(sym.perms, nodes.dealt(j), nodes.edge_card(j))).first;
        const DealClasses& d = it->second;
        // One entry per child edge, aligned with children. For chance nodes: the representative's
        // child position (the edge's own position for non-members), the permutation index and the
        // class size.
        for (std::size_t c = 0; c < ch.size(); ++c) {
          const CardClass& cc = d.classes.at(c);
          const bool member = cc.kind == CardClassKind::Member;
          rrep.push_back(member ? cc.representative : static_cast<uint32_t>(c));
          rperm.push_back(member ? static_cast<uint8_t>(cc.permutation) : 0);
          csize.push_back(static_cast<uint8_t>(d.class_size.at(c)));
        }
      } else {
        // Edges of non-chance nodes map to themselves with permutation 0 and class size 1.
        for (std::size_t c = 0; c < ch.size(); ++c) {
          rrep.push_back(static_cast<uint32_t>(c));
          rperm.push_back(0);
          csize.push_back(1);
        }
      }
    }
    put_typed(out, "iso_rrep", 'i', rrep);
    put_typed(out, "iso_rperm", 'u', rperm);
    put_typed(out, "iso_csize", 'u', csize);
    put_typed(out, "iso_dead", 'u', sym.member);
    std::vector<uint32_t> tie(N, 0xFFFFFFFFu), canon, canon_off{0};
    // The tie class of each decision node. Other nodes, and nodes past the end of tie_class, get
    // 0xFFFFFFFF.
    for (uint64_t j = 0; j < N && j < sym.tie_class.size(); ++j)
      if (nodes.kind(j) == ThreeWayNodeKind::Decision) tie[j] = sym.tie_class[j];
    // The canonical records are flattened, and canon_off gives the start of each record, beginning
    // at 0.
    for (const auto& rec : sym.tie_canon) {
      canon.insert(canon.end(), rec.begin(), rec.end());
      canon_off.push_back(static_cast<uint32_t>(canon.size()));
    }
    put_typed(out, "iso_tie", 'i', tie);
    put_typed(out, "iso_canon", 'i', canon);
    put_typed(out, "iso_canon_off", 'i', canon_off);
    std::vector<uint32_t> rep_node(N);
    std::vector<uint8_t> rep_perm(N);
    // Each node's image and the index of the symmetry that maps it. An identity image gives 0.
    for (uint64_t j = 0; j < N; ++j) {
      const NodeImage img = node_image(solver, j);
      rep_node[j] = static_cast<uint32_t>(img.node);
      rep_perm[j] = symmetry_of_maps(sym, img.hand_map);
    }
    put_typed(out, "iso_rep_node", 'i', rep_node);
    put_typed(out, "iso_rep_perm", 'u', rep_perm);
  }
  return out;
}

IoResult<uint64_t> write_gpu_export(const ThreeWaySolver& solver, const BucketSettings& buckets,
                                    const std::string& path) {
  const std::vector<uint8_t> bytes = build_gpu_export(solver, buckets);
  // A returned text is the writer's error and is passed on as a System error. On success the
  // blob's size is returned.
  if (auto err = platform::write_file_replacing(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return io_error(IoErrorKind::System, *err);
  return bytes.size();
}

}  // namespace kv::mw

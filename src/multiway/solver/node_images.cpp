/*
 * Maps each node of a suit-isomorphic tree to its image and the symmetry carrying it there, then
 * answers strategy, save and reach questions for member nodes by reading the image through that
 * symmetry's hand map. build_node_images fills the table in one pass; node_images caches it on the
 * solver's symmetries. node_average_strategy, image_row_map and strategy_sums_for_save read rows
 * from the image, and walk_child_path combines chance masking with average strategies to give
 * every player's reach at the end of a path.
 */
#include "multiway/solver/node_images.h"

#include <cmath>
#include <limits>

#include "common/fatal.h"
#include "common/numtext.h"
#include "multiway/solver/acc16.h"
#include "multiway/solver/strategy.h"

namespace kv {
namespace {

// Checked lookup of one symmetry's hand map for one player; an index beyond the tables is an
// internal error instead of a read past the end.
const std::vector<uint32_t>& hand_map_of(const GameSymmetries& sym, uint64_t symmetry, uint64_t player) {
  if (symmetry >= sym.hand_maps.size() || player >= sym.hand_maps[symmetry].size())
    internal_error("iso: symmetry or player beyond the hand maps");
  return sym.hand_maps[symmetry][player];
}

std::string u(uint64_t v) { return fmt_u64(v); }

}  // namespace

NodeImages build_node_images(const ThreeWayTree& tree, const GameSymmetries& sym) {
  const ThreeWayNodes& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  NodeImages img;
  img.image.resize(n);
  img.symmetry.assign(n, 0);
  // Every node starts as its own image under symmetry 0; nodes that no parent rewrites keep that.
  for (std::size_t i = 0; i < n; ++i) img.image[i] = static_cast<uint32_t>(i);
  // Reads c's image and symmetry as its parent wrote them earlier in this loop, so the pass needs
  // each parent to come before its children in index order.
  for (std::size_t c = 0; c < n; ++c) {
    const uint64_t e = img.image[c];
    const uint8_t k = img.symmetry[c];
    const auto kids = nodes.children(c);
    const auto image_kids = nodes.children(e);
    switch (nodes.kind(c)) {
      case ThreeWayNodeKind::Decision:
        if (image_kids.size() < kids.size()) internal_error("iso: image has fewer children");
        // A decision's children map to the image's children position by position and keep the
        // parent's symmetry; the image may have more children but not fewer.
        for (std::size_t j = 0; j < kids.size(); ++j) {
          img.image[kids[j]] = image_kids[j];
          img.symmetry[kids[j]] = k;
        }
        break;
      case ThreeWayNodeKind::Chance: {
        const DealClasses* deal = sym.deal_of(nodes.dealt(e));
        const auto cards = nodes.edge_card(c);
        const auto image_cards = nodes.edge_card(e);
        if (k >= sym.perms.size()) internal_error("iso: symmetry beyond the permutations");
        const SuitPermutation& perm = sym.perms[k];
        for (std::size_t j = 0; j < kids.size() && j < cards.size(); ++j) {
          const Card x = cards[j];
          // Keeps all but the low two bits of x and sends those, the suit, through permutation k.
          const Card want = static_cast<Card>((x & 0xFC) | perm[x & 3]);
          std::size_t q = 0;
          while (q < image_cards.size() && image_cards[q] != want) ++q;
          if (q == image_cards.size() || q >= image_kids.size()) internal_error("iso: image card missing");
          // When the image child's card is a member of its deal class, the child maps on to the
          // class representative instead, with the class permutation and k combined through the
          // compose table.
          if (deal && q < deal->classes.size() && deal->classes[q].kind == CardClassKind::Member) {
            const CardClass& cc = deal->classes[q];
            if (cc.representative >= image_kids.size() || cc.permutation >= sym.compose.size() ||
                k >= sym.compose[cc.permutation].size())
              internal_error("iso: class beyond the tables");
            img.image[kids[j]] = image_kids[cc.representative];
            img.symmetry[kids[j]] = sym.compose[cc.permutation][k];
          } else {
            img.image[kids[j]] = image_kids[q];
            img.symmetry[kids[j]] = k;
          }
        }
        break;
      }
      case ThreeWayNodeKind::Terminal:
        break;
    }
  }
  return img;
}

const NodeImages& node_images(const ThreeWaySolver& solver) {
  if (!solver.symmetries) internal_error("node images of a solver without symmetries");
  const GameSymmetries& sym = *solver.symmetries;
  // get_or_fill runs the build only when no table is stored yet, so the first caller pays for the
  // whole tree.
  return sym.node_images->get_or_fill([&] { return build_node_images(solver.tree, sym); });
}

std::vector<double> node_average_strategy(const ThreeWaySolver& solver, uint64_t node) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (node >= nodes.size()) internal_error("node beyond the tree");
  if (nodes.kind(node) != ThreeWayNodeKind::Decision) return {};
  const uint64_t actor = nodes.actor(node);
  const uint64_t actions = nodes.child_count(node);
  const uint64_t hands = solver.hands.at(actor).size();
  std::vector<double> out(actions * hands, 0.0);
  if (solver.is_member(node)) {
    const NodeImages& img = node_images(solver);
    // The recursion also covers an image that is itself a member; entry h of the member is entry
    // m[h] of the image, action by action, and hands past the map's length stay 0.
    const std::vector<double> s = node_average_strategy(solver, img.image[node]);
    const std::vector<uint32_t>& m = hand_map_of(*solver.symmetries, img.symmetry[node], actor);
    if (m.size() > hands) internal_error("iso: hand map longer than the hand list");
    for (uint64_t a = 0; a < actions; ++a)
      for (std::size_t h = 0; h < m.size(); ++h) {
        const uint64_t src = a * hands + m[h];
        if (m[h] >= hands || src >= s.size()) internal_error("iso: image hand beyond the strategy");
        out[a * hands + h] = s[src];
      }
    return out;
  }
  // Non-members decode their own accumulator rows into the action-major output.
  decode_node_accumulators(solver, node, actions, hands, StrategyKind::Average, out);
  return out;
}

std::expected<ImageRowMap, std::string> image_row_map(const ThreeWaySolver& solver, uint64_t node) {
  if (!solver.is_member(node)) return std::unexpected("not an isomorphism member");
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (nodes.kind(node) != ThreeWayNodeKind::Decision) return std::unexpected("not a decision");
  const NodeImages& img = node_images(solver);
  const uint64_t image = img.image[node];
  const std::vector<uint32_t>& m = hand_map_of(*solver.symmetries, img.symmetry[node], nodes.actor(node));
  const BucketMap* mine = solver.bucket_map(node);
  const BucketMap* theirs = solver.bucket_map(image);
  // Without buckets the rows are hands, so the hand map itself is the row map.
  if (!mine && !theirs) return ImageRowMap{image, std::vector<uint64_t>(m.begin(), m.end())};
  if (!mine || !theirs)
    return std::unexpected("node " + u(node) + ": bucketed and its image " + u(image) + " not, or the reverse");
  const uint64_t k = mine->count;
  if (k != theirs->count)
    return std::unexpected("node " + u(node) + ": " + u(k) + " buckets, its image " + u(image) + " " +
                           u(theirs->count));
  constexpr uint64_t UNSET = std::numeric_limits<uint64_t>::max();
  // e[b] collects the image bucket of member bucket b, and every hand in b must agree. Example: if
  // hands 3 and 7 sit in bucket 1 but their images lie in buckets 0 and 2, the buckets are
  // rejected.
  std::vector<uint64_t> e(k, UNSET);
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (j >= mine->ids.size() || m[j] >= theirs->ids.size()) internal_error("iso: hand beyond the bucket map");
    const uint64_t b = mine->ids[j], t = theirs->ids[m[j]];
    if (b >= k) internal_error("iso: bucket beyond the count");
    if (e[b] == UNSET)
      e[b] = t;
    else if (e[b] != t)
      return std::unexpected("node " + u(node) + ": bucket " + u(b) +
                             " is not one image bucket (buckets not suit-equivariant)");
  }
  // Every member bucket needs an image bucket and no two may share one, so e must be a permutation
  // of 0..k-1.
  std::vector<uint8_t> taken(k, 0);
  for (uint64_t b = 0; b < k; ++b) {
    if (e[b] == UNSET || e[b] >= k || taken[e[b]])
      return std::unexpected("node " + u(node) + ": its buckets do not map one to one onto its image's");
    taken[e[b]] = 1;
  }
  return ImageRowMap{image, std::move(e)};
}

std::expected<SavedSums, std::string> strategy_sums_for_save(const ThreeWaySolver& solver, uint64_t node) {
  auto map = image_row_map(solver, node);
  if (!map) return std::unexpected(map.error());
  const SolverAccumulators& acc = solver.acc;
  const uint64_t image = map->image;
  SavedSums out;
  // 16-bit rows carry the image's sum scale with the reordered codes; f32 rows are copied as
  // values with a NaN scale, as SavedSums expects.
  if (acc.has_rows(image) && !acc.sums_i16.empty()) {
    const uint64_t off = acc.row_offset[image], len = acc.row_len(image);
    out.codes = gather_row_entries<int16_t>(std::span<const int16_t>(acc.sums_i16.data() + off, len), map->rows);
    out.scale = acc.sum_scale.at(image);
    return out;
  }
  if (acc.has_rows(image) && !acc.sums_f32.empty()) {
    const uint64_t off = acc.row_offset[image], len = acc.row_len(image);
    out.values = gather_row_entries<float>(std::span<const float>(acc.sums_f32.data() + off, len), map->rows);
    out.scale = std::numeric_limits<float>::quiet_NaN();
    return out;
  }
  return std::unexpected("node " + u(node) + ": its image " + u(image) + " has no strategy sums");
}

std::expected<NodeReaches, std::string> walk_child_path(const ThreeWaySolver& solver,
                                                        const std::vector<uint64_t>& path) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  NodeReaches r;
  r.node = solver.tree.root;
  for (const HandList& h : solver.hands) r.reaches.push_back(h.weights);
  for (const uint64_t q : path) {
    const uint64_t node = r.node;
    // The position is checked before the node kind, so any step past a node's children ends the
    // walk with an error.
    if (q >= nodes.child_count(node)) return std::unexpected("node " + u(node) + " has no child " + u(q));
    if (nodes.kind(node) == ThreeWayNodeKind::Chance) {
      const auto cards = nodes.edge_card(node);
      if (q >= cards.size()) internal_error("chance child without an edge card");
      const CardMask x = card_bit(cards[q]);
      for (std::size_t p = 0; p < r.reaches.size(); ++p) {
        const std::vector<uint16_t>& combos = solver.combo_lists.at(p);
        for (std::size_t h = 0; h < r.reaches[p].size() && h < combos.size(); ++h)
          if (combo_mask(combos[h]) & x) r.reaches[p][h] = 0.0;
      }
    } else {
      const uint64_t actor = nodes.actor(node);
      const std::vector<double> s = node_average_strategy(solver, node);
      const std::size_t hands = solver.hands.at(actor).size();
      std::vector<double>& reach = r.reaches.at(actor);
      // The strategy is action-major, so entry q*hands+h is hand h's probability of action q; only
      // the actor's reach changes.
      for (std::size_t h = 0; h < hands && h < reach.size(); ++h) reach[h] *= s[q * hands + h];
    }
    r.node = nodes.children(node)[q];
  }
  return r;
}

std::vector<std::vector<double>> reaches_onto_image(const ThreeWaySolver& solver, uint64_t symmetry,
                                                    const std::vector<std::vector<double>>& reaches) {
  std::vector<std::vector<double>> out;
  // Each player's reach vector is carried separately through the same symmetry.
  for (std::size_t p = 0; p < reaches.size(); ++p)
    out.push_back(reach_to_image(*solver.symmetries, symmetry, p, reaches[p]));
  return out;
}

}  // namespace kv

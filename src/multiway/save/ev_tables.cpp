// Per-hand EV tables of the marked nodes of a strategies save.
#include <algorithm>

#include "common/fatal.h"
#include "multiway/save/strategies.h"
#include "multiway/solver/strategy.h"
#include "multiway/solver/values.h"

namespace kv {
namespace {

// The position among the node's children of the child whose subtree holds target.
std::size_t child_towards(const ThreeWayNodes& nodes, uint64_t node, uint64_t target) {
  const auto ch = nodes.children(node);
  for (std::size_t j = 0; j < ch.size(); ++j)
    if (ch[j] <= target && target < nodes.subtree_end(ch[j])) return j;
  internal_error("node " + std::to_string(target) + " is not below node " + std::to_string(node));
}

using Reaches = std::vector<std::vector<double>>;

// The reaches of each child of a node under the average strategies.
Reaches child_reaches(const ThreeWaySolver& solver, uint64_t node, std::size_t j, const Reaches& reaches,
                      const std::vector<double>& strategy) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  Reaches r = reaches;
  if (nodes.kind(node) == ThreeWayNodeKind::Decision) {
    const uint64_t a = nodes.actor(node);
    const std::size_t ha = solver.hands[a].size();
    for (std::size_t h = 0; h < ha && h < r[a].size(); ++h) r[a][h] *= strategy[j * ha + h];
  } else if (nodes.kind(node) == ThreeWayNodeKind::Chance) {
    const Card card = nodes.edge_card(node)[j];
    for (std::size_t p = 0; p < r.size(); ++p)
      for (std::size_t h = 0; h < r[p].size(); ++h)
        if (solver.hands[p].cards[h][0] == card || solver.hands[p].cards[h][1] == card) r[p][h] = 0.0;
  }
  return r;
}

void walk_marked(const ThreeWaySolver& solver, uint64_t node, const Reaches& reaches, std::span<const uint8_t> marks,
                 std::map<uint64_t, EvRows>& out) {
  const ThreeWayNodes& nodes = solver.tree.nodes;
  if (solver.is_member(node)) return;  // copied from its image afterwards
  EvRows rows;
  for (uint64_t p = 0; p < solver.players(); ++p) rows.push_back(hand_evs_at_node(solver, node, reaches, p));
  out.emplace(node, std::move(rows));
  const auto ch = nodes.children(node);
  std::vector<double> strategy;
  if (nodes.kind(node) == ThreeWayNodeKind::Decision) {
    const uint64_t a = nodes.actor(node);
    strategy.resize(ch.size() * solver.hands[a].size());
    decode_node_accumulators(solver, node, ch.size(), solver.hands[a].size(), StrategyKind::Average, strategy);
  }
  for (std::size_t j = 0; j < ch.size(); ++j)
    if (ch[j] < marks.size() && marks[ch[j]])
      walk_marked(solver, ch[j], child_reaches(solver, node, j, reaches, strategy), marks, out);
}

}  // namespace

NodeImage node_image(const ThreeWaySolver& solver, uint64_t d) {
  NodeImage img{d, {}};
  if (!solver.symmetries || !solver.is_member(d)) return img;
  const ThreeWayNodes& nodes = solver.tree.nodes;
  uint64_t n = solver.tree.root;
  while (n != d) {
    const std::size_t j = child_towards(nodes, n, d);
    const uint64_t c = nodes.children(n)[j];
    if (nodes.kind(n) == ThreeWayNodeKind::Chance) {
      const DealClasses* deal = solver.symmetries->deal_of(nodes.dealt(n));
      if (deal && j < deal->classes.size() && deal->classes[j].kind == CardClassKind::Member) {
        const CardClass& cc = deal->classes[j];
        const uint64_t d2 = nodes.children(n)[cc.representative] + (d - c);
        if (d2 >= d) internal_error("iso: the image of node " + std::to_string(d) + " does not precede it");
        NodeImage inner = node_image(solver, d2);
        img.node = inner.node;
        img.hand_map.assign(solver.players(), {});
        for (uint64_t p = 0; p < solver.players(); ++p) {
          const std::vector<uint32_t>& m = solver.symmetries->hand_maps.at(cc.permutation).at(p);
          std::vector<uint32_t>& f = img.hand_map[p];
          f.resize(m.size());
          for (std::size_t h = 0; h < m.size(); ++h) f[h] = inner.hand_map.empty() ? m[h] : inner.hand_map[p][m[h]];
        }
        return img;
      }
    }
    n = c;
  }
  return img;
}

EvNodeValues ev_node_values(const ThreeWaySolver& solver, std::span<const uint8_t> marks) {
  EvNodeValues out;
  for (uint64_t p = 0; p < solver.players(); ++p)
    out.root_values.push_back(root_player_value(solver, p, TraversalMode::Evaluate));
  std::map<uint64_t, EvRows> tables;
  const uint64_t root = solver.tree.root;
  if (root < marks.size() && marks[root]) {
    Reaches reaches;
    for (const HandList& h : solver.hands) reaches.push_back(h.weights);
    walk_marked(solver, root, reaches, marks, tables);
  }
  if (solver.symmetries) {
    for (uint64_t i = 0; i < marks.size(); ++i) {
      if (!marks[i] || !solver.is_member(i)) continue;
      const NodeImage img = node_image(solver, i);
      auto it = tables.find(img.node);
      if (it == tables.end()) internal_error("iso: a marked member's image is marked");
      EvRows rows = it->second;
      for (uint64_t p = 0; p < rows.size(); ++p)
        for (std::size_t h = 0; h < rows[p].size(); ++h) rows[p][h] = it->second[p].at(img.hand_map[p][h]);
      tables.emplace(i, std::move(rows));
    }
  }
  out.rows.assign(tables.begin(), tables.end());
  return out;
}

}  // namespace kv

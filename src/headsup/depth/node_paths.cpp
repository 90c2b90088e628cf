/*
 * Answers per-node questions about a DepthSolver's tree: the root-to-node path, the representative
 * node under suit isomorphism, whether the path or subtree is solved, a player's reach and a
 * decision's average strategy. append_path descends through the child whose [k, subtree_end(k))
 * range contains the node. For a node past the trunk, it first reaches the chance node that the
 * lazily built subtree hangs from. representative_node replays that path, moving member deals to
 * their class representatives and composing suit permutations. reach_range and node_strategy then
 * answer from the representative and re-order hands with the matching symmetry hand map. The three
 * subtree checks share walk_subtree and differ in what stops the walk and which text they return.
 */
#include "headsup/depth/node_paths.h"

#include <algorithm>
#include <unordered_map>

#include "common/fatal.h"
#include "common/iso.h"
#include "common/numtext.h"
#include "headsup/depth/average_strategy.h"

namespace kv {

namespace {

void check_node_index(const DepthSolver& s, uint64_t node) {
  if (node >= s.tree().node_count()) {
    internal_error("node " + fmt_u64(node) + " outside the tree of " + fmt_u64(s.tree().node_count()) + " nodes");
  }
}

// Nodes past the end of iso_member, including every node when that table is empty, count as
// non-members.
bool is_member(const DepthSolver& s, uint64_t node) {
  return node < s.iso_member().size() && s.iso_member()[node] != 0;
}

std::expected<void, std::string> append_path(const DepthSolver& s, uint64_t node, std::vector<PathStep>& path) {
  const LineTree& t = s.tree();
  uint64_t c = t.root();
  const LazyBuild* lazy = t.lazy();
  // Nodes at or past trunk_len lie in built subtrees, outside the trunk's child ranges, so their
  // path runs through the chance node each subtree hangs from.
  if (lazy != nullptr && node >= lazy->trunk_len) {
    const auto& built = lazy->built_subtrees;
    // The built subtree with the largest start not above the node.
    auto it = std::upper_bound(built.begin(), built.end(), node,
                               [](uint64_t v, const BuiltSubtree& b) { return v < b.start; });
    if (it == built.begin() || node >= std::prev(it)->end) {
      return std::unexpected("node " + fmt_u64(node) + " is past the trunk but in no built subtree");
    }
    const BuiltSubtree& b = *std::prev(it);
    // The recursion fills the path down to the chance node, then adds the step into the subtree's
    // slot; the descent continues from the subtree's first node.
    if (auto r = append_path(s, b.chance_node, path); !r) return r;
    path.push_back({b.chance_node, b.slot});
    c = b.start;
  }
  // Each step picks the child whose range [k, subtree_end(k)) holds the node. If no child does,
  // the node is not below c.
  while (c != node) {
    const auto children = t.children(c);
    bool found = false;
    for (size_t i = 0; i < children.size(); ++i) {
      const uint64_t k = children[i];
      if (k <= node && node < t.subtree_end(k)) {
        path.push_back({c, i});
        c = k;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected("node " + fmt_u64(node) + " not under " + fmt_u64(c));
  }
  return {};
}

// The three subtree checks share one walk; they differ in what they report.
enum class SubtreeCheck { LayerSolved, Trimmed, CalcBr };

const char* CALC_BR_ERROR =
    "calc_br: the subtree below holds stored values (a trimmed save); a best response needs the strategies "
    "beneath, resolve_subtree first";

// Built subtrees by the chance node they hang from, each list in list order.
using HangingSubtrees = std::unordered_map<uint64_t, std::vector<size_t>>;

HangingSubtrees hanging_subtrees(const DepthSolver& s) {
  HangingSubtrees out;
  if (const LazyBuild* lazy = s.tree().lazy()) {
    for (size_t i = 0; i < lazy->built_subtrees.size(); ++i) {
      out[lazy->built_subtrees[i].chance_node].push_back(i);
    }
  }
  return out;
}

// Whether the subtree (built subtrees hanging below included) holds a decision with a
// choice: one with at least 2 actions that is no isomorphism member.
bool holds_choice(const DepthSolver& s, uint64_t root, const HangingSubtrees& hanging) {
  const LineTree& t = s.tree();
  // The end is clamped to node_count so a subtree end past the stored nodes cannot overrun.
  const uint64_t end = std::min<uint64_t>(t.subtree_end(root), t.node_count());
  for (uint64_t i = root; i < end; ++i) {
    if (t.is_decision(i) && t.num_children(i) >= 2 && !is_member(s, i)) return true;
    // Subtrees hanging from chance node i lie outside [root, end), so the search must recurse into
    // each of them separately.
    if (auto h = hanging.find(i); h != hanging.end()) {
      for (const size_t b : h->second)
        if (holds_choice(s, s.tree().lazy()->built_subtrees[b].start, hanging)) return true;
    }
  }
  return false;
}

// Returns an error text (for LayerSolved, any text means "false").
std::expected<void, std::string> walk_subtree(const DepthSolver& s, uint64_t root, uint64_t end, SubtreeCheck kind,
                                              const HangingSubtrees& hanging) {
  const LineTree& t = s.tree();
  const LazyBuild* lazy = t.lazy();
  end = std::min<uint64_t>(end, t.node_count());
  uint64_t i = root;
  while (i < end) {
    // boundary_values is keyed by uint32_t, so nodes above that range are never looked up.
    if (i <= 0xFFFFFFFFu && s.boundary_values().count(static_cast<uint32_t>(i)) != 0) {
      if (kind == SubtreeCheck::Trimmed) {
        // Trimmed skips everything below stored values. The max moves the walk at least one node
        // forward.
        i = std::max<uint64_t>(i + 1, t.subtree_end(i));
        continue;
      }
      if (kind == SubtreeCheck::CalcBr) return std::unexpected(std::string(CALC_BR_ERROR));
      // Stored values stand for the layer below a cut until a solve has decided it. A
      // layer without any choice was decided by no one: its stored values answer, as
      // they do where a lazy load left that layer unbuilt, so a tree answers the same
      // whether its forced layers below the cuts are built or not.
      if (kind == SubtreeCheck::LayerSolved && !holds_choice(s, i, hanging)) return std::unexpected(std::string());
    }
    // CalcBr skips this test: it refuses only at stored values and unbuilt deals. For LayerSolved
    // the empty text means false.
    if (kind != SubtreeCheck::CalcBr && t.is_decision(i) && t.num_children(i) >= 2 && !is_member(s, i) &&
        s.solved()[i] == 0) {
      if (kind == SubtreeCheck::LayerSolved) return std::unexpected(std::string());
      return std::unexpected("subtree below contains unsolved streets (trimmed save) -- resolve_subtree " +
                             fmt_u64(root) + " or deeper first");
    }
    // Member chance nodes are exempt, since their representatives answer for them.
    if (lazy != nullptr && t.is_chance(i) && !is_member(s, i) && lazy->unbuilt.count(i) != 0) {
      switch (kind) {
        case SubtreeCheck::LayerSolved:
          return std::unexpected(std::string());
        case SubtreeCheck::Trimmed:
          return std::unexpected(
              "node " + fmt_u64(i) +
              " is a trimmed deal with no boundary values -- resolve_subtree a river below it first");
        case SubtreeCheck::CalcBr:
          return std::unexpected(std::string(CALC_BR_ERROR));
      }
    }
    if (auto h = hanging.find(i); h != hanging.end()) {
      for (const size_t b : h->second) {
        const BuiltSubtree& sub = lazy->built_subtrees[b];
        // Each hanging subtree is walked with the same kind, and its first refusal ends the whole
        // walk.
        if (auto r = walk_subtree(s, sub.start, t.subtree_end(sub.start), kind, hanging); !r) return r;
      }
    }
    ++i;
  }
  return {};
}

std::expected<void, std::string> run_subtree_check(const DepthSolver& s, uint64_t node, SubtreeCheck kind) {
  check_node_index(s, node);
  return walk_subtree(s, node, s.tree().subtree_end(node), kind, hanging_subtrees(s));
}

}  // namespace

std::string unsolved_path_error(uint64_t node) {
  return "node " + fmt_u64(node) +
         " on the path is unsolved (trimmed save) --                      resolve_subtree its street first";
}

std::expected<std::vector<PathStep>, std::string> path_to_node(const DepthSolver& s, uint64_t node) {
  std::vector<PathStep> path;
  if (auto r = append_path(s, node, path); !r) return std::unexpected(std::move(r.error()));
  return path;
}

std::expected<DealStep, std::string> representative_deal(const DepthSolver& s, uint64_t node, Card image,
                                                         const SuitPermutation& suits) {
  const LineTree& t = s.tree();
  const DealtCards dealt = t.dealt_cards(node);
  std::size_t i = 0;
  while (i < dealt.size() && dealt[i] != image) ++i;
  // An unbuilt deal has its cards but no children yet: it cannot answer.
  if (i == dealt.size() || i >= t.num_children(node)) {
    return std::unexpected("card " + fmt_u64(image) + " missing at node " + fmt_u64(node));
  }
  // Classes are keyed by the chance node's dealt mask. When there is no entry, no class for the
  // slot or a non-member class, the card answers for itself and the permutation passes through
  // unchanged.
  const auto classes = s.iso_classes().find(t.dealt_mask(node));
  if (classes == s.iso_classes().end() || i >= classes->second.classes.size() ||
      classes->second.classes[i].kind != CardClassKind::Member) {
    return DealStep{i, suits};
  }
  const CardClass& cc = classes->second.classes[i];
  if (cc.permutation >= s.symmetry_perms().size() || cc.representative >= t.num_children(node)) {
    internal_error("isomorphism class outside its chance node");
  }
  const SuitPermutation& q = s.symmetry_perms()[cc.permutation];
  DealStep out{cc.representative, {}};
  // The composition applies suits first, then q. For example, if suits maps suit 0 to 2 and q maps
  // 2 to 1, out maps 0 to 1.
  for (std::size_t k = 0; k < 4; ++k) out.suits[k] = q[suits[k]];
  return out;
}

std::expected<RepresentativeNode, std::string> representative_node(const DepthSolver& s, uint64_t node) {
  // Without isomorphism classes every node holds its own state, so no path walk is needed.
  if (s.iso_classes().empty()) return RepresentativeNode{node, std::nullopt};
  auto path = path_to_node(s, node);
  if (!path) return std::unexpected(std::move(path.error()));
  const LineTree& t = s.tree();
  SuitPermutation perm = IDENTITY_PERMUTATION;
  uint64_t rep = t.root();
  // rep follows the representative tree alongside the path. At a deal, the real card is first
  // mapped through the permutation built so far. At a decision, the same slot is taken, which
  // needs the representative to be shaped like the member.
  for (const PathStep& step : *path) {
    if (t.is_chance(step.parent)) {
      const Card image = permute_card(perm, t.dealt_card(step.parent, step.slot));
      auto deal = representative_deal(s, rep, image, perm);
      if (!deal) return std::unexpected(std::move(deal.error()));
      perm = deal->suits;
      rep = t.child(rep, deal->slot);
    } else {
      if (step.slot >= t.num_children(rep)) internal_error("member subtree shaped unlike its representative");
      rep = t.child(rep, step.slot);
    }
  }
  // An identity composition answers with the queried node itself and no symmetry.
  if (is_identity(perm)) return RepresentativeNode{node, std::nullopt};
  // The composed permutation must appear in symmetry_perms; its position becomes the symmetry
  // index used with symmetry_hand_maps.
  for (size_t k = 0; k < s.symmetry_perms().size(); ++k) {
    if (s.symmetry_perms()[k] == perm) return RepresentativeNode{rep, k};
  }
  return std::unexpected(std::string("composed permutation not in the symmetry list"));
}

std::expected<void, std::string> check_path_solved(const DepthSolver& s, uint64_t node) {
  auto path = path_to_node(s, node);
  if (!path) return std::unexpected(std::move(path.error()));
  for (const PathStep& step : *path) {
    // Only decisions with two or more children need to be solved; forced moves and deals never do.
    if (s.tree().is_decision(step.parent) && s.tree().num_children(step.parent) >= 2 && s.solved()[step.parent] == 0) {
      return std::unexpected(unsolved_path_error(step.parent));
    }
  }
  return {};
}

std::expected<std::vector<double>, std::string> reach_range(const DepthSolver& s, uint64_t node, uint8_t player) {
  if (player > 1) internal_error("player outside 0 and 1");
  auto rep = representative_node(s, node);
  if (!rep) return std::unexpected(std::move(rep.error()));
  // For a member, the representative's reach is computed first, with its own path check, and then
  // re-ordered through that symmetry's hand map for this player.
  if (rep->symmetry) {
    auto r = reach_range(s, rep->node, player);
    if (!r) return r;
    return permute_hand_values(s.symmetry_hand_maps().at(*rep->symmetry)[player], *r);
  }
  if (auto ok = check_path_solved(s, node); !ok) return std::unexpected(std::move(ok.error()));
  // Reach starts from the player's root weights and is only ever scaled down along the path.
  std::vector<double> reach = s.hands()[player].weights;
  auto path = path_to_node(s, node);
  if (!path) return std::unexpected(std::move(path.error()));
  const LineTree& t = s.tree();
  for (const PathStep& step : *path) {
    const uint64_t parent = step.parent;
    switch (t.kind(parent)) {
      case NodeKind::Chance: {
        const Card c = t.dealt_card(parent, step.slot);
        // blocked[player][c] lists the player's hands holding card c; a dealt card zeroes their
        // reach.
        for (const uint32_t h : s.blocked()[player][c]) reach[h] = 0.0;
        break;
      }
      case NodeKind::Decision: {
        const uint32_t a = t.num_children(parent);
        // A member decision with a choice has no strategy of its own, so the reach cannot be read
        // there.
        if (!s.iso_classes().empty() && a >= 2 && is_member(s, parent)) {
          return std::unexpected("node " + fmt_u64(parent) + " is inside an isomorphism-member subtree");
        }
        // Only the player's own decisions with a choice scale the reach. For example, reach 0.5
        // and a 0.4 share for the taken slot give 0.2.
        if (t.player(parent) == player && a >= 2) {
          const std::vector<double> strat = stored_average_strategy(s, parent);
          for (size_t h = 0; h < reach.size(); ++h) reach[h] = strat[h * a + step.slot] * reach[h];
        }
        break;
      }
      case NodeKind::Showdown:
      case NodeKind::Fold:
        return std::unexpected("terminal node " + fmt_u64(parent) + " on an interior path");
    }
  }
  return reach;
}

bool layer_below_solved(const DepthSolver& s, uint64_t node) {
  // Any refusal, including the empty text, reads as false.
  return run_subtree_check(s, node, SubtreeCheck::LayerSolved).has_value();
}

std::expected<void, std::string> check_trimmed_subtree(const DepthSolver& s, uint64_t node) {
  return run_subtree_check(s, node, SubtreeCheck::Trimmed);
}

std::expected<void, std::string> check_calc_br_subtree(const DepthSolver& s, uint64_t node) {
  return run_subtree_check(s, node, SubtreeCheck::CalcBr);
}

std::vector<double> stored_average_strategy(const DepthSolver& s, uint64_t node) {
  check_node_index(s, node);
  const LineTree& t = s.tree();
  // A member decision with a choice holds no strategy here. Callers must query its representative
  // and permute, as node_strategy does.
  if (!s.iso_classes().empty() && t.is_decision(node) && t.num_children(node) >= 2 && is_member(s, node)) {
    internal_error("node " + fmt_u64(node) +
                   " is inside an isomorphism-member subtree; query its representative and permute");
  }
  if (!t.is_decision(node)) internal_error("node " + fmt_u64(node) + " is not a decision node");
  std::vector<double> by_action;
  std::vector<double> totals;
  decode_average_strategy(s, node, by_action, totals);
  const size_t a_count = t.num_children(node);
  const size_t h_count = s.hands()[t.player(node)].size();
  std::vector<double> out(a_count * h_count);
  for (size_t a = 0; a < a_count; ++a) {
    // decode_average_strategy fills by_action action-major (a * H + h), and this transposes it to
    // hand-major (h * A + a).
    for (size_t h = 0; h < h_count; ++h) out[h * a_count + a] = by_action[a * h_count + h];
  }
  return out;
}

std::expected<std::vector<double>, std::string> node_strategy(const DepthSolver& s, uint64_t node) {
  // Unlike stored_average_strategy, a bad index or a non-decision node comes back as an error text
  // rather than internal_error.
  if (node >= s.tree().node_count() || !s.tree().is_decision(node)) {
    return std::unexpected("node " + fmt_u64(node) + " is not a decision node");
  }
  auto rep = representative_node(s, node);
  if (!rep) return std::unexpected(std::move(rep.error()));
  std::vector<double> strat = stored_average_strategy(s, rep->node);
  if (!rep->symmetry) return strat;
  const uint8_t player = s.tree().player(rep->node);
  const size_t a_count = s.tree().num_children(rep->node);
  const std::vector<uint32_t>& map = s.symmetry_hand_maps().at(*rep->symmetry)[player];
  std::vector<double> out(map.size() * a_count);
  for (size_t i = 0; i < map.size(); ++i) {
    // Output hand i takes the A-entry block of representative hand map[i]. For example, with A = 3
    // and map[0] = 5, out[0..2] copies strat[15..17].
    const size_t from = size_t{map[i]} * a_count;
    if (from + a_count > strat.size()) internal_error("hand map entry past the strategy");
    std::copy_n(strat.begin() + static_cast<std::ptrdiff_t>(from), a_count,
                out.begin() + static_cast<std::ptrdiff_t>(i * a_count));
  }
  return out;
}

std::vector<double> permute_hand_values(std::span<const uint32_t> map, std::span<const double> values) {
  std::vector<double> out(map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    // Each map entry must name a position inside values; otherwise the map and the values
    // disagree, which is a broken invariant.
    if (map[i] >= values.size()) internal_error("hand map entry past the values");
    out[i] = values[map[i]];
  }
  return out;
}

}  // namespace kv

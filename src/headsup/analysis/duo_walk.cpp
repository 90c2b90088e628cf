// Both players' pair walks of one subtree side by side (duo_walk): side p is player p's
// pair walk against the opponent reach given for it. Each side forms its values with
// the arithmetic of its own pair walk, in the same order, so its lists are the same bits;
// what the sides share is the time they run at. The two walks of a subtree visit the
// same river subtrees, whose strategy rows and rank lists a walk reads from memory: one
// side's walk of a river form right after the other's finds them in the caches, where
// each player's walk of a whole first deal in turn reads them from memory again. A
// decision node's strategy is decoded once for both sides.
#include <algorithm>
#include <array>
#include <limits>

#include "common/fatal.h"
#include "headsup/analysis/river_values.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/analysis/walk_parts.h"
#include "headsup/depth/average_strategy.h"

namespace kv::walk_parts {

namespace {

using Reaches = std::array<std::span<const double>, 2>;
using Outs = std::array<PairOut, 2>;

void duo_walk(const DepthSolver& s, uint64_t n, const Reaches& r, const Outs& out);

// chance_pair_values of both sides (a chance node below the first deal): per side the
// sums over the children in child order, then the weight.
void chance_duo_values(const DepthSolver& s, uint64_t n, const Reaches& r, const Outs& out) {
  const LineTree& t = s.tree();
  const ChanceClasses* classes = chance_classes_of(s, n);
  ArenaFrame frame;
  Outs v;
  for (uint8_t p = 0; p < 2; ++p) {
    std::fill(out[p].ev.begin(), out[p].ev.end(), 0.0);
    std::fill(out[p].best_response.begin(), out[p].best_response.end(), 0.0);
    const std::size_t H = s.hands()[p].size();
    v[p] = PairOut{frame.take(H), frame.take(H)};
  }
  const std::size_t count = t.children(n).size();
  for (std::size_t i = 0; i < count; ++i) {
    if (is_member_slot(classes, i)) continue;
    chance_child_duo(s, n, r, i, v);
    for (uint8_t p = 0; p < 2; ++p) add_chance_child_pair(s, classes, p, out[p], i, v[p].ev, v[p].best_response);
  }
  const double cards = 48.0 - static_cast<double>(t.board().size()) - static_cast<double>(t.dealt_count(n));
  const double weight = 1.0 / cards;
  for (uint8_t p = 0; p < 2; ++p) {
    for (double& x : out[p].ev) x *= weight;
    for (double& x : out[p].best_response) x *= weight;
  }
}

// decision_pair_values of both sides: the actor's side (the actor is its player) walks
// every child; the other side walks the children its reach times the actor's shares
// gets to, with the first side where both go, alone where only the actor's side goes.
void decision_duo_values(const DepthSolver& s, uint64_t n, const Reaches& r, const Outs& out) {
  const LineTree& t = s.tree();
  const auto children = t.children(n);
  const std::size_t A = children.size();
  if (A == 1) return duo_walk(s, children[0], r, out);
  ArenaFrame frame;
  const uint8_t q = t.player(n);
  const uint8_t o = static_cast<uint8_t>(1 - q);
  const std::size_t N = s.hands()[q].size();
  const std::span<double> strat = frame.take(A * N);
  decode_average_strategy(s, n, strat, frame.take(N));
  Outs v;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::size_t H = s.hands()[p].size();
    v[p] = PairOut{frame.take(H), frame.take(H)};
  }
  // The actor's side: every child for the ev, the enabled ones for the best response.
  std::fill(out[q].ev.begin(), out[q].ev.end(), 0.0);
  std::fill(out[q].best_response.begin(), out[q].best_response.end(), -std::numeric_limits<double>::infinity());
  const auto mi = s.action_masks().find(n);
  const uint16_t mask = mi == s.action_masks().end() ? 0 : mi->second;
  // The other side: the actor's reach (its opponent's) times each action's shares.
  std::fill(out[o].ev.begin(), out[o].ev.end(), 0.0);
  std::fill(out[o].best_response.begin(), out[o].best_response.end(), 0.0);
  const std::size_t K = r[o].size();
  const std::span<double> child_reach = frame.take(K);
  for (std::size_t a = 0; a < A; ++a) {
    const double* share_o = strat.data() + a * K;
    double total = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
      child_reach[j] = r[o][j] * share_o[j];
      total += child_reach[j];
    }
    const bool other_goes = !(total == 0.0);
    if (other_goes) {
      Reaches rr;
      rr[q] = r[q];
      rr[o] = child_reach;
      duo_walk(s, children[a], rr, v);
    } else {
      pair_walk(s, children[a], q, r[q], nullptr, v[q]);
    }
    const std::size_t Hq = s.hands()[q].size();
    const double* share = strat.data() + a * Hq;
    for (std::size_t h = 0; h < Hq; ++h) out[q].ev[h] = share[h] * v[q].ev[h] + out[q].ev[h];
    if (!((mask >> (a % 16)) & 1u)) {
      for (std::size_t h = 0; h < Hq; ++h) {
        if (v[q].best_response[h] > out[q].best_response[h]) out[q].best_response[h] = v[q].best_response[h];
      }
    }
    if (!other_goes) continue;
    const std::size_t Ho = s.hands()[o].size();
    for (std::size_t h = 0; h < Ho; ++h) out[o].ev[h] += v[o].ev[h];
    for (std::size_t h = 0; h < Ho; ++h) out[o].best_response[h] += v[o].best_response[h];
  }
}

void duo_walk(const DepthSolver& s, uint64_t n, const Reaches& r, const Outs& out) {
  const LineTree& t = s.tree();
  for (uint8_t p = 0; p < 2; ++p) {
    check_walk_arguments(s, n, p, r[p]);
    const std::size_t H = s.hands()[p].size();
    if (out[p].ev.size() != H || out[p].best_response.size() != H) {
      internal_error("value walk: output lists too short");
    }
  }
  // A cut and a first deal: each side alone, as its own walk goes there.
  const bool alone = cut_values(s, n, 0) != nullptr || cut_values(s, n, 1) != nullptr ||
                     (t.kind(n) == NodeKind::Chance && pooled_deal(t, n));
  if (alone) {
    for (uint8_t p = 0; p < 2; ++p) pair_walk(s, n, p, r[p], nullptr, out[p]);
    return;
  }
  if (const auto row = river_form_row(s, n)) {
    auto scratch = ValueWalkScratchSlot::borrow("value walk river scratch");
    river_value_pair_walks(s, n, r, *row, *scratch, {out[0].ev, out[1].ev},
                           {out[0].best_response, out[1].best_response});
    return;
  }
  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      for (uint8_t p = 0; p < 2; ++p) terminal_pair_values(s, n, p, r[p], out[p]);
      return;
    case NodeKind::Chance:
      return chance_duo_values(s, n, r, out);
    case NodeKind::Decision:
      return decision_duo_values(s, n, r, out);
  }
  internal_error("value walk: unknown node kind");
}

}  // namespace

void chance_child_duo(const DepthSolver& s, uint64_t n, const std::array<std::span<const double>, 2>& r,
                      std::size_t slot, const std::array<PairOut, 2>& out) {
  const LineTree& t = s.tree();
  const Card c = t.dealt_card(n, slot);
  ArenaFrame frame;
  std::array<std::span<double>, 2> reach;
  std::array<bool, 2> goes{};
  for (uint8_t p = 0; p < 2; ++p) {
    const uint8_t o = static_cast<uint8_t>(1 - p);
    reach[p] = frame.take(r[p].size());
    std::copy(r[p].begin(), r[p].end(), reach[p].begin());
    for (const uint32_t j : s.blocked()[o][c]) reach[p][j] = 0.0;
    goes[p] = !sums_to_zero(reach[p]);
    if (!goes[p]) {
      std::fill(out[p].ev.begin(), out[p].ev.end(), 0.0);
      std::fill(out[p].best_response.begin(), out[p].best_response.end(), 0.0);
    }
  }
  const uint64_t child = t.child(n, slot);
  if (goes[0] && goes[1]) {
    duo_walk(s, child, Reaches{reach[0], reach[1]}, out);
  } else {
    for (uint8_t p = 0; p < 2; ++p) {
      if (goes[p]) pair_walk(s, child, p, reach[p], nullptr, out[p]);
    }
  }
  for (uint8_t p = 0; p < 2; ++p) {
    if (!goes[p]) continue;
    for (const uint32_t h : s.blocked()[p][c]) {
      if (h < out[p].ev.size()) out[p].ev[h] = 0.0;
      if (h < out[p].best_response.size()) out[p].best_response[h] = 0.0;
    }
  }
}

}  // namespace kv::walk_parts

namespace kv {

std::array<ValuePair, 2> value_pair_walks(const DepthSolver& s, uint64_t node,
                                          const std::array<std::span<const double>, 2>& opp_reach) {
  std::array<ValuePair, 2> out;
  for (uint8_t p = 0; p < 2; ++p) {
    const std::size_t H = s.hands()[p].size();
    out[p] = ValuePair{std::vector<double>(H), std::vector<double>(H)};
  }
  walk_parts::duo_walk(
      s, node, opp_reach,
      {walk_parts::PairOut{out[0].ev, out[0].best_response}, walk_parts::PairOut{out[1].ev, out[1].best_response}});
  return out;
}

}  // namespace kv

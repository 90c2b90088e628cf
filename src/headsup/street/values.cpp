// Values of the street engine's average strategies: per-hand root values of one
// player (playing the average strategy or a best response), the expected values and
// exploitability that go reports, and the strategies and root values of the queries.
// Every call computes afresh in double precision and keeps nothing in the solver.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/exploitability.h"
#include "headsup/depth/terminal.h"
#include "headsup/street/street_internal.h"
#include "headsup/street/street_solver.h"

namespace kv {

namespace {

// Average probability of every action for every hand of one slot: probs[a × H + h].
void average_probabilities(std::span<const float> sums, std::size_t n_actions, std::size_t n_hands, double* probs) {
  // For each hand, the strategy sums are normalised over the actions, and a hand with zero total
  // falls back to uniform. For example, sums 3 and 1 give 0.75 and 0.25.
  for (std::size_t h = 0; h < n_hands; ++h) {
    double total = 0.0;
    for (std::size_t a = 0; a < n_actions; ++a) total += sums[a * n_hands + h];
    for (std::size_t a = 0; a < n_actions; ++a)
      probs[a * n_hands + h] =
          total > 0.0 ? static_cast<double>(sums[a * n_hands + h]) / total : 1.0 / static_cast<double>(n_actions);
  }
}

// These are per-thread buffers for the slot lambdas run on the pool, resized on each use so that
// concurrent slots never share storage.
thread_local std::vector<double> prob_scratch;
thread_local std::vector<float> reach_scratch;
thread_local std::vector<float> value_scratch;

}  // namespace

// Uses fresh double rows zeroed up front. A forward pass pushes the opponent's reach under its
// average strategy, and a backward pass builds p's counterfactual values; p's own reach is never
// needed.
std::vector<double> street_player_values(const StreetSolver& s, uint8_t p, StreetValueMode mode) {
  const LineTree& tree = s.tree;
  const uint8_t o = 1 - p;
  const std::size_t hp = s.hands[p].size();
  const std::size_t ho = s.hands[o].size();
  const uint32_t u = s.live_count();
  const std::size_t board_size = tree.board().size();
  const std::size_t n_templates = s.templates.size();

  std::vector<StreetRow<double>> reach(n_templates);
  std::vector<StreetRow<double>> values(n_templates);
  for (std::size_t i = 0; i < n_templates; ++i) {
    const std::size_t dim = s.dims[s.templates[i]];
    zero_row(reach[i], dim * ho);
    zero_row(values[i], dim * hp);
  }

  // The opponent's reach under the average strategies.
  std::copy(s.hands[o].weights.begin(), s.hands[o].weights.end(), reach[s.ordinal[tree.root()]].begin());
  for (std::size_t i = 0; i < n_templates; ++i) {
    const uint64_t n = s.templates[i];
    const StreetRow<double>& row = reach[i];
    if (tree.is_decision(n)) {
      const uint32_t n_actions = tree.num_children(n);
      // At p's own nodes the opponent's reach passes unchanged to every child.
      if (tree.player(n) == p) {
        for (uint32_t a = 0; a < n_actions; ++a) {
          StreetRow<double>& child = reach[s.ordinal[tree.child(n, a)]];
          std::copy(row.begin(), row.end(), child.begin());
        }
        continue;
      }
      const StreetRow<float>& sums = s.strategy_sums[i];
      for_each_slot(s.dims[n], [&](std::size_t b) {
        std::vector<double>& probs = prob_scratch;
        probs.resize(n_actions * ho);
        average_probabilities(std::span<const float>(sums).subspan(b * n_actions * ho, n_actions * ho), n_actions, ho,
                              probs.data());
        for (uint32_t a = 0; a < n_actions; ++a) {
          double* out = reach[s.ordinal[tree.child(n, a)]].data() + b * ho;
          for (std::size_t h = 0; h < ho; ++h) out[h] = row[b * ho + h] * probs[a * ho + h];
        }
      });
    } else if (tree.is_chance(n)) {
      const uint32_t k = s.dealt_above(n);
      StreetRow<double>& child = reach[s.ordinal[tree.child(n, 0)]];
      // Runs slot by slot on this thread. The impossible repeat-card piece (k = 1, c = b) is
      // skipped and keeps the zeros from zero_row.
      for (std::size_t b = 0; b < s.dims[n]; ++b) {
        for (uint32_t c = 0; c < u; ++c) {
          if (k == 1 && c == b) continue;
          double* out = child.data() + (b * u + c) * ho;
          std::copy(row.begin() + b * ho, row.begin() + (b + 1) * ho, out);
          for (const uint32_t h : s.card_hands[o][s.live_cards[c]]) out[h] = 0.0;
        }
      }
    }
  }

  // Player p's values bottom-up.
  for (std::size_t i = n_templates; i-- > 0;) {
    const uint64_t n = s.templates[i];
    StreetRow<double>& out = values[i];
    const uint32_t dim = s.dims[n];
    if (tree.is_terminal(n)) {
      for_each_slot(dim, [&](std::size_t b) {
        std::vector<float>& opp = reach_scratch;
        std::vector<float>& piece = value_scratch;
        opp.resize(ho);
        piece.resize(hp);
        float total = 0.0f;
        for (std::size_t h = 0; h < ho; ++h) {
          // The piece is narrowed to float because terminal_piece takes float spans. A slot whose
          // narrowed total is zero keeps the zero values it was filled with.
          opp[h] = static_cast<float>(reach[i][b * ho + h]);
          total += opp[h];
        }
        if (total == 0.0f) return;
        terminal_piece(s, n, p, static_cast<uint32_t>(b), opp, piece);
        for (std::size_t h = 0; h < hp; ++h) out[b * hp + h] = piece[h];
      });
    } else if (tree.is_chance(n)) {
      const uint32_t k = s.dealt_above(n);
      const double scale = 1.0 / static_cast<double>(48 - board_size - k);
      StreetRow<double>& child = values[s.ordinal[tree.child(n, 0)]];
      // chance_piece zeroes the blocked entries of the child value row in place before summing;
      // this works because `values` is this call's own copy.
      for_each_slot(dim,
                    [&](std::size_t b) { chance_piece(s, p, k, b, scale, child.data(), out.data() + b * hp, hp); });
    } else {
      const uint32_t n_actions = tree.num_children(n);
      if (tree.player(n) != p) {
        // `mine` starts at zero from zero_row, so summing the children gives the total over the
        // opponent's choices.
        for_each_slot(dim, [&](std::size_t b) {
          double* mine = out.data() + b * hp;
          for (uint32_t a = 0; a < n_actions; ++a) {
            const double* child = values[s.ordinal[tree.child(n, a)]].data() + b * hp;
            for (std::size_t h = 0; h < hp; ++h) mine[h] += child[h];
          }
        });
      } else if (mode == StreetValueMode::BestResponse) {
        // A best response takes the elementwise maximum over children. Row layouts match, so the
        // whole row is handled at once, and starting at −infinity means any child value wins.
        std::fill(out.begin(), out.end(), -std::numeric_limits<double>::infinity());
        for (uint32_t a = 0; a < n_actions; ++a) {
          const StreetRow<double>& child = values[s.ordinal[tree.child(n, a)]];
          for (std::size_t j = 0; j < out.size(); ++j) out[j] = std::max(out[j], child[j]);
        }
      } else {
        const StreetRow<float>& sums = s.strategy_sums[i];
        for_each_slot(dim, [&](std::size_t b) {
          std::vector<double>& probs = prob_scratch;
          probs.resize(n_actions * hp);
          average_probabilities(std::span<const float>(sums).subspan(b * n_actions * hp, n_actions * hp), n_actions, hp,
                                probs.data());
          double* mine = out.data() + b * hp;
          for (uint32_t a = 0; a < n_actions; ++a) {
            const double* child = values[s.ordinal[tree.child(n, a)]].data() + b * hp;
            for (std::size_t h = 0; h < hp; ++h) mine[h] += probs[a * hp + h] * child[h];
          }
        });
      }
    }
  }
  const StreetRow<double>& root = values[s.ordinal[tree.root()]];
  return std::vector<double>(root.begin(), root.end());
}

namespace {

// Sum over p's hands of the value times the hand's range weight.
double weighted_total(const StreetSolver& s, uint8_t p, StreetValueMode mode) {
  const std::vector<double> values = street_player_values(s, p, mode);
  double total = 0.0;
  for (std::size_t h = 0; h < values.size(); ++h) total += values[h] * s.hands[p].weights[h];
  return total;
}

}  // namespace

double street_ev(const StreetSolver& s, uint8_t p) {
  const double w = matchup_weight(s.hands[0], s.hands[1]);
  // The `!(w > 0.0)` form also returns 0 when w is NaN.
  if (!(w > 0.0)) return 0.0;
  return weighted_total(s, p, StreetValueMode::Average) / w;
}

double street_exploitability(const StreetSolver& s) {
  const double w = matchup_weight(s.hands[0], s.hands[1]);
  if (!(w > 0.0)) return 0.0;
  const double br0 = weighted_total(s, 0, StreetValueMode::BestResponse);
  const double br1 = weighted_total(s, 1, StreetValueMode::BestResponse);
  // Both best-response totals include pot shares. Subtracting w × starting pot leaves the combined
  // gain, and halving gives the average. For example, br0 = 60, br1 = 50, w = 1 and a pot of 100
  // give (110 − 100) / 2 = 5.
  return (br0 + br1 - w * s.tree.starting_pot()) / (2.0 * w);
}

std::vector<double> average_strategy(const StreetSolver& s, uint64_t node) {
  const LineTree& tree = s.tree;
  if (!tree.is_decision(node)) internal_error("node " + fmt_u64(node) + " is not a decision node");
  // Only single-board nodes have one block of strategy sums to return, so other nodes are an
  // internal error.
  if (s.dims[node] != 1) internal_error("average_strategy: node " + fmt_u64(node) + " has no single board");
  const std::size_t n_actions = tree.num_children(node);
  const std::size_t hands = s.hands[tree.player(node)].size();
  std::vector<double> probs(n_actions * hands);
  average_probabilities(s.strategy_sums[s.ordinal[node]], n_actions, hands, probs.data());
  std::vector<double> out(n_actions * hands);
  // Transposes from action-major to hand-major. With 2 actions and 3 hands, probs[a × 3 + h] goes
  // to out[h × 2 + a].
  for (std::size_t h = 0; h < hands; ++h) {
    for (std::size_t a = 0; a < n_actions; ++a) out[h * n_actions + a] = probs[a * hands + h];
  }
  return out;
}

std::vector<double> street_root_hand_evs(const StreetSolver& s, uint8_t p) {
  const uint8_t o = 1 - p;
  std::vector<double> values = street_player_values(s, p, StreetValueMode::Average);
  std::vector<float> weights(s.hands[o].size());
  for (std::size_t h = 0; h < weights.size(); ++h) weights[h] = static_cast<float>(s.hands[o].weights[h]);
  std::vector<float> unblocked(s.hands[p].size());
  // The divisor is each hand's opponent range weight not blocked by shared cards, which turns a
  // root value into a per-matchup average.
  unblocked_reach(s.hands[p], s.hands[o], weights, unblocked);
  for (std::size_t h = 0; h < values.size(); ++h)
    values[h] = unblocked[h] > 1e-12f ? values[h] / static_cast<double>(unblocked[h]) : 0.0;
  return values;
}

}  // namespace kv

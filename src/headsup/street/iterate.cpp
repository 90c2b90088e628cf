// The street engine's iterations: forward passes that push one player's reach down
// the template nodes for all boards at once, and backward passes that compute the
// other player's counterfactual values bottom-up and apply the DCFR update.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/platform.h"
#include "common/pool.h"
#include "headsup/depth/terminal.h"
#include "headsup/street/street_internal.h"
#include "headsup/street/street_solver.h"

namespace kv {

namespace {

// Copies a whole row in parallel pieces.
void copy_row(std::span<const float> from, std::span<float> to) {
  // A length mismatch is an internal error rather than a partial copy, because every caller passes
  // two rows of the same template shape.
  if (from.size() != to.size()) internal_error("street engine: row lengths differ");
  // Rounds up so the last piece takes the remainder: 10000 floats give 3 pieces, covering
  // [0,4096), [4096,8192) and [8192,10000).
  const std::size_t pieces = (from.size() + ROW_COPY_PIECE - 1) / ROW_COPY_PIECE;
  // Pieces cover disjoint ranges of `to`, so they can run on the pool with no locking; one piece
  // runs on the calling thread.
  for_each_slot(pieces, [&](std::size_t i) {
    const std::size_t begin = i * ROW_COPY_PIECE;
    const std::size_t end = std::min(from.size(), begin + ROW_COPY_PIECE);
    std::copy(from.begin() + begin, from.begin() + end, to.begin() + begin);
  });
}

// Current strategy of one slot by regret matching: probs[a × H + h].
void regret_matching(std::span<const float> regrets, std::size_t n_actions, std::size_t n_hands, float* positive_sum,
                     float* probs) {
  // The buffer is per-thread scratch reused across slots, so it must be cleared on each call
  // before positive regrets are summed into it.
  std::fill(positive_sum, positive_sum + n_hands, 0.0f);
  for (std::size_t a = 0; a < n_actions; ++a) {
    const float* r = regrets.data() + a * n_hands;
    for (std::size_t h = 0; h < n_hands; ++h) positive_sum[h] += std::max(r[h], 0.0f);
  }
  // A hand with no positive regret on any action plays uniformly. For example, regrets 2, -1, 6
  // give a positive sum of 8 and probabilities 0.25, 0, 0.75, while regrets -1, -3, 0 give 1/3
  // each.
  const float uniform = 1.0f / static_cast<float>(n_actions);
  for (std::size_t a = 0; a < n_actions; ++a) {
    const float* r = regrets.data() + a * n_hands;
    float* out = probs + a * n_hands;
    for (std::size_t h = 0; h < n_hands; ++h)
      out[h] = positive_sum[h] > 0.0f ? std::max(r[h], 0.0f) / positive_sum[h] : uniform;
  }
}

// Per-thread scratch of the decision steps.
struct DecisionScratch {
  std::vector<float> positive_sum;
  std::vector<float> probs;
};
// Each pool worker that runs a slot lambda gets its own buffers, and callers resize them on each
// use. Two slots handled at once therefore never share a buffer.
thread_local DecisionScratch scratch;

// Sums in double, so a piece of many tiny float reaches is not rounded to exactly 0 too early;
// callers use the exact-zero test to skip work.
double sum_of(std::span<const float> piece) {
  double total = 0.0;
  for (const float x : piece) total += x;
  return total;
}

// Returns ((last+1)/(t+1))^gamma, using plain multiplication for gamma 2 and 4 and std::pow
// otherwise. For example, last 3, t 7 and gamma 2 give 0.5² = 0.25.
double strategy_discount(double last, double t, double gamma) {
  const double base = (last + 1.0) / (t + 1.0);
  if (gamma == 4.0) {
    const double sq = base * base;
    return sq * sq;
  }
  if (gamma == 2.0) return base * base;
  return std::pow(base, gamma);
}

}  // namespace

// The root row is seeded with p's range weights in slot 0. Each later template row is fully
// written by its parent, so no zero fill is needed.
void street_propagate(StreetSolver& s, uint8_t p) {
  const LineTree& tree = s.tree;
  const std::size_t hp = s.hands[p].size();
  const uint32_t u = s.live_count();
  std::vector<StreetRow<float>>& rows = s.reach[p];

  StreetRow<float>& root = rows[s.ordinal[tree.root()]];
  for (std::size_t h = 0; h < hp; ++h) root[h] = static_cast<float>(s.hands[p].weights[h]);

  // Templates are in ascending index order with parents before children, so a row is complete
  // before any child reads it.
  for (std::size_t i = 0; i < s.templates.size(); ++i) {
    const uint64_t n = s.templates[i];
    const std::span<const float> row = rows[i];
    if (tree.is_decision(n)) {
      const uint32_t n_actions = tree.num_children(n);
      // At the opponent's nodes, and at forced single-action nodes, p's reach passes unchanged to
      // every child. Only p's own choices scale it.
      if (tree.player(n) != p || n_actions == 1) {
        for (uint32_t a = 0; a < n_actions; ++a) copy_row(row, rows[s.ordinal[tree.child(n, a)]]);
        continue;
      }
      const StreetRow<float>& regrets = s.regrets[i];
      // Each slot runs its own regret matching on its block of A × hp regrets and writes its own
      // block hp wide in every child.
      for_each_slot(s.dims[n], [&](std::size_t b) {
        DecisionScratch& sc = scratch;
        sc.positive_sum.resize(hp);
        sc.probs.resize(n_actions * hp);
        regret_matching(std::span<const float>(regrets).subspan(b * n_actions * hp, n_actions * hp), n_actions, hp,
                        sc.positive_sum.data(), sc.probs.data());
        const float* mine = row.data() + b * hp;
        for (uint32_t a = 0; a < n_actions; ++a) {
          float* out = rows[s.ordinal[tree.child(n, a)]].data() + b * hp;
          const float* prob = sc.probs.data() + a * hp;
          for (std::size_t h = 0; h < hp; ++h) out[h] = mine[h] * prob[h];
        }
      });
    } else if (tree.is_chance(n)) {
      // The child template holds u pieces per parent slot, at piece b × u + c for live card c.
      // Reach of p's hands holding card c is zeroed there.
      const uint32_t k = s.dealt_above(n);
      StreetRow<float>& child = rows[s.ordinal[tree.child(n, 0)]];
      for_each_slot(s.dims[n], [&](std::size_t b) {
        const float* mine = row.data() + b * hp;
        for (uint32_t c = 0; c < u; ++c) {
          float* out = child.data() + (b * u + c) * hp;
          // With one card already dealt, slot b is the board whose dealt card is live card b.
          // Dealing that card again is impossible, so the whole piece gets zero reach.
          if (k == 1 && c == b) {
            std::fill(out, out + hp, 0.0f);
            continue;
          }
          std::copy(mine, mine + hp, out);
          for (const uint32_t h : s.card_hands[p][s.live_cards[c]]) out[h] = 0.0f;
        }
      });
    }
  }
}

// The pot counts the starting pot plus both commitments, and `own` is the traverser's share of it.
// Payoffs are pot-relative: the folder loses `own`, and the other player wins pot − own.
void terminal_piece(const StreetSolver& s, uint64_t n, uint8_t d, uint32_t slot, std::span<const float> opp_reach,
                    std::span<float> out) {
  const LineTree& tree = s.tree;
  const uint8_t o = 1 - d;
  const std::array<double, 2> committed = tree.committed(n);
  const double pot = tree.starting_pot() + committed[0] + committed[1];
  const double own = committed[d];
  // The exact-zero test lets a slot the opponent never reaches skip the showdown and blocker work.
  if (sum_of(opp_reach) == 0.0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  if (tree.kind(n) == NodeKind::Showdown) {
    const RankingPair& ranks = slot_rankings(s, s.dealt_above(n), slot);
    showdown_payoffs(s.hands[d], ranks[d], s.hands[o], ranks[o], s.same_index[d], opp_reach, pot, own, out);
    return;
  }
  // At a fold, each traverser hand's value scales its opponent reach not blocked by shared cards.
  unblocked_reach(s.hands[d], s.hands[o], opp_reach, out);
  // A fold node's player is the one who folded. For example, a starting pot of 10 with commitments
  // {5, 15} gives a pot of 30; if player 0 folded, d=0 gets −5 and d=1 gets 15 per unit of
  // unblocked reach.
  if (tree.player(n) == d) {
    const float lose = -static_cast<float>(own);
    for (float& x : out) x = x * lose;
  } else {
    const double win = pot - own;
    for (float& x : out) x = static_cast<float>(static_cast<double>(x) * win);
  }
}

void street_backward(StreetSolver& s, uint8_t d, uint32_t t) {
  const LineTree& tree = s.tree;
  const uint8_t o = 1 - d;
  const std::size_t hd = s.hands[d].size();
  const std::size_t ho = s.hands[o].size();
  const std::size_t board_size = tree.board().size();

  // Every entry of every row is written below, so a row only needs the right length:
  // each row keeps room for the larger hand count, and the two traversers' passes
  // reuse it without reallocating or refilling it.
  s.values.resize(s.templates.size());
  const std::size_t most_hands = std::max(hd, ho);
  for (std::size_t i = 0; i < s.templates.size(); ++i) {
    const std::size_t dim = s.dims[s.templates[i]];
    if (s.values[i].capacity() < dim * most_hands) zero_row(s.values[i], dim * most_hands);
    s.values[i].resize(dim * hd);
  }
  // The discount applied at a slot is the exp of the difference between the table entries at t and
  // at the slot's last stamp. A slot skipped for several iterations therefore catches up on all
  // missed discounting in one step.
  const double pd_base = s.tables.positive[t];
  const double nd_base = s.tables.negative[t];

  // Walks in descending index order, so every child's value row is done before its parent reads
  // it.
  for (std::size_t i = s.templates.size(); i-- > 0;) {
    const uint64_t n = s.templates[i];
    StreetRow<float>& out = s.values[i];
    const StreetRow<float>& opp_reach = s.reach[o][i];
    const uint32_t dim = s.dims[n];
    if (tree.is_terminal(n)) {
      for_each_slot(dim, [&](std::size_t b) {
        terminal_piece(s, n, d, static_cast<uint32_t>(b), std::span<const float>(opp_reach).subspan(b * ho, ho),
                       std::span<float>(out).subspan(b * hd, hd));
      });
    } else if (tree.is_chance(n)) {
      const uint32_t k = s.dealt_above(n);
      // The divisor is 48 − board size − k: a turn spot (board 4, k 0) gives 1/44, a flop spot
      // gives 1/45 at the turn deal (k 0) and 1/44 at the river deal (k 1).
      const float scale = 1.0f / static_cast<float>(48 - board_size - k);
      StreetRow<float>& child = s.values[s.ordinal[tree.child(n, 0)]];
      for_each_slot(dim,
                    [&](std::size_t b) { chance_piece(s, d, k, b, scale, child.data(), out.data() + b * hd, hd); });
    } else if (tree.player(n) != d || tree.num_children(n) == 1) {
      const uint32_t n_actions = tree.num_children(n);
      copy_row(s.values[s.ordinal[tree.child(n, 0)]], out);
      for (uint32_t a = 1; a < n_actions; ++a) {
        const StreetRow<float>& child = s.values[s.ordinal[tree.child(n, a)]];
        for_each_slot(dim, [&](std::size_t b) {
          float* mine = out.data() + b * hd;
          const float* theirs = child.data() + b * hd;
          for (std::size_t h = 0; h < hd; ++h) mine[h] += theirs[h];
        });
      }
    } else {
      const uint32_t n_actions = tree.num_children(n);
      StreetRow<float>& regrets = s.regrets[i];
      StreetRow<float>& sums = s.strategy_sums[i];
      StreetRow<uint32_t>& stamps = s.last_update[i];
      const StreetRow<float>& own_reach = s.reach[d][i];
      for_each_slot(dim, [&](std::size_t b) {
        float* value = out.data() + b * hd;
        const std::span<const float> opp_piece = std::span<const float>(opp_reach).subspan(b * ho, ho);
        const std::span<const float> own_piece = std::span<const float>(own_reach).subspan(b * hd, hd);
        // When neither player reaches the slot, its value is zero and its accumulators and stamp
        // are left untouched. The stamp keeps its old iteration, so the next real update applies
        // the whole skipped discount.
        if (sum_of(opp_piece) == 0.0 && sum_of(own_piece) == 0.0) {
          std::fill(value, value + hd, 0.0f);
          return;
        }
        DecisionScratch& sc = scratch;
        sc.positive_sum.resize(hd);
        sc.probs.resize(n_actions * hd);
        float* reg = regrets.data() + b * n_actions * hd;
        float* sum = sums.data() + b * n_actions * hd;
        regret_matching(std::span<const float>(reg, n_actions * hd), n_actions, hd, sc.positive_sum.data(),
                        sc.probs.data());
        // The node value is the current strategy's expectation over child values, and the regret
        // update below needs it.
        std::fill(value, value + hd, 0.0f);
        for (uint32_t a = 0; a < n_actions; ++a) {
          const float* child = s.values[s.ordinal[tree.child(n, a)]].data() + b * hd;
          const float* prob = sc.probs.data() + a * hd;
          for (std::size_t h = 0; h < hd; ++h) value[h] += prob[h] * child[h];
        }
        const uint32_t last = stamps[b];
        // The old stamp is read before it is overwritten, because all three discounts depend on
        // how many iterations passed since this slot's last update.
        stamps[b] = t;
        const float pd = static_cast<float>(std::exp(pd_base - s.tables.positive[last]));
        const float nd = static_cast<float>(std::exp(nd_base - s.tables.negative[last]));
        const float sd =
            static_cast<float>(strategy_discount(static_cast<double>(last), static_cast<double>(t), s.strategy_gamma));
        for (uint32_t a = 0; a < n_actions; ++a) {
          const float* child = s.values[s.ordinal[tree.child(n, a)]].data() + b * hd;
          const float* prob = sc.probs.data() + a * hd;
          float* r = reg + a * hd;
          float* ss = sum + a * hd;
          for (std::size_t h = 0; h < hd; ++h) {
            // Positive and non-positive regrets are discounted by their own schedules, chosen per
            // entry by its sign before the update.
            const float f = r[h] > 0.0f ? pd : nd;
            // The instant regret (child value − node value) is added to the discounted old regret.
            r[h] = (child[h] - value[h]) + r[h] * f;
            // The strategy sum gains the traverser's own reach times the current probability,
            // after scaling the old sum by sd.
            ss[h] = own_piece[h] * prob[h] + sd * ss[h];
          }
        }
      });
    }
  }
}

void run_street_iterations(StreetSolver& s, uint64_t n, bool phase_times) {
  double propagate = 0.0;
  double backward = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    // Iterations count from 1, and the discount tables must reach t before a backward pass reads
    // entries t and last.
    const uint64_t t = s.iteration + 1;
    extend_discount_tables(s.schedule, s.tables, t);
    const double t0 = platform::monotonic_seconds();
    // Player 0's reach rows exist only after a first propagation. Later, the reach from the
    // previous iteration's second propagation of player 0 is still current, because only player
    // 1's regrets changed after it.
    if (t == 1) street_propagate(s, 0);
    // Player 1's reach is recomputed from the regrets player 1's last backward pass wrote. Player
    // 0's update at iteration t then responds to it.
    street_propagate(s, 1);
    const double t1 = platform::monotonic_seconds();
    street_backward(s, 0, static_cast<uint32_t>(t));
    const double t2 = platform::monotonic_seconds();
    // Player 0's reach is refreshed with the regrets just updated, so player 1's backward pass in
    // the same iteration faces player 0's new strategy (alternating updates).
    street_propagate(s, 0);
    const double t3 = platform::monotonic_seconds();
    street_backward(s, 1, static_cast<uint32_t>(t));
    const double t4 = platform::monotonic_seconds();
    // The iteration count advances only after both updates, so the next loop's t is one more.
    s.iteration = t;
    propagate += (t1 - t0) + (t3 - t2);
    backward += (t2 - t1) + (t4 - t3);
  }
  if (phase_times) {
    const std::string line = "street phases over " + fmt_u64(n) + " iters: propagate " + fmt_fixed(propagate, 3) +
                             "s  backward " + fmt_fixed(backward, 3) + "s\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace kv

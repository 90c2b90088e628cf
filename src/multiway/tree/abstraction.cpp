/*
 * Groups a range's hands into buckets for card abstraction: on a complete board by showdown
 * strength, on a four-card board by clustering how a hand's strength spreads over the river cards.
 * board_order ranks every live combination with evaluate_seven and gathers equal ranks into tie
 * groups, which feed both river_buckets and river_strength_percentiles. turn_histograms turns
 * those percentiles, one per river card, into a cumulative histogram per combination, and
 * kmeans_buckets clusters the histograms under the hands' weights. count_buckets then renumbers
 * every bucket map's ids densely.
 */
#include "multiway/tree/abstraction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/eval.h"
#include "common/fatal.h"
#include "common/numtext.h"

namespace kv {

namespace {

// f64 to an unsigned integer: NaN and negative values give 0, large values clamp.
uint64_t saturating_u64(double v) {
  // Written as !(v > 0.0) so NaN, zero and negatives all give 0.
  if (!(v > 0.0)) return 0;
  // The literal is 2^64; converting a double at or above it to uint64_t would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// A key whose integer order is the IEEE total order of the double.
int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  // For negative doubles, flipping the 63 non-sign bits reverses their order, so more negative
  // values get smaller keys and -0.0 sorts below +0.0.
  return bits < 0 ? (bits ^ std::numeric_limits<int64_t>::max()) : bits;
}
// Gives a strict order even for NaN, which plain < would not.
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

std::array<Card, 2> cards_of_combo(ComboIndex i) {
  // There are 1326 two-card combinations, indices 0 through 1325.
  if (i > 1325) internal_error("combo index out of range: " + fmt_u64(i));
  return combo_cards(i);
}

void require_cards(std::span<const Card> board, std::size_t n) {
  if (board.size() != n) {
    internal_error("assertion `left == right` failed\n  left: " + fmt_u64(board.size()) + "\n right: " + fmt_u64(n));
  }
}

// The live combinations of a complete board, weakest first (ties by ComboIndex),
// with their tie groups.
struct BoardOrder {
  std::vector<uint32_t> group_of = std::vector<uint32_t>(NUM_COMBOS, NO_STRENGTH_GROUP);
  std::vector<uint16_t> order;
  std::vector<uint32_t> group_start;
};

BoardOrder board_order(std::span<const Card> board) {
  require_cards(board, 5);
  std::array<Card, 5> b{};
  CardMask mask = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (board[i] > 51) internal_error("card " + fmt_u64(board[i]) + " is not a card");
    b[i] = board[i];
    mask |= card_bit(board[i]);
  }
  // Strength sits above the low 16 bits and the combo index, below 1326, in them, so sorting
  // orders by strength and breaks ties by ComboIndex.
  std::vector<uint64_t> records;  // strength << 16 | combo
  // A five-card board leaves 47 cards, so at most 47·46/2 = 1081 live combinations.
  records.reserve(1081);
  for (ComboIndex i = 0; i < NUM_COMBOS; ++i) {
    const auto [lo, hi] = cards_of_combo(i);
    if (mask & (card_bit(lo) | card_bit(hi))) continue;
    const HandRank r = evaluate_seven(lo, hi, std::span<const Card, 5>(b));
    records.push_back((uint64_t{r} << 16) | i);
  }
  std::sort(records.begin(), records.end());
  BoardOrder out;
  out.order.reserve(records.size());
  for (std::size_t p = 0; p < records.size(); ++p) {
    // A new tie group starts at each record whose strength differs from the one before.
    if (p == 0 || (records[p] >> 16) != (records[p - 1] >> 16)) out.group_start.push_back(static_cast<uint32_t>(p));
    const auto combo = static_cast<uint16_t>(records[p] & 0xFFFF);
    out.group_of[combo] = static_cast<uint32_t>(out.group_start.size() - 1);
    out.order.push_back(combo);
  }
  // A closing entry, so group g always spans group_start[g] up to group_start[g + 1].
  out.group_start.push_back(static_cast<uint32_t>(out.order.size()));
  return out;
}

// Only the common prefix is compared when the vectors differ in length.
double l1(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double d = 0.0;
  for (std::size_t i = 0; i < n; ++i) d += std::fabs(a[i] - b[i]);
  return d;
}

}  // namespace

std::vector<uint32_t> strength_groups(std::span<const Card> board) { return board_order(board).group_of; }

// Replaces each id by its rank among the distinct ids, keeping their order; for example {7, 3, 7}
// becomes {1, 0, 1} and 2 is returned. An empty list still counts as one bucket.
uint64_t count_buckets(std::vector<uint32_t>& ids) {
  if (ids.empty()) return 1;
  std::vector<uint32_t> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (uint32_t& v : ids) {
    v = static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
  }
  return distinct.size();
}

BucketMap river_buckets(std::span<const uint32_t> group_of, const HandList& hands, uint64_t k) {
  if (group_of.size() != NUM_COMBOS) {
    internal_error("a strength table has " + fmt_u64(group_of.size()) + " entries, not 1326");
  }
  const std::size_t n = hands.size();
  BucketMap map;
  map.ids.assign(n, 0);
  // With k zero each strength group is its own bucket; hands blocked by the board get 0.
  if (k == 0) {
    for (std::size_t h = 0; h < n; ++h) {
      cards_of_combo(hands.combos[h]);  // range check
      const uint32_t g = group_of[hands.combos[h]];
      map.ids[h] = g == NO_STRENGTH_GROUP ? 0 : g;
    }
    map.count = count_buckets(map.ids);
    return map;
  }
  struct Pair {
    uint32_t group;
    double weight;
  };
  std::vector<Pair> pairs;
  for (std::size_t h = 0; h < n; ++h) {
    cards_of_combo(hands.combos[h]);
    const uint32_t g = group_of[hands.combos[h]];
    if (g != NO_STRENGTH_GROUP) pairs.push_back({g, hands.weights[h]});
  }
  // Stable sort keeps hands in range order within a group, so the weight sums are deterministic.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.group < b.group; });
  double c = 0.0;
  for (const Pair& p : pairs) c += p.weight;
  // Keeps the division finite when every live hand has zero weight; every group then lands in
  // bucket 0.
  if (c < 1e-300) c = 1e-300;
  // Bucket of each group met, by walking the groups in ascending order.
  std::vector<std::pair<uint32_t, uint32_t>> group_bucket;  // (group, bucket), ascending group
  double s = 0.0;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    double g = 0.0;
    while (j < pairs.size() && pairs[j].group == pairs[i].group) g += pairs[j++].weight;
    // A group's bucket is where the middle of its weight falls in the cumulative mass, scaled to
    // k. With k = 2 and groups weighing 1, 1, 2 (c = 4): 0.5/4·2 = 0.25 → 0, 1.5/4·2 = 0.75 → 0,
    // 3/4·2 = 1.5 → 1. Tied hands always share a bucket.
    const uint64_t b =
        std::min<uint64_t>(k - 1, saturating_u64(std::floor(((s + 0.5 * g) / c) * static_cast<double>(k))));
    group_bucket.emplace_back(pairs[i].group, static_cast<uint32_t>(b));
    s = s + g;
    i = j;
  }
  for (std::size_t h = 0; h < n; ++h) {
    const uint32_t g = group_of[hands.combos[h]];
    if (g == NO_STRENGTH_GROUP) continue;
    // Every live hand's group was added above, so the search finds it; blocked hands keep id 0.
    const auto it = std::lower_bound(group_bucket.begin(), group_bucket.end(), std::make_pair(g, uint32_t{0}));
    map.ids[h] = it->second;
  }
  map.count = count_buckets(map.ids);
  return map;
}

BucketMap river_bucket_map(const HandList& hands, std::span<const Card> board, uint64_t k) {
  const std::vector<uint32_t> groups = strength_groups(board);
  return river_buckets(groups, hands, k);
}

// Each live combination gets the midpoint of its tie group's rank range over n − 1 positions; with
// n = 1081 and a group at positions 10 to 13, that is 11.5/1080. Blocked combinations stay NaN.
std::vector<float> river_strength_percentiles(std::span<const Card> board) {
  const BoardOrder bo = board_order(board);
  const std::size_t n = bo.order.size();
  std::vector<float> out(NUM_COMBOS, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t g = 0; g + 1 < bo.group_start.size(); ++g) {
    const double c = bo.group_start[g];
    const double d = bo.group_start[g + 1];
    const double x = ((d - c - 1.0) * 0.5 + c) / static_cast<double>(n - 1);
    for (std::size_t p = bo.group_start[g]; p < bo.group_start[g + 1]; ++p) out[bo.order[p]] = static_cast<float>(x);
  }
  return out;
}

// Each combination's row is the cumulative share of the river cards, excluding board and the
// hand's own cards, whose percentile falls in each bin, so the last entry is 1.
std::vector<std::vector<double>> turn_histograms(std::span<const ComboIndex> combos, std::span<const Card> board,
                                                 uint64_t bins) {
  require_cards(board, 4);
  if (bins == 0) internal_error("a turn histogram needs at least one bin");
  CardMask mask = 0;
  for (Card c : board) mask |= card_bit(c);
  // Percentiles under every river card, indexed by card (empty for board cards).
  std::vector<std::vector<float>> pct(52);
  for (unsigned r = 0; r < 52; ++r) {
    if (mask & card_bit(static_cast<Card>(r))) continue;
    const std::array<Card, 5> full{board[0], board[1], board[2], board[3], static_cast<Card>(r)};
    pct[r] = river_strength_percentiles(full);
  }
  std::vector<std::vector<double>> out;
  out.reserve(combos.size());
  std::vector<uint64_t> counter(bins);
  for (ComboIndex ci : combos) {
    const auto [lo, hi] = cards_of_combo(ci);
    std::fill(counter.begin(), counter.end(), 0);
    uint64_t total = 0;
    for (unsigned r = 0; r < 52; ++r) {
      if (pct[r].empty() || r == lo || r == hi) continue;
      const double x = static_cast<double>(pct[r][ci]);
      // A percentile of 1.0 would give bin index bins, so it is clamped to the top bin; with bins
      // = 4, x = 0.6 lands in bin 2.
      const uint64_t bin = std::min<uint64_t>(bins - 1, saturating_u64(std::floor(x * static_cast<double>(bins))));
      ++counter[bin];
      ++total;
    }
    std::vector<double> hist(bins);
    double acc = 0.0;
    for (uint64_t t = 0; t < bins; ++t) {
      acc += static_cast<double>(counter[t]) / static_cast<double>(total);
      hist[t] = acc;
    }
    out.push_back(std::move(hist));
  }
  return out;
}

// Weighted k-means under L1 distance: seeding by squared-distance sampling, then assignment and
// weighted-mean passes until nothing moves or KMEANS_MAX_PASSES is reached.
std::vector<uint32_t> kmeans_buckets(const std::vector<std::vector<double>>& points, std::span<const double> weights,
                                     uint64_t k) {
  const std::size_t n = points.size();
  if (n == 0) internal_error("k-means over no points");
  if (weights.size() < n) {
    internal_error("k-means has " + fmt_u64(weights.size()) + " weights for " + fmt_u64(n) + " points");
  }
  if (k == 0) internal_error("k-means needs at least one cluster");

  std::size_t first = 0;
  for (std::size_t j = 1; j < n; ++j) {
    // The first centre is the heaviest point, the last one when several tie.
    if (!total_less(weights[j], weights[first])) first = j;  // ties: the last one
  }
  std::vector<std::vector<double>> centres{points[first]};
  std::vector<double> dist(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double d = l1(points[j], centres[0]);
    // dist holds each point's squared distance to its nearest centre so far.
    dist[j] = d * d;
  }
  uint64_t x = KMEANS_SEED;
  while (centres.size() < k) {
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += dist[j] * weights[j];
    // Stops early, with fewer than k centres, once no weighted distance remains, for example when
    // every point coincides with a centre.
    if (!(total > 0.0)) break;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // One xorshift64 step from a fixed seed; the top 53 bits scaled by 2^-53 give u in [0, 1), so
    // runs repeat exactly.
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    double target = u * total;
    // Falls back to the last point if rounding leaves target above zero after the scan.
    std::size_t pick = n - 1;
    for (std::size_t j = 0; j < n; ++j) {
      target = target - dist[j] * weights[j];
      if (target <= 0.0) {
        pick = j;
        break;
      }
    }
    centres.push_back(points[pick]);
    for (std::size_t j = 0; j < n; ++j) {
      const double d = l1(points[j], centres.back());
      if (total_less(d * d, dist[j])) dist[j] = d * d;
    }
  }

  std::vector<uint32_t> assign(n, 0);
  const std::size_t dims = points[0].size();
  for (int pass = 0; pass < KMEANS_MAX_PASSES; ++pass) {
    bool changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      uint32_t best = 0;
      double best_d = l1(points[j], centres[0]);
      for (std::size_t c = 1; c < centres.size(); ++c) {
        const double d = l1(points[j], centres[c]);
        // Strict comparison keeps the lower-indexed centre on ties.
        if (total_less(d, best_d)) {
          best_d = d;
          best = static_cast<uint32_t>(c);
        }
      }
      if (best != assign[j]) changed = true;
      assign[j] = best;
    }
    // Assignments start at 0, so pass 0 may report no change; its centres are still recomputed
    // before convergence is trusted.
    if (pass > 0 && !changed) break;
    std::vector<std::vector<double>> sums(centres.size(), std::vector<double>(dims, 0.0));
    std::vector<double> w(centres.size(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const uint32_t c = assign[j];
      w[c] += weights[j];
      const std::size_t m = std::min(dims, points[j].size());
      for (std::size_t i = 0; i < m; ++i) sums[c][i] += weights[j] * points[j][i];
    }
    for (std::size_t c = 0; c < centres.size(); ++c) {
      // A centre with no weight keeps its previous position.
      if (!(w[c] > 0.0)) continue;
      const std::size_t m = std::min(dims, centres[c].size());
      for (std::size_t i = 0; i < m; ++i) centres[c][i] = sums[c][i] / w[c];
    }
  }
  return assign;
}

BucketMap turn_bucket_map(const HandList& hands, std::span<const Card> board, uint64_t k, uint64_t bins) {
  require_cards(board, 4);
  const std::size_t n = hands.size();
  BucketMap map;
  // With at least as many buckets as hands, every hand is its own bucket.
  if (k >= n) {
    map.ids.resize(n);
    for (std::size_t h = 0; h < n; ++h) map.ids[h] = static_cast<uint32_t>(h);
    map.count = n;
    return map;
  }
  CardMask mask = 0;
  for (Card c : board) mask |= card_bit(c);
  std::vector<std::size_t> live;
  for (std::size_t h = 0; h < n; ++h) {
    const auto [lo, hi] = cards_of_combo(hands.combos[h]);
    if (!(mask & (card_bit(lo) | card_bit(hi)))) live.push_back(h);
  }
  const std::size_t f = live.size();
  // If the board blocks every hand, all share one bucket.
  if (f == 0) {
    map.ids.assign(n, 0);
    map.count = 1;
    return map;
  }
  if (f == n) {
    const auto hist = turn_histograms(hands.combos, board, bins);
    map.ids = kmeans_buckets(hist, hands.weights, k);
    map.count = count_buckets(map.ids);
    return map;
  }
  std::vector<uint32_t> live_raw(f);
  // Clustering runs over live hands only; when k is at least their number each keeps its own id.
  if (k < f) {
    std::vector<ComboIndex> combos(f);
    std::vector<double> w(f);
    for (std::size_t i = 0; i < f; ++i) {
      combos[i] = hands.combos[live[i]];
      w[i] = hands.weights[live[i]];
    }
    live_raw = kmeans_buckets(turn_histograms(combos, board, bins), w, k);
  } else {
    for (std::size_t i = 0; i < f; ++i) live_raw[i] = static_cast<uint32_t>(i);
  }
  // Blocked hands take the first live hand's bucket, so no extra id appears; the count then
  // renumbers.
  map.ids.assign(n, live_raw[0]);
  for (std::size_t i = 0; i < f; ++i) map.ids[live[i]] = live_raw[i];
  map.count = count_buckets(map.ids);
  return map;
}

}  // namespace kv
